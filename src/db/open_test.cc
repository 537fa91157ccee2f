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
      // Allocation would grow the file by gigabytes (sparse), or wrap past the last id.
      {"NextFreePage 100000", ref([](Bytes& b) { PutLE32(b, 12, 100000); }), &util::ErrDamaged,
       "pages beyond the end of the file"},
      {"NextFreePage 0xFFFFFFFD", ref([](Bytes& b) { PutLE32(b, 12, 0xFFFFFFFD); }),
       &util::ErrDamaged, "pages beyond the end of the file"},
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

// The byte offsets of the page ids of the entries of the log that `b`'s header
// names, walking the chain by its next links (continuation pages hold no entry).
std::vector<size_t> LogEntryIdOffsets(const Bytes& b) {
  std::vector<size_t> out;
  const uint32_t first = HeaderOf(b).FirstWALPage;
  for (uint32_t id = first; id != 0;) {
    const size_t at = PageOffset(id, page::PageSize);
    const bool isFirst = id == first;
    const size_t count = util::LoadLE16(&b[at + (isFirst ? walFirstCountOff : walContCountOff)]);
    if (count == 1) out.push_back(at + (isFirst ? walFirstHdr : walContHdr));
    id = util::LoadLE32(&b[at + (isFirst ? walFirstNextOff : walContNextOff)]);
  }
  return out;
}

// An entry's page id lies outside its checksum. Every single-bit flip of the page id
// of every entry of a committed, unreplayed log either recovers exactly what the
// undamaged log recovers, or is refused with the file unchanged byte for byte: never
// an image over the header, over another page or far beyond the end of the file.
TEST_F(DamagedFileTest, EveryFlippedEntryPageIdRecoversExactlyOrIsRefused) {
  const Bytes pending = testutil::PendingLogImage(ref_, 20);
  ASSERT_FALSE(pending.empty());
  FaultDisk good(pending);
  { ASSERT_TRUE(DB::Open(File::Adopt(good.Open()))); }
  const Bytes recovered = good.Contents();
  const std::vector<size_t> ids = LogEntryIdOffsets(pending);
  ASSERT_GT(ids.size(), 3u);
  int refused = 0;
  for (size_t entry = 0; entry < ids.size(); ++entry) {
    for (int bit = 0; bit < 32; ++bit) {
      SCOPED_TRACE(testing::Message() << "entry " << entry << " bit " << bit);
      Bytes b = pending;
      b[ids[entry] + bit / 8] ^= uint8_t(1u << (bit % 8));
      FaultDisk disk(b);
      auto db = DB::Open(File::Adopt(disk.Open()));
      if (!db) {
        ++refused;
        EXPECT_TRUE(db.error().Is(util::ErrDamaged)) << db.error().Text();
        ASSERT_TRUE(disk.Contents() == b) << "a refused open changed the file";
        continue;
      }
      (*db).reset();
      ASSERT_TRUE(disk.Contents() == recovered) << "recovered otherwise than the log says";
    }
  }
  EXPECT_EQ(refused, static_cast<int>(32 * ids.size()));
}

// A header that runs ahead of the end of the file by less than a cache holds (what a
// crash after allocations leaves, or what a file cut short leaves) opens: the open
// writes nothing, and allocation goes on from NextFreePage, never handing out again
// an id beyond the end that a structure may still name.
TEST_F(DamagedFileTest, PagesAheadOfTheEndAreNotHandedOutAgain) {
  const uint32_t end = static_cast<uint32_t>(PagesInFile(ref_.size())) + 1;
  ASSERT_EQ(HeaderOf(ref_).NextFreePage, end) << "a closed file runs no page ahead";
  Bytes b = ref_;
  PutLE32(b, 12, end + 500);
  FaultDisk disk(b);
  {
    auto db = DB::Open(File::Adopt(disk.Open()));
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_TRUE(disk.Contents() == b) << "the open wrote";
    std::vector<types::FieldValue> row = {{"Name", types::Bytes(20, 'n')}};
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE((*db)->FindTable("t")->InsertRow(row));
    ASSERT_TRUE((*db)->Close());
  }
  EXPECT_GT(HeaderOf(disk.Contents()).NextFreePage, end + 500);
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
