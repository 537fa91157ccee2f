// The query engine on core tables in memory: conditions of every operator on
// fields of each family checked against a brute-force filter, the way each query
// reads (and how many pages it reads), ordering, offset, limit and counting, and
// rows read back into records.
#include "src/query/query_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "src/catalog/index_meta_page.h"
#include "src/catalog/table_page.h"
#include "src/model/convert.h"
#include "testutil/mem_pages.h"

namespace query_test {

struct Person : vexa::BaseModel {
  std::string Name;
  int64_t Age = 0;
  uint8_t Flag = 0;
  int16_t Small = 0;
  bool Ok = false;
  double Score = 0;
  std::vector<uint8_t> Blob;
};
VEXA_MODEL(Person, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Age, "8byte"), (Flag), (Small),
           (Ok), (Score), (Blob));

struct Tick : vexa::TimeSeriesModel {
  int32_t Value = 0;
};
VEXA_MODEL(Tick, vexa::base<vexa::TimeSeriesModel>, (Value));

}  // namespace query_test

namespace vexa {
namespace {

using namespace query_test;

// A core table made for model T on in-memory pages, as UseTable makes it.
template <class T>
class ModelTable {
 public:
  ModelTable() {
    catalog.Init(0);
    auto m = ParseModel(TypeOf<T>());
    EXPECT_TRUE(m) << m.error().Text();
    model = *m;
    auto t = catalog.Create("t", model.CoreFields);
    EXPECT_TRUE(t) << t.error().Text();
    table = *t;
    const uint8_t pk[] = {model.CorePKField};
    EXPECT_TRUE(table->CreateIndex("pk_t", model.GetIndexType(), pk));
    for (const FieldDef& d : model.AllFields)
      fields.push_back(findField(*model.StructType, d.Name));
  }
  void Insert(const T& rec) {
    auto values = structToFieldValues(Value::Of(rec), model, nullptr);
    ASSERT_TRUE(values) << values.error().Text();
    ASSERT_TRUE(table->InsertRow(*values));
  }
  // The records a query returns, and the way it read.
  std::vector<T> All(const QuerySpec& q, QueryPath* path = nullptr) {
    std::vector<T> out;
    const auto positions = columnPositions(*table, model);
    auto r = runQuery(
        *table, model, q,
        [&](const core::Row& row) {
          T rec{};
          rowToRecord(*table, model, positions, fields, row, &rec);
          out.push_back(std::move(rec));
          return true;
        },
        path);
    EXPECT_TRUE(r) << r.error().Text();
    return out;
  }

  testutil::MemPages mem;
  core::TablePage catalog{mem.Handle()};
  core::Table* table = nullptr;
  ModelInfo model;
  std::vector<std::optional<FieldPath>> fields;
};

std::vector<uint64_t> IDs(const std::vector<Person>& ps) {
  std::vector<uint64_t> ids;
  for (const Person& p : ps) ids.push_back(p.ID);
  return ids;
}

template <class V>
bool Holds(const std::string& op, const V& a, const V& b) {
  if (op == "=") return a == b;
  if (op == "!=") return a != b;
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  return a >= b;
}

Person RandomPerson(std::mt19937_64& rng, uint64_t id) {
  static const char* names[] = {"", "al", "alice", "bob", "bo", "zed", "\xC3\xA9mile", "Bob"};
  Person p;
  p.ID = id;
  p.Name = names[rng() % std::size(names)];
  p.Age = int64_t(rng() % 200) - 100;
  p.Flag = uint8_t(rng());
  p.Small = int16_t(rng());
  p.Ok = rng() & 1;
  p.Score = double(int64_t(rng() % 1000) - 500);
  return p;
}

class QueryTest : public ::testing::Test {
 protected:
  void Fill(int n) {
    std::mt19937_64 rng(11);
    for (int i = 1; i <= n; ++i) {
      people.push_back(RandomPerson(rng, uint64_t(i)));
      t.Insert(people.back());
    }
  }
  // Brute force: the ids of the people for which `pred` holds, in id order.
  template <class Pred>
  std::vector<uint64_t> Want(Pred pred) const {
    std::vector<uint64_t> ids;
    for (const Person& p : people)
      if (pred(p)) ids.push_back(p.ID);
    return ids;
  }

  ModelTable<Person> t;
  std::vector<Person> people;
};

TEST_F(QueryTest, EveryOperatorOnEveryFamilyAgreesWithABruteForceFilter) {
  Fill(600);
  const char* ops[] = {"=", "!=", "<", "<=", ">", ">="};
  std::mt19937_64 rng(5);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // The same queries through B-tree indexes on every column that has a family.
      for (const char* col : {"Name", "Age", "Flag", "Small", "Ok"}) {
        const int pos = t.table->findFieldIndex(col);
        const uint8_t f[] = {uint8_t(pos)};
        ASSERT_TRUE(t.table->CreateIndex(util::Sprintf("ix_%s", col), page::IndexTypeBTree, f));
        ASSERT_TRUE(t.table->IndexExistingRows(util::Sprintf("ix_%s", col)));
      }
    }
    for (const char* op : ops) {
      for (int i = 0; i < 8; ++i) {
        const Person ref = RandomPerson(rng, 0);
        const uint64_t id = rng() % 700;
        struct Case {
          whereClause w;
          std::vector<uint64_t> want;
          QueryPath path;  // with indexes
        } cases[] = {
            {whereClause::Make("Name", op, ref.Name),
             Want([&](const Person& p) { return Holds(op, p.Name, ref.Name); }), QueryPath::Index},
            {whereClause::Make("Age", op, ref.Age),
             Want([&](const Person& p) { return Holds(op, p.Age, ref.Age); }), QueryPath::Index},
            {whereClause::Make("Flag", op, ref.Flag),
             Want([&](const Person& p) { return Holds(op, p.Flag, ref.Flag); }), QueryPath::Index},
            {whereClause::Make("Small", op, ref.Small),
             Want([&](const Person& p) { return Holds(op, p.Small, ref.Small); }),
             QueryPath::Index},
            {whereClause::Make("Ok", op, ref.Ok),
             Want([&](const Person& p) { return Holds(op, p.Ok, ref.Ok); }), QueryPath::Index},
            {whereClause::Make("Score", op, ref.Score),
             Want([&](const Person& p) { return Holds(op, p.Score, ref.Score); }), QueryPath::Scan},
            {whereClause::Make("_id", op, id),
             Want([&](const Person& p) { return Holds(op, p.ID, id); }), QueryPath::KeyRange},
        };
        for (Case& c : cases) {
          QuerySpec q;
          const std::string field = c.w.field;
          q.wheres.push_back(c.w);
          QueryPath path;
          EXPECT_EQ(IDs(t.All(q, &path)), c.want) << field << " " << op << " round " << round;
          QueryPath want = std::string(op) == "!=" ? QueryPath::Scan : c.path;
          if (round == 0 && want == QueryPath::Index) want = QueryPath::Scan;
          EXPECT_EQ(path, want) << field << " " << op;
          auto n = countQuery(*t.table, t.model, q);
          ASSERT_TRUE(n);
          EXPECT_EQ(size_t(*n), c.want.size());
        }
      }
    }
  }
}

TEST_F(QueryTest, ConditionsCombineAndValuesConvertAsAnInsertWould) {
  Fill(400);
  // Two conditions on one indexed column narrow one range; a third on another column
  // is checked on every row.
  const uint8_t age[] = {uint8_t(t.table->findFieldIndex("Age"))};
  ASSERT_TRUE(t.table->CreateIndex("ix_Age", page::IndexTypeBTree, age));
  ASSERT_TRUE(t.table->IndexExistingRows("ix_Age"));
  QuerySpec q;
  q.wheres = {whereClause::Make("Age", ">=", -20), whereClause::Make("Age", "<", int8_t(15)),
              whereClause::Make("Ok", "=", true)};
  QueryPath path;
  EXPECT_EQ(IDs(t.All(q, &path)),
            Want([](const Person& p) { return p.Age >= -20 && p.Age < 15 && p.Ok; }));
  EXPECT_EQ(path, QueryPath::Index);
  // Conditions that exclude each other read nothing.
  q.wheres = {whereClause::Make("Age", ">", 5), whereClause::Make("Age", "<", 5)};
  t.mem.ResetCounts();
  EXPECT_TRUE(t.All(q).empty());
  EXPECT_EQ(t.mem.Reads(), 0u);
  // A column name works like the field name; a text longer than its 32-byte column
  // is compared by its first 32 bytes.
  Person longName;
  longName.ID = 401;
  longName.Name = std::string(32, 'q');
  t.Insert(longName);
  q.wheres = {whereClause::Make("Name", "=", std::string(40, 'q'))};
  EXPECT_EQ(IDs(t.All(q)), std::vector<uint64_t>{401});
  q.wheres = {whereClause::Make("Name", "=", "qq")};
  EXPECT_TRUE(t.All(q).empty());
}

TEST_F(QueryTest, OrderOffsetLimitAndCount) {
  Fill(300);
  QuerySpec q;
  q.orders = {{"Name", true}, {"Age", false}};
  q.offset = 10;
  q.limit = 25;
  std::vector<Person> want = people;
  std::stable_sort(want.begin(), want.end(), [](const Person& a, const Person& b) {
    if (a.Name != b.Name) return a.Name > b.Name;
    return a.Age < b.Age;
  });
  want = std::vector<Person>(want.begin() + 10, want.begin() + 35);
  EXPECT_EQ(IDs(t.All(q)), IDs(want));
  auto n = countQuery(*t.table, t.model, q);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 300) << "Count ignores offset and limit";

  // Ordered by the key, backwards, with a limit: the primary index is read from its
  // end and the read stops early.
  QuerySpec last;
  last.orders = {{"_id", true}};
  last.limit = 3;
  t.mem.ResetCounts();
  EXPECT_EQ(IDs(t.All(last)), (std::vector<uint64_t>{300, 299, 298}));
  EXPECT_LE(t.mem.Reads(), 3u);
  last.offset = 298;
  EXPECT_EQ(IDs(t.All(last)), (std::vector<uint64_t>{2, 1}));
  last.limit = 0;
  EXPECT_TRUE(t.All(last).empty());
}

TEST_F(QueryTest, RowsReadBackIntoEveryFieldKind) {
  Person p;
  p.ID = 1;
  p.Name = "caf\xC3\xA9";
  p.Age = -7;
  p.Flag = 200;
  p.Small = -300;
  p.Ok = true;
  p.Score = -42.9;  // a float64 column keeps it
  p.Blob = {1, 0, 2, 0, 0};
  t.Insert(p);
  auto got = t.All({});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, 1u);
  EXPECT_EQ(got[0].Name, p.Name);
  EXPECT_EQ(got[0].Age, -7);
  EXPECT_EQ(got[0].Flag, 200);
  EXPECT_EQ(got[0].Small, -300);
  EXPECT_TRUE(got[0].Ok);
  EXPECT_EQ(got[0].Score, -42.9);
  EXPECT_EQ(got[0].Blob, (std::vector<uint8_t>{1, 0, 2})) << "trailing zero bytes are lost";
}

TEST_F(QueryTest, ErrorsNameTheFieldOrOperator) {
  Fill(3);
  QuerySpec q;
  q.wheres = {whereClause::Make("Nope", "=", 1)};
  auto r = runQuery(*t.table, t.model, q, [](const core::Row&) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vexa: query: unknown field Nope");
  q.wheres = {whereClause::Make("Age", "~", 1)};
  r = runQuery(*t.table, t.model, q, [](const core::Row&) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vexa: query: unknown operator ~");
  q.wheres.clear();
  q.orders = {{"Nope", false}};
  EXPECT_FALSE(runQuery(*t.table, t.model, q, [](const core::Row&) { return true; }));
}

TEST(QueryLargeTest, KeyRangeAndIndexedColumnOver100000RecordsReadThroughTheTrees) {
  ModelTable<Person> t;
  for (uint64_t i = 1; i <= 100000; ++i) {
    Person p;
    p.ID = i;
    p.Name = "n";
    p.Age = int64_t(i % 5000);
    t.Insert(p);
  }
  const uint8_t age[] = {uint8_t(t.table->findFieldIndex("Age"))};
  ASSERT_TRUE(t.table->CreateIndex("ix_Age", page::IndexTypeBTree, age));
  ASSERT_TRUE(t.table->IndexExistingRows("ix_Age"));
  auto ids = t.table->IndexCatalog()
                 .Registry()
                 .GetHandler(page::IndexTypePrimary)
                 ->GetDataPageIDs(t.mem.Handle(), t.table->KeyIndex()->EntryPage);
  ASSERT_TRUE(ids);
  const size_t dataPages = ids->size();
  ASSERT_GT(dataPages, 500u);

  // A key range of 11 records: a descent and one or two data pages.
  QuerySpec q;
  q.wheres = {whereClause::Make("_id", ">=", 50000), whereClause::Make("_id", "<=", 50010)};
  t.mem.ResetCounts();
  QueryPath path;
  auto got = t.All(q, &path);
  EXPECT_EQ(path, QueryPath::KeyRange);
  EXPECT_EQ(got.size(), 11u);
  EXPECT_LE(t.mem.Reads(), 6u);

  // An indexed column: 20 records, each one descent and one data page.
  q.wheres = {whereClause::Make("Age", "=", 1234)};
  t.mem.ResetCounts();
  got = t.All(q, &path);
  EXPECT_EQ(path, QueryPath::Index);
  ASSERT_EQ(got.size(), 20u);
  for (const Person& p : got) EXPECT_EQ(p.Age, 1234);
  EXPECT_LE(t.mem.Reads(), 4u + 20u * 4u);

  // Without an index every leaf and every data page is read once (a leaf holds at
  // most 1362 keys and at least 681).
  q.wheres = {whereClause::Make("Flag", "=", 1)};
  t.mem.ResetCounts();
  EXPECT_TRUE(t.All(q, &path).empty());
  EXPECT_EQ(path, QueryPath::Scan);
  EXPECT_GE(t.mem.Reads(), dataPages + 100000 / 1362);
  EXPECT_LE(t.mem.Reads(), dataPages + 100000 / 681 + 3);
}

// Inserts `n` ticks at random times below `span` (drawn from `rng`), the i-th with
// Value i % `values`, and returns them in insertion order.
std::vector<Tick> InsertRandomTicks(ModelTable<Tick>& t, std::mt19937_64& rng, int n, uint64_t span,
                                    int values) {
  std::vector<Tick> ticks;
  for (int i = 0; i < n; ++i) {
    Tick k;
    k.TS = rng() % span;
    k.Value = i % values;
    ticks.push_back(k);
    t.Insert(k);
  }
  return ticks;
}

TEST(QueryTimeTest, TimeRangesReadTheTimeIndex) {
  ModelTable<Tick> t;
  std::mt19937_64 rng(9);
  const std::vector<Tick> ticks = InsertRandomTicks(t, rng, 3000, 1000000, 3000);
  for (int i = 0; i < 20; ++i) {
    uint64_t a = rng() % 1000000, b = rng() % 1000000;
    if (a > b) std::swap(a, b);
    QuerySpec q;
    q.wheres = {whereClause::Make("_ts", ">=", a), whereClause::Make("TS", "<", b)};
    q.orders = {{"_ts", false}, {"Value", false}};
    std::vector<std::pair<uint64_t, int32_t>> want, got;
    for (const Tick& k : ticks)
      if (k.TS >= a && k.TS < b) want.emplace_back(k.TS, k.Value);
    std::sort(want.begin(), want.end());
    QueryPath path;
    for (const Tick& k : t.All(q, &path)) got.emplace_back(k.TS, k.Value);
    EXPECT_EQ(path, QueryPath::TimeRange);
    EXPECT_EQ(got, want) << a << ".." << b;
  }
  // Indexes other than the time index are not used on time-series tables.
  QuerySpec byValue;
  byValue.wheres = {whereClause::Make("Value", "=", 7)};
  QueryPath path;
  ASSERT_EQ(t.All(byValue, &path).size(), 1u);
  EXPECT_EQ(path, QueryPath::Scan);
}

// The cost of a time range: one read of each data page whose rows' times meet the
// range (rows at random times: every page), merged in time order without reading a
// page again, so a range costs no more reads than a scan. The first time-ordered read
// learns the pages' time ranges: one pass over the index and the data pages.
TEST(QueryTimeTest, ATimeRangeReadsEachPageOnce) {
  ModelTable<Tick> t;
  std::mt19937_64 rng(5);
  const std::vector<Tick> ticks = InsertRandomTicks(t, rng, 20000, 1000000, 1);
  auto ids = t.table->IndexCatalog()
                 .Registry()
                 .GetHandler(page::IndexTypeTime)
                 ->GetDataPageIDs(t.mem.Handle(), t.table->KeyIndex()->EntryPage);
  ASSERT_TRUE(ids);
  const size_t dataPages = ids->size();
  ASSERT_GT(dataPages, 20u);

  QuerySpec q;
  q.wheres = {whereClause::Make("_ts", ">=", 500000), whereClause::Make("_ts", "<", 510000)};
  std::vector<uint64_t> want;
  for (const Tick& k : ticks)
    if (k.TS >= 500000 && k.TS < 510000) want.push_back(k.TS);
  std::sort(want.begin(), want.end());
  t.mem.ResetCounts();
  QuerySpec first;
  first.limit = 1;
  EXPECT_EQ(t.All(first).size(), 1u);
  EXPECT_LE(t.mem.Reads(), dataPages + 2);
  t.mem.ResetCounts();
  QueryPath path;
  std::vector<uint64_t> got;
  for (const Tick& k : t.All(q, &path)) got.push_back(k.TS);
  EXPECT_EQ(path, QueryPath::TimeRange);
  EXPECT_EQ(got, want);
  EXPECT_LE(t.mem.Reads(), dataPages + 1);

  t.mem.ResetCounts();
  EXPECT_EQ(t.All(QuerySpec{}, &path).size(), ticks.size());
  EXPECT_EQ(path, QueryPath::Scan);
  EXPECT_GE(t.mem.Reads(), dataPages);
  EXPECT_LE(t.mem.Reads(), dataPages + 1);
}

// A time-series table answers in time order unless the query orders otherwise:
// a time range, a scan and a condition on another column alike.
TEST(QueryTimeTest, RowsComeInTimeOrder) {
  ModelTable<Tick> t;
  std::mt19937_64 rng(3);
  auto timesOf = [](const std::vector<Tick>& ticks) {
    std::vector<uint64_t> out;
    for (const Tick& k : ticks) out.push_back(k.TS);
    return out;
  };
  const std::vector<uint64_t> times = timesOf(InsertRandomTicks(t, rng, 2000, 50000, 7));
  struct Case {
    const char* name;
    std::vector<whereClause> wheres;
    std::vector<orderClause> orders;
    bool desc;
    std::function<bool(uint64_t)> keep;
  };
  const std::vector<Case> cases = {
      {"range",
       {whereClause::Make("_ts", ">=", 1000), whereClause::Make("_ts", "<", 21000)},
       {},
       false,
       [](uint64_t x) { return x >= 1000 && x < 21000; }},
      {"scan", {}, {}, false, [](uint64_t) { return true; }},
      {"other column", {whereClause::Make("Value", "=", 3)}, {}, false, nullptr},
      {"descending",
       {whereClause::Make("_ts", "<", 9000)},
       {{"_ts", true}},
       true,
       [](uint64_t x) { return x < 9000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuerySpec q;
    q.wheres = c.wheres;
    q.orders = c.orders;
    std::vector<uint64_t> got = timesOf(t.All(q));
    if (c.desc) {
      EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend()));
    } else {
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    }
    if (c.keep) {
      std::vector<uint64_t> want;
      for (uint64_t x : times)
        if (c.keep(x)) want.push_back(x);
      std::sort(want.begin(), want.end());
      if (c.desc) std::reverse(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
  }
  // Offset and limit apply after the ordering.
  QuerySpec page;
  page.offset = 10;
  page.limit = 5;
  std::vector<uint64_t> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(timesOf(t.All(page)), std::vector<uint64_t>(sorted.begin() + 10, sorted.begin() + 15));
}

// A condition value that does not fit its field is an error naming both, for reads
// and counts alike; values that fit pass.
TEST(QueryConditionTest, ValuesThatDoNotFitTheFieldAreRefused) {
  ModelTable<Person> t;
  struct Case {
    whereClause w;
    bool refused;
    const char* names;  // a piece of the error text
  };
  const std::vector<Case> cases = {
      {whereClause::Make("Age", ">", "abc"), true, "Age: value \"abc\" is not a number"},
      {whereClause::Make("Name", "=", 5), true, "Name: value 5 is not text"},
      {whereClause::Make("Blob", "=", 1.5), true, "Blob: value 1.5 is not text"},
      {whereClause::Make("Flag", ">", -1), true, "Flag: value -1 is negative"},
      {whereClause::Make("Ok", "=", -1), true, "Ok: value -1 is negative"},
      {whereClause::Make("Age", "<", 2.5), true, "Age: value 2.5 is not a whole number"},
      {whereClause::Make("Score", ">", std::nan("")), true, "Score: value nan is not a number"},
      {whereClause::Make("Score", ">", "1"), true, "Score: value \"1\" is not a number"},
      {whereClause::Make("Age", ">", -1), false, ""},
      {whereClause::Make("Age", "=", 3.0), false, ""},
      {whereClause::Make("Flag", "=", true), false, ""},
      {whereClause::Make("Score", "<", 2), false, ""},
      {whereClause::Make("Score", "<", -0.5f), false, ""},
      {whereClause::Make("Name", "=", std::string("x")), false, ""},
      {whereClause::Make("Blob", "=", std::vector<uint8_t>{1}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    QuerySpec q;
    q.wheres = {c.w};
    auto read = runQuery(*t.table, t.model, q, [](const core::Row&) { return true; });
    auto count = countQuery(*t.table, t.model, q);
    ASSERT_EQ(read.has_value(), !c.refused);
    ASSERT_EQ(count.has_value(), !c.refused);
    if (!c.refused) continue;
    EXPECT_TRUE(read.error().Is(ErrConditionValue));
    EXPECT_NE(read.error().Text().find(c.names), std::string::npos) << read.error().Text();
    EXPECT_TRUE(count.error().Is(ErrConditionValue));
  }
}

}  // namespace
}  // namespace vexa
