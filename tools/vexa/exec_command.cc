// vexa exec: runs a script of operations against a database.
//
// Each line is one JSON object with an "op" field:
//   {"op":"set_threshold","n":20}            dirty threshold in pages
//   {"op":"fill_factor","n":100}             B+tree fill factor in percent
//   {"op":"create_table","name":"t","fields":[[4,"_id"],[6,"Name"]]}
//   {"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
//       optional "unique":true for a B-tree or composite index that refuses
//       duplicates (it then indexes the rows the table holds)
//   {"op":"insert","table":"t","values":[["_id",{"u64":1}],["Name",{"bytes_hex":"41"}]]}
//       value kinds: u8, i16, i32, u64, bytes_hex; each name must be a live column
//       of the table, given once
//   {"op":"add_field","table":"t","type":4,"name":"X"}
//   {"op":"drop_field","table":"t","name":"X"}
//   {"op":"commit"}
//   {"op":"file_size"}                       prints the file's size in bytes
//   {"op":"close"}                           closes now; later lines are not run
// Blank lines are skipped.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/catalog/field_types.h"
#include "src/catalog/index_meta_page.h"
#include "src/db/database.h"
#include "src/storage/os_file.h"
#include "src/storage/page.h"
#include "tools/vexa/tool.h"

namespace vexa::tool {

namespace {

using nlohmann::json;

Error malformed(const std::string& what) { return Error::Msg("malformed line: " + what); }

Result<std::string> stringField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return Fail(malformed(util::Sprintf("\"%s\" must be a string", key)));
  }
  return it->get<std::string>();
}

// An integer in [lo, hi].
Result<int64_t> intValue(const json& v, const char* what, int64_t lo, int64_t hi) {
  if (!v.is_number_integer()) return Fail(malformed(util::Sprintf("%s must be an integer", what)));
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) {
    return Fail(malformed(util::Sprintf("%s is out of range", what)));
  }
  int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) return Fail(malformed(util::Sprintf("%s is out of range", what)));
  return n;
}

// An optional boolean field, `absent` when it is not there.
Result<bool> boolField(const json& obj, const char* key, bool absent) {
  auto it = obj.find(key);
  if (it == obj.end()) return absent;
  if (!it->is_boolean()) return Fail(malformed(util::Sprintf("\"%s\" must be true or false", key)));
  return it->get<bool>();
}

Result<int64_t> intField(const json& obj, const char* key, int64_t lo, int64_t hi) {
  auto it = obj.find(key);
  if (it == obj.end()) return Fail(malformed(util::Sprintf("\"%s\" is missing", key)));
  return intValue(*it, key, lo, hi);
}

Result<types::Bytes> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return Fail(malformed("bytes_hex must have an even length"));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  types::Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail(malformed("bytes_hex must be hexadecimal"));
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// A value object: exactly one of u8, i16, i32, u64, bytes_hex.
Result<types::Value> valueOf(const json& v) {
  if (!v.is_object() || v.size() != 1) {
    return Fail(malformed("a value must be an object with one kind"));
  }
  const std::string& kind = v.begin().key();
  const json& x = v.begin().value();
  if (kind == "u8") {
    auto n = intValue(x, "u8", 0, std::numeric_limits<uint8_t>::max());
    if (!n) return Fail(n.error());
    return types::Value(static_cast<uint8_t>(*n));
  }
  if (kind == "i16") {
    auto n = intValue(x, "i16", std::numeric_limits<int16_t>::min(),
                      std::numeric_limits<int16_t>::max());
    if (!n) return Fail(n.error());
    return types::Value(static_cast<int16_t>(*n));
  }
  if (kind == "i32") {
    auto n = intValue(x, "i32", std::numeric_limits<int32_t>::min(),
                      std::numeric_limits<int32_t>::max());
    if (!n) return Fail(n.error());
    return types::Value(static_cast<int32_t>(*n));
  }
  if (kind == "u64") {
    if (!x.is_number_integer() || (!x.is_number_unsigned() && x.get<int64_t>() < 0)) {
      return Fail(malformed("u64 must be a non-negative integer"));
    }
    return types::Value(x.get<uint64_t>());
  }
  if (kind == "bytes_hex") {
    if (!x.is_string()) return Fail(malformed("bytes_hex must be a string"));
    auto b = fromHex(x.get<std::string>());
    if (!b) return Fail(b.error());
    return types::Value(std::move(*b));
  }
  return Fail(malformed("unknown value kind \"" + kind + "\""));
}

class Runner {
 public:
  Runner(std::unique_ptr<core::DB> db, FileSizeFn fileSize, std::ostream& out)
      : db_(std::move(db)), fileSize_(std::move(fileSize)), out_(out) {}

  // Runs one operation. Sets `closed` after a close operation.
  Result<void> Run(const json& line, bool& closed) {
    if (!line.is_object()) return Fail(malformed("not a JSON object"));
    auto op = stringField(line, "op");
    if (!op) return Fail(op.error());
    if (*op == "set_threshold") {
      auto n = intField(line, "n", std::numeric_limits<int64_t>::min(),
                        std::numeric_limits<int64_t>::max());
      if (!n) return Fail(n.error());
      db_->SetDirtyThreshold(*n);
      return {};
    }
    if (*op == "fill_factor") {
      auto n =
          intField(line, "n", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
      if (!n) return Fail(n.error());
      page::BTreeFillFactor = static_cast<int>(*n);
      return {};
    }
    if (*op == "create_table") return createTable(line);
    if (*op == "create_index") return createIndex(line);
    if (*op == "insert") return insert(line);
    if (*op == "add_field") {
      auto t = table(line);
      if (!t) return Fail(t.error());
      auto type = intField(line, "type", 0, 255);
      if (!type) return Fail(type.error());
      auto name = stringField(line, "name");
      if (!name) return Fail(name.error());
      return (*t)->AddField({static_cast<types::FieldType>(*type), *name});
    }
    if (*op == "drop_field") {
      auto t = table(line);
      if (!t) return Fail(t.error());
      auto name = stringField(line, "name");
      if (!name) return Fail(name.error());
      return (*t)->DropField(*name);
    }
    if (*op == "commit") return db_->Commit();
    if (*op == "file_size") {
      auto size = fileSize_();
      if (!size) return Fail(size.error());
      out_ << *size << "\n";
      return {};
    }
    if (*op == "close") {
      closed = true;
      return Close();
    }
    return Fail(malformed("unknown op \"" + *op + "\""));
  }

  Result<void> Close() {
    if (!db_) return {};
    auto r = db_->Close();
    db_.reset();
    return r;
  }

 private:
  Result<core::Table*> table(const json& line) {
    auto name = stringField(line, "table");
    if (!name) return Fail(name.error());
    core::Table* t = db_->FindTable(*name);
    if (t == nullptr) return Fail(Error::Msg("no table \"" + *name + "\""));
    return t;
  }

  Result<void> createTable(const json& line) {
    auto name = stringField(line, "name");
    if (!name) return Fail(name.error());
    auto fields = line.find("fields");
    if (fields == line.end() || !fields->is_array()) {
      return Fail(malformed("\"fields\" must be an array"));
    }
    std::vector<types::FieldInfo> infos;
    for (const json& f : *fields) {
      if (!f.is_array() || f.size() != 2 || !f[1].is_string()) {
        return Fail(malformed("a field must be [type, name]"));
      }
      auto type = intValue(f[0], "a field type", 0, 255);
      if (!type) return Fail(type.error());
      infos.push_back({static_cast<types::FieldType>(*type), f[1].get<std::string>()});
    }
    auto t = db_->CreateTable(*name, std::move(infos));
    if (!t) return Fail(t.error());
    return {};
  }

  Result<void> createIndex(const json& line) {
    auto t = table(line);
    if (!t) return Fail(t.error());
    auto name = stringField(line, "name");
    if (!name) return Fail(name.error());
    auto type = intField(line, "type", 0, 255);
    if (!type) return Fail(type.error());
    auto fields = line.find("fields");
    if (fields == line.end() || !fields->is_array()) {
      return Fail(malformed("\"fields\" must be an array"));
    }
    std::vector<uint8_t> ids;
    for (const json& f : *fields) {
      auto id = intValue(f, "a field position", 0, 255);
      if (!id) return Fail(id.error());
      ids.push_back(static_cast<uint8_t>(*id));
    }
    auto unique = boolField(line, "unique", false);
    if (!unique) return Fail(unique.error());
    auto m = (*t)->CreateIndex(*name, static_cast<uint8_t>(*type), ids, *unique);
    if (!m) return Fail(m.error());
    return {};
  }

  Result<void> insert(const json& line) {
    auto t = table(line);
    if (!t) return Fail(t.error());
    auto values = line.find("values");
    if (values == line.end() || !values->is_array()) {
      return Fail(malformed("\"values\" must be an array"));
    }
    std::vector<types::FieldValue> fv;
    const std::vector<std::string> columns = (*t)->GetActiveFieldNames();
    std::set<std::string> named;
    for (const json& v : *values) {
      if (!v.is_array() || v.size() != 2 || !v[0].is_string()) {
        return Fail(malformed("a value must be [name, {kind: value}]"));
      }
      auto value = valueOf(v[1]);
      if (!value) return Fail(value.error());
      std::string name = v[0].get<std::string>();
      // The table would drop a value it has no column for, and keep only the first
      // of two for one column: both are refused rather than lost.
      if (std::find(columns.begin(), columns.end(), name) == columns.end()) {
        return Fail(Error::Msg("no column \"" + name + "\" in the table"));
      }
      if (!named.insert(name).second) {
        return Fail(Error::Msg("column \"" + name + "\" given twice"));
      }
      fv.push_back({std::move(name), std::move(*value)});
    }
    auto pk = (*t)->InsertRow(fv);
    if (!pk) return Fail(pk.error());
    return {};
  }

  std::unique_ptr<core::DB> db_;
  FileSizeFn fileSize_;
  std::ostream& out_;
};

bool blank(const std::string& line) {
  return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

int Exec(const std::string& dbPath, std::istream& script, std::ostream& out, std::ostream& err) {
  auto db = core::DB::Open(dbPath);
  if (!db) {
    err << "vexa: open " << dbPath << ": " << ErrorText(db.error()) << "\n";
    return 1;
  }
  return ExecOn(
      std::move(*db), [dbPath] { return core::FileSize(dbPath); }, script, out, err);
}

int ExecOn(std::unique_ptr<core::DB> db, FileSizeFn fileSize, std::istream& script,
           std::ostream& out, std::ostream& err) {
  db->SetAutoCommitDelay(std::chrono::nanoseconds::zero());
  Runner runner(std::move(db), std::move(fileSize), out);

  std::string text;
  for (int lineNo = 1; std::getline(script, text); ++lineNo) {
    if (blank(text)) continue;
    bool closed = false;
    Result<void> r;
    json line = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (line.is_discarded()) {
      r = Fail(malformed("not JSON"));
    } else {
      try {
        r = runner.Run(line, closed);
      } catch (const json::exception& e) {
        r = Fail(malformed(e.what()));
      }
    }
    if (!r) {
      err << "line " << lineNo << ": " << ErrorText(r.error()) << "\n";
      if (auto c = runner.Close(); !c) err << "vexa: close: " << ErrorText(c.error()) << "\n";
      return 1;
    }
    if (closed) return 0;
  }
  if (auto c = runner.Close(); !c) {
    err << "vexa: close: " << ErrorText(c.error()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace vexa::tool
