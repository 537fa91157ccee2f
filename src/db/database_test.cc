/*
 * Exercises an open database from creation to recovery: file sizes and header fields, the table
 * catalog, rows, and the moments at which commits run. Many cases drive a DB on a real file
 * through the helpers and compare it with what HeaderOnDisk or StoredRows read from that file on
 * their own. The fixture DBTest owns the temporary file and checks its integrity when a test ends,
 * unless the test clears soundAtEnd. The DBFaultTest cases run on a FaultDisk instead, which can
 * lose power or fail syncs, and they call the integrity check themselves.
 */
#include "src/db/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/index/btree/primary.h"
#include "src/index/datapage/data_page.h"
#include "src/storage/os_file.h"
#include "testutil/fault_disk.h"
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;
using types::Bytes;
using types::FieldInfo;
using types::FieldValue;

// A row of these fields is stored in 41 bytes: one leading byte, 8 for _id and 32 for Name.
std::vector<FieldInfo> IdName() {
  return {{types::FieldType_8byte, "_id"}, {types::FieldType_32byte, "Name"}};
}

// ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and
// handed back as nullptr.
std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db.has_value()) << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

// The disk outlives the DB, so a test can crash it and open the same disk again.
std::unique_ptr<DB> MustOpen(const FaultDisk& disk) {
  auto db = DB::Open(File::Adopt(disk.Open()));
  EXPECT_TRUE(db.has_value()) << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

// A table "t" (_id, Name) with its primary index on _id.
Table* CreateKeyed(DB& db, std::string_view name = "t") {
  auto t = db.CreateTable(name, IdName());
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  if (!t) return nullptr;
  const uint8_t pk[] = {0};
  // A string_view need not end in a zero byte, hence the explicit length in the format.
  EXPECT_TRUE((*t)->CreateIndex(util::Sprintf("pk_%.*s", int(name.size()), name.data()),
                                page::IndexTypePrimary, pk));
  return *t;
}

// The name may be shorter than its field; the stored field is filled up with zeros.
Result<uint64_t> InsertNamed(Table* t, uint64_t id, std::string name) {
  std::vector<FieldValue> v = {{"_id", id}, {"Name", Bytes(name.begin(), name.end())}};
  return t->InsertRow(v);
}

// Goes through a File of its own, so it sees what has been written and not the header an open DB
// holds in memory. A failed read gives a default HeaderPage.
HeaderPage HeaderOnDisk(const std::string& path) {
  auto f = File::Open(path);
  EXPECT_TRUE(f.has_value());
  auto h = (*f)->ReadHeader();
  EXPECT_TRUE(h.has_value());
  (void)(*f)->Close();
  return h.value_or(HeaderPage{});
}

// The rows of table `name` read straight from the file, by primary key 1, 2, ...
// up to its TotalRows (the 8-byte key prefix removed).
std::vector<Bytes> StoredRows(const std::string& path, std::string_view name) {
  // Builds its own handle and catalog from the header without a DB, so no recovery or commit runs
  // first. The tests call it once the DB is closed. It relies on keys running from 1 without gaps,
  // because TotalRows is the upper bound.
  std::vector<Bytes> out;
  auto f = File::Open(path);
  EXPECT_TRUE(f.has_value());
  HeaderPage h = (*f)->ReadHeader().value();
  page::HandleDb hd = NewHandleDb(**f, h);
  TablePage cat(hd);
  cat.Init(h.TablePage);
  Table* t = cat.Find(name);
  EXPECT_NE(t, nullptr);
  if (t == nullptr || t->IndexCatalog().Metas().empty()) return out;
  // CreateKeyed makes the primary index and no other, so the first entry is the primary-key tree.
  uint32_t root = t->IndexCatalog().Metas()[0].EntryPage;
  for (uint64_t pk = 1; pk <= t->TotalRows(); ++pk) {
    std::array<uint8_t, 8> key;
    // Tree keys are big-endian, which makes their byte order the same as their numeric order.
    util::StoreBE64(key.data(), pk);
    auto found = btree::BTreePKFind(hd, root, key);
    if (!found || !found->has_value()) {
      ADD_FAILURE() << "key " << pk << " not found";
      break;
    }
    auto dp = datapage::DataPage::Load(hd, **found);
    auto rows = dp->Rows();
    for (auto r : *rows) {
      // The tree leads to a data page, not to a row, and a page holds many rows: the 8-byte prefix
      // picks out the one wanted.
      if (util::LoadBE64(r.data()) == pk) out.emplace_back(r.begin() + 8, r.end());
    }
  }
  (void)(*f)->Close();
  return out;
}

class DBTest : public ::testing::Test {
 protected:
  // Whatever a test leaves in `path` must pass the integrity check.
  void TearDown() override {
    if (soundAtEnd && std::filesystem::exists(path)) testutil::ExpectSoundFile(path);
  }

  testutil::TempDir dir;
  // Must stay below `dir`: members are initialised in order of declaration, and this one calls
  // dir.File.
  std::string path = dir.File("test.db");
  bool soundAtEnd = true;  // false for a test that leaves a file that is no database
};

TEST_F(DBTest, FreshFileAfterOpenAndAfterClose) {
  auto db = MustOpen(path);
  // The header and the empty catalog page 2 (also left dirty for the first commit).
  EXPECT_EQ(FileSize(path).value(), 4096u + 2 * 16384);
  HeaderPage h = db->Header();
  EXPECT_EQ(h.TablePage, 2u);
  EXPECT_EQ(h.NextFreePage, 3u);
  EXPECT_EQ(h.TableCount, 0u);
  EXPECT_TRUE(db->Tables().empty());
  EXPECT_EQ(HeaderOnDisk(path).TablePage, 2u);

  // The closing commit leaves the file two pages longer, 69632 bytes, with two pages counted as
  // free and FirstWALPage back at 0.
  ASSERT_TRUE(db->Close().has_value());
  EXPECT_EQ(FileSize(path).value(), 4096u + 4 * 16384);
  h = HeaderOnDisk(path);
  EXPECT_EQ(h.FreePageStart, 4u);
  EXPECT_EQ(h.FreePageCount, 2u);
  EXPECT_EQ(h.NextFreePage, 5u);
  EXPECT_EQ(h.FirstWALPage, 0u);
  std::vector<uint8_t> file = testutil::ReadFileBytes(path);
  page::PageHdr cat = page::PageHdr::Decode(file.data() + PageOffset(2, 16384));
  EXPECT_EQ(cat.Type, page::TableIndex);
  // An empty catalog page already uses 20 bytes, the same offset at which the first table of a
  // page starts.
  EXPECT_EQ(cat.UseSize, 20u);
  EXPECT_TRUE(db->Close().error().Is(util::ErrClosed));
}

// 100 bytes cannot hold the 4096-byte header. The refusal must also leave the file untouched, or
// opening the wrong file would destroy it.
TEST_F(DBTest, ShortFileCannotBeOpened) {
  soundAtEnd = false;
  testutil::WriteFileBytes(path, std::vector<uint8_t>(100, 7));
  auto db = DB::Open(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().Is(util::ErrNotDatabase)) << db.error().Text();
  EXPECT_EQ(testutil::ReadFileBytes(path), std::vector<uint8_t>(100, 7));
}

TEST_F(DBTest, CreateTableErrorsAndCounting) {
  auto db = MustOpen(path);
  int64_t before = db->Header().ModifyTime;
  ASSERT_TRUE(db->CreateTable("t", IdName()).has_value());
  EXPECT_EQ(db->Header().TableCount, 1u);
  EXPECT_GT(db->Header().ModifyTime, before);

  std::vector<FieldInfo> huge;
  // The names alone take 64 * 255 = 16320 bytes, which leaves 64 of a 16384-byte page for
  // everything else. They repeat after 26 fields, and the size error is still the one expected.
  for (int i = 0; i < 64; ++i)
    huge.push_back({types::FieldType_8byte, std::string(255, 'a' + i % 26)});
  struct Case {
    std::string name;
    std::vector<FieldInfo> fields;
    const ErrorDef* err;
  };
  // The first two cases have no fields either, yet expect an error about the name: the name is
  // judged before the field count.
  const Case cases[] = {
      {std::string(25, 'x'), {}, &ErrTableNameTooLong},
      {"t", {}, &ErrTableExists},
      {"u", {}, &ErrInvalidFieldCount},
      {"u", huge, &ErrFieldAllocateTooLarge},
  };
  for (const Case& c : cases) {
    auto r = db->CreateTable(c.name, c.fields);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*c.err)) << r.error().Text();
  }
  // Refused calls must not count: only the first "t" is in the catalog.
  EXPECT_EQ(db->Header().TableCount, 1u);
  EXPECT_EQ(HeaderOnDisk(path).TableCount, 1u);  // written at once
}

// Tables t0 to t47 fill catalog page 2. The 49th, t48, goes to another page and is the first
// there, at offset 20.
TEST_F(DBTest, The49thTableStartsASecondCatalogPage) {
  {
    auto db = MustOpen(path);
    for (int i = 0; i < 49; ++i) ASSERT_TRUE(db->CreateTable(util::Sprintf("t%d", i), IdName()));
    ASSERT_TRUE(db->Close());
  }
  auto db = MustOpen(path);
  ASSERT_EQ(db->Tables().size(), 49u);
  EXPECT_EQ(db->Header().TableCount, 49u);
  Table* last = db->FindTable("t48");
  ASSERT_NE(last, nullptr);
  EXPECT_NE(last->TablePageID(), 2u);
  EXPECT_EQ(last->TableStartOffset(), 20u);
  EXPECT_EQ(db->FindTable("t47")->TablePageID(), 2u);
}

// After the reopen TotalRows must be 3 again, and key 4 must join the earlier rows in the same
// tree.
TEST_F(DBTest, RowsSurviveAReopenAndKeysContinue) {
  {
    auto db = MustOpen(path);
    Table* t = CreateKeyed(*db);
    for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(InsertNamed(t, i, "abc").value(), i);
    ASSERT_TRUE(db->Close());
  }
  {
    auto db = MustOpen(path);
    Table* t = db->FindTable("t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->TotalRows(), 3u);
    EXPECT_EQ(InsertNamed(t, 4, "d").value(), 4u);
    ASSERT_TRUE(db->Close());
  }
  std::vector<Bytes> rows = StoredRows(path, "t");
  ASSERT_EQ(rows.size(), 4u);
  // Layout of the 41 bytes: byte 0 is 1, bytes 1 to 8 hold the key in big-endian, so its low byte
  // is at 8, and Name starts at 9.
  Bytes want(41, 0);
  want[0] = 1;
  want[8] = 1, want[9] = 'a', want[10] = 'b', want[11] = 'c';
  EXPECT_EQ(rows[0], want);
  EXPECT_EQ(rows[3][8], 4);
  EXPECT_EQ(rows[3][9], 'd');
}

// Dropping and adding fields does not rewrite the rows already stored: each row keeps the layout
// it was inserted with, and its leading byte tells them apart.
TEST_F(DBTest, InsertsAfterADropAndARevival) {
  {
    auto db = MustOpen(path);
    Table* t = CreateKeyed(*db);
    ASSERT_TRUE(InsertNamed(t, 1, "one"));
    ASSERT_TRUE(t->DropField("Name"));
    ASSERT_TRUE(InsertNamed(t, 2, "two"));
    ASSERT_TRUE(db->Close());
  }
  {
    auto db = MustOpen(path);
    Table* t = db->FindTable("t");
    // The dropped name comes back with another width, 16 bytes instead of 32.
    ASSERT_TRUE(t->AddField({types::FieldType_16byte, "Name"}));
    ASSERT_TRUE(InsertNamed(t, 3, "three"));
    EXPECT_EQ(t->GetActiveFieldNames(), (std::vector<std::string>{"_id", "Name"}));
    ASSERT_TRUE(db->Close());
  }
  std::vector<Bytes> rows = StoredRows(path, "t");
  ASSERT_EQ(rows.size(), 3u);
  // The row from before the drop still has its 32 name bytes. The second has 1 + 8 = 9 bytes with
  // leading byte 2, the third 1 + 8 + 16 = 25 with leading byte 3.
  EXPECT_EQ(rows[0].size(), 41u);
  EXPECT_EQ(rows[1], (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 2}));
  Bytes v3 = {3, 0, 0, 0, 0, 0, 0, 0, 3, 't', 'h', 'r', 'e', 'e'};
  v3.resize(1 + 8 + 16, 0);
  EXPECT_EQ(rows[2], v3);
}

TEST_F(DBTest, FindTableInstallsTheWriteNotificationOnlyWhenThereIsNone) {
  {
    auto db = MustOpen(path);
    CreateKeyed(*db);
    ASSERT_TRUE(db->Close());
  }
  auto db = MustOpen(path);
  // An hour is far longer than the test, so a pending auto-commit stays visible and does not fire.
  db->SetAutoCommitDelay(1h);
  // Tables() hands out the table as loaded; it is FindTable that installs the notification.
  ASSERT_FALSE(db->Tables()[0]->HasOnWrite());
  Table* t = db->FindTable("t");
  ASSERT_TRUE(t->HasOnWrite());
  ASSERT_TRUE(InsertNamed(t, 1, "x"));
  EXPECT_TRUE(db->AutoCommitPending());  // the notification armed the timer
  ASSERT_TRUE(db->Commit());
  EXPECT_FALSE(db->AutoCommitPending());

  // A callback set by the caller must survive the next FindTable. As it replaces the DB's own, the
  // insert below arms no timer.
  int mine = 0;
  t->SetOnWrite([&] { ++mine; });
  EXPECT_EQ(db->FindTable("t"), t);
  ASSERT_TRUE(InsertNamed(t, 2, "y"));
  EXPECT_EQ(mine, 1);
  EXPECT_FALSE(db->AutoCommitPending());
  EXPECT_EQ(db->FindTable("nope"), nullptr);
}

TEST_F(DBTest, ThresholdCommitsRunOnceAtTheEndOfEachOperation) {
  auto db = MustOpen(path);
  db->SetAutoCommitDelay(0ns);
  // Commits what creating the database left dirty, so that the transaction numbers counted below
  // belong to the operations alone.
  ASSERT_TRUE(db->Commit());
  db->SetDirtyThreshold(1);  // every save finds the threshold reached
  uint64_t txn = db->Header().NextTxnID;
  Table* t = CreateKeyed(*db);  // two operations: the table, then its index
  EXPECT_EQ(db->Header().NextTxnID, txn + 2);
  // The commit ran before CreateTable returned: the record is in the file.
  EXPECT_EQ(HeaderOnDisk(path).FirstWALPage, 0u);
  // One commit per insert: after the fifth, NextTxnID is txn + 7.
  for (uint64_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(InsertNamed(t, i, "r"));
    EXPECT_EQ(db->Header().NextTxnID, txn + 2 + i);
  }
  // Refused operations make no saves and no commit.
  EXPECT_FALSE(t->AddField({types::FieldType_8byte, "_id"}));
  EXPECT_EQ(db->Header().NextTxnID, txn + 7);
  // Threshold 0 turns these commits off. The sixth row waits for Close, and StoredRows finding six
  // rows shows that Close commits it.
  db->SetDirtyThreshold(0);
  ASSERT_TRUE(InsertNamed(t, 6, "r"));
  EXPECT_EQ(db->Header().NextTxnID, txn + 7);
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(StoredRows(path, "t").size(), 6u);
}

// The cache size bounds the clean pages kept: within it, pages a commit wrote home
// are read again without the file; beyond it, they are read from the file each time.
// It changes neither the rows nor when commits happen.
TEST_F(DBTest, CacheSizeBoundsTheCleanPagesKeptButNotTheCommits) {
  constexpr uint64_t kRows = 3000;  // about ten data pages
  struct Case {
    int64_t cachePages;
    bool rescanReads;
  };
  // The default size must come first: its transaction count is what the other cases are compared
  // with.
  const Case cases[] = {{DefaultCachePages, false}, {2, true}, {0, true}};
  uint64_t txnsWithDefault = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cachePages);
    // Each case starts from a new database, or its transaction numbers would continue those of the
    // case before.
    std::filesystem::remove(path);
    auto db = MustOpen(path);
    db->SetAutoCommitDelay(0ns);
    db->SetCacheSize(c.cachePages);
    db->SetDirtyThreshold(20);
    Table* t = CreateKeyed(*db);
    for (uint64_t i = 1; i <= kRows; ++i) ASSERT_TRUE(InsertNamed(t, i, "row"));
    ASSERT_TRUE(db->Commit());
    const uint64_t txns = db->Header().NextTxnID;
    if (c.cachePages == DefaultCachePages) txnsWithDefault = txns;
    EXPECT_EQ(txns, txnsWithDefault);

    // With the default size even the first pass needs no read, as the pages stayed cached after
    // their commit. With 2 or 0 pages the second pass must read again, so the first one did not
    // leave them all cached.
    for (int pass = 0; pass < 2; ++pass) {
      const uint64_t readsBefore = db->Counts().Reads;
      uint64_t next = 1;
      ASSERT_TRUE(t->ScanRows(KeyRange::All(), [&](const Row& r) {
        EXPECT_EQ(r.PK, next++);
        return true;
      }));
      // `next` starts at 1 and grows with each row, so 3001 here means that all 3000 came, in key
      // order and without gaps.
      EXPECT_EQ(next, kRows + 1);
      EXPECT_EQ(db->Counts().Reads > readsBefore, c.rescanReads) << "pass " << pass;
    }
    ASSERT_TRUE(db->Close());
    EXPECT_EQ(StoredRows(path, "t").size(), kRows);
  }
}
TEST_F(DBTest, AutoCommitAfterWritesPause) {
  auto db = MustOpen(path);
  Table* t = CreateKeyed(*db);
  ASSERT_TRUE(db->Commit());

  // Delay 0: inserts arm nothing.
  db->SetAutoCommitDelay(0ns);
  ASSERT_TRUE(InsertNamed(t, 1, "a"));
  EXPECT_FALSE(db->AutoCommitPending());

  // Changing the delay cancels a pending auto-commit.
  db->SetAutoCommitDelay(1h);
  ASSERT_TRUE(InsertNamed(t, 2, "b"));
  EXPECT_TRUE(db->AutoCommitPending());
  db->SetAutoCommitDelay(20ms);
  EXPECT_FALSE(db->AutoCommitPending());

  // Taken before the insert, since the timer may fire at any moment after it.
  uint64_t txn = db->Header().NextTxnID;
  ASSERT_TRUE(InsertNamed(t, 3, "c"));
  EXPECT_TRUE(db->AutoCommitPending());
  // Waits up to 500 * 10ms = 5s, so a slow machine does not fail the test, and leaves as soon as
  // the commit shows.
  for (int i = 0; i < 500 && db->Header().NextTxnID == txn; ++i) std::this_thread::sleep_for(10ms);
  // Exactly one commit: the timer must not arm itself again when nothing new was written.
  EXPECT_EQ(db->Header().NextTxnID, txn + 1);
  EXPECT_FALSE(db->AutoCommitPending());
  EXPECT_EQ(HeaderOnDisk(path).NextTxnID, txn + 1);
  ASSERT_TRUE(db->Close());
}

// Run under ThreadSanitizer: a writer thread, the timer's commits every few
// milliseconds, and direct commits and lookups from another thread.
TEST_F(DBTest, WriterTimerAndCommitsDoNotRace) {
  const uint64_t rows = 400;
  {
    auto db = MustOpen(path);
    Table* t = CreateKeyed(*db);
    db->SetAutoCommitDelay(2ms);
    // Low enough that commits can also come from the writer's own inserts, besides the timer's and
    // the direct ones.
    db->SetDirtyThreshold(16);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (uint64_t i = 1; i <= rows; ++i) {
        auto r = InsertNamed(t, i, "w");
        ASSERT_TRUE(r) << r.error().Text();
        // A pause longer than the 2ms delay, so the timer gets its chance to fire between bursts
        // of 40 rows.
        if (i % 40 == 0) std::this_thread::sleep_for(5ms);
      }
      done = true;
    });
    while (!done) {
      EXPECT_TRUE(db->Commit());
      EXPECT_NE(db->FindTable("t"), nullptr);
      (void)db->Header();
      std::this_thread::sleep_for(1ms);
    }
    // The writer must be finished before Close, and before `db` and `done` go out of scope.
    writer.join();
    ASSERT_TRUE(db->Close());
  }
  auto rowsRead = StoredRows(path, "t");
  ASSERT_EQ(rowsRead.size(), rows);
  // Offset 1 skips the leading byte; the key follows it in big-endian.
  for (uint64_t i = 0; i < rows; ++i) ASSERT_EQ(util::LoadBE64(rowsRead[i].data() + 1), i + 1);
}

TEST_F(DBTest, CatalogPageThatNeverReachedTheDiskIsFormattedBeforeAnyCommit) {
  // An older creation wrote the header alone: copy it as a crash would leave it.
  auto db = MustOpen(path);
  std::vector<uint8_t> file = testutil::ReadFileBytes(path);
  // Only the header's 4096 bytes; it already names page 2 as the catalog, which is then past the
  // end of the file.
  const std::vector<uint8_t> headerOnly(file.begin(), file.begin() + 4096);
  ASSERT_TRUE(db->Close());

  // A separate file, because TearDown checks `path` and this one ends up damaged on purpose.
  const std::string crashed = dir.File("crashed.db");
  testutil::WriteFileBytes(crashed, headerOnly);
  {
    auto c = MustOpen(crashed);
    EXPECT_TRUE(c->Tables().empty());
    ASSERT_TRUE(c->CreateTable("t", IdName()));
    ASSERT_TRUE(c->Close());
  }
  // The temporary DB lives until the comparison is done, so the Table pointer is still valid
  // there.
  EXPECT_NE(MustOpen(crashed)->FindTable("t"), nullptr);

  // A catalog page of zeros inside the file is formatted too.
  std::vector<uint8_t> zeros = headerOnly;
  // The same 36864 bytes as a fresh file, but with page 2 never written.
  zeros.resize(4096 + 2 * 16384, 0);
  testutil::WriteFileBytes(crashed, zeros);
  {
    auto c = MustOpen(crashed);
    ASSERT_TRUE(c->CreateTable("t", IdName()));
    ASSERT_TRUE(c->Close());
  }
  EXPECT_NE(MustOpen(crashed)->FindTable("t"), nullptr);

  // Anything else that is not a catalog page is damage and stays as it is.
  std::vector<uint8_t> other = zeros;
  // One nonzero byte is enough: the page is no longer blank, and its type is not that of a catalog
  // page.
  other[PageOffset(2, 16384)] = page::DataIndex;
  testutil::WriteFileBytes(crashed, other);
  auto r = DB::Open(crashed);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(util::ErrDamaged)) << r.error().Text();
  EXPECT_EQ(testutil::ReadFileBytes(crashed), other);
}

TEST_F(DBTest, AllZeroFileIsNewUpToTheCatalogPage) {
  // Just the size of a freshly created file, so zeros up to here can be a creation whose writes
  // were lost.
  testutil::WriteFileBytes(path, std::vector<uint8_t>(4096 + 2 * 16384, 0));
  {
    auto db = MustOpen(path);
    HeaderPage h = db->Header();
    EXPECT_EQ(0, std::memcmp(h.Magic.data(), "VEXA", 4));
    EXPECT_EQ(h.TablePage, 2u);
    ASSERT_TRUE(db->CreateTable("t", IdName()));
    ASSERT_TRUE(db->Close());
  }
  EXPECT_NE(MustOpen(path)->FindTable("t"), nullptr);

  // Zeros beyond: no creation leaves them, and the file is left alone.
  const std::vector<uint8_t> zeros(4096 + 3 * 16384, 0);
  testutil::WriteFileBytes(path, zeros);
  auto r = DB::Open(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(util::ErrNotDatabase)) << r.error().Text();
  EXPECT_EQ(testutil::ReadFileBytes(path), zeros);
  soundAtEnd = false;
}

TEST_F(DBTest, TableCountFollowsTheLoadedCatalog) {
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db->CreateTable("t", IdName()));
    ASSERT_TRUE(db->Close());
  }
  std::vector<uint8_t> bytes = testutil::ReadFileBytes(path);
  util::StoreLE32(bytes.data() + 20, 7);  // TableCount ahead of the catalog
  testutil::WriteFileBytes(path, bytes);
  {
    auto db = MustOpen(path);
    // The count is taken from the one table found in the catalog, and the header on disk is
    // corrected by the open itself.
    EXPECT_EQ(db->Header().TableCount, 1u);
    EXPECT_EQ(HeaderOnDisk(path).TableCount, 1u);
  }
}

TEST(DBFaultTest, RecoveredCommitShowsInTheCatalog) {
  // A database with table "t" committed.
  FaultDisk base;
  {
    auto db = MustOpen(base);
    ASSERT_TRUE(db->CreateTable("t", IdName()));
    ASSERT_TRUE(db->Close());
  }
  const std::vector<uint8_t> image = base.Durable();

  // Lose power at every write and sync of the commit that creates "u".
  bool sawReplay = false;
  // No upper bound is needed: k grows until the commit succeeds before the power loss is reached,
  // and the break ends the loop.
  for (uint64_t k = 0;; ++k) {
    // Each round starts from the same durable image, so k is the only thing that differs.
    FaultDisk disk(image);
    {
      auto db = MustOpen(disk);
      db->SetAutoCommitDelay(0ns);
      ASSERT_NE(CreateKeyed(*db, "u"), nullptr);
      // Counted from the operations already done by the open and by creating "u", so k = 0 hits
      // the commit's first one.
      disk.ArmPowerLoss(disk.Ops() + k);
      bool ok = db->Commit().has_value();
      if (ok) break;  // k passed the end of the commit
    }
    disk.Crash({});  // every unsynced write lost
    // The DB that lost power is gone by now; this open has to recover from what the disk kept.
    auto db = MustOpen(disk);
    ASSERT_NE(db->FindTable("t"), nullptr) << k;
    Table* u = db->FindTable("u");
    // Either outcome is valid, as the commit reported failure, but the header must agree with the
    // catalog: 2 tables with "u", 1 without.
    EXPECT_EQ(db->Header().TableCount, u ? 2u : 1u) << k;
    if (u != nullptr) {
      sawReplay = true;
      EXPECT_EQ(u->Fields(), IdName());
      // Finding "u" is not enough: the recovered table must also take a row.
      ASSERT_TRUE(u->InsertRow({}));
    }
    ASSERT_TRUE(db->CreateTable("v", IdName())) << k;
    ASSERT_TRUE(db->Close()) << k;
    EXPECT_NE(MustOpen(disk)->FindTable("v"), nullptr) << k;
    testutil::ExpectSoundDisk(disk);
  }
  // Without this the test could pass with "u" lost in every round and recovery never tried.
  EXPECT_TRUE(sawReplay);
}

TEST(DBFaultTest, CloseReturnsTheFailedFinalCommit) {
  FaultDisk disk;
  {
    auto db = MustOpen(disk);
    Table* t = CreateKeyed(*db);
    ASSERT_TRUE(db->Commit());
    ASSERT_TRUE(InsertNamed(t, 1, "lost"));
    // Every sync fails from here on, so the commit made by Close cannot become durable.
    disk.SetSyncFault([](uint64_t) { return true; });
    auto r = db->Close();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrInjectedSync)) << r.error().Text();
  }
  // The fault must be lifted first, or the check and the reopen would run into it as well.
  disk.SetSyncFault(nullptr);
  testutil::ExpectSoundDisk(disk);
  // Nothing of the failed commit reached the home pages: the row is not there.
  auto db = MustOpen(disk);
  Table* t = db->FindTable("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->TotalRows(), 0u);
  // An index without rows has no root page yet, so an entry page of 0 shows that the insert left
  // no trace in the tree either.
  EXPECT_EQ(t->IndexCatalog().Metas()[0].EntryPage, 0u);
}

}  // namespace
}  // namespace vexa::core
