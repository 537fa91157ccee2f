/*
 * Pins the text of the benchmark's report line, then runs its record filling and inserts against
 * real databases in temporary directories. The database tests set the commit delay to zero and
 * choose the dirty threshold before the first insert, so the timer plays no part in when pages are
 * committed. The integrity check and the file size are taken only after Close.
 */
#include "demo/dirty_threshold_test/trial.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <vexa/db.h>
#include <vexa/table.h>
#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/db/database.h"
#include "src/model/internal_access.h"
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace dirty_threshold {
namespace {

TEST(DirtyThresholdTest, ResultLines) {
  // 4194304 + 734003 bytes is just under 4.7 MB, which one decimal rounds to 4.7.
  EXPECT_EQ(ResultLine(20, 50000, 1.234, 4 * 1024 * 1024 + 734003),
            "  DirtyThreshold=  20页 (  0.3MB) | 插入  50000行 | 耗时:   1.23s | 文件:   4.7MB\n");
  // Threshold * 16 / 1024: 100 gives 1.5625, shown as 1.6. 2000 gives exactly 31.25, a tie that
  // goes to the even digit, hence 31.2 and not 31.3.
  const std::pair<int, const char*> megabytes[] = {{20, "(  0.3MB)"},
                                                   {100, "(  1.6MB)"},
                                                   {500, "(  7.8MB)"},
                                                   {2000, "( 31.2MB)"},
                                                   {5000, "( 78.1MB)"}};
  for (const auto& [threshold, text] : megabytes) {
    // A file size of 0 is still a value, so the size column takes the number branch, not "?".
    EXPECT_NE(ResultLine(threshold, 1, 0, 0).find(text), std::string::npos) << threshold;
  }
  EXPECT_EQ(ResultLine(5000, 50000, 0.5, std::nullopt),
            "  DirtyThreshold=5000页 ( 78.1MB) | 插入  50000行 | 耗时:   0.50s | 文件:     ?MB\n");
}

TEST(DirtyThresholdTest, RowsAsStored) {
  vexa::testutil::TempDir dir;
  auto db = vexa::DB::Open(dir.File(kDBPath));
  ASSERT_TRUE(db.has_value());
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  (*db)->SetDirtyThreshold(20);
  auto tbl = vexa::UseTable<Record>(**db, kTableName);
  ASSERT_TRUE(tbl.has_value());
  Record r;
  for (int i = 1; i <= 40; i++) {
    // Insert leaves the new key in r.ID; FillRecord sets it back to 0, so one record can be reused
    // and each row is assigned its own key.
    FillRecord(r, i);
    ASSERT_TRUE(tbl->Insert(r).has_value());
    EXPECT_EQ(r.ID, static_cast<uint64_t>(i));
  }
  vexa::core::Table& t = vexa::internal::CoreTable(*tbl);
  auto expectRow = [&](uint64_t pk, const char* name, uint64_t age, uint64_t score) {
    auto row = t.GetRow(pk);
    ASSERT_TRUE(row.has_value() && row->has_value());
    // The 32-byte column holds the name's ten characters ("Emp" and seven digits) padded with
    // zeros.
    vexa::types::Bytes n(32, 0);
    std::copy_n(name, 10, n.begin());
    EXPECT_EQ((*row)->Column(0)->Value, vexa::types::Value(pk));
    EXPECT_EQ((*row)->Column(1)->Value, vexa::types::Value(n));
    EXPECT_EQ((*row)->Column(2)->Value, vexa::types::Value(age));
    EXPECT_EQ((*row)->Column(3)->Value, vexa::types::Value(score));
  };
  expectRow(1, "Emp0000001", 21, 10);
  expectRow(40, "Emp0000040", 20, 400);
  FillRecord(r, 50000);
  EXPECT_EQ(r.Name, "Emp0050000");
  EXPECT_EQ(r.Age, 20);
  EXPECT_EQ(r.Score, 500000);
  EXPECT_TRUE((*db)->Close().has_value());
  vexa::testutil::ExpectSoundFile(dir.File(kDBPath));
}

// Opens `path` with the timer off and `threshold` set, and inserts the trial's
// first 3000 records.
void OpenAndInsert(const std::string& path, int threshold, std::unique_ptr<vexa::DB>& db) {
  // The database goes back through `db` because the ASSERT macros need a function that returns
  // void.
  auto opened = vexa::DB::Open(path);
  ASSERT_TRUE(opened.has_value());
  db = std::move(*opened);
  db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  db->SetDirtyThreshold(threshold);
  auto tbl = vexa::UseTable<Record>(*db, kTableName);
  ASSERT_TRUE(tbl.has_value());
  Record r;
  for (int i = 1; i <= 3000; i++) {
    FillRecord(r, i);
    ASSERT_TRUE(tbl->Insert(r).has_value());
  }
}

// A trial's file, as each threshold leaves it (fewer rows than the benchmark's),
// passes the integrity check.
TEST(DirtyThresholdTest, TrialFilesAreSound) {
  for (int threshold : kThresholds) {
    SCOPED_TRACE(threshold);
    // Declared before `db`, so a failed assertion below destroys the database before its
    // directory.
    vexa::testutil::TempDir dir;
    std::unique_ptr<vexa::DB> db;
    ASSERT_NO_FATAL_FAILURE(OpenAndInsert(dir.File(kDBPath), threshold, db));
    ASSERT_TRUE(db->Close().has_value());
    vexa::testutil::ExpectSoundFile(dir.File(kDBPath));
  }
}

// What a trial asks of the disk: no page is read from the file twice (pages read
// back from the cache stay there), so the reads are at most the pages of the file
// plus the header record.
TEST(DirtyThresholdTest, TrialReadsNoPageTwice) {
  for (int threshold : {20, 5000}) {
    SCOPED_TRACE(threshold);
    vexa::testutil::TempDir dir;
    std::unique_ptr<vexa::DB> db;
    ASSERT_NO_FATAL_FAILURE(OpenAndInsert(dir.File(kDBPath), threshold, db));
    ASSERT_TRUE(db->Commit().has_value());
    // Taken while the database is open, and after Commit so that the commit's own reads count too.
    const vexa::core::DiskCounts io = vexa::internal::Core(*db).Counts();
    ASSERT_TRUE(db->Close().has_value());
    // Whole division drops the 4096-byte header, which is smaller than a page; the + 1 below
    // allows for reading it.
    const uint64_t pages = std::filesystem::file_size(dir.File(kDBPath)) / vexa::page::PageSize;
    EXPECT_LE(io.Reads, pages + 1);
  }
}

}  // namespace
}  // namespace dirty_threshold
