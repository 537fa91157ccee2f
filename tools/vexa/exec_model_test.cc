// A differential test of `vexa exec` and the read commands against a plain model of
// the rows. Random scripts create a table (keyed by `_id` or by time), add and drop
// columns, declare B-tree and composite indexes (unique or not, over stored rows or
// not), insert, update and delete rows and select; the model predicts every line's
// outcome (a line the model expects refused ends the script, as exec stops there)
// and what every select prints. After each script, every read path (scans with and
// without conditions, counts, gets) is compared with the model and `vexa verify`
// must pass the file.
//
// A short run by default; VEXA_LONG_TESTS=1 runs many more seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "tools/vexa/run_tool.h"

namespace vexa {
namespace {

using tool::Outcome;
Outcome Vexa(const std::vector<std::string>& args) { return tool::RunTool(args); }

// The column types the scripts use.
enum class Type { U8, I32, U64, F64, Text };

const char* typeWord(Type t) {
  switch (t) {
    case Type::U8:
      return "1byte";
    case Type::I32:
      return "4byte";
    case Type::U64:
      return "8byte";
    case Type::F64:
      return "float64";
    case Type::Text:
      return "32byte";
  }
  return "";
}

// A value as its column reads it back: a number, or the slot's bytes (cut to 32).
struct Val {
  double num = 0;    // integer and float columns
  std::string text;  // byte-string columns, without the padding
  bool operator==(const Val&) const = default;
};

// The bytes of a text value up to its first zero byte: what it compares as.
std::string textKey(const std::string& b) { return b.substr(0, b.find('\0')); }

std::string hexOf(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string decimal(double x) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, end);
}

struct Column {
  std::string name;
  Type type;
};

struct Row {
  uint64_t pk = 0;
  bool live = true;
  std::map<std::string, Val> values;  // the columns the row holds
};

struct Index {
  std::vector<std::string> columns;
  bool unique = false;
};

// The rows and schema the scripts should leave.
class Model {
 public:
  explicit Model(bool timed) : timed_(timed) {
    live_.push_back({timed ? "_ts" : "_id", Type::U64});
  }

  bool timed() const { return timed_; }
  const std::vector<Column>& live() const { return live_; }
  const std::vector<Row>& rows() const { return rows_; }
  std::vector<Row>& rows() { return rows_; }
  std::vector<Index>& indexes() { return indexes_; }
  uint64_t total() const { return total_; }
  const Column* column(const std::string& name) const {
    for (const Column& c : live_)
      if (c.name == name) return &c;
    return nullptr;
  }
  std::vector<Column>& columns() { return live_; }
  int& nextName() { return nextName_; }

  Val value(const Row& r, const Column& c) const {
    if (c.name == "_id") return Val{double(r.pk), ""};
    auto it = r.values.find(c.name);
    return it == r.values.end() ? Val{} : it->second;
  }

  // Whether rows a and b are one key in every column of `idx`.
  bool sameKey(const Index& idx, const Row& a, const Row& b) const {
    for (const std::string& name : idx.columns) {
      const Column* c = column(name);
      const Val x = value(a, *c), y = value(b, *c);
      if (c->type == Type::Text ? textKey(x.text) != textKey(y.text) : x.num != y.num) return false;
    }
    return true;
  }
  // Whether a unique index would refuse `row` (another live row shares its key).
  bool refused(const Row& row) const {
    for (const Index& idx : indexes_) {
      if (!idx.unique) continue;
      for (const Row& r : rows_)
        if (r.live && r.pk != row.pk && sameKey(idx, r, row)) return true;
    }
    return false;
  }
  bool hasDuplicates(const Index& idx) const {
    for (size_t i = 0; i < rows_.size(); ++i)
      for (size_t j = i + 1; j < rows_.size(); ++j)
        if (rows_[i].live && rows_[j].live && sameKey(idx, rows_[i], rows_[j])) return true;
    return false;
  }
  bool indexed(const std::string& name) const {
    for (const Index& idx : indexes_)
      if (std::find(idx.columns.begin(), idx.columns.end(), name) != idx.columns.end()) return true;
    return false;
  }

  Row& add(Row r) {
    r.pk = ++total_;
    rows_.push_back(std::move(r));
    return rows_.back();
  }

  // The live rows in the order reads return them.
  std::vector<const Row*> ordered() const {
    std::vector<const Row*> out;
    for (const Row& r : rows_)
      if (r.live) out.push_back(&r);
    if (timed_) {
      std::stable_sort(out.begin(), out.end(), [&](const Row* a, const Row* b) {
        return value(*a, live_[0]).num < value(*b, live_[0]).num;
      });
    }
    return out;
  }

  std::string csvHeader() const {
    std::string line;
    for (const Column& c : live_) line += (line.empty() ? "" : ",") + c.name;
    return line + "\n";
  }
  std::string csvRow(const Row& r) const {
    std::string line;
    for (size_t i = 0; i < live_.size(); ++i) {
      if (i > 0) line += ',';
      const Val v = value(r, live_[i]);
      if (live_[i].type != Type::Text) {
        line += decimal(v.num);
        continue;
      }
      std::string slot = v.text;
      slot.resize(32, '\0');
      const size_t zero = slot.find('\0');
      if (slot.find_first_not_of('\0', zero) == std::string::npos)
        line += slot.substr(0, zero);
      else
        line += "0x" + hexOf(slot);
    }
    return line + "\n";
  }

 private:
  bool timed_;
  std::vector<Column> live_;
  std::vector<Row> rows_;
  std::vector<Index> indexes_;
  uint64_t total_ = 0;
  int nextName_ = 0;
};

struct Cond {
  std::string field, op, value;
};

bool holds(const std::string& op, int c) {
  if (op == "=") return c == 0;
  if (op == "!=") return c != 0;
  if (op == "<") return c < 0;
  if (op == "<=") return c <= 0;
  if (op == ">") return c > 0;
  return c >= 0;
}

bool matches(const Model& m, const Row& r, const std::vector<Cond>& conds) {
  for (const Cond& c : conds) {
    const Column* col = m.column(c.field);
    const Val v = m.value(r, *col);
    int cmp;
    if (col->type == Type::Text) {
      const std::string a = textKey(v.text), b = textKey(c.value.substr(0, 32));
      cmp = a < b ? -1 : (a > b ? 1 : 0);
    } else {
      const double b = std::strtod(c.value.c_str(), nullptr);
      cmp = v.num < b ? -1 : (v.num > b ? 1 : 0);
    }
    if (!holds(c.op, cmp)) return false;
  }
  return true;
}

class Generator {
 public:
  Generator(uint32_t seed, Model& m) : rng_(seed), m_(m) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  // A random value of type `t` and its JSON value object.
  std::pair<Val, std::string> value(Type t) {
    switch (t) {
      case Type::U8: {
        const int x = pick(4);
        return {Val{double(x), ""}, "{\"u8\":" + std::to_string(x) + "}"};
      }
      case Type::I32: {
        const int x = pick(7) - 3;
        return {Val{double(x), ""}, "{\"i32\":" + std::to_string(x) + "}"};
      }
      case Type::U64: {
        const int x = pick(6);
        return {Val{double(x), ""}, "{\"u64\":" + std::to_string(x) + "}"};
      }
      case Type::F64: {
        static const char* kF[] = {"-1.5", "-0.0", "0", "2.5"};
        const char* f = kF[pick(4)];
        return {Val{std::strtod(f, nullptr), ""}, std::string("{\"f64\":") + f + "}"};
      }
      case Type::Text: {
        static const std::pair<std::string, std::string> kT[] = {
            {"", "{\"text\":\"\"}"},
            {"a", "{\"text\":\"a\"}"},
            {"b", "{\"text\":\"b\"}"},
            {"ab", "{\"text\":\"ab\"}"},
            {std::string("a\0z", 3), "{\"bytes_hex\":\"61007a\"}"},
            {std::string("a\0", 2), "{\"bytes_hex\":\"6100\"}"},
        };
        const auto& [b, json] = kT[pick(6)];
        return {Val{0, b}, json};
      }
    }
    return {};
  }

  // A condition value for column `c`, as the command line writes it.
  std::string condValue(const Column& c) {
    switch (c.type) {
      case Type::Text: {
        static const char* kT[] = {"", "a", "ab", "b", "c"};
        return kT[pick(5)];
      }
      case Type::F64: {
        static const char* kF[] = {"-1.5", "-0", "0", "1", "2.5"};
        return kF[pick(5)];
      }
      case Type::I32:
        return std::to_string(pick(7) - 3);
      default:
        return std::to_string(pick(6));
    }
  }

  std::vector<Cond> conditions() {
    static const char* kOps[] = {"=", "!=", "<", "<=", ">", ">="};
    std::vector<Cond> out;
    const int n = pick(3);
    for (int i = 0; i < n; ++i) {
      const Column& c = m_.live()[pick(int(m_.live().size()))];
      out.push_back({c.name, kOps[pick(6)], condValue(c)});
    }
    return out;
  }

  // The values part of an insert or update: a random subset of the columns.
  std::string values(Row& r, bool update) {
    std::string json = "[";
    for (const Column& c : m_.live()) {
      if (c.name == "_id") continue;
      const bool key = c.name == "_ts";
      if (!(key && !update) && !chance(60)) continue;
      if (key && update) continue;
      auto [v, text] = value(c.type);
      r.values[c.name] = v;
      if (json.size() > 1) json += ',';
      json += "[\"" + c.name + "\"," + text + "]";
    }
    return json + "]";
  }

  // One line of a script and whether the model expects it to run; it changes the
  // model only when it runs. `out` receives what the line prints.
  std::string line(bool& ok, std::string& out) {
    ok = true;
    const int kind = pick(100);
    std::vector<Row>& rows = m_.rows();
    if (kind < 40) {  // insert
      Row r;
      for (const Column& c : m_.live())
        if (c.name != "_id" && c.name != "_ts") r.values[c.name] = Val{};
      std::string json = values(r, false);
      if (!m_.timed() && chance(15)) {
        // A key of its own: the next one, or (refused) another.
        const uint64_t next = m_.total() + 1;
        const uint64_t key =
            chance(70) ? next : (chance(50) ? next + 1 + pick(3) : pick(int(next)));
        json.insert(
            1, "[\"_id\",{\"u64\":" + std::to_string(key) + "}]" + (json.size() > 2 ? "," : ""));
        if (key != next && key != 0) ok = false;
      }
      Row probe = r;
      probe.pk = m_.total() + 1;
      if (m_.refused(probe)) ok = false;
      if (ok) m_.add(std::move(r));
      return R"({"op":"insert","table":"t","values":)" + json + "}";
    }
    if (kind < 52 && !m_.timed() && !rows.empty()) {  // update
      Row& target = rows[pick(int(rows.size()))];
      Row r = target;
      std::string json = values(r, true);
      ok = target.live && !m_.refused(r);
      if (ok) target = r;
      return R"({"op":"update","table":"t","key":)" + std::to_string(target.pk) +
             ",\"values\":" + json + "}";
    }
    if (kind < 60 && !m_.timed() && !rows.empty()) {  // delete
      Row& target = rows[pick(int(rows.size()))];
      ok = target.live;
      target.live = false;
      return R"({"op":"delete","table":"t","key":)" + std::to_string(target.pk) + "}";
    }
    if (kind < 64 && m_.timed()) {  // delete_before
      const int time = pick(5);
      int n = 0;
      for (Row& r : rows) {
        if (r.live && m_.value(r, m_.live()[0]).num < time) {
          r.live = false;
          ++n;
        }
      }
      out += std::to_string(n) + "\n";
      return R"({"op":"delete_before","table":"t","time":)" + std::to_string(time) + "}";
    }
    if (kind < 70 && m_.live().size() < 7) {  // add_field
      static const Type kTypes[] = {Type::U8, Type::I32, Type::U64, Type::F64, Type::Text};
      const Column c{"c" + std::to_string(m_.nextName()++), kTypes[pick(5)]};
      m_.columns().push_back(c);
      return R"({"op":"add_field","table":"t","type":")" + std::string(typeWord(c.type)) +
             R"(","name":")" + c.name + "\"}";
    }
    if (kind < 74 && m_.live().size() > 1) {  // drop_field
      const size_t i = 1 + pick(int(m_.live().size() - 1));
      const std::string name = m_.live()[i].name;
      ok = !m_.indexed(name);
      if (ok) m_.columns().erase(m_.columns().begin() + long(i));
      return R"({"op":"drop_field","table":"t","name":")" + name + "\"}";
    }
    if (kind < 82 && m_.live().size() > 1 && m_.indexes().size() < 4) {  // create_index
      Index idx;
      const bool composite = chance(40);
      const int n = composite ? 1 + pick(2) : 1;
      std::vector<int> positions;
      for (int i = 0; i < n; ++i) {
        const int c = 1 + pick(int(m_.live().size() - 1));
        if (std::find(positions.begin(), positions.end(), c) != positions.end()) continue;
        positions.push_back(c);
        idx.columns.push_back(m_.live()[c].name);
      }
      idx.unique = chance(50);
      ok = !(idx.unique && m_.hasDuplicates(idx));
      std::string fields;
      for (const std::string& name : idx.columns)
        fields += (fields.empty() ? "" : ",") + std::to_string(masterPosition(name));
      const std::string json = R"({"op":"create_index","table":"t","name":"ix)" +
                               std::to_string(m_.indexes().size() + 10 * m_.nextName()) +
                               R"(","type":)" + (composite ? "4" : (chance(50) ? "3" : "5")) +
                               R"(,"fields":[)" + fields + "]" +
                               (idx.unique ? R"(,"unique":true)" : "") + "}";
      if (ok) m_.indexes().push_back(idx);
      return json;
    }
    // select
    const std::vector<Cond> conds = conditions();
    std::string where;
    for (const Cond& c : conds)
      where += std::string(where.empty() ? "" : ",") + "[\"" + c.field + "\",\"" + c.op + "\",\"" +
               c.value + "\"]";
    out += m_.csvHeader();
    for (const Row* r : m_.ordered())
      if (matches(m_, *r, conds)) out += m_.csvRow(*r);
    return R"({"op":"select","table":"t","format":"csv","where":[)" + where + "]}";
  }

  // Master positions: every column ever added, in order (none is revived).
  int masterPosition(const std::string& name) {
    if (name == "_id" || name == "_ts") return 0;
    return 1 + std::stoi(name.substr(1));
  }

 private:
  std::mt19937 rng_;
  Model& m_;
};

// Compares every read path with the model.
void CompareReads(const std::string& db, const Model& m, Generator& g) {
  const std::vector<const Row*> rows = m.ordered();
  std::string all = m.csvHeader();
  for (const Row* r : rows) all += m.csvRow(*r);
  Outcome scan = Vexa({"scan", db, "t", "--format", "csv"});
  EXPECT_EQ(scan.out, all);
  EXPECT_EQ(Vexa({"scan", db, "t", "--count"}).out, std::to_string(rows.size()) + "\n");
  for (int i = 0; i < 6; ++i) {
    const std::vector<Cond> conds = g.conditions();
    std::vector<std::string> args = {"scan", db, "t"};
    for (const Cond& c : conds) args.insert(args.end(), {"--where", c.field, c.op, c.value});
    std::string want = m.csvHeader();
    int n = 0;
    for (const Row* r : rows) {
      if (!matches(m, *r, conds)) continue;
      want += m.csvRow(*r);
      ++n;
    }
    std::vector<std::string> count = args;
    count.push_back("--count");
    args.insert(args.end(), {"--format", "csv"});
    EXPECT_EQ(Vexa(args).out, want) << ::testing::PrintToString(args);
    EXPECT_EQ(Vexa(count).out, std::to_string(n) + "\n") << ::testing::PrintToString(count);
  }
  // get: a key (or time) with rows and one without.
  const uint64_t key = uint64_t(g.pick(int(m.total()) + 2));
  std::string want = m.csvHeader();
  int n = 0;
  for (const Row* r : rows) {
    const uint64_t k = m.timed() ? uint64_t(m.value(*r, m.live()[0]).num) : r->pk;
    if (k != key) continue;
    want += m.csvRow(*r);
    ++n;
  }
  const Outcome get = Vexa({"get", db, "t", std::to_string(key), "--format", "csv"});
  EXPECT_EQ(get.rc, n > 0 ? 0 : 1) << key;
  if (n > 0) {
    EXPECT_EQ(get.out, want) << key;
  }
  const Outcome v = Vexa({"verify", db});
  EXPECT_EQ(v.rc, 0) << v.out;
}

// What the scripts of a run did, so that a run shows it exercised what it should.
struct Stats {
  int lines = 0, refused = 0, indexes = 0, rowsRead = 0;
};

void RunSeed(uint32_t seed, const std::string& dir, int scripts, int lines, Stats& stats) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 pickTable(seed);
  Model m(pickTable() % 3 == 0);
  Generator g(seed, m);
  const std::string db = dir + "/s" + std::to_string(seed) + ".db";
  const std::string scriptPath = dir + "/s" + std::to_string(seed) + ".jsonl";
  std::string text = m.timed()
                         ? R"({"op":"create_table","name":"t","fields":[["8byte","_ts"]]})"
                           "\n"
                           R"({"op":"create_index","table":"t","name":"key","type":1,"fields":[0]})"
                           "\n"
                         : R"({"op":"create_table","name":"t","fields":[["8byte","_id"]]})"
                           "\n"
                           R"({"op":"create_index","table":"t","name":"key","type":2,"fields":[0]})"
                           "\n";
  for (int s = 0; s < scripts && !::testing::Test::HasFailure(); ++s) {
    std::string out;
    int lineNo = s == 0 ? 2 : 0;
    bool refused = false;
    for (int i = 0; i < lines && !refused; ++i) {
      bool ok = true;
      std::string printed;
      Model before = m;
      const std::string line = g.line(ok, printed);
      ++lineNo;
      if (!ok) {
        m = before;  // a refused line changes nothing
        if (!g.chance(30)) {
          --lineNo;
          continue;
        }
        refused = true;
      } else {
        out += printed;
      }
      text += line + "\n";
      ++stats.lines;
      stats.indexes += line.find("create_index") != std::string::npos;
    }
    stats.refused += refused;
    testutil::WriteFileBytes(scriptPath, std::vector<uint8_t>(text.begin(), text.end()));
    text.clear();
    const Outcome e = Vexa({"exec", db, scriptPath});
    EXPECT_EQ(e.rc, refused ? 1 : 0) << e.err;
    EXPECT_EQ(e.out, out);
    if (refused) {
      EXPECT_NE(e.err.find("line " + std::to_string(lineNo) + ":"), std::string::npos) << e.err;
    }
    CompareReads(db, m, g);
    stats.rowsRead += int(m.ordered().size());
  }
}

TEST(ExecModel, RandomScriptsAgreeWithAModelOfTheRows) {
  const bool longRun = std::getenv("VEXA_LONG_TESTS") != nullptr;
  const int seeds = longRun ? 300 : 25;
  testutil::TempDir dir;
  Stats stats;
  for (int seed = 1; seed <= seeds && !::testing::Test::HasFailure(); ++seed)
    RunSeed(uint32_t(seed), dir.path().string(), longRun ? 8 : 4, longRun ? 40 : 20, stats);
  std::printf(
      "%d seeds: %d lines (%d index declarations), %d scripts ended by a refused line, "
      "%d rows compared after scripts\n",
      seeds, stats.lines, stats.indexes, stats.refused, stats.rowsRead);
  EXPECT_GT(stats.refused, 0);
  EXPECT_GT(stats.indexes, 0);
}

}  // namespace
}  // namespace vexa
