// Queries of a time-series table on a database file, read in time order from the time
// index: All, ForEach, Count, First and Last agree with a plain model of the rows
// (sorted by time, equal times in insertion order) in both directions, with and
// without time ranges, other conditions, offsets and limits, through inserts after a
// read, a rolled-back transaction, DeleteBefore and a reopen; the newest rows are
// read from the last pages only; and Last is All's last record on every way a query
// of another table reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <vexa/vexa.h>
#include "src/db/database.h"
#include "src/model/internal_access.h"
#include "testutil/model_records.h"
#include "testutil/testutil.h"

namespace time_order_test {

struct Reading : vexa::TimeSeriesModel {
  int64_t Sensor = 0;
  int64_t N = 0;  // insertion number
};
VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Sensor, "8byte"), (N, "8byte"));

template <class T>
T Must(vexa::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return std::move(*r);
}

std::vector<int64_t> Numbers(const std::vector<Reading>& rs) {
  std::vector<int64_t> out;
  for (const Reading& r : rs) out.push_back(r.N);
  return out;
}

// One query and the model's answer to it.
struct Case {
  const char* name;
  uint64_t from = 0, to = 0;  // a time range [from, to) when to > 0
  int64_t sensor = -1;        // a condition on Sensor when >= 0
  bool newestFirst = false;
  int64_t limit = -1, offset = 0;
};

class TimeOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    db = Must(vexa::DB::Open(dir.File("ts.db")));
    table.emplace(Must(vexa::UseTable<Reading>(*db)));
  }

  void Insert(uint64_t ts) {
    Reading r;
    r.TS = ts;
    r.Sensor = int64_t(rows.size() % 8);
    r.N = int64_t(rows.size());
    ASSERT_TRUE(table->Insert(r));
    rows.push_back(r);
  }
  // Mostly ascending times, three readings per time, one in seven late.
  void InsertMixed(std::mt19937_64& rng, int n) {
    for (int i = 0; i < n; ++i) {
      const uint64_t now = 1000 + 7 * (rows.size() / 3);
      Insert(rng() % 7 == 0 ? 1000 + rng() % (now - 999) : now);
    }
  }

  vexa::Query<Reading> QueryOf(const Case& c) const {
    vexa::Query<Reading> q = table->Query();
    if (c.to > 0) q.Where("TS", ">=", c.from).Where("_ts", "<", c.to);
    if (c.sensor >= 0) q.Where("Sensor", "=", c.sensor);
    if (c.newestFirst) q.OrderBy("TS", true);
    return q.Limit(c.limit).Offset(c.offset);
  }
  // The model: a stable sort by time of the matching rows, reversed newest first,
  // then the offset and the limit.
  std::vector<int64_t> Want(const Case& c, bool window = true) const {
    std::vector<Reading> in;
    for (const Reading& r : rows) {
      if (c.to > 0 && (r.TS < c.from || r.TS >= c.to)) continue;
      if (c.sensor >= 0 && r.Sensor != c.sensor) continue;
      in.push_back(r);
    }
    std::stable_sort(in.begin(), in.end(),
                     [](const Reading& a, const Reading& b) { return a.TS < b.TS; });
    std::vector<int64_t> out = Numbers(in);
    if (c.newestFirst) std::reverse(out.begin(), out.end());
    if (!window) return out;
    out.erase(out.begin(), out.begin() + std::min<size_t>(c.offset, out.size()));
    if (c.limit >= 0 && out.size() > size_t(c.limit)) out.resize(c.limit);
    return out;
  }

  void ExpectAgrees(std::mt19937_64& rng) {
    const uint64_t end = 1000 + 7 * (rows.size() / 3) + 7;
    uint64_t a = 1000 + rng() % (end - 1000), b = 1000 + rng() % (end - 1000);
    if (a > b) std::swap(a, b);
    const Case cases[] = {
        {"everything"},
        {"newest first", 0, 0, -1, true},
        {"newest 100", 0, 0, -1, true, 100},
        {"oldest 100 after 40", 0, 0, -1, false, 100, 40},
        {"range", a, b + 1},
        {"range newest first, 30 after 7", a, b + 1, -1, true, 30, 7},
        {"one time", a, a + 1},
        {"one sensor", 0, 0, 3},
        {"one sensor in a range newest first", a, b + 1, 5, true},
        {"one sensor newest 10 after 3", 0, 0, 6, true, 10, 3},
        {"past the end", 0, 0, -1, false, 5, int64_t(rows.size())},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const vexa::Query<Reading> q = QueryOf(c);
      const std::vector<int64_t> want = Want(c);
      EXPECT_EQ(Numbers(Must(q.All())), want);
      std::vector<int64_t> each;
      ASSERT_TRUE(q.ForEach([&](const Reading& r) { each.push_back(r.N); }));
      EXPECT_EQ(each, want);
      const std::optional<Reading> first = Must(q.First());
      const std::optional<Reading> last = Must(q.Last());
      ASSERT_EQ(first.has_value(), !want.empty());
      ASSERT_EQ(last.has_value(), !want.empty());
      if (!want.empty()) {
        EXPECT_EQ(first->N, want.front());
        EXPECT_EQ(last->N, want.back());
      }
      EXPECT_EQ(Must(q.Count()), int64_t(Want(c, false).size()));
    }
  }

  vexa::testutil::TempDir dir;
  std::unique_ptr<vexa::DB> db;
  std::optional<vexa::Table<Reading>> table;
  std::vector<Reading> rows;
};

TEST_F(TimeOrderTest, QueriesAgreeWithAPlainModelThroughChanges) {
  std::mt19937_64 rng(21);
  ExpectAgrees(rng);  // no rows
  InsertMixed(rng, 3000);
  ExpectAgrees(rng);

  // Inserts after a read.
  InsertMixed(rng, 800);
  ExpectAgrees(rng);

  // Inserts rolled back with their transaction: read inside it, gone after it.
  const size_t kept = rows.size();
  {
    vexa::Txn txn = Must(db->Begin());
    InsertMixed(rng, 500);
    for (int i = 0; i < 50; ++i) Insert(1000 + rng() % 2000);
    ExpectAgrees(rng);
    ASSERT_TRUE(txn.Rollback());
  }
  rows.resize(kept);
  ExpectAgrees(rng);

  // Deleted before a time.
  const uint64_t cut = rows[rows.size() / 3].TS;
  EXPECT_EQ(Must(table->DeleteBefore(cut)),
            int64_t(std::count_if(rows.begin(), rows.end(),
                                  [&](const Reading& r) { return r.TS < cut; })));
  std::erase_if(rows, [&](const Reading& r) { return r.TS < cut; });
  ExpectAgrees(rng);
  InsertMixed(rng, 200);
  ExpectAgrees(rng);

  // A reopened table.
  ASSERT_TRUE(db->Close());
  Open();
  ExpectAgrees(rng);
}

// The newest readings come from the last data pages: after the first read (which
// learns each page's time range), a few page reads whatever the table's size.
TEST_F(TimeOrderTest, TheNewestReadingsReadTheLastPages) {
  for (int i = 0; i < 30000; ++i) Insert(5000 + 10 * uint64_t(i));
  vexa::core::DB& core = vexa::internal::Core(*db);
  const Case newest{"newest 100", 0, 0, -1, true, 100};
  const Case lastMinute{
      "newest 100 of the last minute", 5000 + 10 * 29000, 5000 + 10 * 30000, -1, true, 100};
  const Case hour{"a range", 5000 + 10 * 12000, 5000 + 10 * 13000};
  EXPECT_EQ(Numbers(Must(QueryOf(newest).All())), Want(newest));
  for (const Case& c : {newest, lastMinute, hour}) {
    SCOPED_TRACE(c.name);
    const uint64_t before = core.PageReads();
    EXPECT_EQ(Numbers(Must(QueryOf(c).All())), Want(c));
    // A data page holds about 500 of these readings.
    EXPECT_LE(core.PageReads() - before, c.limit > 0 ? 2u : 4u);
  }
  const uint64_t before = core.PageReads();
  EXPECT_EQ(Must(QueryOf(hour).Count()), 1000);
  EXPECT_LE(core.PageReads() - before, 2u);
}

// Last on the other ways a query reads: key order either way, an index, a sort with
// ties (which Last must take in reverse), offsets and limits.
TEST(LastTest, LastIsTheRecordAllReturnsLast) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("last.db")));
  auto people = Must(vexa::UseTable<vexa::testutil::Record>(*db, "people"));
  for (int i = 0; i < 700; ++i) {
    vexa::testutil::Record r;
    r.Name = "n" + std::to_string(i % 5);
    r.Age = (i * 37) % 50;
    r.Score = i;
    ASSERT_TRUE(people.Insert(r));
  }
  ASSERT_TRUE(people.CreateIndex("Age"));
  using Q = vexa::Query<vexa::testutil::Record>;
  const std::pair<const char*, std::function<Q(Q)>> cases[] = {
      {"key order", [](Q q) { return q; }},
      {"key order backwards", [](Q q) { return q.OrderBy("ID", true); }},
      {"key range", [](Q q) { return q.Where("ID", "<", 300); }},
      {"index", [](Q q) { return q.Where("Age", ">=", 40); }},
      {"sort with ties", [](Q q) { return q.OrderBy("Age"); }},
      {"sort with ties backwards", [](Q q) { return q.OrderBy("Name", true); }},
      {"offset", [](Q q) { return q.OrderBy("Age").Offset(690); }},
      {"offset past the end", [](Q q) { return q.Offset(700); }},
      {"limit", [](Q q) { return q.OrderBy("Age").Limit(30).Offset(5); }},
      {"nothing", [](Q q) { return q.Where("Age", ">", 100); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const Q q = make(people.Query());
    const std::vector<vexa::testutil::Record> all = Must(q.All());
    const std::optional<vexa::testutil::Record> last = Must(q.Last());
    ASSERT_EQ(last.has_value(), !all.empty());
    if (last) {
      EXPECT_EQ(last->ID, all.back().ID);
    }
  }
  ASSERT_TRUE(db->Close());
}

}  // namespace time_order_test
