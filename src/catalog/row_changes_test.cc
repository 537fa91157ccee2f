// Rows that change: keys a row carries itself, unique indexes, on in-memory pages
// with the real index handlers. Every table a test leaves must pass the integrity
// check.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/catalog/table_page.h"
#include "src/check/verify.h"
#include "src/index/registry.h"
#include "testutil/mem_pages.h"
#include "testutil/sound.h"

namespace vexa::core {
namespace {

using types::Bytes;
using types::FieldInfo;
using types::FieldValue;
using types::Value;

Bytes Mail(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.resize(32, 0);
  return b;
}

// A catalog on in-memory pages holding table "t" (_id, Mail 32 bytes, N 8 bytes)
// with its primary index.
class RowChangeTest : public ::testing::Test {
 protected:
  RowChangeTest() {
    catalog.Init(0);
    auto t = catalog.Create("t", {{types::FieldType_8byte, "_id"},
                                  {types::FieldType_32byte, "Mail"},
                                  {types::FieldType_8byte, "N"}});
    EXPECT_TRUE(t) << t.error().Text();
    tbl = *t;
    const uint8_t pk[] = {0};
    EXPECT_TRUE(tbl->CreateIndex("pk_t", page::IndexTypePrimary, pk));
  }
  void TearDown() override {
    Verifier v(mem.Reader(), mem.NextPage());
    v.CheckCatalog(catalog.PageID());
    VerifyReport r = v.Finish();
    EXPECT_TRUE(r.ok()) << testutil::ProblemLines(r);
  }

  Result<uint64_t> Insert(std::string_view mail, uint64_t n) {
    std::vector<FieldValue> v = {{"Mail", Mail(mail)}, {"N", n}};
    return tbl->InsertRow(v);
  }
  // The table as a fresh load of the catalog sees it.
  Table* Reload() {
    reloaded = std::make_unique<TablePage>(mem.Handle());
    reloaded->Init(catalog.PageID());
    return reloaded->Find("t");
  }
  testutil::MemPages mem;
  TablePage catalog{mem.Handle()};
  std::unique_ptr<TablePage> reloaded;
  Table* tbl = nullptr;
};

TEST_F(RowChangeTest, ARowsOwnKeyMustBeTheNextKey) {
  ASSERT_TRUE(Insert("a", 1));
  struct Case {
    uint64_t key;
    const ErrorDef* err;  // nullptr: stored under `key`
  } cases[] = {
      {1, &ErrKeyExists},   // given before
      {9, &ErrKeyNotNext},  // beyond the next key
      {2, nullptr},        {2, &ErrKeyExists}, {3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto before = mem.Pages();
    const uint64_t total = tbl->TotalRows();
    std::vector<FieldValue> v = {{"_id", c.key}, {"Mail", Mail("k")}};
    auto r = tbl->InsertRowWithKey(v, c.key);
    if (c.err != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.err)) << r.error().Text();
      EXPECT_EQ(mem.Pages(), before) << "a refused row writes nothing";
      EXPECT_EQ(tbl->TotalRows(), total);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.key);
    }
  }
  EXPECT_EQ(tbl->TotalRows(), 3u);
}

TEST_F(RowChangeTest, UniqueIndexRefusesADuplicateBeforeAnythingIsWritten) {
  for (uint8_t type : {page::IndexTypeStr, page::IndexTypeCompose, page::IndexTypeBTree}) {
    SCOPED_TRACE(int(type));
    const std::string name = util::Sprintf("ux%u", type);
    const std::string plain = util::Sprintf("ix%u", type);
    const std::string table = util::Sprintf("u%u", type);
    auto t = catalog.Create(table, {{types::FieldType_8byte, "_id"},
                                    {types::FieldType_32byte, "Mail"},
                                    {types::FieldType_8byte, "N"}});
    ASSERT_TRUE(t);
    const uint8_t pk[] = {0}, mail[] = {1}, n[] = {2};
    ASSERT_TRUE((*t)->CreateIndex("pk", page::IndexTypePrimary, pk));
    ASSERT_TRUE((*t)->CreateIndex(plain, page::IndexTypeBTree, n));
    auto ux = (*t)->CreateIndex(name, type, mail, true);
    ASSERT_TRUE(ux) << ux.error().Text();
    EXPECT_TRUE(ux->Unique());
    std::vector<FieldValue> a = {{"Mail", Mail("a@x")}, {"N", uint64_t{1}}};
    std::vector<FieldValue> b = {{"Mail", Mail("b@x")}, {"N", uint64_t{1}}};
    ASSERT_TRUE((*t)->InsertRow(a));
    ASSERT_TRUE((*t)->InsertRow(b));

    const auto before = mem.Pages();
    auto dup = (*t)->InsertRow(a);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().Is(ErrDuplicateKey)) << dup.error().Text();
    EXPECT_NE(dup.error().Text().find(name), std::string::npos) << dup.error().Text();
    EXPECT_EQ(mem.Pages(), before) << "no index, data page or counter took the row";
    EXPECT_EQ((*t)->TotalRows(), 2u);

    // The flag survives a reload, and refuses there too.
    auto again = std::make_unique<TablePage>(mem.Handle());
    again->Init(catalog.PageID());
    Table* re = again->Find(table);
    ASSERT_NE(re, nullptr);
    EXPECT_TRUE(re->FindIndex(name)->Unique());
    EXPECT_FALSE(re->FindIndex(plain)->Unique());
    EXPECT_TRUE(re->InsertRow(b).error().Is(ErrDuplicateKey));
    std::vector<FieldValue> c = {{"Mail", Mail("c@x")}, {"N", uint64_t{1}}};
    ASSERT_TRUE(re->InsertRow(c));
  }
}

TEST_F(RowChangeTest, UniqueIndexOverStoredRows) {
  ASSERT_TRUE(Insert("a", 1));
  ASSERT_TRUE(Insert("b", 2));
  ASSERT_TRUE(Insert("a", 3));
  const uint8_t mail[] = {1}, n[] = {2};

  // Rows that share a key: refused, nothing declared.
  const auto before = mem.Pages();
  for (bool overRows : {false, true}) {
    auto r = overRows ? tbl->CreateIndexOverRows("ux_Mail", page::IndexTypeBTree, mail, true)
                      : tbl->CreateIndex("ux_Mail", page::IndexTypeBTree, mail, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDuplicateKey)) << r.error().Text();
    EXPECT_EQ(mem.Pages(), before);
    EXPECT_EQ(tbl->FindIndex("ux_Mail"), nullptr);
  }

  // Distinct keys: the declaration indexes the rows, which it then holds unique.
  ASSERT_TRUE(tbl->CreateIndex("ux_N", page::IndexTypeBTree, n, true));
  for (uint64_t k = 1; k <= 3; ++k) {
    auto key = tbl->EncodeKey(2, k);
    ASSERT_TRUE(key);
    auto pks = tbl->LookupPKs(*tbl->FindIndex("ux_N"), *key);
    ASSERT_TRUE(pks);
    EXPECT_EQ(*pks, std::vector<uint64_t>{k});
  }
  EXPECT_TRUE(Insert("c", 2).error().Is(ErrDuplicateKey));
  EXPECT_TRUE(Insert("c", 4));
}

TEST_F(RowChangeTest, OnlySecondaryIndexesCanBeUnique) {
  const uint8_t col[] = {2};
  for (uint8_t type : {page::IndexTypeTime, page::IndexTypePrimary}) {
    auto r = tbl->CreateIndex("u", type, col, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(index::ErrNotSupported)) << r.error().Text();
  }
}

}  // namespace
}  // namespace vexa::core
