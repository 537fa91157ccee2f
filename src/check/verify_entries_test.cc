// The check that B-tree and composite indexes agree with the rows, on files whose
// indexes were put into the states that earlier versions left (a row written before
// its column was added and left out of the index declared over it, an entry of a row
// that delete_before deleted, an entry under another key than its row's, a unique
// index over 0.0 and -0.0): each is reported, naming the table and the index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/catalog/index_meta_page.h"
#include "src/check/verify.h"
#include "src/db/database.h"
#include "src/util/endian.h"
#include "testutil/testutil.h"

namespace vexa::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::FieldValue;

template <class T>
T Must(Result<T> r) {
  EXPECT_TRUE(r) << r.error().Text();
  return std::move(*r);
}
void Must(Result<void> r) { EXPECT_TRUE(r) << r.error().Text(); }

std::vector<std::string> Problems(const std::string& path) {
  auto report = VerifyFile(path);
  EXPECT_TRUE(report) << report.error().Text();
  return report ? report->problems : std::vector<std::string>{};
}

// The stored row of primary key `pk` (without its prefix).
types::Bytes StoredRow(Table& t, uint64_t pk) {
  types::Bytes row;
  Must(t.ScanStoredRows([&](std::span<const uint8_t> r, uint64_t k) {
    if (k == pk) row.assign(r.begin(), r.end());
    return true;
  }));
  return row;
}

TEST(VerifyEntries, ARowLeftOutOfAnIndexOverAnAddedColumn) {
  testutil::TempDir dir;
  const std::string path = dir.File("added.db");
  {
    auto db = Must(DB::Open(path));
    Table* t = Must(
        db->CreateTable("t", {{types::FieldType_8byte, "_id"}, {types::FieldType_8byte, "a"}}));
    Must(t->CreateIndex("pk_t", page::IndexTypePrimary, std::vector<uint8_t>{0}));
    for (uint64_t i = 1; i <= 3; ++i)
      Must(t->InsertRow(std::vector<FieldValue>{{"_id", i}, {"a", i}}));
    Must(t->AddField({types::FieldType_4byte, "b"}));
    Must(t->CreateIndexOverRows("ix_b", page::IndexTypeBTree, std::vector<uint8_t>{2}));
    Must(db->Close());
  }
  ASSERT_THAT(Problems(path), ElementsAre()) << "the declaration indexes every row";
  {
    auto db = Must(DB::Open(path));
    Table* t = db->FindTable("t");
    // What the declaration did before: the rows without the column were left out.
    for (uint64_t pk = 1; pk <= 2; ++pk)
      Must(t->IndexCatalog().ReindexRow(t->Fields(), pk, StoredRow(*t, pk), {}, t->Versions()));
    Must(db->Close());
  }
  EXPECT_THAT(Problems(path), ElementsAre("table \"t\", index \"ix_b\": 2 live rows have no entry "
                                          "(first: primary key 1)"));
}

TEST(VerifyEntries, AnEntryOfADeletedRowAndOneUnderAnotherKey) {
  testutil::TempDir dir;
  const std::string path = dir.File("stale.db");
  {
    auto db = Must(DB::Open(path));
    Table* t = Must(
        db->CreateTable("t", {{types::FieldType_8byte, "_ts"}, {types::FieldType_4byte, "a"}}));
    Must(t->CreateIndex("ti_t", page::IndexTypeTime, std::vector<uint8_t>{0}));
    Must(t->CreateIndex("ux_a", page::IndexTypeBTree, std::vector<uint8_t>{1}, true));
    Must(t->InsertRow(std::vector<FieldValue>{{"_ts", uint64_t{1}}, {"a", int32_t{7}}}));
    Must(t->InsertRow(std::vector<FieldValue>{{"_ts", uint64_t{2}}, {"a", int32_t{8}}}));
    Must(t->InsertRow(std::vector<FieldValue>{{"_ts", uint64_t{9}}, {"a", int32_t{9}}}));
    EXPECT_EQ(Must(t->DeleteRowsBefore(5)), 2u);
    Must(db->Close());
  }
  ASSERT_THAT(Problems(path), ElementsAre());
  {
    auto db = Must(DB::Open(path));
    Table* t = db->FindTable("t");
    // What delete_before left before: the entry of the first row (stored without a
    // record id) stayed. And an entry of row 3 under another key than its row's.
    const types::Bytes seven = Must(t->EncodeKey(1, int32_t{7}));
    const types::Bytes ten = Must(t->EncodeKey(1, int32_t{10}));
    const types::Bytes row3 = StoredRow(*t, 3);
    Must(t->IndexCatalog().InsertKeyInto("ux_a", seven, 1, row3));
    Must(t->IndexCatalog().InsertKeyInto("ux_a", ten, 3, row3));
    Must(db->Close());
  }
  EXPECT_THAT(Problems(path),
              ElementsAre("table \"t\", index \"ux_a\": 1 entry names no live row (primary key 1, "
                          "key 0x00000007)",
                          "table \"t\", index \"ux_a\": 1 entry holds another key than its row "
                          "(primary key 3: key 0x0000000a, the row holds 0x00000009)",
                          "table \"t\", index \"ux_a\": 1 row has two entries (primary key 3)"));
}

TEST(VerifyEntries, AUniqueIndexOverZeroAndMinusZero) {
  testutil::TempDir dir;
  const std::string path = dir.File("zeros.db");
  {
    auto db = Must(DB::Open(path));
    Table* t = Must(
        db->CreateTable("t", {{types::FieldType_8byte, "_id"}, {types::FieldType_Float64, "v"}}));
    Must(t->CreateIndex("pk_t", page::IndexTypePrimary, std::vector<uint8_t>{0}));
    Must(t->CreateIndex("ix_v", page::IndexTypeBTree, std::vector<uint8_t>{1}));
    Must(t->InsertRow(std::vector<FieldValue>{{"_id", uint64_t{1}}, {"v", 0.0}}));
    Must(t->InsertRow(std::vector<FieldValue>{{"_id", uint64_t{2}}, {"v", -0.0}}));
    Must(t->InsertRow(std::vector<FieldValue>{{"_id", uint64_t{3}}, {"v", 1.0}}));
    // The index marked unique, as one that took both zeros before.
    IndexMeta m = *t->FindIndex("ix_v");
    m.Flag |= IndexFlagUnique;
    Must(t->IndexCatalog().saveMeta(m));
    Must(db->Close());
  }
  EXPECT_THAT(Problems(path), ElementsAre("table \"t\", index \"ix_v\": 1 pair of rows shares a "
                                          "key in a unique index (primary keys 1 and 2)"));
}

}  // namespace
}  // namespace vexa::core
