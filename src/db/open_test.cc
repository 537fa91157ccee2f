// What an open does before it writes anything: it refuses files that are not vexa
// databases and damaged databases, leaving every byte as it was (and the integrity
// check reports each of them); it makes new files, and files a crash left while
// they were being created, into empty databases; and it locks the file, so that one
// open at a time may write it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <vexa/db.h>
#include "src/check/verify.h"
#include "src/db/database.h"
#include "src/storage/file_check.h"
#include "src/util/endian.h"
#include "src/wal/wal.h"
#include "testutil/fault_disk.h"
#include "testutil/sample_db.h"
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace vexa::core {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kRows = 300;

void PutLE32(Bytes& b, size_t at, uint32_t v) { util::StoreLE32(b.data() + at, v); }

HeaderPage HeaderOf(const Bytes& b) {
  return HeaderPage::Decode(std::span<const uint8_t, PageSize4K>(b.data(), PageSize4K));
}

// The sample database (testutil/sample_db.h), and the same file as a power loss
// during a later commit leaves it: a committed log not yet replayed.
class DamagedFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    const std::string path = dir_->File("open_ref.db");
    ASSERT_TRUE(testutil::BuildSampleDb(path, kRows));
    ref_ = testutil::ReadFileBytes(path);
    pending_ = testutil::PendingLogImage(ref_, 200);
    ASSERT_FALSE(pending_.empty());
  }
  static void TearDownTestSuite() { delete dir_; }

  static testutil::TempDir* dir_;
  static Bytes ref_;
  static Bytes pending_;
};
testutil::TempDir* DamagedFileTest::dir_ = nullptr;
Bytes DamagedFileTest::ref_;
Bytes DamagedFileTest::pending_;

// The undamaged files open, with every row.
TEST_F(DamagedFileTest, ReferenceFilesOpen) {
  for (const Bytes* b : {&ref_, &pending_}) {
    const std::string path = dir_->File("open_good.db");
    testutil::WriteFileBytes(path, *b);
    auto db = DB::OpenReadOnly(path);
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_EQ((*db)->FindTable("t")->TotalRows(), b == &ref_ ? kRows : kRows + 200);
    EXPECT_EQ(testutil::ReadFileBytes(path), *b) << "a read-only open writes nothing";
  }
}

TEST_F(DamagedFileTest, OpenRefusesAndChangesNothingAndVerifyReports) {
  const HeaderPage h = HeaderOf(ref_);
  const size_t catalog = PageOffset(h.TablePage, page::PageSize);
  std::mt19937_64 rng(5);
  Bytes random(4097);
  for (uint8_t& c : random) c = uint8_t(rng());
  struct Case {
    const char* name;
    std::function<Bytes()> file;
    const ErrorDef* want;
    const char* verify;  // a substring of a problem the integrity check reports
  };
  auto ref = [&](std::function<void(Bytes&)> damage) {
    return [damage] {
      Bytes b = ref_;
      damage(b);
      return b;
    };
  };
  const std::string text = "Buy milk.\nCall Ann.\n\n";
  const Case cases[] = {
      {"a text file", [&] { return Bytes(text.begin(), text.end()); }, &util::ErrNotDatabase,
       "shorter than the 4096-byte header"},
      {"4097 random bytes", [&] { return random; }, &util::ErrNotDatabase, "magic is not \"VEXA\""},
      {"a megabyte of zeros", [] { return Bytes(1 << 20, 0); }, &util::ErrNotDatabase, "all zero"},
      {"format version 2", ref([](Bytes& b) { PutLE32(b, 4, 2); }), &util::ErrNotDatabase,
       "version 2, expected 1"},
      {"page size 4096", ref([](Bytes& b) { PutLE32(b, 8, 4096); }), &util::ErrNotDatabase,
       "page size 4096"},
      {"truncated to 20480 bytes", ref([](Bytes& b) { b.resize(20480); }), &util::ErrDamaged,
       "lies beyond the end of the file"},
      {"truncated inside the header", ref([](Bytes& b) { b.resize(2000); }), &util::ErrDamaged,
       "shorter than the 4096-byte header"},
      {"catalog page zeroed",
       ref([&](Bytes& b) { std::fill_n(b.begin() + catalog, page::PageSize, 0); }),
       &util::ErrDamaged, "all zero"},
      {"catalog page of another type", ref([&](Bytes& b) { b[catalog] = page::DataIndex; }),
       &util::ErrDamaged, "not a table catalog page"},
      {"NextFreePage below the pages in use", ref([](Bytes& b) { PutLE32(b, 12, 5); }),
       &util::ErrDamaged, "lies at or beyond NextFreePage 5"},
      {"NextFreePage 1", ref([](Bytes& b) { PutLE32(b, 12, 1); }), &util::ErrDamaged,
       "NextFreePage 1 below 2"},
      {"a committed log with one bit flipped",
       [] {
         Bytes b = pending_;
         const HeaderPage p = HeaderOf(b);
         // A byte of the first entry's image: its page id.
         b[PageOffset(p.FirstWALPage, page::PageSize) + walFirstHdr + walEntryMeta + 5] ^= 1;
         return b;
       },
       &util::ErrDamaged, "recovery fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_->File("open_damaged.db");
    const Bytes bytes = c.file();
    testutil::WriteFileBytes(path, bytes);
    for (bool readOnly : {false, true}) {
      auto db = readOnly ? DB::OpenReadOnly(path) : DB::Open(path);
      ASSERT_FALSE(db.has_value()) << (readOnly ? "read-only" : "read-write");
      EXPECT_TRUE(db.error().Is(*c.want)) << db.error().Text();
      EXPECT_EQ(testutil::ReadFileBytes(path), bytes) << "a refused open changed the file";
    }
    auto r = VerifyFile(path);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->ok());
    EXPECT_THAT(testutil::ProblemLines(*r), HasSubstr(c.verify));
  }
}

// A header naming a page id near the largest: allocation never wraps past it to
// pages 0, 1 and 2. The commits that would need pages past it fail and write
// nothing, so the file keeps its last commit, and the check reports the header.
TEST_F(DamagedFileTest, AllocationNeverWraps) {
  Bytes b = ref_;
  PutLE32(b, 12, 0xFFFFFFFD);
  FaultDisk disk(b);
  {
    auto db = DB::Open(File::Adopt(disk.Open()));
    ASSERT_TRUE(db) << db.error().Text();
    (*db)->SetAutoCommitDelay(std::chrono::nanoseconds::zero());
    Table* t = (*db)->FindTable("t");
    for (int i = 0; i < 2000; ++i) {
      std::vector<types::FieldValue> row = {{"Name", types::Bytes(20, 'n')}};
      (void)t->InsertRow(row);
    }
    EXPECT_FALSE((*db)->Commit());
    EXPECT_FALSE((*db)->Close());
  }
  const Bytes after = disk.Durable();
  EXPECT_TRUE(std::equal(b.begin() + PageSize4K, b.end(), after.begin() + PageSize4K))
      << "no page of the file was written";
  auto db = DB::OpenReadOnly(disk.Open());
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ((*db)->FindTable("t")->TotalRows(), kRows);
  auto os = disk.Open();
  auto r = VerifyOsFile(*os);
  ASSERT_TRUE(r);
  EXPECT_THAT(testutil::ProblemLines(*r), HasSubstr("pages beyond the end of the file"));
}

// New files: empty, or what a crash during a creation leaves. A power loss at every
// write and sync of a creation, with any of the unsynced writes kept and the newest
// torn, leaves a file that opens as an empty database and takes a table.
TEST(NewFileTest, EveryCrashDuringCreationLeavesAFileThatOpens) {
  FaultDisk probe;
  { ASSERT_TRUE(DB::Open(File::Adopt(probe.Open()))); }
  const uint64_t ops = probe.Ops();
  ASSERT_GT(ops, 3u);
  std::mt19937_64 rng(7);
  for (uint64_t op = 0; op < ops; ++op) {
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE("op " + std::to_string(op) + " kind " + std::to_string(kind));
      FaultDisk disk;
      disk.ArmPowerLoss(op);
      (void)DB::Open(File::Adopt(disk.Open()));
      ASSERT_TRUE(disk.Lost());
      disk.Crash(kind == 0 ? FaultDisk::CrashPlan{} : disk.RandomPlan(rng, kind >= 2));
      {
        auto db = DB::Open(File::Adopt(disk.Open()));
        ASSERT_TRUE(db) << db.error().Text();
        EXPECT_TRUE((*db)->Tables().empty());
        ASSERT_TRUE((*db)->CreateTable("t", {{types::FieldType_8byte, "_id"}}));
        ASSERT_TRUE((*db)->Close());
      }
      auto db = DB::Open(File::Adopt(disk.Open()));
      ASSERT_TRUE(db) << db.error().Text();
      EXPECT_NE((*db)->FindTable("t"), nullptr);
      ASSERT_TRUE((*db)->Close());
      testutil::ExpectSoundDisk(disk);
    }
  }
}

// The states a new file is made from, and those that look close but are not.
TEST(NewFileTest, WhatCountsAsNew) {
  testutil::TempDir dir;
  // A creation that finished, before anything else was written.
  const std::string made = dir.File("made.db");
  auto db = DB::Open(made);
  ASSERT_TRUE(db);
  const Bytes created = testutil::ReadFileBytes(made);
  ASSERT_EQ(created.size(), CreatedFileSize);
  ASSERT_TRUE((*db)->Close());
  Bytes headerOnly(created.begin(), created.begin() + PageSize4K);  // an older creation
  Bytes page2Only = created;
  std::fill_n(page2Only.begin(), PageSize4K, 0);
  Bytes tornHeader(created.begin(), created.begin() + 512);
  struct Case {
    const char* name;
    Bytes file;
    bool isNew;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"zeros up to the end of page 2", Bytes(CreatedFileSize, 0), true},
      {"page 2 without a header", page2Only, true},
      {"a header alone, no commit begun", headerOnly, true},
      {"a torn header alone, no commit begun", tornHeader, true},
      {"zeros past page 2", Bytes(CreatedFileSize + 1, 0), false},
      {"a header alone after a commit began",
       [&] {
         Bytes b = headerOnly;
         util::StoreLE64(b.data() + 64, 1);
         return b;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("new.db");
    testutil::WriteFileBytes(path, c.file);
    auto db = DB::Open(path);
    EXPECT_EQ(db.has_value(), c.isNew) << (db ? "" : db.error().Text());
    if (!db) {
      EXPECT_EQ(testutil::ReadFileBytes(path), c.file);
      continue;
    }
    EXPECT_TRUE((*db)->Tables().empty());
    ASSERT_TRUE((*db)->Close());
    testutil::ExpectSoundFile(path);
  }
}

// A directory (or anything that is not a regular file) is refused with a fixed error
// that leaves the path to the caller, so that the message names it once.
TEST(OpenTest, ADirectoryIsNotAFile) {
  testutil::TempDir dir;
  const std::string folder = dir.File("data");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  for (bool readOnly : {false, true}) {
    auto db = readOnly ? DB::OpenReadOnly(folder) : DB::Open(folder);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().Is(util::ErrNotAFile)) << db.error().Text();
    EXPECT_EQ(db.error().Text(), "not a regular file");
  }
  auto model = vexa::DB::Open(folder);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().Text(), "vexa: open " + folder + ": not a regular file");
  EXPECT_EQ(model.error().Name(), "NotAFile");
}

// One open may write a file at a time, in this process or another; reads share it.
TEST(LockTest, ASecondOpenIsLockedOut) {
  testutil::TempDir dir;
  const std::string path = dir.File("locked.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    const Bytes bytes = testutil::ReadFileBytes(path);
    for (bool readOnly : {false, true}) {
      auto second = readOnly ? DB::OpenReadOnly(path) : DB::Open(path);
      ASSERT_FALSE(second);
      EXPECT_TRUE(second.error().Is(util::ErrLocked)) << second.error().Text();
      EXPECT_EQ(second.error().Text(), "database is locked");
    }
    auto checked = VerifyFile(path);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().Is(util::ErrLocked));
    EXPECT_EQ(testutil::ReadFileBytes(path), bytes);
    ASSERT_TRUE((*db)->CreateTable("t", {{types::FieldType_8byte, "_id"}}));
    ASSERT_TRUE((*db)->Close());
  }
  {
    // Readers share the file and keep writers out.
    auto a = DB::OpenReadOnly(path), b = DB::OpenReadOnly(path);
    ASSERT_TRUE(a && b);
    EXPECT_NE((*b)->FindTable("t"), nullptr);
    EXPECT_TRUE(VerifyFile(path));
    auto writer = DB::Open(path);
    ASSERT_FALSE(writer);
    EXPECT_TRUE(writer.error().Is(util::ErrLocked));
    EXPECT_TRUE(
        (*a)->CreateTable("u", {{types::FieldType_8byte, "_id"}}).error().Is(util::ErrReadOnly));
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << "closed handles release the lock";
  EXPECT_EQ((*db)->FindTable("u"), nullptr);
}

}  // namespace
}  // namespace vexa::core
