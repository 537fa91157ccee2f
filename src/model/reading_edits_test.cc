// Editable time series through the model layer: Update(record) and Delete(time, id)
// of one reading, and Query().Where(...).Delete(), checked against a plain model of
// the readings, across pages, schema versions and a reopen.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

#include <vexa/db.h>
#include <vexa/model.h>
#include <vexa/table.h>
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace reading_edits_test {

struct Reading : vexa::TimeSeriesModel {
  uint32_t Sensor = 0;
  double Celsius = 0;
};
VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Sensor), (Celsius));

// The same table with one more column: rows written before it are shorter.
struct ReadingPlus : vexa::TimeSeriesModel {
  uint32_t Sensor = 0;
  double Celsius = 0;
  int64_t Flags = 0;
};
VEXA_MODEL(ReadingPlus, vexa::base<vexa::TimeSeriesModel>, (Sensor), (Celsius), (Flags));

// Record id -> (time, sensor, celsius).
using Model = std::map<uint64_t, std::tuple<uint64_t, uint32_t, double>>;

template <class T>
Model Stored(const vexa::Table<T>& t) {
  Model got;
  auto all = t.Query().All();
  EXPECT_TRUE(all.has_value()) << all.error().Text();
  if (!all) return got;
  for (const T& r : *all) {
    EXPECT_TRUE(got.emplace(r.RecordID, std::make_tuple(r.TS, r.Sensor, r.Celsius)).second)
        << "record id " << r.RecordID << " read twice";
  }
  auto n = t.Query().Count();
  EXPECT_TRUE(n.has_value());
  if (n) {
    EXPECT_EQ(static_cast<size_t>(*n), got.size());
  }
  // Reads by sensor (through the B-tree index on Sensor, when the table has one)
  // find exactly the readings of the model.
  for (uint32_t sensor : {0u, 3u, 7u, 100u, 103u, 77u}) {
    auto some = t.Query().Where("Sensor", "=", sensor).All();
    EXPECT_TRUE(some.has_value()) << some.error().Text();
    if (!some) continue;
    Model want, by;
    for (const auto& [id, v] : got) {
      if (std::get<1>(v) == sensor) want.emplace(id, v);
    }
    for (const T& r : *some) by.emplace(r.RecordID, std::make_tuple(r.TS, r.Sensor, r.Celsius));
    EXPECT_EQ(by, want) << "sensor " << sensor;
  }
  return got;
}

class ReadingEditsTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    auto db = vexa::DB::Open(path_);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    auto t = vexa::UseTable<Reading>(*db_, "readings");
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    t_.emplace(std::move(*t));
  }
  void Reopen() {
    t_.reset();
    ASSERT_TRUE(db_->Close());
    vexa::testutil::ExpectSoundFile(path_);
    Open();
  }
  uint64_t Insert(uint64_t ts, uint32_t sensor, double c) {
    Reading r;
    r.TS = ts;
    r.Sensor = sensor;
    r.Celsius = c;
    EXPECT_TRUE(t_->Insert(r));
    EXPECT_NE(r.RecordID, 0u);
    model_[r.RecordID] = {r.TS, sensor, c};
    return r.RecordID;
  }

  vexa::testutil::TempDir dir_;
  std::string path_ = dir_.File("readings.db");
  std::unique_ptr<vexa::DB> db_;
  std::optional<vexa::Table<Reading>> t_;
  Model model_;
};

TEST_F(ReadingEditsTest, EditsAgreeWithAPlainModelAcrossPagesVersionsAndReopens) {
  // Edits keep the entries of a B-tree index on the readings right.
  ASSERT_TRUE(t_->CreateIndex("Sensor"));
  std::mt19937_64 rng(7);
  // Times repeat (several sensors read at once); enough rows for many data pages.
  for (int i = 0; i < 4000; ++i) Insert(1 + rng() % 900, uint32_t(rng() % 8), double(i) / 4);
  ASSERT_EQ(Stored(*t_), model_);
  auto pick = [&] { return std::next(model_.begin(), long(rng() % model_.size())); };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 150; ++i) {
      auto it = pick();
      const auto [ts, sensor, c] = it->second;
      if (i % 3 == 0) {
        ASSERT_TRUE(t_->Delete(ts, it->first));
        model_.erase(it);
        continue;
      }
      Reading r;
      r.TS = ts;
      r.RecordID = it->first;
      r.Sensor = sensor + 100;
      r.Celsius = c - 1000;
      ASSERT_TRUE(t_->Update(r)) << "record " << it->first;
      it->second = {ts, sensor + 100, c - 1000};
    }
    // A query delete: the readings of one sensor within a time range.
    const uint32_t sensor = uint32_t(round);
    auto n = t_->Query().Where("Sensor", "=", sensor).Where("TS", "<", 300).Delete();
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    int64_t want = 0;
    for (auto it = model_.begin(); it != model_.end();) {
      const bool match = std::get<1>(it->second) == sensor && std::get<0>(it->second) < 300;
      want += match;
      it = match ? model_.erase(it) : std::next(it);
    }
    EXPECT_EQ(*n, want);
    for (int i = 0; i < 200; ++i) Insert(1 + rng() % 900, uint32_t(rng() % 8), -double(i));
    ASSERT_EQ(Stored(*t_), model_);
    Reopen();
    ASSERT_EQ(Stored(*t_), model_);
  }
  // A later version of the record: updates of the older, shorter rows move them.
  {
    auto plus = vexa::UseTable<ReadingPlus>(*db_, "readings");
    ASSERT_TRUE(plus.has_value());
    int moved = 0;
    for (auto& [id, v] : model_) {
      if (id % 5 != 0) continue;
      ReadingPlus r;
      r.TS = std::get<0>(v);
      r.RecordID = id;
      r.Sensor = 77;
      r.Celsius = 1.5;
      r.Flags = 3;
      ASSERT_TRUE(plus->Update(r));
      v = {r.TS, 77, 1.5};
      ++moved;
    }
    EXPECT_GT(moved, 100);
    ASSERT_EQ(Stored(*plus), model_);
  }
  Reopen();
  ASSERT_EQ(Stored(*t_), model_);
}

TEST_F(ReadingEditsTest, TheFirstReadingAndOnesThatAreNotThere) {
  const uint64_t first = Insert(50, 1, 20);
  const uint64_t second = Insert(50, 2, 21);
  EXPECT_EQ(first, 1u);
  // The first reading of a table carries no record id of its own in its page.
  Reading r;
  r.TS = 50;
  r.RecordID = first;
  r.Sensor = 9;
  r.Celsius = -3;
  ASSERT_TRUE(t_->Update(r));
  model_[first] = {50, 9, -3};
  ASSERT_EQ(Stored(*t_), model_);
  auto got = t_->Get(50);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_NE((*got)->RecordID, 0u);

  struct Miss {
    const char* what;
    uint64_t ts, id;
  };
  const Miss misses[] = {
      {"another time", 51, second},
      {"another id", 50, 99},
      {"the id 0", 50, 0},
      {"a time of 2^63", uint64_t{1} << 63, second},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.what);
    Reading u;
    u.TS = m.ts;
    u.RecordID = m.id;
    auto up = t_->Update(u);
    ASSERT_FALSE(up.has_value());
    EXPECT_TRUE(up.error().Is(vexa::ErrRowNotFound)) << up.error().Text();
    auto del = t_->Delete(m.ts, m.id);
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(del.error().Is(vexa::ErrRowNotFound)) << del.error().Text();
  }
  ASSERT_TRUE(t_->Delete(50, first));
  model_.erase(first);
  auto again = t_->Delete(50, first);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(vexa::ErrRowNotFound));
  ASSERT_EQ(Stored(*t_), model_);
  // A time-series table has no Delete by key.
  auto byKey = t_->Delete(50);
  ASSERT_FALSE(byKey.has_value());
  EXPECT_TRUE(byKey.error().Is(vexa::ErrNotSupported));
  Reopen();
  ASSERT_EQ(Stored(*t_), model_);
}

TEST_F(ReadingEditsTest, ARolledBackTransactionPutsTheReadingsBack) {
  for (int i = 0; i < 300; ++i) Insert(1 + uint64_t(i % 40), uint32_t(i % 3), i);
  ASSERT_TRUE(db_->Commit());
  const Model before = model_;
  {
    auto txn = db_->Begin();
    ASSERT_TRUE(txn.has_value());
    Reading r;
    r.TS = std::get<0>(model_[7]);
    r.RecordID = 7;
    r.Celsius = 1e6;
    ASSERT_TRUE(t_->Update(r));
    ASSERT_TRUE(t_->Delete(std::get<0>(model_[8]), 8));
    auto n = t_->Query().Where("Sensor", "=", 2).Delete();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 100);
    ASSERT_TRUE(txn->Rollback());
  }
  ASSERT_EQ(Stored(*t_), before);
  Reopen();
  ASSERT_EQ(Stored(*t_), before);
}

}  // namespace reading_edits_test
