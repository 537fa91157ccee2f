// Reading a query a batch at a time (Query<T>::ForEach and Rows): the same records
// in the same order as All for every way a query reads, a callback that may use the
// database between batches, stopping early, and errors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include "testutil/model_records.h"
#include "testutil/testutil.h"

namespace streaming_test {

using vexa::testutil::Record;

struct Tick : vexa::TimeSeriesModel {
  int32_t V = 0;
};
VEXA_MODEL(Tick, vexa::base<vexa::TimeSeriesModel>, (V));

template <class T>
T Must(vexa::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return std::move(*r);
}

template <class T>
std::vector<uint64_t> Keys(const std::vector<T>& rs) {
  std::vector<uint64_t> out;
  for (const T& r : rs) out.push_back(r.ID);
  return out;
}

class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Must(vexa::DB::Open(dir.File("s.db")));
    people.emplace(Must(vexa::UseTable<Record>(*db, "people")));
    // Enough rows for many batches (a batch is one data page of rows).
    for (int i = 0; i < 1500; i++) {
      Record r;
      r.Name = "n" + std::to_string(i % 13);
      r.Age = (i * 37) % 101;
      r.Score = i;
      ASSERT_TRUE(people->Insert(r));
    }
    ASSERT_TRUE(people->CreateIndex("Age"));
  }

  vexa::testutil::TempDir dir;
  std::unique_ptr<vexa::DB> db;
  std::optional<vexa::Table<Record>> people;
};

TEST_F(StreamingTest, ForEachAndRowsGiveWhatAllGives) {
  using Q = vexa::Query<Record>;
  struct Case {
    const char* name;
    std::function<Q(Q)> build;
  };
  const std::vector<Case> cases = {
      {"scan", [](Q q) { return q; }},
      {"key range", [](Q q) { return q.Where("ID", ">", 100).Where("ID", "<=", 1200); }},
      {"key order desc", [](Q q) { return q.OrderBy("ID", true); }},
      {"filter", [](Q q) { return q.Where("Name", "=", "n3"); }},
      {"index", [](Q q) { return q.Where("Age", ">=", 90); }},
      {"sorted", [](Q q) { return q.Where("Score", "<", 900).OrderBy("Age").OrderBy("ID", true); }},
      {"offset and limit", [](Q q) { return q.Where("ID", ">", 7).Offset(300).Limit(450); }},
      {"limit in index", [](Q q) { return q.Where("Age", "=", 5).Limit(3); }},
      {"nothing", [](Q q) { return q.Where("Age", ">", 500); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Q q = c.build(people->Query());
    std::vector<Record> all = Must(q.All());
    std::vector<Record> each;
    ASSERT_TRUE(q.ForEach([&](const Record& r) { each.push_back(r); }));
    std::vector<Record> rows;
    auto range = q.Rows();
    for (const Record& r : range) rows.push_back(r);
    ASSERT_TRUE(range.Status());
    EXPECT_EQ(Keys(each), Keys(all));
    EXPECT_EQ(Keys(rows), Keys(all));
  }
}

// The callback runs without the database's lock: it may read and write.
TEST_F(StreamingTest, CallbackMayUseTheDatabaseAndStop) {
  auto log = Must(vexa::UseTable<Record>(*db, "log"));
  int seen = 0;
  ASSERT_TRUE(people->Query().Where("ID", "<=", 1000).ForEach([&](const Record& r) {
    EXPECT_TRUE(people->Get(r.ID).has_value());
    Record copy = r;
    copy.ID = 0;
    EXPECT_TRUE(log.Insert(copy));
    return ++seen < 700;
  }));
  EXPECT_EQ(seen, 700);
  EXPECT_EQ(Must(log.Query().Count()), 700);
}

TEST_F(StreamingTest, TimeSeriesRecordsComeInTimeOrder) {
  auto ticks = Must(vexa::UseTable<Tick>(*db));
  for (int i = 0; i < 900; i++) {
    Tick k;
    k.TS = 1 + uint64_t(i * 7919) % 5000;
    ASSERT_TRUE(ticks.Insert(k));
  }
  uint64_t last = 0, n = 0;
  for (const Tick& k : ticks.Query().Rows()) {
    EXPECT_LE(last, k.TS);
    last = k.TS;
    n++;
  }
  EXPECT_EQ(n, 900u);
}

TEST_F(StreamingTest, ErrorsEndTheRead) {
  auto bad = people->Query().Where("Nope", "=", 1).Rows();
  for (const Record& r : bad) ADD_FAILURE() << r.ID;
  EXPECT_FALSE(bad.Status());

  auto q = people->Query();
  ASSERT_TRUE(db->Close());
  auto closed = q.ForEach([](const Record&) {});
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(vexa::ErrClosed));
}

}  // namespace streaming_test
