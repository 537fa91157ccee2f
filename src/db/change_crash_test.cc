// Crash consistency of rows that change: a workload of inserts, updates (in place
// and moving) and deletes over a keyed table with a B-tree index, and the same over
// the readings of a time-series table with one, runs on a FaultDisk, committing after each batch;
// power is lost at a write or sync of the batches' commits, with the unsynced writes all lost or a
// random subset kept. After reopening, the table must hold exactly the rows of the last batch whose
// commit returned success or of the batch under way, never a mix, reads and the
// index must agree, and the file must pass the integrity check.
//
// Short by default (a sample of the crash points); VEXA_LONG_TESTS=1 crashes at
// every write and sync and runs more seeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "src/catalog/index_meta_page.h"
#include "src/db/database.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/util/endian.h"
#include "testutil/fault_disk.h"
#include "testutil/sound.h"

namespace vexa::core {
namespace {

using types::Bytes;
using types::FieldValue;
// Primary key -> the row's N column.
using Rows = std::map<uint64_t, uint64_t>;

bool LongMode() {
  const char* v = std::getenv("VEXA_LONG_TESTS");
  return v != nullptr && std::string(v) == "1";
}

// The time of the reading of record id `id` in the time-series runs: times repeat.
uint64_t TimeOf(uint64_t id) { return (id * 13) % 20; }

std::vector<FieldValue> Values(uint64_t n, std::optional<uint64_t> time) {
  if (time) return {{"_ts", *time}, {"N", n}};
  return {{"N", n}};
}

// Runs batches until an operation or a commit fails. `committed` ends as the rows of
// the last batch committed, `underway` as those of the batch that failed.
struct Workload {
  Workload(uint64_t s, int n, bool series) : seed(s), batches(n), series(series) {}

  uint64_t seed;
  int batches;
  bool series;  // the table is a time-series table: its rows are readings
  Rows committed;
  Rows underway;
  int done = 0;  // batches committed

  void Run(DB& db) {
    Table* t = db.FindTable("t");
    for (int b = 0; b < batches; ++b) {
      std::mt19937_64 rng(seed * 7919 + static_cast<uint64_t>(b));
      underway = committed;
      // A new column makes rows longer: updates of older rows then move them.
      if (b % 2 == 1 && !t->AddField({types::FieldType_8byte, "X" + std::to_string(b)})) return;
      for (int i = 0; i < 12; ++i) {
        const int kind = underway.empty() ? 0 : static_cast<int>(rng() % 4);
        auto pick = [&] {
          return std::next(underway.begin(), static_cast<long>(rng() % underway.size()))->first;
        };
        auto time = [&](uint64_t pk) {
          return series ? std::optional<uint64_t>(TimeOf(pk)) : std::nullopt;
        };
        if (kind <= 1) {
          const uint64_t n = rng() % 50;
          auto pk = t->InsertRow(Values(n, time(t->TotalRows() + 1)));
          if (!pk) return;
          underway[*pk] = n;
        } else if (kind == 2) {
          const uint64_t pk = pick(), n = rng() % 50;
          const auto v = Values(n, time(pk));
          if (!(series ? t->UpdateReading(int64_t(TimeOf(pk)), pk, v) : t->UpdateRow(pk, v))) {
            return;
          }
          underway[pk] = n;
        } else {
          const uint64_t pk = pick();
          if (!(series ? t->DeleteReading(int64_t(TimeOf(pk)), pk) : t->DeleteRow(pk))) return;
          underway.erase(pk);
        }
      }
      if (!db.Commit()) return;
      committed = underway;
      ++done;
    }
  }
};

// Batches that free pages: each inserts 240 rows and then deletes the 200 oldest live
// ones (keyed rows one by one with DeleteRow, readings, whose time is their record id,
// with one DeleteRowsBefore), so that whole data pages, tree leaves and index pages
// die in every commit. `committed` and `underway` as for Workload.
struct FreeingWorkload : Workload {
  FreeingWorkload(int n, bool series) : Workload(0, n, series) {}

  void Run(DB& db) {
    Table* t = db.FindTable("t");
    for (int b = 0; b < batches; ++b) {
      underway = committed;
      for (int i = 0; i < 240; ++i) {
        const uint64_t next = t->TotalRows() + 1;
        auto pk = t->InsertRow(Values(next % 50, series ? std::optional(next) : std::nullopt));
        if (!pk) return;
        underway[*pk] = next % 50;
      }
      const uint64_t cut = std::next(underway.begin(), 200)->first;
      if (series) {
        if (!t->DeleteRowsBefore(int64_t(cut))) return;
        underway.erase(underway.begin(), underway.find(cut));
      } else {
        while (underway.begin()->first < cut) {
          if (!t->DeleteRow(underway.begin()->first)) return;
          underway.erase(underway.begin());
        }
      }
      if (!db.Commit()) return;
      committed = underway;
      ++done;
    }
  }
};

// A fresh database with table "t" (_id, N) keyed by _id, or (_ts, N) keyed by time
// (`series`), and a B-tree index on N.
std::unique_ptr<DB> Prepare(FaultDisk& disk, bool series) {
  auto db = DB::Open(File::Adopt(disk.Open()));
  EXPECT_TRUE(db.has_value()) << db.error().Text();
  if (!db) return nullptr;
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto t = (*db)->CreateTable(
      "t", {{types::FieldType_8byte, series ? "_ts" : "_id"}, {types::FieldType_8byte, "N"}});
  EXPECT_TRUE(t);
  const uint8_t pk[] = {0}, n[] = {1};
  EXPECT_TRUE((*t)->CreateIndex("pk_t", series ? page::IndexTypeTime : page::IndexTypePrimary, pk));
  EXPECT_TRUE((*t)->CreateIndex("ix_n", page::IndexTypeBTree, n));
  EXPECT_TRUE((*db)->Commit());
  return std::move(*db);
}

// The rows of "t" by a scan, checked against what the index on N holds.
Rows Read(DB& db) {
  Table* t = db.FindTable("t");
  Rows rows;
  EXPECT_TRUE(t->ScanRows(KeyRange::All(), [&](const Row& row) {
    // A reading's key is its record id (the first one's stored as a copy of its start).
    rows[timedatapage::RecordIDOfPrefix(row.PK)] = std::get<uint64_t>(*row.Column(1)->Value);
    return true;
  }));
  Rows indexed;
  EXPECT_TRUE(t->ScanIndex(*t->FindIndex("ix_n"), KeyRange::All(),
                           [&](std::span<const uint8_t> key, uint64_t pk) {
                             indexed[pk] = util::LoadBE64(key.data());
                             return true;
                           }));
  EXPECT_EQ(indexed, rows) << "the index and the rows disagree";
  return rows;
}

// Runs workload `w` on a fresh database with power lost at disk op `op` (the unsynced
// writes all lost with `kind` 0, a random subset kept with 1), opens the disk again
// and checks that it holds the rows of the last batch committed or of the batch
// under way, never a mix, and passes the integrity check.
template <class W>
void CrashAt(W& w, bool series, uint64_t op, int kind, std::mt19937_64& rng) {
  FaultDisk disk;
  {
    auto db = Prepare(disk, series);
    ASSERT_NE(db, nullptr);
    disk.ArmPowerLoss(op);
    w.Run(*db);
    ASSERT_TRUE(disk.Lost()) << "op " << op;
  }
  disk.Crash(kind == 0 ? FaultDisk::CrashPlan{} : disk.RandomPlan(rng, false));
  disk.ArmPowerLoss(~uint64_t{0});
  auto db = DB::Open(File::Adopt(disk.Open()));
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const Rows got = Read(**db);
  EXPECT_TRUE(got == w.committed || got == w.underway) << "a mix of two batches";
  ASSERT_TRUE((*db)->Close());
  testutil::ExpectSoundDisk(disk);
}

class ChangeCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(ChangeCrashTest, InsertsUpdatesAndDeletesSurviveAnyCrashWhole) {
  const bool series = GetParam();
  const bool longMode = LongMode();
  const int seeds = longMode ? 6 : 2;
  const int batches = 5;
  int runs = 0;
  for (int seed = 1; seed <= seeds; ++seed) {
    uint64_t from, to;
    {
      FaultDisk dry;
      auto db = Prepare(dry, series);
      ASSERT_NE(db, nullptr);
      from = dry.Ops();
      Workload all(static_cast<uint64_t>(seed), batches, series);
      all.Run(*db);
      ASSERT_EQ(all.done, batches);
      to = dry.Ops();
      EXPECT_EQ(Read(*db), all.committed);
    }
    const uint64_t stride = longMode ? 1 : std::max<uint64_t>(1, (to - from) / 25);
    for (uint64_t op = from; op < to; op += stride) {
      for (int kind = 0; kind < 2; ++kind) {
        std::mt19937_64 rng(static_cast<uint64_t>(seed) << 32 ^ op << 1 ^ kind);
        const std::string where = "seed " + std::to_string(seed) + " op " + std::to_string(op) +
                                  " kind " + std::to_string(kind);
        SCOPED_TRACE(where);
        Workload w(static_cast<uint64_t>(seed), batches, series);
        CrashAt(w, series, op, kind, rng);
        ++runs;
        if (HasFailure()) return;
      }
    }
  }
  EXPECT_GT(runs, 0);
}

// Power lost while commits free pages (and while they hand the freed pages out
// again): the file holds one batch whole, no page is both free and in use (the
// integrity check), and freed pages are reused.
TEST_P(ChangeCrashTest, DeletesThatFreePagesSurviveAnyCrashWhole) {
  const bool series = GetParam();
  const int batches = 4;
  uint64_t from, to;
  {
    FaultDisk dry;
    auto db = Prepare(dry, series);
    ASSERT_NE(db, nullptr);
    from = dry.Ops();
    FreeingWorkload all(batches, series);
    all.Run(*db);
    ASSERT_EQ(all.done, batches);
    to = dry.Ops();
    EXPECT_EQ(Read(*db), all.committed);
    EXPECT_GT(db->Header().FreePageCount, 0u);
    ASSERT_TRUE(db->Close());
    testutil::ExpectSoundDisk(dry);
  }
  const uint64_t stride = LongMode() ? 1 : std::max<uint64_t>(1, (to - from) / 40);
  int runs = 0;
  for (uint64_t op = from; op < to; op += stride) {
    for (int kind = 0; kind < 2; ++kind) {
      std::mt19937_64 rng(op << 1 ^ uint64_t(kind));
      SCOPED_TRACE("op " + std::to_string(op) + " kind " + std::to_string(kind));
      FreeingWorkload w(batches, series);
      CrashAt(w, series, op, kind, rng);
      ++runs;
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(runs, 0);
}

INSTANTIATE_TEST_SUITE_P(KeyedAndTimeSeries, ChangeCrashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Readings" : "Keyed"; });

}  // namespace
}  // namespace vexa::core
