// Crash consistency of text and blob values: batches of inserts, updates that grow
// and shrink values between the slot, the row's tail and overflow chains, and
// deletes run on a FaultDisk, committing after each batch; power is lost at a write or
// sync of any batch (in the middle of writing a chain as well as of the commit), with
// the unsynced writes all lost or a random subset kept. After reopening, every value
// must read back whole and the table must hold exactly the rows of the last batch
// whose commit returned success or of the batch under way, and the file must pass
// the integrity check (every live chain whole, no page shared).
//
// Short by default (a sample of the crash points); VEXA_LONG_TESTS=1 crashes at
// every write and sync.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "src/catalog/long_value.h"
#include "src/db/database.h"
#include "testutil/fault_disk.h"
#include "testutil/sound.h"

namespace vexa::core {
namespace {

using types::Bytes;
using types::FieldValue;
// Primary key -> the seed its value was made from.
using Rows = std::map<uint64_t, uint32_t>;

bool LongMode() {
  const char* v = std::getenv("VEXA_LONG_TESTS");
  return v != nullptr && std::string(v) == "1";
}

// The value of seed `s`: a length from inline to three overflow pages, bytes that
// depend on the seed.
Bytes ValueOf(uint32_t s) {
  static const uint32_t lengths[] = {0,    7,    LongInlineLimit + 1,   900,
                                     3000, 5000, OverflowPageBytes + 3, 3 * OverflowPageBytes};
  Bytes b(lengths[s % std::size(lengths)]);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(s * 31 + i * 7);
  return b;
}

struct Workload {
  Workload(uint64_t s, int n) : seed(s), batches(n) {}

  uint64_t seed;
  int batches;
  Rows committed;
  Rows underway;
  int done = 0;

  void Run(DB& db) {
    Table* t = db.FindTable("t");
    for (int b = 0; b < batches; ++b) {
      std::mt19937_64 rng(seed * 7919 + static_cast<uint64_t>(b));
      underway = committed;
      for (int i = 0; i < 8; ++i) {
        const int kind = underway.empty() ? 0 : static_cast<int>(rng() % 4);
        const auto s = static_cast<uint32_t>(rng() % 1000);
        const std::vector<FieldValue> v = {{"V", ValueOf(s)}};
        if (kind <= 1) {
          auto pk = t->InsertRow(v);
          if (!pk) return;
          underway[*pk] = s;
          continue;
        }
        const uint64_t pk =
            std::next(underway.begin(), static_cast<long>(rng() % underway.size()))->first;
        if (kind == 2) {
          if (!t->UpdateRow(pk, v)) return;
          underway[pk] = s;
        } else {
          if (!t->DeleteRow(pk)) return;
          underway.erase(pk);
        }
      }
      if (!db.Commit()) return;
      committed = underway;
      ++done;
    }
  }
};

std::unique_ptr<DB> Prepare(FaultDisk& disk) {
  auto db = DB::Open(File::Adopt(disk.Open()));
  EXPECT_TRUE(db.has_value()) << db.error().Text();
  if (!db) return nullptr;
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto t = (*db)->CreateTable("t", {{types::FieldType_8byte, "_id"}, {types::FieldType_Blob, "V"}});
  EXPECT_TRUE(t);
  const uint8_t pk[] = {0};
  EXPECT_TRUE((*t)->CreateIndex("pk_t", page::IndexTypePrimary, pk));
  EXPECT_TRUE((*db)->Commit());
  return std::move(*db);
}

// The rows of "t", each value checked whole against the seed it must have come from.
// A value that matches no seed among the candidates counts as a mix.
Rows Read(DB& db, const Rows& a, const Rows& b) {
  Table* t = db.FindTable("t");
  Rows rows;
  auto scanned = t->ScanRows(KeyRange::All(), [&](const Row& row) {
    const Bytes& got = std::get<Bytes>(*row.Column(1)->Value);
    uint32_t seed = UINT32_MAX;
    for (const Rows* r : {&a, &b}) {
      if (auto it = r->find(row.PK); it != r->end() && ValueOf(it->second) == got)
        seed = it->second;
    }
    rows[row.PK] = seed;
    return true;
  });
  EXPECT_TRUE(scanned) << scanned.error().Text();
  return rows;
}

TEST(LongValueCrashTest, ChainsSurviveAnyCrashWhole) {
  const bool longMode = LongMode();
  const int seeds = longMode ? 4 : 1;
  const int batches = 4;
  int runs = 0;
  for (int seed = 1; seed <= seeds; ++seed) {
    uint64_t from, to;
    {
      FaultDisk dry;
      auto db = Prepare(dry);
      ASSERT_NE(db, nullptr);
      from = dry.Ops();
      Workload all(static_cast<uint64_t>(seed), batches);
      all.Run(*db);
      ASSERT_EQ(all.done, batches);
      to = dry.Ops();
      EXPECT_EQ(Read(*db, all.committed, all.committed), all.committed);
    }
    const uint64_t stride = longMode ? 1 : std::max<uint64_t>(1, (to - from) / 20);
    for (uint64_t op = from; op < to; op += stride) {
      for (int kind = 0; kind < 2; ++kind) {
        std::mt19937_64 rng(static_cast<uint64_t>(seed) << 32 ^ op << 1 ^ kind);
        FaultDisk disk;
        Workload w(static_cast<uint64_t>(seed), batches);
        {
          auto db = Prepare(disk);
          ASSERT_NE(db, nullptr);
          disk.ArmPowerLoss(op);
          w.Run(*db);
          ASSERT_TRUE(disk.Lost()) << "op " << op;
        }
        disk.Crash(kind == 0 ? FaultDisk::CrashPlan{} : disk.RandomPlan(rng, false));
        disk.ArmPowerLoss(~uint64_t{0});
        SCOPED_TRACE("seed " + std::to_string(seed) + " op " + std::to_string(op) + " kind " +
                     std::to_string(kind));
        auto db = DB::Open(File::Adopt(disk.Open()));
        ASSERT_TRUE(db.has_value()) << db.error().Text();
        const Rows got = Read(**db, w.committed, w.underway);
        EXPECT_TRUE(got == w.committed || got == w.underway) << "a mix of two batches";
        ASSERT_TRUE((*db)->Close());
        testutil::ExpectSoundDisk(disk);
        ++runs;
        if (HasFailure()) return;
      }
    }
  }
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace vexa::core
