#include <gtest/gtest.h>

#include <sys/stat.h>

#include "src/storage/os_file.h"
#include "testutil/fault_disk.h"
#include "testutil/testutil.h"

namespace vexa::core {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

TEST(PosixFileTest, CreatesWithModeAndNeverTruncates) {
  testutil::TempDir dir;
  const std::string path = dir.File("a.db");
  mode_t old = ::umask(022);
  {
    auto f = OpenPosixFile(path);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    ASSERT_TRUE((*f)->WriteAt(10, Bytes({1, 2, 3})).has_value());
    EXPECT_EQ((*f)->Size().value(), 13u);
    ASSERT_TRUE((*f)->Sync().has_value());
    ASSERT_TRUE((*f)->Close().has_value());
    EXPECT_TRUE((*f)->Close().error().Is(util::ErrClosed));
    std::vector<uint8_t> one(1);
    EXPECT_TRUE((*f)->ReadAt(0, one).error().Is(util::ErrClosed));
  }
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto f = OpenPosixFile(path);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->Size().value(), 13u);
  std::vector<uint8_t> buf(3);
  ASSERT_TRUE((*f)->ReadAt(10, buf).has_value());
  EXPECT_EQ(buf, Bytes({1, 2, 3}));
  EXPECT_EQ(FileSize(path).value(), 13u);
}

TEST(PosixFileTest, ShortReadIsEndOfFile) {
  testutil::TempDir dir;
  auto f = OpenPosixFile(dir.File("a.db"));
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->WriteAt(0, std::vector<uint8_t>(100, 7)).has_value());
  for (uint64_t off : {uint64_t{50}, uint64_t{100}, uint64_t{1} << 40}) {
    std::vector<uint8_t> buf(64);
    auto r = (*f)->ReadAt(off, buf);
    ASSERT_FALSE(r.has_value()) << off;
    EXPECT_TRUE(r.error().Is(util::ErrEOF));
    EXPECT_NE(r.error().Text().find("end of file"), std::string::npos);
  }
}

TEST(PosixFileTest, PathErrorsCarryThePlatformError) {
  testutil::TempDir dir;
  const std::string missing = dir.File("missing.db");
  EXPECT_EQ(FileSize(missing).error().ErrnoValue(), ENOENT);
  EXPECT_EQ(RemoveFile(missing).error().ErrnoValue(), ENOENT);
  EXPECT_EQ(OpenPosixFile(dir.File("no/such/dir.db")).error().ErrnoValue(), ENOENT);
  ASSERT_TRUE(OpenPosixFile(missing).has_value());
  EXPECT_TRUE(RemoveFile(missing).has_value());
  EXPECT_FALSE(FileSize(missing).has_value());
}

TEST(FaultDiskTest, ReadsSeePendingWritesAndSyncMakesThemDurable) {
  FaultDisk disk;
  auto f = disk.Open();
  ASSERT_TRUE(f->WriteAt(2, Bytes({1, 2})).has_value());
  EXPECT_EQ(disk.Contents(), Bytes({0, 0, 1, 2}));
  EXPECT_TRUE(disk.Durable().empty());
  EXPECT_EQ(f->Size().value(), 4u);
  std::vector<uint8_t> buf(2);
  ASSERT_TRUE(f->ReadAt(2, buf).has_value());
  EXPECT_EQ(buf, Bytes({1, 2}));
  EXPECT_TRUE(f->ReadAt(3, buf).error().Is(util::ErrEOF));
  ASSERT_TRUE(f->Sync().has_value());
  EXPECT_EQ(disk.Durable(), Bytes({0, 0, 1, 2}));
  EXPECT_EQ(disk.PendingWrites(), 0u);
  EXPECT_EQ(disk.Writes(), 1u);
  EXPECT_EQ(disk.Syncs(), 1u);
  EXPECT_EQ(disk.Ops(), 2u);
}

TEST(FaultDiskTest, CrashKeepsTheChosenWritesInIssueOrder) {
  struct Case {
    const char* name;
    std::vector<bool> keep;
    std::vector<bool> torn;
    std::vector<uint8_t> want;
  } cases[] = {
      {"nothing survives", {false, false, false}, {}, Bytes({9, 9})},
      {"all survive, the later write to one place wins",
       {true, true, true},
       {},
       Bytes({2, 2, 4, 4})},
      {"only the older write to one place", {true, false, false}, {}, Bytes({1, 1})},
      {"only the newer write to one place", {false, true, false}, {}, Bytes({2, 2})},
      {"only the newest, extending the file", {false, false, true}, {}, Bytes({9, 9, 4, 4})},
      {"a subset", {true, false, true}, {}, Bytes({1, 1, 4, 4})},
  };
  for (const Case& c : cases) {
    FaultDisk disk(Bytes({9, 9}));
    auto f = disk.Open();
    ASSERT_TRUE(f->WriteAt(0, Bytes({1, 1})).has_value());
    ASSERT_TRUE(f->WriteAt(0, Bytes({2, 2})).has_value());
    ASSERT_TRUE(f->WriteAt(2, Bytes({4, 4})).has_value());
    EXPECT_EQ(disk.PendingWrites(), 3u);
    disk.Crash({c.keep, c.torn});
    EXPECT_EQ(disk.Durable(), c.want) << c.name;
    EXPECT_EQ(disk.Contents(), c.want) << c.name;
    EXPECT_EQ(disk.PendingWrites(), 0u);
  }
}

TEST(FaultDiskTest, TornWriteKeepsWholeSectors) {
  FaultDisk disk(std::vector<uint8_t>(3 * FaultSectorSize, 1));
  auto f = disk.Open();
  ASSERT_TRUE(f->WriteAt(0, std::vector<uint8_t>(3 * FaultSectorSize, 2)).has_value());
  disk.Crash({{true}, {false, true, false}});
  std::vector<uint8_t> got = disk.Durable();
  ASSERT_EQ(got.size(), 3 * FaultSectorSize);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[FaultSectorSize - 1], 1);
  EXPECT_EQ(got[FaultSectorSize], 2);
  EXPECT_EQ(got[2 * FaultSectorSize - 1], 2);
  EXPECT_EQ(got[2 * FaultSectorSize], 1);
}

TEST(FaultDiskTest, InjectedFailuresChangeNothing) {
  FaultDisk disk;
  auto f = disk.Open();
  disk.SetWriteFault([](uint64_t index, uint64_t, size_t) { return index == 1; });
  disk.SetSyncFault([](uint64_t index) { return index == 0; });
  ASSERT_TRUE(f->WriteAt(0, Bytes({1})).has_value());
  EXPECT_TRUE(f->WriteAt(0, Bytes({2})).error().Is(ErrInjectedWrite));
  EXPECT_EQ(disk.Contents(), Bytes({1}));
  EXPECT_TRUE(f->Sync().error().Is(ErrInjectedSync));
  EXPECT_TRUE(disk.Durable().empty());
  ASSERT_TRUE(f->Sync().has_value());
  EXPECT_EQ(disk.Durable(), Bytes({1}));
  // A write that would grow the file absurdly fails instead of allocating.
  EXPECT_FALSE(f->WriteAt(FaultDiskMaxSize, Bytes({1})).has_value());
}

TEST(FaultDiskTest, PowerLossStopsEveryCallUntilTheCrash) {
  FaultDisk disk;
  auto f = disk.Open();
  disk.ArmPowerLoss(1);
  ASSERT_TRUE(f->WriteAt(0, Bytes({1})).has_value());  // op 0
  EXPECT_TRUE(f->Sync().error().Is(ErrPowerLoss));     // op 1
  EXPECT_TRUE(disk.Lost());
  std::vector<uint8_t> buf(1);
  EXPECT_TRUE(f->ReadAt(0, buf).error().Is(ErrPowerLoss));
  EXPECT_TRUE(f->WriteAt(0, Bytes({2})).error().Is(ErrPowerLoss));
  EXPECT_TRUE(f->Size().error().Is(ErrPowerLoss));
  disk.Crash({{true}, {}});
  EXPECT_FALSE(disk.Lost());
  auto g = disk.Open();
  ASSERT_TRUE(g->ReadAt(0, buf).has_value());
  EXPECT_EQ(buf, Bytes({1}));
}

TEST(FaultDiskTest, RandomPlanCoversEveryPendingWrite) {
  FaultDisk disk;
  auto f = disk.Open();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(f->WriteAt(i * 600, std::vector<uint8_t>(600, 1)).has_value());
  std::mt19937_64 rng(1);
  bool sawTorn = false;
  for (int i = 0; i < 20; ++i) {
    FaultDisk::CrashPlan p = disk.RandomPlan(rng, true);
    EXPECT_EQ(p.keep.size(), 5u);
    if (!p.torn.empty()) {
      EXPECT_EQ(p.torn.size(), 2u);
      sawTorn = true;
    }
  }
  EXPECT_TRUE(sawTorn);
}

}  // namespace
}  // namespace vexa::core
