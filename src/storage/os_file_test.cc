/*
 * Tests the descriptor-based file on a temporary directory, and the in-memory FaultDisk on which
 * crash behaviour is simulated. Pieces, Spans and Joined supply the input and the expected bytes
 * of vectored writes, and PlainFile records what the default WriteAtV passes to WriteAt. The lock
 * test runs one table against both implementations, so that the simulated disk conflicts just as
 * the real one does. The FaultDisk tests follow a write from pending to durable: Sync makes it
 * durable, while Crash applies a plan that says which pending writes survive and which sectors of
 * a torn one do.
 */
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "src/storage/os_file.h"
#include "testutil/fault_disk.h"
#include "testutil/testutil.h"

namespace vexa::core {
namespace {

// The returned vector is a temporary that lives to the end of the full expression, long enough for
// a call that takes a span of it.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

TEST(PosixFileTest, CreatesWithModeAndNeverTruncates) {
  testutil::TempDir dir;
  const std::string path = dir.File("a.db");
  // Fixes the umask so that the mode check below does not depend on the user's setting: 077, for
  // instance, would give 0600. It applies to the whole process and is put back after the block.
  mode_t old = ::umask(022);
  {
    auto f = OpenPosixFile(path);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    // Writing 3 bytes at offset 10 of an empty file leaves a gap before them, so the size becomes
    // 10 + 3 = 13.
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

  // Opens the existing file through the same creating call; a size still at 13 shows that the
  // contents were kept.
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
  // The file has 100 bytes. A read of 64 at offset 50 finds only 50, one at 100 starts exactly at
  // the end, and one at 2^40 lies far beyond it; all three must give the same error.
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
  // Opening creates a missing file but not the directories above it.
  EXPECT_EQ(OpenPosixFile(dir.File("no/such/dir.db")).error().ErrnoValue(), ENOENT);
  // The opened file is a temporary, closed at the end of this statement; what stays behind is an
  // empty file for RemoveFile to delete.
  ASSERT_TRUE(OpenPosixFile(missing).has_value());
  EXPECT_TRUE(RemoveFile(missing).has_value());
  EXPECT_FALSE(FileSize(missing).has_value());
}

// Buffers of every size a page write uses, empty ones among them, and more of them
// than one pwritev call takes.
std::vector<std::vector<uint8_t>> Pieces() {
  // Together with the loop this makes 1504 buffers and 3 + 5000 + 1500 = 6503 bytes. More than
  // 1024 buffers forces at least two pwritev calls, and the empty ones exercise the skipping of
  // zero lengths.
  std::vector<std::vector<uint8_t>> out = {{}, Bytes({1, 2, 3}), {}, std::vector<uint8_t>(5000, 4)};
  // The value is cut to one byte and differs between neighbours, so a swapped, lost or repeated
  // buffer changes the joined bytes.
  for (int i = 0; i < 1500; ++i) out.push_back({static_cast<uint8_t>(i)});
  return out;
}

std::vector<std::span<const uint8_t>> Spans(const std::vector<std::vector<uint8_t>>& bufs) {
  // Each span points into `bufs`, which must outlive the result; no bytes are copied.
  return {bufs.begin(), bufs.end()};
}

std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& bufs) {
  std::vector<uint8_t> all;
  for (const auto& b : bufs) all.insert(all.end(), b.begin(), b.end());
  return all;
}

TEST(PosixFileTest, VectoredWriteLaysTheBuffersBackToBack) {
  testutil::TempDir dir;
  auto f = OpenPosixFile(dir.File("a.db"));
  ASSERT_TRUE(f.has_value());
  const auto bufs = Pieces();
  const std::vector<uint8_t> want = Joined(bufs);
  // Starting at 7 shows that the offset is added in every batch: the data must end at 7 + 6503 =
  // 6510.
  ASSERT_TRUE((*f)->WriteAtV(7, Spans(bufs)).has_value());
  EXPECT_EQ((*f)->Size().value(), 7 + want.size());
  std::vector<uint8_t> got(want.size());
  ASSERT_TRUE((*f)->ReadAt(7, got).has_value());
  EXPECT_EQ(got, want);
  ASSERT_TRUE((*f)->Close().has_value());
  EXPECT_TRUE((*f)->WriteAtV(0, Spans(bufs)).error().Is(util::ErrClosed));
}

// An OsFile that implements only the plain calls: the vectored write gathers.
class PlainFile final : public OsFile {
 public:
  Result<void> ReadAt(uint64_t, std::span<uint8_t>) override { return Fail(util::ErrEOF); }
  Result<void> WriteAt(uint64_t offset, std::span<const uint8_t> buf) override {
    // The bytes are copied because the span refers to a buffer local to WriteAtV, gone by the time
    // the test looks.
    calls.push_back({offset, std::vector<uint8_t>(buf.begin(), buf.end())});
    return {};
  }
  Result<uint64_t> Size() override { return 0; }
  Result<void> Sync() override { return {}; }
  Result<void> Lock(LockMode) override { return {}; }
  Result<void> Close() override { return {}; }
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> calls;
};

// Locks belong to each open of a file, on the disk as on the fault disk: a second
// open of the same file, in the same process, conflicts with the first unless both
// only share; closing or destroying an open releases its lock.
TEST(LockTest, EachOpenHasALockOfItsOwn) {
  testutil::TempDir dir;
  const std::string path = dir.File("a.db");
  FaultDisk disk;
  struct Opener {
    const char* name;
    // Each call gives a separate open of the same file. The closures below hold references to
    // `path` and `disk`, which live until the end of the test.
    std::function<std::unique_ptr<OsFile>()> open;
  };
  const Opener openers[] = {
      {"posix", [&] { return OpenPosixFile(path).value(); }},
      {"fault disk", [&] { return disk.Open(); }},
  };
  using enum LockMode;
  struct Case {
    LockMode first, second;
    bool conflict;
  };
  const Case cases[] = {
      {Exclusive, Exclusive, true},
      {Exclusive, Shared, true},
      {Shared, Exclusive, true},
      {Shared, Shared, false},
  };
  for (const Opener& o : openers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(o.name) + (c.first == Exclusive ? " exclusive" : " shared") +
                   (c.second == Exclusive ? ", exclusive" : ", shared"));
      // Two opens in one process are enough for a conflict, since the lock belongs to the open and
      // not to the process.
      auto a = o.open(), b = o.open();
      ASSERT_TRUE(a->Lock(c.first).has_value());
      auto r = b->Lock(c.second);
      EXPECT_EQ(r.has_value(), !c.conflict);
      if (!r) {
        EXPECT_TRUE(r.error().Is(util::ErrLocked)) << r.error().Text();
      }
      // A refused lock leaves `b` open, so the same request on it succeeds once `a` is closed.
      if (c.conflict) {
        ASSERT_TRUE(a->Close().has_value());
        EXPECT_TRUE(b->Lock(c.second).has_value()) << "a closed open releases its lock";
      }
    }
    {
      // The file is left to its destructor at the end of this block, with no call to Close, to
      // test the other way of releasing the lock.
      auto a = o.open();
      ASSERT_TRUE(a->Lock(Exclusive).has_value());
    }
    EXPECT_TRUE(o.open()->Lock(Exclusive).has_value()) << "a destroyed open releases its lock";
  }
}

TEST(OsFileTest, DefaultVectoredWriteIsOneGatheredWrite) {
  PlainFile f;
  const auto bufs = Pieces();
  ASSERT_TRUE(f.WriteAtV(9, Spans(bufs)).has_value());
  // All 1504 buffers must arrive in a single WriteAt at the offset given, with the empty ones
  // adding nothing.
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0].first, 9u);
  EXPECT_EQ(f.calls[0].second, Joined(bufs));
}

TEST(FaultDiskTest, ReadsSeePendingWritesAndSyncMakesThemDurable) {
  FaultDisk disk;
  auto f = disk.Open();
  // The disk starts empty, so the two bytes before offset 2 read as zero. Contents shows the
  // pending write at once; Durable stays empty until the Sync.
  ASSERT_TRUE(f->WriteAt(2, Bytes({1, 2})).has_value());
  EXPECT_EQ(disk.Contents(), Bytes({0, 0, 1, 2}));
  EXPECT_TRUE(disk.Durable().empty());
  EXPECT_EQ(f->Size().value(), 4u);
  std::vector<uint8_t> buf(2);
  ASSERT_TRUE(f->ReadAt(2, buf).has_value());
  EXPECT_EQ(buf, Bytes({1, 2}));
  // Only byte 3 exists of the two asked for, and a partial read fails here as it does on the real
  // file.
  EXPECT_TRUE(f->ReadAt(3, buf).error().Is(util::ErrEOF));
  ASSERT_TRUE(f->Sync().has_value());
  EXPECT_EQ(disk.Durable(), Bytes({0, 0, 1, 2}));
  EXPECT_EQ(disk.PendingWrites(), 0u);
  EXPECT_EQ(disk.Writes(), 1u);
  EXPECT_EQ(disk.Syncs(), 1u);
  // One write and one sync make two operations; the reads and the Size call are not counted.
  // ArmPowerLoss further down relies on this numbering.
  EXPECT_EQ(disk.Ops(), 2u);
}

TEST(FaultDiskTest, CrashKeepsTheChosenWritesInIssueOrder) {
  struct Case {
    const char* name;
    // One flag per pending write, in the order the writes were issued.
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
    // The old contents 9 9 are durable from the start. Writes one and two cover the same two bytes
    // and the third extends the file, so keeping the first and third gives 1 1 4 4, and keeping
    // only the third gives 9 9 4 4.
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
  // The single write is kept, but only its middle sector reaches the disk: the result is one
  // sector of old 1s, one of new 2s and one of old 1s.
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
  // Indexes start at 0 and writes and syncs are counted apart, so the second write fails and,
  // further down, the first sync.
  disk.SetWriteFault([](uint64_t index, uint64_t, size_t) { return index == 1; });
  disk.SetSyncFault([](uint64_t index) { return index == 0; });
  ASSERT_TRUE(f->WriteAt(0, Bytes({1})).has_value());
  EXPECT_TRUE(f->WriteAt(0, Bytes({2})).error().Is(ErrInjectedWrite));
  EXPECT_EQ(disk.Contents(), Bytes({1}));
  EXPECT_TRUE(f->Sync().error().Is(ErrInjectedSync));
  EXPECT_TRUE(disk.Durable().empty());
  // The failed sync dropped nothing: the write was still pending, and this second sync makes it
  // durable.
  ASSERT_TRUE(f->Sync().has_value());
  EXPECT_EQ(disk.Durable(), Bytes({1}));
  // A write that would grow the file absurdly fails instead of allocating.
  EXPECT_FALSE(f->WriteAt(FaultDiskMaxSize, Bytes({1})).has_value());
}

TEST(FaultDiskTest, PowerLossStopsEveryCallUntilTheCrash) {
  FaultDisk disk;
  auto f = disk.Open();
  // Operation 0, the write, still succeeds; the power goes at operation 1, the sync, so the write
  // stays pending.
  disk.ArmPowerLoss(1);
  ASSERT_TRUE(f->WriteAt(0, Bytes({1})).has_value());  // op 0
  EXPECT_TRUE(f->Sync().error().Is(ErrPowerLoss));     // op 1
  EXPECT_TRUE(disk.Lost());
  std::vector<uint8_t> buf(1);
  EXPECT_TRUE(f->ReadAt(0, buf).error().Is(ErrPowerLoss));
  EXPECT_TRUE(f->WriteAt(0, Bytes({2})).error().Is(ErrPowerLoss));
  EXPECT_TRUE(f->Size().error().Is(ErrPowerLoss));
  // The plan keeps the write although no sync ever succeeded: a disk may store unsynced data
  // before the power fails. The crash also ends the lost state, so a new open works again.
  disk.Crash({{true}, {}});
  EXPECT_FALSE(disk.Lost());
  auto g = disk.Open();
  ASSERT_TRUE(g->ReadAt(0, buf).has_value());
  EXPECT_EQ(buf, Bytes({1}));
}

// A vectored write is one operation that fails as a whole, but its buffers survive
// a power loss independently, the last one possibly torn.
TEST(FaultDiskTest, VectoredWriteIsOneOperationWhoseBuffersSurviveApart) {
  const std::vector<uint8_t> a(FaultSectorSize, 1), b(2 * FaultSectorSize, 2), c(3, 3);
  const std::span<const uint8_t> bufs[] = {a, {}, b, c};
  // Runs the same vectored write for both halves of the test and checks that it counts as one
  // operation, whether it fails or succeeds.
  auto runOne = [&](FaultDisk& disk) {
    auto f = disk.Open();
    const uint64_t ops = disk.Ops();
    auto r = f->WriteAtV(0, bufs);
    EXPECT_EQ(disk.Ops(), ops + 1);
    return r;
  };
  {
    FaultDisk disk;
    uint64_t sawLength = 0;
    // The fault hook is asked once and sees the length of all the buffers together, not that of
    // each one.
    disk.SetWriteFault([&](uint64_t, uint64_t, size_t len) {
      sawLength = len;
      return true;
    });
    EXPECT_TRUE(runOne(disk).error().Is(ErrInjectedWrite));
    EXPECT_EQ(sawLength, a.size() + b.size() + c.size());
    EXPECT_TRUE(disk.Contents().empty()) << "a failed vectored write changes nothing";
    EXPECT_EQ(disk.PendingWrites(), 0u);
  }
  const size_t n = a.size() + b.size() + c.size();
  struct Case {
    const char* name;
    FaultDisk::CrashPlan plan;
    std::vector<uint8_t> want;
  } cases[] = {
      {"all", {{true, true, true}, {}}, Joined({a, b, c})},
      {"the middle buffer only",
       {{false, true, false}, {}},
       Joined({std::vector<uint8_t>(a.size(), 9), b, std::vector<uint8_t>(c.size(), 9)})},
      {"the first, and the last torn away",
       {{true, false, true}, {false}},
       [&] {
         // The second buffer is not kept, and the third is kept but loses its only sector, as 3
         // bytes fill no more than one. Only the first buffer's bytes replace the old 9s.
         std::vector<uint8_t> w(n, 9);
         std::fill_n(w.begin(), a.size(), 1);
         return w;
       }()},
  };
  for (const Case& k : cases) {
    FaultDisk disk(std::vector<uint8_t>(n, 9));
    ASSERT_TRUE(runOne(disk).has_value());
    EXPECT_EQ(disk.Contents(), Joined({a, b, c}));
    // Four spans were passed, but the empty one leaves nothing that could survive or be lost, so a
    // plan needs three flags.
    EXPECT_EQ(disk.PendingWrites(), 3u) << "one pending write per non-empty buffer";
    disk.Crash(k.plan);
    EXPECT_EQ(disk.Durable(), k.want) << k.name;
  }
}

TEST(FaultDiskTest, RandomPlanCoversEveryPendingWrite) {
  FaultDisk disk;
  auto f = disk.Open();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(f->WriteAt(i * 600, std::vector<uint8_t>(600, 1)).has_value());
  // A fixed seed repeats the same plans from run to run, so the check that at least one of the 20
  // tears a write does not hang on chance.
  std::mt19937_64 rng(1);
  bool sawTorn = false;
  for (int i = 0; i < 20; ++i) {
    FaultDisk::CrashPlan p = disk.RandomPlan(rng, true);
    EXPECT_EQ(p.keep.size(), 5u);
    // An empty `torn` means that no write is torn; otherwise it has one flag per sector, two for a
    // write of 600 bytes here.
    if (!p.torn.empty()) {
      EXPECT_EQ(p.torn.size(), 2u);
      sawTorn = true;
    }
  }
  EXPECT_TRUE(sawTorn);
}

}  // namespace
}  // namespace vexa::core
