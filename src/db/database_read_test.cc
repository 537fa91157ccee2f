// Reads through an open database: they see the rows of uncommitted operations
// (through the page cache), after a crash and a reopen exactly the committed ones,
// and they hold the database lock like writes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/db/database.h"
#include "testutil/fault_disk.h"
#include "testutil/sound.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<DB> MustOpen(const FaultDisk& disk) {
  auto db = DB::Open(File::Adopt(disk.Open()));
  EXPECT_TRUE(db.has_value()) << db.error().Text();
  if (!db) return nullptr;
  (*db)->SetAutoCommitDelay(0ns);
  (*db)->SetDirtyThreshold(0);
  return std::move(*db);
}

// Table "t" (_id, V) with its primary index.
Table* Create(DB& db) {
  auto t = db.CreateTable("t", {{types::FieldType_8byte, "_id"}, {types::FieldType_8byte, "V"}});
  EXPECT_TRUE(t) << t.error().Text();
  const uint8_t pk[] = {0};
  EXPECT_TRUE((*t)->CreateIndex("pk_t", page::IndexTypePrimary, pk));
  return *t;
}

void Insert(Table* t, uint64_t v) {
  std::vector<types::FieldValue> values = {{"_id", t->TotalRows() + 1}, {"V", v}};
  ASSERT_TRUE(t->InsertRow(values));
}

std::vector<uint64_t> Keys(const Table* t) {
  std::vector<uint64_t> pks;
  auto r = t->ScanRows(KeyRange::All(), [&](const Row& row) {
    pks.push_back(row.PK);
    return true;
  });
  EXPECT_TRUE(r) << r.error().Text();
  return pks;
}

TEST(DBReadTest, UncommittedRowsAreReadAndACrashLeavesTheCommittedOnes) {
  FaultDisk disk;
  {
    auto db = MustOpen(disk);
    Table* t = Create(*db);
    for (uint64_t i = 0; i < 1000; ++i) Insert(t, i);
    ASSERT_TRUE(db->Commit());
    for (uint64_t i = 1000; i < 1500; ++i) Insert(t, i);
    // Not committed: in the page cache only, and read from there.
    EXPECT_EQ(Keys(t).size(), 1500u);
    auto row = t->GetRow(1400);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->Columns[1].Value, types::Value(uint64_t{1399}));
    // Power fails before the closing commit writes anything.
    disk.ArmPowerLoss(disk.Ops());
  }
  disk.Crash({});
  auto db = MustOpen(disk);
  Table* t = db->FindTable("t");
  ASSERT_NE(t, nullptr);
  const std::vector<uint64_t> keys = Keys(t);
  ASSERT_EQ(keys.size(), 1000u);
  EXPECT_EQ(keys.back(), 1000u);
  auto gone = t->GetRow(1001);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  ASSERT_TRUE(db->Close());
  testutil::ExpectSoundDisk(disk);
}

TEST(DBReadTest, IndexOverExistingRowsIsOneOperation) {
  FaultDisk disk;
  auto db = MustOpen(disk);
  Table* t = Create(*db);
  for (uint64_t i = 0; i < 3000; ++i) Insert(t, i % 10);
  ASSERT_TRUE(db->Commit());
  const uint8_t v[] = {1};
  auto idx = t->CreateIndexOverRows("ix_V", page::IndexTypeBTree, v);
  ASSERT_TRUE(idx) << idx.error().Text();
  EXPECT_NE(idx->EntryPage, 0u);
  auto key = t->EncodeKey(1, uint64_t{3});
  ASSERT_TRUE(key);
  auto pks = t->LookupPKs(*t->FindIndex("ix_V"), *key);
  ASSERT_TRUE(pks);
  EXPECT_EQ(pks->size(), 300u);
  EXPECT_TRUE(t->CreateIndexOverRows("ix_V", page::IndexTypeBTree, v).error().Is(ErrIndexExists));
  ASSERT_TRUE(db->Close());

  // After a reopen the index holds every row.
  db = MustOpen(disk);
  t = db->FindTable("t");
  pks = t->LookupPKs(*t->FindIndex("ix_V"), *key);
  ASSERT_TRUE(pks);
  EXPECT_EQ(pks->size(), 300u);
  ASSERT_TRUE(db->Close());
  testutil::ExpectSoundDisk(disk);
}

TEST(DBReadTest, ReadersAndAWriterOnTwoThreads) {
  FaultDisk disk;
  auto db = MustOpen(disk);
  db->SetAutoCommitDelay(2ms);
  Table* t = Create(*db);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t i = 0; i < 2000; ++i) Insert(t, i);
    done = true;
  });
  size_t last = 0;
  while (!done) {
    const size_t n = Keys(t).size();
    EXPECT_GE(n, last) << "rows only ever come";
    last = n;
    auto row = t->GetRow(1);
    ASSERT_TRUE(row);
  }
  writer.join();
  EXPECT_EQ(Keys(t).size(), 2000u);
  ASSERT_TRUE(db->Close());
  testutil::ExpectSoundDisk(disk);
}

}  // namespace
}  // namespace vexa::core
