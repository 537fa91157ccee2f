// Crash consistency of transactions.
//
// A workload of transactions of several inserts each, most also updating one of
// their rows and deleting another (some rolled back, some single inserts between
// them), runs on a FaultDisk with a small dirty threshold, so that
// threshold commits fall due inside transactions. Power is lost at a random write or
// sync; the writes not yet synced are lost, kept in part, or kept with the newest
// torn. After reopening, every transaction is in the file whole or not at all, a
// rolled-back one never, every transaction whose commit returned is there, and so is
// everything done before it; the integrity check passes.
//
// Short by default; VEXA_LONG_TESTS=1 runs more seeds and crash points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "src/check/verify.h"
#include "src/db/database.h"
#include "testutil/fault_disk.h"

namespace vexa::core {
namespace {

using types::FieldValue;

bool LongMode() {
  const char* v = std::getenv("VEXA_LONG_TESTS");
  return v != nullptr && std::string(v) == "1";
}

// One unit of work: inserts tagged `unit`, in a transaction or not, leaving `rows`
// rows (a transaction of more than one insert deletes its first row).
struct Unit {
  uint64_t rows = 0;
  bool txn = false;
  bool rolledBack = false;
  bool durable = false;  // a commit that returned success holds it
};

class TxnWorkload {
 public:
  TxnWorkload(uint64_t seed, int units, bool rollbacks)
      : seed_(seed), count_(units), rollbacks_(rollbacks) {}

  // Runs until the disk fails (or the work ends); `units` tells what was done.
  void Run(DB& db) {
    db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
    db.SetDirtyThreshold(8);
    Table* t = db.FindTable("work");
    if (t == nullptr) {
      auto created = db.CreateTable("work", {{types::FieldType_8byte, "_id"},
                                             {types::FieldType_8byte, "Unit"},
                                             {types::FieldType_128byte, "Pad"}});
      if (!created) return;
      t = *created;
      const uint8_t pk[] = {0}, unit[] = {1};
      if (!t->CreateIndex("pk", page::IndexTypePrimary, pk)) return;
      if (!t->CreateIndex("unit", page::IndexTypeBTree, unit)) return;
      if (!db.Commit()) return;
    }
    std::mt19937_64 rng(seed_);
    for (int u = 0; u < count_; ++u) {
      Unit unit;
      unit.txn = rng() % 4 != 0;
      const uint64_t inserts = unit.txn ? 1 + rng() % 40 : 1;
      unit.rows = inserts > 1 ? inserts - 1 : inserts;
      unit.rolledBack = unit.txn && rollbacks_ && rng() % 3 == 0;
      units.push_back(unit);
      if (unit.txn && !db.Begin()) return;
      uint64_t first = 0, last = 0;
      for (uint64_t k = 0; k < inserts; ++k) {
        std::vector<FieldValue> v = {{"Unit", uint64_t(u)}};
        auto pk = t->InsertRow(v);
        if (!pk) return;
        last = *pk;
        if (k == 0) first = *pk;
      }
      if (inserts > 1) {
        const std::string pad = "updated";
        std::vector<FieldValue> v = {{"Unit", uint64_t(u)},
                                     {"Pad", types::Bytes(pad.begin(), pad.end())}};
        if (!t->UpdateRow(last, v) || !t->DeleteRow(first)) return;
      }
      if (!unit.txn) continue;
      if (unit.rolledBack) {
        if (!db.RollbackTxn()) return;
        continue;
      }
      if (!db.CommitTxn()) return;
      for (Unit& done : units) done.durable = true;
    }
  }

  std::vector<Unit> units;

 private:
  uint64_t seed_;
  int count_;
  bool rollbacks_;
};

// Rows per unit tag in the reopened file.
std::map<uint64_t, uint64_t> RowsPerUnit(DB& db) {
  std::map<uint64_t, uint64_t> out;
  Table* t = db.FindTable("work");
  if (t == nullptr) return out;
  EXPECT_TRUE(t->ScanRows(KeyRange::All(), [&](const Row& row) {
    const ColumnValue* c = row.Column(1);
    EXPECT_TRUE(c != nullptr && c->Value.has_value());
    if (c != nullptr && c->Value) ++out[std::get<uint64_t>(*c->Value)];
    return true;
  }));
  return out;
}

// Runs the work with power lost at its `op`-th write or sync after the open.
void CrashAt(uint64_t seed, bool rollbacks, int units, uint64_t op, int planKind) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " op " + std::to_string(op) + " plan " +
               std::to_string(planKind));
  FaultDisk disk;
  TxnWorkload w(seed, units, rollbacks);
  {
    auto db = DB::Open(File::Adopt(disk.Open()));
    ASSERT_TRUE(db.has_value());
    disk.ArmPowerLoss(disk.Ops() + op);
    w.Run(**db);
    // Destroyed while the power is off: nothing more reaches the disk.
  }
  std::mt19937_64 rng(seed * 7 + op);
  FaultDisk::CrashPlan plan;
  if (planKind > 0) plan = disk.RandomPlan(rng, planKind == 2);
  disk.Crash(plan);

  auto db = DB::Open(File::Adopt(disk.Open()));
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const std::map<uint64_t, uint64_t> found = RowsPerUnit(**db);
  for (const auto& [u, n] : found) {
    ASSERT_LT(u, w.units.size());
    const Unit& unit = w.units[u];
    EXPECT_FALSE(unit.rolledBack) << "unit " << u;
    EXPECT_EQ(n, unit.rows) << "unit " << u << " in part";
  }
  for (size_t u = 0; u < w.units.size(); ++u) {
    const Unit& unit = w.units[u];
    if (unit.durable && !unit.rolledBack) {
      EXPECT_TRUE(found.contains(u)) << "unit " << u << " lost";
    }
  }
  ASSERT_TRUE((*db)->Close());
  auto os = disk.Open();
  auto report = VerifyOsFile(*os);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->ok()) << report->Summary();
}

void RunCrashes(bool rollbacks) {
  const bool longMode = LongMode();
  const int seeds = longMode ? 4 : 1;
  const int units = longMode ? 60 : 25;
  const int points = longMode ? 60 : 8;
  for (int s = 0; s < seeds; ++s) {
    const uint64_t seed = 11 + s;
    // The work without a crash, for the number of disk operations it makes.
    FaultDisk dry;
    uint64_t ops = 0;
    {
      auto db = DB::Open(File::Adopt(dry.Open()));
      ASSERT_TRUE(db.has_value());
      const uint64_t opened = dry.Ops();
      TxnWorkload w(seed, units, rollbacks);
      w.Run(**db);
      ops = dry.Ops() - opened;
    }
    std::mt19937_64 rng(seed);
    for (int p = 0; p < points; ++p) {
      CrashAt(seed, rollbacks, units, rng() % ops, p % 3);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(TxnCrashTest, TransactionsSurviveACrashWholeOrNotAtAll) { RunCrashes(false); }

TEST(TxnCrashTest, RolledBackTransactionsNeverReachTheFile) { RunCrashes(true); }

}  // namespace
}  // namespace vexa::core
