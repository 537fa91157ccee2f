// Crash consistency of compaction. The database and the compaction's new file live on
// two FaultDisks; the new file's place in the directory is a flag that the rename
// sets (and that a power loss may undo until the directory is synced). Power is lost
// at every write and sync of the new file in turn, and after the rename before the
// directory's sync: the file the name then gives (the old one, or the new one once
// renamed) opens whole, verifies clean and holds exactly the rows committed before
// the compaction, never neither and never a mix.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "src/catalog/row.h"
#include "src/check/verify.h"
#include "src/db/database.h"
#include "testutil/fault_disk.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;
using types::FieldValue;

// What the name of the database gives after a crash.
struct Directory {
  bool renamed = false;  // the rename was issued
  bool synced = false;   // ... and the directory synced after it
};

class DiskTarget : public CompactTarget {
 public:
  DiskTarget(FaultDisk& disk, Directory& dir) : disk_(disk), dir_(dir) {}
  Result<std::unique_ptr<OsFile>> Create() override { return disk_.Open(); }
  Result<void> Replace() override {
    dir_.renamed = true;
    return {};
  }
  Result<void> SyncReplace() override {
    if (failDirSync) return Fail(ErrPowerLoss);
    dir_.synced = true;
    return {};
  }
  void Discard() override {}

  bool failDirSync = false;

 private:
  FaultDisk& disk_;
  Directory& dir_;
};

// The rows the table holds, by key (Val column).
using Rows = std::map<uint64_t, uint64_t>;

// Builds the database on `disk`: rows inserted, every fourth deleted, a B-tree index
// on Val, committed. Returns the committed rows.
Rows Build(FaultDisk& disk) {
  auto db = DB::Open(File::Adopt(disk.Open()));
  EXPECT_TRUE(db) << db.error().Text();
  (*db)->SetAutoCommitDelay(0ns);
  auto t = (*db)->CreateTable("t", {{types::FieldType_8byte, "_id"},
                                    {types::FieldType_8byte, "Val"},
                                    {types::FieldType_64byte, "Pad"}});
  EXPECT_TRUE(t);
  const uint8_t pk[] = {0}, val[] = {1};
  EXPECT_TRUE((*t)->CreateIndex("pk", page::IndexTypePrimary, pk));
  EXPECT_TRUE((*t)->CreateIndex("val", page::IndexTypeBTree, val));
  Rows rows;
  for (uint64_t i = 1; i <= 600; ++i) {
    std::vector<FieldValue> v = {{"Val", i * 3 % 101}, {"Pad", types::Bytes(40, 'p')}};
    auto key = (*t)->InsertRow(v);
    EXPECT_TRUE(key);
    rows[*key] = i * 3 % 101;
  }
  for (uint64_t k = 4; k <= 600; k += 4) {
    EXPECT_TRUE((*t)->DeleteRow(k));
    rows.erase(k);
  }
  EXPECT_TRUE((*db)->Close());
  return rows;
}

// Opens the file on `disk`, checks it and its rows against `want`.
void ExpectWhole(FaultDisk& disk, const Rows& want, const std::string& which) {
  SCOPED_TRACE(which);
  auto os = disk.Open();
  auto report = VerifyOsFile(*os);
  ASSERT_TRUE(report) << report.error().Text();
  ASSERT_TRUE(report->ok()) << report->problems[0];
  auto db = DB::Open(File::Adopt(disk.Open()));
  ASSERT_TRUE(db) << db.error().Text();
  const Table* t = (*db)->FindTable("t");
  ASSERT_NE(t, nullptr);
  Rows got;
  ASSERT_TRUE(t->ScanRows(KeyRange::All(), [&](const Row& r) {
    const ColumnValue* v = r.Column(1);
    got[r.PK] = v && v->Value ? std::get<uint64_t>(*v->Value) : UINT64_MAX;
    return true;
  }));
  EXPECT_EQ(got, want);
  std::vector<uint64_t> byIndex;
  ASSERT_TRUE(t->ScanIndex(*t->FindIndex("val"), KeyRange::All(),
                           [&](std::span<const uint8_t>, uint64_t pk) {
                             byIndex.push_back(pk);
                             return true;
                           }));
  EXPECT_EQ(byIndex.size(), want.size());
  ASSERT_TRUE((*db)->Close());
}

TEST(CompactCrashTest, EveryWriteOfACompactionLeavesTheOldFileOrTheNewOneWhole) {
  FaultDisk base;
  const Rows rows = Build(base);
  const std::vector<uint8_t> image = base.Durable();

  // A compaction without a crash: how many writes and syncs the new file takes.
  uint64_t ops = 0;
  {
    FaultDisk old(image), fresh;
    Directory dir;
    DiskTarget target(fresh, dir);
    auto db = DB::Open(File::Adopt(old.Open()));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Compact(target));
    ASSERT_TRUE((*db)->Close());
    ops = fresh.Ops();
    ASSERT_TRUE(dir.renamed && dir.synced);
    ExpectWhole(fresh, rows, "new file");
  }
  ASSERT_GT(ops, 3u);

  std::mt19937_64 rng(7);
  // Crash points 0 .. ops - 1 hit the new file's writes and syncs; `ops` falls after
  // the rename, before the directory's sync.
  for (uint64_t at = 0; at <= ops; ++at) {
    SCOPED_TRACE("crash at operation " + std::to_string(at));
    FaultDisk old(image), fresh;
    Directory dir;
    DiskTarget target(fresh, dir);
    auto db = DB::Open(File::Adopt(old.Open()));
    ASSERT_TRUE(db);
    if (at < ops) {
      fresh.ArmPowerLoss(at);
    } else {
      target.failDirSync = true;
    }
    EXPECT_FALSE((*db)->Compact(target));
    // The process dies: neither file gets anything more.
    old.ArmPowerLoss(old.Ops());
    fresh.ArmPowerLoss(fresh.Ops());
    (void)(*db)->Close();
    db->reset();
    old.Crash(old.RandomPlan(rng, true));
    fresh.Crash(fresh.RandomPlan(rng, true));
    EXPECT_FALSE(dir.synced);
    // The name gives the old file unless the rename happened, and even then may
    // give it back until the directory is synced: both must be whole.
    ExpectWhole(old, rows, "old file");
    if (dir.renamed) ExpectWhole(fresh, rows, "new file");
  }
}

}  // namespace
}  // namespace vexa::core
