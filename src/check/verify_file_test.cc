// The integrity check over whole database files: the sample file with every kind
// of table and index (testutil/sample_db.h) passes, and a table of deliberately
// damaged copies (one defect each) is caught, each with the problem it should
// report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/catalog/table_page.h"
#include "src/check/verify.h"
#include "src/db/database.h"
#include "src/index/datapage/data_page.h"
#include "src/storage/file.h"
#include "src/storage/header_page.h"
#include "src/util/endian.h"
#include "src/wal/wal.h"
#include "testutil/fault_disk.h"
#include "testutil/sample_db.h"
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace vexa::core {
namespace {

using ::testing::HasSubstr;

constexpr uint64_t kRows = 2000;

// Where the reference file keeps what the damage cases change.
struct Layout {
  HeaderPage h;
  TableInfo t, ts, w;
  uint32_t tPage = 0, tOff = 0;  // catalog page and offset of t's record
  uint32_t pkRoot = 0, pkLeaf = 0, dataPage = 0, ixRoot = 0, cxPage = 0, tiPage = 0;
  uint32_t tiData1 = 0, tiData2 = 0;
  page::Buffer freeHeadImage;  // the first page of the free list
};

Layout ReadLayout(const std::string& path) {
  Layout l;
  auto f = File::Open(path).value();
  l.h = f->ReadHeader().value();
  HeaderPage h = l.h;
  TablePage catalog(NewHandleDb(*f, h));
  catalog.Init(h.TablePage);
  Table* t = catalog.Find("t");
  Table* ts = catalog.Find("ts");
  l.t = t->Info();
  l.ts = ts->Info();
  l.w = catalog.Find("w")->Info();
  l.tPage = t->TablePageID();
  l.tOff = t->TableStartOffset();
  const auto& metas = t->IndexCatalog().Metas();
  l.pkRoot = metas[0].EntryPage;
  l.ixRoot = metas[1].EntryPage;
  l.cxPage = metas[2].EntryPage;
  l.tiPage = ts->IndexCatalog().Metas()[0].EntryPage;
  page::Buffer b = page::NewBuffer();
  EXPECT_TRUE(f->ReadPage(l.pkRoot, b));
  l.pkLeaf = util::LoadBE32(b.data() + 32 + 8);
  EXPECT_TRUE(f->ReadPage(l.pkLeaf, b));
  l.dataPage = util::LoadBE32(b.data() + 32 + 8);
  l.freeHeadImage = page::NewBuffer();
  EXPECT_TRUE(f->readPageDisk(h.FreePageStart, l.freeHeadImage));
  EXPECT_TRUE(f->ReadPage(l.tiPage, b));
  l.tiData1 = util::LoadBE32(b.data() + 32 + 8);
  l.tiData2 = util::LoadBE32(b.data() + 32 + 12 + 8);
  return l;
}

void PatchPage(const std::string& path, uint32_t pid, const std::function<void(uint8_t*)>& fn) {
  auto f = File::Open(path).value();
  page::Buffer b = page::NewBuffer();
  ASSERT_TRUE(f->readPageDisk(pid, b));
  fn(b.data());
  ASSERT_TRUE(f->writePageDisk(pid, b));
}

void PatchHeader(const std::string& path, const std::function<void(HeaderPage&)>& fn) {
  auto f = File::Open(path).value();
  HeaderPage h = f->ReadHeader().value();
  fn(h);
  ASSERT_TRUE(f->WriteHeader(h));
}

class VerifyFileDamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    ref_ = dir_->File("ref.db");
    auto built = testutil::BuildSampleDb(ref_, kRows);
    ASSERT_TRUE(built) << built.error().Text();
    layout_ = ReadLayout(ref_);
  }
  static void TearDownTestSuite() { delete dir_; }

  static testutil::TempDir* dir_;
  static std::string ref_;
  static Layout layout_;
};
testutil::TempDir* VerifyFileDamageTest::dir_ = nullptr;
std::string VerifyFileDamageTest::ref_;
Layout VerifyFileDamageTest::layout_;

TEST_F(VerifyFileDamageTest, ReferencePasses) {
  auto r = VerifyFile(ref_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->ok()) << testutil::ProblemLines(*r);
  EXPECT_EQ(r->tables, 3u);
  EXPECT_EQ(r->indexes, 5u);
  EXPECT_EQ(r->rows, 2 * kRows + 5);
  EXPECT_THAT(r->Summary(), HasSubstr("ok: 3 tables, 5 indexes, 4005 rows"));
}

struct Damage {
  const char* name;
  std::function<void(const std::string&, const Layout&)> apply;
  const char* expect;  // a substring of one reported problem
};

TEST_F(VerifyFileDamageTest, PendingLogsAndDroppedFreeListsAreNoProblems) {
  const std::string path = dir_->File("noted.db");
  std::filesystem::copy_file(ref_, path, std::filesystem::copy_options::overwrite_existing);
  // A header naming a log whose first page is no log page: recovery clears the
  // pointers and replays nothing. A free list whose head is overwritten: the
  // allocator drops the list at its next allocation.
  PatchHeader(path, [](HeaderPage& h) { h.FirstWALPage = h.LastWALPage = 3; });
  PatchPage(path, layout_.h.FreePageStart, [](uint8_t* p) { p[9] = 1; });
  // TableCount ahead of the catalog: the next open recounts.
  PatchHeader(path, [](HeaderPage& h) { h.TableCount = 4; });
  auto r = VerifyFile(path);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->ok()) << testutil::ProblemLines(*r);
  EXPECT_TRUE(r->pendingLog);
  EXPECT_THAT(r->Summary(), HasSubstr("pending log checked as recovery leaves it"));
  EXPECT_THAT(r->Summary(), HasSubstr("is not a free-page image"));
  EXPECT_THAT(r->Summary(), HasSubstr("TableCount 4, the catalog holds 3 live tables"));
}

TEST_F(VerifyFileDamageTest, EachDefectIsCaught) {
  const Layout& L = layout_;
  auto header = [](std::function<void(HeaderPage&)> fn) {
    return [fn](const std::string& p, const Layout&) { PatchHeader(p, fn); };
  };
  auto at = [](std::function<uint32_t(const Layout&)> pid, std::function<void(uint8_t*)> fn) {
    return [pid, fn](const std::string& p, const Layout& l) { PatchPage(p, pid(l), fn); };
  };
  auto tInfo = [](const Layout& l) { return l.tPage; };
  const std::vector<Damage> cases = {
      {"magic", header([](HeaderPage& h) { h.Magic[0] = 'X'; }), "magic is not \"VEXA\""},
      {"page size", header([](HeaderPage& h) { h.PageSize = 4096; }), "page size 4096"},
      {"NextFreePage behind the pages in use", header([](HeaderPage& h) { h.NextFreePage = 6; }),
       "lies at or beyond NextFreePage 6"},
      {"FreePageCount one too many", header([](HeaderPage& h) { ++h.FreePageCount; }),
       "but FreePageCount is"},
      {"FreePageCount one too few", header([](HeaderPage& h) { --h.FreePageCount; }),
       "longer than FreePageCount"},
      {"free list cycle",
       [](const std::string& p, const Layout& l) {
         // The list is b -> a; a links back to b.
         PatchPage(p, util::LoadBE32(l.freeHeadImage.data()),
                   [&](uint8_t* q) { util::StoreBE32(q, l.h.FreePageStart); });
         PatchHeader(p, [](HeaderPage& h) { h.FreePageCount = 5; });
       },
       "reached twice"},
      {"LastWALPage alone", header([](HeaderPage& h) { h.LastWALPage = 3; }),
       "LastWALPage 3 without a FirstWALPage"},
      {"catalog page type", at(tInfo, [](uint8_t* p) { p[0] = 3; }), "not a table catalog page"},
      {"catalog UseSize",
       at(tInfo, [](uint8_t* p) { util::StoreLE32(p + 16, util::LoadLE32(p + 16) - 1); }),
       "does not end a record"},
      {"FieldCount", at(tInfo, [&](uint8_t* p) { p[L.tOff + 25] = 5; }), "FieldCount is 5"},
      {"ActiveFieldCount", at(tInfo, [&](uint8_t* p) { p[L.tOff + 26] = 2; }),
       "ActiveFieldCount is 2"},
      {"schema cut short", at(tInfo, [&](uint8_t* p) { p[L.tOff + 80 + 3] = 250; }),
       "schema record cut short"},
      {"schema field type", at(tInfo, [&](uint8_t* p) { p[L.tOff + 80 + 2] = 13; }),
       "unknown type 13"},
      {"schema active version", at(tInfo, [&](uint8_t* p) { p[L.tOff + 80] = 7; }),
       "active schema version 7 does not exist"},
      {"two live tables of one name",
       at(tInfo,
          [&](uint8_t* p) {
            p[L.tOff + 80 + 256 + 1] = 0; /* "ts" -> "t" */
          }),
       "a second live table of that name"},
      {"heap page type",
       at([](const Layout& l) { return l.t.FirstHeap; }, [](uint8_t* p) { p[0] = 2; }),
       "page type 2, expected 3"},
      {"schema overflow page type",
       at([](const Layout& l) { return l.w.FirstOverflow; }, [](uint8_t* p) { p[0] = 3; }),
       "page type 3, expected 6"},
      {"index catalog page type",
       at([](const Layout& l) { return l.t.FirstIndexID; }, [](uint8_t* p) { p[0] = 1; }),
       "not an index catalog page"},
      {"index FieldCnt",
       at([](const Layout& l) { return l.t.FirstIndexID; }, [](uint8_t* p) { p[20 + 25] = 0; }),
       "FieldCnt 0"},
      // Index declarations that can never serve their rows (CreateIndex and DropField
      // refuse them now; older files may hold them). Index records lie at 20 + 60 * i
      // of the index catalog page: IndexType at 24, FieldIDs at 26, Flag at 56.
      {"index over a dropped column",
       at([](const Layout& l) { return l.w.FirstIndexID; }, [](uint8_t* p) { p[20 + 26] = 1; }),
       "key field 1 is a dropped column"},
      {"index over a position beyond the fields",
       at([](const Layout& l) { return l.t.FirstIndexID; },
          [](uint8_t* p) { p[20 + 60 + 26] = 9; }),
       "key field 9 lies beyond the 3 fields"},
      {"index type 0",
       at([](const Layout& l) { return l.t.FirstIndexID; },
          [](uint8_t* p) { p[20 + 60 + 24] = 0; }),
       "index type 0 has no handler"},
      {"index type 6",
       at([](const Layout& l) { return l.t.FirstIndexID; },
          [](uint8_t* p) { p[20 + 60 + 24] = 6; }),
       "index type 6 has no handler"},
      {"index type 255",
       at([](const Layout& l) { return l.t.FirstIndexID; },
          [](uint8_t* p) { p[20 + 60 + 24] = 255; }),
       "index type 255 has no handler"},
      {"rows but no index that stores them",
       at([](const Layout& l) { return l.t.FirstIndexID; }, [](uint8_t* p) { p[20 + 56] = 0x80; }),
       "2000 rows, but no index that stores rows"},
      {"primary leaf keys swapped",
       at([](const Layout& l) { return l.pkLeaf; },
          [](uint8_t* p) { std::swap_ranges(p + 32, p + 40, p + 44); }),
       "keys out of order"},
      {"primary leaf entry names the heap page",
       at([](const Layout& l) { return l.pkLeaf; },
          [&](uint8_t* p) { util::StoreBE32(p + 32 + 8, L.t.FirstHeap); }),
       "used by both"},
      {"data page row count",
       at([](const Layout& l) { return l.dataPage; },
          [](uint8_t* p) { util::StoreLE32(p + 20, 3); }),
       "row count 3"},
      {"data page max key",
       at([](const Layout& l) { return l.dataPage; },
          [](uint8_t* p) { util::StoreBE64(p + 32, 1); }),
       "key bounds"},
      {"row of an unknown version",
       at([](const Layout& l) { return l.dataPage; }, [](uint8_t* p) { p[40 + 4 + 8] = 0x55; }),
       "1 row of an unknown schema version (the first: row 0, key 1, has version 85)"},
      {"TotalRows ahead of the rows",
       at(tInfo, [&](uint8_t* p) { util::StoreLE64(p + L.tOff + 32, kRows + 2); }),
       "primary keys 2001 to 2002 missing"},
      {"B-tree index keys out of order",
       at([](const Layout& l) { return l.ixRoot; },
          [](uint8_t* p) { std::swap_ranges(p + 32, p + 40, p + 32 + 16); }),
       "out of order"},
      {"composite entries out of order",
       at([](const Layout& l) { return l.cxPage; },
          [](uint8_t* p) { std::swap_ranges(p + 32, p + 72, p + 72); }),
       "keys out of order"},
      {"composite EntryLen",
       at([](const Layout& l) { return l.cxPage; },
          [](uint8_t* p) { util::StoreLE16(p + 22, 30); }),
       "do not match UseSize"},
      {"time entries name one data page twice",
       at([](const Layout& l) { return l.tiPage; },
          [&](uint8_t* p) { util::StoreBE32(p + 32 + 12 + 8, L.tiData1); }),
       "reached twice"},
      {"time data page row lost",
       at([](const Layout& l) { return l.tiData2; },
          [](uint8_t* p) { util::StoreLE32(p + 20, util::LoadLE32(p + 20) - 1); }),
       "row count"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    const std::string path = dir_->File("damaged.db");
    std::filesystem::copy_file(ref_, path, std::filesystem::copy_options::overwrite_existing);
    d.apply(path, layout_);
    auto r = VerifyFile(path);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_FALSE(r->ok());
    EXPECT_THAT(testutil::ProblemLines(*r), HasSubstr(d.expect));
  }
}

// A table whose rows are stored twice, by a primary and by a time index: the two
// copies of each row must agree. An insert that one index refused after the other
// had stored it, followed by an insert that took the same key, left them different
// (the key then read back as another row depending on the index).
TEST(VerifyFileTest, RowsStoredByTwoIndexesMustAgree) {
  testutil::TempDir dir;
  const std::string path = dir.File("two_stores.db");
  {
    auto db = DB::Open(path).value();
    Table* e = db->CreateTable("e", {{4, "_id"}, {4, "ts"}, {4, "v"}}).value();
    ASSERT_TRUE(e->CreateIndex("pk", page::IndexTypePrimary, std::vector<uint8_t>{0}));
    ASSERT_TRUE(e->CreateIndex("tm", page::IndexTypeTime, std::vector<uint8_t>{1}));
    for (uint64_t i = 1; i <= 3; ++i) {
      std::vector<types::FieldValue> row = {{"ts", 10 * i}, {"v", 100 + i}};
      ASSERT_TRUE(e->InsertRow(row));
    }
    ASSERT_TRUE(db->Close());
  }
  auto sound = VerifyFile(path);
  ASSERT_TRUE(sound) << sound.error().Text();
  EXPECT_TRUE(sound->ok()) << testutil::ProblemLines(*sound);

  // The last byte of key 2's row in the time index's data page changes.
  uint32_t timeData = 0;
  size_t rowEnd = 0;
  {
    auto f = File::Open(path).value();
    HeaderPage h = f->ReadHeader().value();
    TablePage catalog(NewHandleDb(*f, h));
    catalog.Init(h.TablePage);
    page::Buffer b = page::NewBuffer();
    ASSERT_TRUE(f->ReadPage(catalog.Find("e")->IndexCatalog().Metas()[1].EntryPage, b));
    timeData = util::LoadBE32(b.data() + page::IndexHeadSize + 8);
    const page::HandleDb pages = NewHandleDb(*f, h);  // outlives the page it hands out
    auto dp = datapage::DataPage::Load(pages, timeData).value();
    auto rows = dp.Rows();
    ASSERT_TRUE(rows);
    for (std::span<const uint8_t> r : *rows) {
      if (util::LoadBE64(r.data()) == 2) rowEnd = r.data() + r.size() - dp.Image().data();
    }
  }
  ASSERT_NE(rowEnd, 0u);
  PatchPage(path, timeData, [&](uint8_t* p) { p[rowEnd - 1] ^= 1; });
  auto r = VerifyFile(path);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(testutil::ProblemLines(*r),
              HasSubstr("table \"e\": primary key 2: index \"pk\" and index \"tm\" store "
                        "different rows"));
}

// Deleted rows: a keyed table's deleted keys and a time-series table's marked rows
// must number the table's DeletedRows; the summary counts them and the bytes their
// marked slots hold.
TEST(VerifyFileTest, DeletedRowsMustMatchTheTablesCount) {
  testutil::TempDir dir;
  const std::string path = dir.File("deleted.db");
  {
    auto db = DB::Open(path).value();
    Table* k =
        db->CreateTable("k", {{types::FieldType_8byte, "_id"}, {types::FieldType_8byte, "N"}})
            .value();
    Table* s = db->CreateTable("s", {{types::FieldType_8byte, "_ts"}}).value();
    ASSERT_TRUE(k->CreateIndex("pk", page::IndexTypePrimary, std::vector<uint8_t>{0}));
    ASSERT_TRUE(s->CreateIndex("tm", page::IndexTypeTime, std::vector<uint8_t>{0}));
    for (uint64_t i = 1; i <= 4; ++i) {
      std::vector<types::FieldValue> row = {{"N", i}};
      ASSERT_TRUE(k->InsertRow(row));
      std::vector<types::FieldValue> tick = {{"_ts", i}};
      ASSERT_TRUE(s->InsertRow(tick));
    }
    ASSERT_TRUE(k->DeleteRow(2));
    ASSERT_TRUE(k->DeleteRow(4));
    ASSERT_TRUE(s->DeleteRowsBefore(2));
    ASSERT_TRUE(db->Close());
  }
  auto sound = VerifyFile(path);
  ASSERT_TRUE(sound) << sound.error().Text();
  EXPECT_TRUE(sound->ok()) << testutil::ProblemLines(*sound);
  // Marked slots: two keyed rows of 8 + 17 bytes and one time row of 8 + 9, each
  // with its 4-byte length word.
  EXPECT_THAT(sound->Summary(), HasSubstr(", 3 deleted (79 dead bytes)"));

  struct Case {
    const char* table;
    uint32_t deletedRows;
    const char* expect;
  };
  for (const Case c : {Case{"k", 3, "table \"k\": DeletedRows is 3, the key index holds 2"},
                       Case{"k", 0, "table \"k\": DeletedRows is 0, the key index holds 2"},
                       Case{"s", 2, "table \"s\": DeletedRows is 2, the key index holds 1"}}) {
    SCOPED_TRACE(c.expect);
    const std::string copy = dir.File("deleted_copy.db");
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    uint32_t pid = 0, off = 0;
    {
      auto f = File::Open(copy).value();
      HeaderPage h = f->ReadHeader().value();
      TablePage catalog(NewHandleDb(*f, h));
      catalog.Init(h.TablePage);
      pid = catalog.Find(c.table)->TablePageID();
      off = catalog.Find(c.table)->TableStartOffset();
    }
    PatchPage(copy, pid, [&](uint8_t* p) {
      TableInfo info = TableInfo::Decode(p + off);
      info.DeletedRows = c.deletedRows;
      info.EncodeChanging(p + off);
    });
    auto r = VerifyFile(copy);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_THAT(testutil::ProblemLines(*r), HasSubstr(c.expect));
  }
}

// A commit of 300 inserts cut by a power loss at every write and sync of it, with a
// random choice of the unsynced writes reaching the disk: the check, which runs
// recovery on the side when a log is pending, finds a sound file holding either
// the rows before the commit or all of them.
TEST(VerifyFileCrashTest, EveryCrashPointOfACommitVerifies) {
  testutil::TempDir dir;
  const std::string path = dir.File("sample.db");
  ASSERT_TRUE(testutil::BuildSampleDb(path, 100));
  std::vector<uint8_t> bytes(std::filesystem::file_size(path));
  {
    auto f = File::Open(path).value();
    ASSERT_TRUE(f->Size());
    auto os = OpenPosixFileReadOnly(path).value();
    ASSERT_TRUE(os->ReadAt(0, bytes));
  }
  FaultDisk probe(bytes);
  const uint64_t ops = testutil::CommitSampleRows(probe, 300, -1);
  ASSERT_GT(ops, 10u);

  std::mt19937_64 rng(10);
  int pending = 0;
  for (uint64_t cut = 0; cut < ops; ++cut) {
    SCOPED_TRACE(cut);
    FaultDisk disk(bytes);
    testutil::CommitSampleRows(disk, 300, static_cast<int64_t>(cut));
    ASSERT_TRUE(disk.Lost());
    disk.Crash(disk.RandomPlan(rng, true));
    auto os = disk.Open();
    auto r = VerifyOsFile(*os);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->ok()) << testutil::ProblemLines(*r);
    EXPECT_TRUE(r->rows == 205 || r->rows == 505) << r->rows;
    pending += r->pendingLog;
  }
  EXPECT_GT(pending, 0);
}

}  // namespace
}  // namespace vexa::core
