// B-tree indexes on time-series tables: reads through them against a plain model of
// the rows and against the same rows read by a scan (rows of equal time, data pages
// whose times overlap, the time index's first row, which carries no record id),
// across DeleteBefore and a reopen; unique indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <vexa/db.h>
#include <vexa/table.h>
#include "src/catalog/errors.h"
#include "src/model/internal_access.h"
#include "src/query/query_engine.h"
#include "src/query/query_spec.h"
#include "testutil/testutil.h"

namespace timeseries_index_test {

struct Reading : vexa::TimeSeriesModel {
  int64_t Sensor = 0;
  uint32_t Seq = 0;  // the insert's number: unique
  double Temp = 0;
};
VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Sensor, "8byte"), (Seq), (Temp));

}  // namespace timeseries_index_test

namespace vexa {
namespace {

using timeseries_index_test::Reading;

bool SameReading(const Reading& a, const Reading& b) {
  return a.TS == b.TS && a.Sensor == b.Sensor && a.Seq == b.Seq && a.Temp == b.Temp;
}

std::vector<uint32_t> Seqs(std::vector<Reading> rs) {
  std::vector<uint32_t> out;
  for (const Reading& r : rs) out.push_back(r.Seq);
  std::sort(out.begin(), out.end());
  return out;
}

// The same rows in two tables, one with an index on Sensor, and a model of them.
class TimeSeriesIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    auto db = DB::Open(dir_.File("ts.db"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto indexed = UseTable<Reading>(*db_, "indexed");
    auto plain = UseTable<Reading>(*db_, "plain");
    ASSERT_TRUE(indexed && plain);
    indexed_.emplace(std::move(*indexed));
    plain_.emplace(std::move(*plain));
  }
  void Reopen() {
    indexed_.reset();
    plain_.reset();
    ASSERT_TRUE(db_->Close());
    db_.reset();
    Open();
  }

  // `n` readings at times in [0, span), several per time, from sensors 0-7; every
  // 97th from the rare sensor 100.
  void Insert(int n, uint64_t span) {
    for (int i = 0; i < n; ++i) {
      Reading r;
      r.TS = rng_() % span;
      r.Sensor = (seq_ % 97 == 0) ? 100 : int64_t(rng_() % 8);
      r.Seq = seq_++;
      r.Temp = double(rng_() % 1000) / 10;
      Insert(r);
    }
  }
  void Insert(Reading r) {
    Reading copy = r;
    ASSERT_TRUE(indexed_->Insert(r));
    ASSERT_TRUE(plain_->Insert(copy));
    model_.push_back(r);
  }
  // The table's first row (which the time index stores without a record id): a
  // reading of the rare sensor 100 at `time`.
  void InsertFirst(uint64_t time) {
    Reading first;
    first.TS = time;
    first.Sensor = 100;
    first.Seq = seq_++;
    Insert(first);
  }
  void DeleteBefore(uint64_t time) {
    auto a = indexed_->DeleteBefore(time);
    auto b = plain_->DeleteBefore(time);
    ASSERT_TRUE(a && b);
    std::erase_if(model_, [&](const Reading& r) { return r.TS < time; });
    EXPECT_EQ(*a, *b);
  }

  struct Case {
    const char* name;
    std::function<Query<Reading>(Query<Reading>)> query;
    std::function<bool(const Reading&)> want;
  };

  // Every case reads the same rows in the same order through the index as through
  // the scan of the plain table, the rows the model holds, and counts them alike.
  void CheckCases() {
    const Case cases[] = {
        {"sensor = 3", [](Query<Reading> q) { return q.Where("Sensor", "=", 3); },
         [](const Reading& r) { return r.Sensor == 3; }},
        {"sensor = 100 (rare, first row)",
         [](Query<Reading> q) { return q.Where("Sensor", "=", 100); },
         [](const Reading& r) { return r.Sensor == 100; }},
        {"sensor = 42 (none)", [](Query<Reading> q) { return q.Where("Sensor", "=", 42); },
         [](const Reading&) { return false; }},
        {"sensor >= 6", [](Query<Reading> q) { return q.Where("Sensor", ">=", 6); },
         [](const Reading& r) { return r.Sensor >= 6; }},
        {"2 <= sensor < 4",
         [](Query<Reading> q) { return q.Where("Sensor", ">=", 2).Where("Sensor", "<", 4); },
         [](const Reading& r) { return r.Sensor >= 2 && r.Sensor < 4; }},
        {"sensor = 5 and temp < 50",
         [](Query<Reading> q) { return q.Where("Sensor", "=", 5).Where("Temp", "<", 50); },
         [](const Reading& r) { return r.Sensor == 5 && r.Temp < 50; }},
        {"sensor = 1 by temp desc, limit 7",
         [](Query<Reading> q) { return q.Where("Sensor", "=", 1).OrderBy("Temp", true).Limit(7); },
         nullptr},
        {"sensor = 2 newest 5, offset 3",
         [](Query<Reading> q) {
           return q.Where("Sensor", "=", 2).OrderBy("TS", true).Offset(3).Limit(5);
         },
         nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto viaIndex = c.query(indexed_->Query()).All();
      auto viaScan = c.query(plain_->Query()).All();
      ASSERT_TRUE(viaIndex && viaScan) << (viaIndex ? viaScan.error() : viaIndex.error()).Text();
      ASSERT_EQ(viaIndex->size(), viaScan->size());
      for (size_t i = 0; i < viaIndex->size(); ++i)
        EXPECT_TRUE(SameReading((*viaIndex)[i], (*viaScan)[i])) << "row " << i;
      if (!c.want) continue;  // ordered and limited: the scan is the reference
      std::vector<Reading> expected;
      std::copy_if(model_.begin(), model_.end(), std::back_inserter(expected), c.want);
      EXPECT_EQ(Seqs(*viaIndex), Seqs(expected));
      EXPECT_TRUE(std::is_sorted(viaIndex->begin(), viaIndex->end(),
                                 [](const Reading& a, const Reading& b) { return a.TS < b.TS; }));
      auto n = c.query(indexed_->Query()).Count();
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, int64_t(expected.size()));
      int64_t streamed = 0;
      ASSERT_TRUE(c.query(indexed_->Query()).ForEach([&](const Reading&) { ++streamed; }));
      EXPECT_EQ(streamed, int64_t(expected.size()));
    }
  }

  testutil::TempDir dir_;
  std::unique_ptr<DB> db_;
  std::optional<Table<Reading>> indexed_, plain_;
  std::vector<Reading> model_;
  std::mt19937_64 rng_{26};
  uint32_t seq_ = 0;
};

TEST_F(TimeSeriesIndexTest, IndexReadsAgreeWithTheRowsAcrossDeletesAndReopen) {
  InsertFirst(3900);   // late enough to stay until the last delete
  Insert(1500, 4000);  // rows before the index: indexed when it is declared
  ASSERT_TRUE(indexed_->CreateIndex("Sensor"));
  CheckCases();
  Insert(1500, 4000);  // rows after it: indexed as they come
  CheckCases();
  DeleteBefore(800);
  Insert(500, 4000);  // some earlier than the deletion's time again
  CheckCases();
  Reopen();
  CheckCases();
  DeleteBefore(3950);  // the first row too
  CheckCases();
}

TEST_F(TimeSeriesIndexTest, AnIndexDeclaredAfterADeleteFindsTheFirstRow) {
  InsertFirst(900);
  Insert(400, 500);
  DeleteBefore(500);  // every row but the first
  Insert(200, 1000);
  ASSERT_TRUE(indexed_->CreateIndex("Sensor"));
  CheckCases();
}

TEST_F(TimeSeriesIndexTest, TheIndexIsTheWayAConditionOnItsColumnReads) {
  Insert(50, 100);
  ASSERT_TRUE(indexed_->CreateIndex("Sensor"));
  auto pathOf = [](const Table<Reading>& t, QuerySpec q) {
    QueryPath path = QueryPath::Scan;
    auto r = runQuery(
        internal::CoreTable(t), internal::Model(t), q, [](const core::Row&) { return true; },
        &path);
    EXPECT_TRUE(r) << r.error().Text();
    return path;
  };
  QuerySpec bySensor;
  bySensor.wheres.push_back(whereClause::Make("Sensor", "=", 3));
  EXPECT_EQ(pathOf(*indexed_, bySensor), QueryPath::Index);
  EXPECT_EQ(pathOf(*plain_, bySensor), QueryPath::Scan);
  QuerySpec byTime = bySensor;
  byTime.wheres.push_back(whereClause::Make("TS", ">=", 10));
  EXPECT_EQ(pathOf(*indexed_, byTime), QueryPath::TimeRange);
}

TEST_F(TimeSeriesIndexTest, UniqueIndexes) {
  Insert(300, 1000);
  // Sensor values repeat: a unique index over them is refused, nothing declared.
  auto dup = indexed_->CreateIndex("Sensor", true);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrDuplicateKey)) << dup.error().Text();
  ASSERT_TRUE(indexed_->CreateIndex("Sensor"));

  ASSERT_TRUE(indexed_->CreateIndex("Seq", true));
  Reading again = model_[150];
  again.TS = 999;
  auto refused = indexed_->Insert(again);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrDuplicateKey)) << refused.error().Text();

  // A deleted row holds no key: its Seq can be given again; a live row's cannot.
  std::vector<Reading> gone, kept;
  for (size_t i = 1; i < model_.size(); ++i)  // the first row aside
    (model_[i].TS < 500 ? gone : kept).push_back(model_[i]);
  ASSERT_FALSE(gone.empty() || kept.empty());
  auto n = indexed_->DeleteBefore(500);
  ASSERT_TRUE(n) << n.error().Text();
  Reading back = gone.front();
  back.TS = 2000;
  ASSERT_TRUE(indexed_->Insert(back));
  auto found = indexed_->Query().Where("Seq", "=", back.Seq).All();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().TS, 2000u);
  Reading live = kept.front();
  EXPECT_TRUE(indexed_->Insert(live).error().Is(ErrDuplicateKey));
}

}  // namespace
}  // namespace vexa
