// Crash consistency of the commit and of recovery.
//
// A workload of commits over raw pages runs on a FaultDisk; a power loss is
// simulated at every write and every sync of several commits, with the writes not
// yet synced all lost, a random subset kept, or a random subset kept with the
// newest torn. In a third of the runs power is lost again at a random point of the
// recovery that follows.
// After reopening and recovering, the file must hold exactly the pages of the last
// commit that returned success or of the commit that was under way, never a mix,
// and allocation must never hand out a page in use.
//
// Short by default; VEXA_LONG_TESTS=1 runs more seeds and longer workloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "src/wal/wal.h"
#include "src/wal/wal_recovery.h"
#include "testutil/fault_db.h"

namespace vexa::core {
namespace {

using testutil::FaultDb;
using testutil::PatternPage;
using Model = std::map<uint32_t, page::Buffer>;

bool LongMode() {
  const char* v = std::getenv("VEXA_LONG_TESTS");
  return v != nullptr && std::string(v) == "1";
}

// UseSize values that cover short entries, entries that just fit a log page and
// entries continued on the next one.
uint32_t PickUseSize(std::mt19937_64& rng) {
  static constexpr uint32_t kSizes[] = {20, 300, 4000, 16333, 16340, 16346, 16350, 16384, 0};
  if (rng() % 4 == 0) return 21 + static_cast<uint32_t>(rng() % (16384 - 21));
  return kSizes[rng() % std::size(kSizes)];
}

// Runs commits until one fails. `committed` ends as the pages of the last commit
// that succeeded, `underway` as those of the commit that failed (or equal to
// `committed` when every commit succeeded).
struct Workload {
  Workload(uint64_t s, int n) : seed(s), commits(n) {}

  uint64_t seed;
  int commits;
  Model committed;
  Model underway;
  int done = 0;

  void Run(FaultDb& db) {
    for (int k = 0; k < commits; ++k) {
      std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(k));
      underway = committed;
      const int fresh = static_cast<int>(rng() % 4);
      const int changed = committed.empty() ? 0 : static_cast<int>(rng() % 4);
      for (int i = 0; i < fresh; ++i) {
        uint32_t id = db.Alloc();
        underway[id] = PatternPage(id, PickUseSize(rng), static_cast<uint32_t>(rng()));
      }
      for (int i = 0; i < changed; ++i) {
        auto it = std::next(committed.begin(), static_cast<long>(rng() % committed.size()));
        underway[it->first] =
            PatternPage(it->first, PickUseSize(rng), static_cast<uint32_t>(rng()));
      }
      for (const auto& [id, img] : underway) {
        auto old = committed.find(id);
        if (old == committed.end() || old->second != img) db.Save(id, img);
      }
      if (!CommitDirty(db.File(), db.Header())) return;
      committed = underway;
      ++done;
    }
  }
};

bool Holds(FaultDb& db, const Model& m) {
  for (const auto& [id, img] : m) {
    if (db.OnDisk(id) != img) return false;
  }
  return true;
}

// The writes and syncs the recovery of `disk` makes, counted on a copy.
uint64_t RecoveryOps(const FaultDisk& disk) {
  FaultDisk copy(disk.Contents());
  FaultDb db(copy);
  const uint64_t before = copy.Ops();
  (void)RecoverWAL(db.File(), db.Header());
  return copy.Ops() - before;
}

// Reopens the crashed disk and recovers; with `again`, power is lost once more at a
// random write or sync of that recovery (its replay, the clearing of the log
// pointers, the freeing of the chain), and the file is reopened and recovered
// again. Recovery must succeed in the end: no crash leaves a log it refuses.
std::unique_ptr<FaultDb> Recover(FaultDisk& disk, std::mt19937_64& rng, bool again) {
  if (const uint64_t ops = again ? RecoveryOps(disk) : 0; ops > 0) {
    disk.ArmPowerLoss(disk.Ops() + rng() % ops);
    FaultDb first(disk);
    (void)RecoverWAL(first.File(), first.Header());
    if (disk.Lost()) disk.Crash(disk.RandomPlan(rng, rng() % 2 == 0));
    disk.ArmPowerLoss(~uint64_t{0});
  }
  auto db = std::make_unique<FaultDb>(disk);
  auto r = RecoverWAL(db->File(), db->Header());
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return db;
}

// Checks one recovered file; returns false (after reporting) when it is wrong.
bool Check(FaultDb& db, const Workload& w, const std::string& where) {
  const bool old = Holds(db, w.committed);
  const bool neu = Holds(db, w.underway);
  EXPECT_TRUE(old || neu) << where << ": a mix of two commits";
  if (!old && !neu) return false;
  const Model& state = neu ? w.underway : w.committed;

  HeaderPage h = db.HeaderOnDisk();
  EXPECT_EQ(h.FirstWALPage, 0u) << where;
  for (const auto& [id, img] : state) EXPECT_LT(id, db.Header().NextFreePage) << where;
  // Allocation never hands out a page in use, nor one page twice, nor a page past
  // the ones it could take from the end of the file.
  std::set<uint32_t> handed;
  const uint32_t n = db.Header().FreePageCount + 3;
  const uint32_t limit = db.Header().NextFreePage + n;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = db.Alloc();
    EXPECT_LT(id, limit) << where;
    EXPECT_FALSE(state.contains(id)) << where << ": page " << id << " is in use";
    EXPECT_TRUE(handed.insert(id).second) << where << ": page " << id << " handed out twice";
  }

  // The recovered file takes further commits.
  Model next = state;
  for (auto& [id, img] : next) {
    img = PatternPage(id, 500, 77);
    db.Save(id, img);
  }
  uint32_t extra = db.Alloc();
  next[extra] = PatternPage(extra, 0, 78);
  db.Save(extra, next[extra]);
  EXPECT_TRUE(CommitDirty(db.File(), db.Header()).has_value()) << where;
  FaultDb re(db.Disk());
  EXPECT_TRUE(RecoverWAL(re.File(), re.Header()).has_value()) << where;
  EXPECT_TRUE(Holds(re, next)) << where << ": commit after recovery";
  return !::testing::Test::HasFailure();
}

TEST(CrashTest, EveryWriteAndSyncOfSeveralCommits) {
  const bool longMode = LongMode();
  const int seeds = longMode ? 40 : 3;
  const int commits = longMode ? 12 : 6;
  const int quiet = 2;  // commits that only build the starting state
  int runs = 0;
  for (int seed = 1; seed <= seeds; ++seed) {
    // A dry run gives the operation numbers of the commits to crash in.
    uint64_t from, to;
    {
      FaultDb dry;
      Workload w(static_cast<uint64_t>(seed), quiet);
      w.Run(dry);
      from = dry.Disk().Ops();
      Workload all(static_cast<uint64_t>(seed), commits);
      FaultDb dry2;
      all.Run(dry2);
      ASSERT_EQ(all.done, commits);
      to = dry2.Disk().Ops();
    }
    for (uint64_t op = from; op < to; ++op) {
      for (int kind = 0; kind < 3; ++kind) {
        std::mt19937_64 rng(static_cast<uint64_t>(seed) << 32 ^ op << 2 ^ kind);
        FaultDb db;
        db.Disk().ArmPowerLoss(op);
        Workload w(static_cast<uint64_t>(seed), commits);
        w.Run(db);
        ASSERT_TRUE(db.Disk().Lost()) << "op " << op;
        FaultDisk::CrashPlan plan =
            kind == 0 ? FaultDisk::CrashPlan{} : db.Disk().RandomPlan(rng, kind == 2);
        db.Disk().Crash(plan);
        std::string where = "seed " + std::to_string(seed) + " op " + std::to_string(op) +
                            " kind " + std::to_string(kind) + " after commit " +
                            std::to_string(w.done);
        SCOPED_TRACE(where);
        auto re = Recover(db.Disk(), rng, rng() % 3 == 0);
        ++runs;
        if (!Check(*re, w, where) || HasFailure()) return;
      }
    }
  }
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace vexa::core
