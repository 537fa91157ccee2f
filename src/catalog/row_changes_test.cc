// Rows that change: keys a row carries itself, unique indexes, on in-memory pages
// with the real index handlers. Every table a test leaves must pass the integrity
// check.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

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
  // The primary keys of the rows a scan of `t` returns, in key order.
  static std::vector<uint64_t> Keys(const Table* t) {
    std::vector<uint64_t> keys;
    auto r = t->ScanRows(KeyRange::All(), [&](const Row& row) {
      keys.push_back(row.PK);
      return true;
    });
    EXPECT_TRUE(r) << r.error().Text();
    return keys;
  }
  // The value of column `name` in the row of `pk`; none when there is no such row.
  static std::optional<Value> Col(const Table* t, uint64_t pk, std::string_view name) {
    auto row = t->GetRow(pk);
    EXPECT_TRUE(row) << row.error().Text();
    if (!row || !*row) return std::nullopt;
    const ColumnValue* c = (*row)->Column(uint8_t(t->findFieldIndex(name)));
    return c ? c->Value : std::nullopt;
  }
  // The primary keys index `name` of `t` holds under the slot encoding `v` of
  // column `column`.
  static std::vector<uint64_t> Lookup(const Table* t, std::string_view name,
                                      std::string_view column, const Value& v) {
    auto key = t->EncodeKey(uint8_t(t->findFieldIndex(column)), v);
    EXPECT_TRUE(key);
    auto pks = t->LookupPKs(*t->FindIndex(name), *key);
    EXPECT_TRUE(pks) << pks.error().Text();
    return pks.value_or(std::vector<uint64_t>{});
  }
  static std::vector<uint64_t> Seq(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t k = from; k <= to; ++k) v.push_back(k);
    return v;
  }
  // Expects `r` to fail with `err` and the pages to be `before`.
  void ExpectRefused(const Result<void>& r, const ErrorDef& err,
                     const std::map<uint32_t, page::Buffer>& before) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(err)) << r.error().Text();
    EXPECT_EQ(mem.Pages(), before) << "a refused change writes nothing";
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

TEST_F(RowChangeTest, DeleteTakesTheRowOutOfReadsAndKeyIndexes) {
  const uint8_t n[] = {2}, mail[] = {1};
  ASSERT_TRUE(tbl->CreateIndex("ix_N", page::IndexTypeBTree, n));
  ASSERT_TRUE(tbl->CreateIndex("cx_Mail", page::IndexTypeCompose, mail));
  for (uint64_t k = 1; k <= 5; ++k) ASSERT_TRUE(Insert(std::string(1, char('a' + k - 1)), k));
  ASSERT_TRUE(tbl->DeleteRow(2));
  ASSERT_TRUE(tbl->DeleteRow(4));

  struct Refused {
    uint64_t key;
    const char* why;
  } refused[] = {{2, "deleted"}, {9, "never given"}, {0, "no key"}};
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.why);
    const auto before = mem.Pages();
    ExpectRefused(tbl->DeleteRow(c.key), ErrRowNotFound, before);
    std::vector<FieldValue> v = {{"Mail", Mail("z")}, {"N", uint64_t{9}}};
    ExpectRefused(tbl->UpdateRow(c.key, v), ErrRowNotFound, before);
  }

  for (Table* t : {tbl, Reload()}) {
    EXPECT_EQ(Keys(t), (std::vector<uint64_t>{1, 3, 5}));
    EXPECT_EQ(Col(t, 2, "N"), std::nullopt);
    EXPECT_EQ(Col(t, 3, "N"), Value(uint64_t{3}));
    EXPECT_TRUE(Lookup(t, "ix_N", "N", uint64_t{4}).empty());
    EXPECT_TRUE(Lookup(t, "cx_Mail", "Mail", Mail("b")).empty());
    EXPECT_EQ(Lookup(t, "cx_Mail", "Mail", Mail("c")), std::vector<uint64_t>{3});
    EXPECT_EQ(t->TotalRows(), 5u);
    EXPECT_EQ(t->DeletedRows(), 2u);
  }
  // A key is never given twice: the next row takes 6, and a row of its own key 2
  // is refused.
  EXPECT_EQ(Insert("f", 6).value_or(0), 6u);
  std::vector<FieldValue> own = {{"Mail", Mail("b")}};
  EXPECT_TRUE(tbl->InsertRowWithKey(own, 2).error().Is(ErrKeyExists));
}

TEST_F(RowChangeTest, UpdateReplacesTheRowAndMovesChangedKeys) {
  const uint8_t n[] = {2}, mail[] = {1};
  ASSERT_TRUE(tbl->CreateIndex("ix_N", page::IndexTypeBTree, n));
  ASSERT_TRUE(tbl->CreateIndex("ux_Mail", page::IndexTypeBTree, mail, true));
  ASSERT_TRUE(Insert("a", 1));
  ASSERT_TRUE(Insert("b", 2));
  const uint32_t pagesBefore = mem.NextPage();

  // Same length: in place. The unique key stays the row's own.
  std::vector<FieldValue> v = {{"Mail", Mail("a")}, {"N", uint64_t{7}}};
  ASSERT_TRUE(tbl->UpdateRow(1, v));
  EXPECT_EQ(mem.NextPage(), pagesBefore);
  // A unique key another row holds: refused, nothing written.
  const auto before = mem.Pages();
  std::vector<FieldValue> dup = {{"Mail", Mail("b")}, {"N", uint64_t{8}}};
  ExpectRefused(tbl->UpdateRow(1, dup), ErrDuplicateKey, before);
  // A free unique key: taken, and the old one let go.
  std::vector<FieldValue> moved = {{"Mail", Mail("c")}, {"N", uint64_t{7}}};
  ASSERT_TRUE(tbl->UpdateRow(1, moved));
  std::vector<FieldValue> reuse = {{"Mail", Mail("a")}, {"N", uint64_t{2}}};
  ASSERT_TRUE(tbl->UpdateRow(2, reuse));

  for (Table* t : {tbl, Reload()}) {
    EXPECT_EQ(Keys(t), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(Col(t, 1, "N"), Value(uint64_t{7}));
    EXPECT_EQ(Col(t, 1, "Mail"), Value(Mail("c")));
    EXPECT_EQ(Lookup(t, "ix_N", "N", uint64_t{7}), std::vector<uint64_t>{1});
    EXPECT_TRUE(Lookup(t, "ix_N", "N", uint64_t{1}).empty());
    EXPECT_EQ(Lookup(t, "ux_Mail", "Mail", Mail("a")), std::vector<uint64_t>{2});
    EXPECT_TRUE(Lookup(t, "ux_Mail", "Mail", Mail("b")).empty());
    EXPECT_EQ(t->DeletedRows(), 0u) << "an update deletes no row";
  }
}

TEST_F(RowChangeTest, UpdateThatChangesTheLengthMovesTheRow) {
  for (uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(Insert("r", k));
  // Rows of the new version are 8 bytes longer than the stored ones.
  ASSERT_TRUE(tbl->AddField({types::FieldType_8byte, "X"}));
  std::vector<FieldValue> v = {{"Mail", Mail("long")}, {"N", uint64_t{20}}, {"X", uint64_t{5}}};
  ASSERT_TRUE(tbl->UpdateRow(2, v));
  // Again, now in place in the row's new slot.
  v[2].Value = uint64_t{6};
  ASSERT_TRUE(tbl->UpdateRow(2, v));
  for (Table* t : {tbl, Reload()}) {
    EXPECT_EQ(Keys(t), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(Col(t, 2, "X"), Value(uint64_t{6}));
    EXPECT_EQ(Col(t, 2, "N"), Value(uint64_t{20}));
    EXPECT_EQ(Col(t, 3, "N"), Value(uint64_t{3}));
    EXPECT_FALSE(Col(t, 3, "X").has_value()) << "row 3 keeps its old version";
  }
  ASSERT_TRUE(tbl->DeleteRow(2));
  EXPECT_EQ(Keys(tbl), (std::vector<uint64_t>{1, 3}));
}

TEST_F(RowChangeTest, DeletingWholePagesAndLeavesKeepsTheTreesUsable) {
  // One long run of equal keys spans several leaves of the secondary tree, and the
  // deletes empty data pages and whole leaves of it.
  const uint8_t n[] = {2};
  ASSERT_TRUE(tbl->CreateIndex("ix_N", page::IndexTypeBTree, n));
  constexpr uint64_t kRows = 4000;
  for (uint64_t k = 1; k <= kRows; ++k) ASSERT_TRUE(Insert("m", k <= 3000 ? 0 : k));
  std::vector<uint64_t> zeros = Lookup(tbl, "ix_N", "N", uint64_t{0});
  ASSERT_EQ(zeros, Seq(1, 3000));
  // Every row of the run but the last, from the middle outwards.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> order = Seq(1, 2999);
  std::shuffle(order.begin(), order.end(), rng);
  for (uint64_t k : order) ASSERT_TRUE(tbl->DeleteRow(k)) << k;
  EXPECT_EQ(Lookup(tbl, "ix_N", "N", uint64_t{0}), std::vector<uint64_t>{3000});
  EXPECT_EQ(Keys(tbl), Seq(3000, kRows));
  // The emptied leaves still take keys: small values route into them.
  for (uint64_t k = 1; k <= 1000; ++k) ASSERT_TRUE(Insert("n", k % 10));
  EXPECT_EQ(Lookup(tbl, "ix_N", "N", uint64_t{0}).size(), 101u);
  std::vector<uint64_t> indexed;
  ASSERT_TRUE(tbl->ScanIndex(*tbl->FindIndex("ix_N"), KeyRange::All(),
                             [&](std::span<const uint8_t>, uint64_t pk) {
                               indexed.push_back(pk);
                               return true;
                             }));
  std::sort(indexed.begin(), indexed.end());
  EXPECT_EQ(indexed, Keys(tbl));
  EXPECT_EQ(tbl->DeletedRows(), 2999u);
}

TEST_F(RowChangeTest, TimeSeriesRowsAreDeletedByTime) {
  auto ts = catalog.Create("ts", {{types::FieldType_8byte, "_ts"},
                                  {types::FieldType_8byte, "V"},
                                  {types::FieldType_256byte, "Pad"}});
  ASSERT_TRUE(ts);
  const uint8_t time[] = {0};
  ASSERT_TRUE((*ts)->CreateIndex("ts_idx", page::IndexTypeTime, time));
  // Rows in shuffled time order, over several data pages.
  std::vector<uint64_t> times = Seq(0, 599);
  std::shuffle(times.begin(), times.end(), std::mt19937_64(5));
  for (uint64_t t : times) {
    std::vector<FieldValue> v = {{"_ts", t}, {"V", t * 2}};
    ASSERT_TRUE((*ts)->InsertRow(v));
  }
  auto gone = (*ts)->DeleteRowsBefore(250);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(*gone, 250u);
  EXPECT_EQ((*ts)->DeleteRowsBefore(250).value_or(99), 0u) << "nothing left before 250";

  auto again = std::make_unique<TablePage>(mem.Handle());
  again->Init(catalog.PageID());
  for (Table* t : {*ts, again->Find("ts")}) {
    std::vector<uint64_t> seen;
    ASSERT_TRUE(t->ScanRows(KeyRange::All(), [&](const Row& row) {
      seen.push_back(std::get<uint64_t>(*row.Column(0)->Value));
      return true;
    }));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, Seq(250, 599));
    EXPECT_EQ(t->DeletedRows(), 250u);
  }

  // Each kind of table refuses the other kind's deletes.
  const auto before = mem.Pages();
  std::vector<FieldValue> v = {{"_ts", uint64_t{300}}};
  ExpectRefused((*ts)->DeleteRow(300), index::ErrNotSupported, before);
  ExpectRefused((*ts)->UpdateRow(300, v), index::ErrNotSupported, before);
  ExpectRefused(tbl->DeleteReading(300, 1), index::ErrNotSupported, before);
  ExpectRefused(tbl->UpdateReading(300, 1, v), index::ErrNotSupported, before);
  auto wrong = tbl->DeleteRowsBefore(10);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(index::ErrNotSupported));
}

// When a primary and a time index both store a table's rows, changing the rows
// through one of them would leave the other's copies as they were: every change is
// refused, whichever of the two is the key index.
TEST_F(RowChangeTest, RowsThatTwoIndexesStoreAreNotChanged) {
  struct Case {
    const char* what;
    uint8_t first, second;
  };
  for (const Case c : {Case{"primary first", page::IndexTypePrimary, page::IndexTypeTime},
                       Case{"time first", page::IndexTypeTime, page::IndexTypePrimary}}) {
    SCOPED_TRACE(c.what);
    const std::string name = c.first == page::IndexTypePrimary ? "pt" : "tp";
    auto t = catalog.Create(name, {{types::FieldType_8byte, "_id"}, {types::FieldType_8byte, "N"}});
    ASSERT_TRUE(t);
    const uint8_t col[] = {0};
    ASSERT_TRUE((*t)->CreateIndex("first", c.first, col));
    ASSERT_TRUE((*t)->CreateIndex("second", c.second, col));
    for (uint64_t k = 1; k <= 3; ++k) {
      std::vector<FieldValue> v = {{"_id", k}, {"N", k * 10}};
      ASSERT_TRUE((*t)->InsertRow(v));
    }
    const auto before = mem.Pages();
    std::vector<FieldValue> v = {{"_id", uint64_t{2}}, {"N", uint64_t{99}}};
    ExpectRefused((*t)->DeleteRow(2), index::ErrNotSupported, before);
    ExpectRefused((*t)->UpdateRow(2, v), index::ErrNotSupported, before);
    ExpectRefused((*t)->DeleteReading(2, 2), index::ErrNotSupported, before);
    ExpectRefused((*t)->UpdateReading(2, 2, v), index::ErrNotSupported, before);
    auto gone = (*t)->DeleteRowsBefore(3);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(index::ErrNotSupported)) << gone.error().Text();
    EXPECT_EQ(mem.Pages(), before);
  }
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
