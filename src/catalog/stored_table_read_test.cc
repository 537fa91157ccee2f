// Table reads: decoding rows by their own schema version (drops, revivals, revivals
// with another width), rows by primary key, key-ordered and time-range scans, and
// secondary index lookups, on in-memory pages with the real index handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/catalog/table_page.h"
#include "src/index/registry.h"
#include "src/util/endian.h"
#include "testutil/mem_pages.h"

namespace vexa::core {
namespace {

using types::Bytes;
using types::FieldInfo;
using types::FieldValue;
using types::Value;

// Column "c<type>" of the every-type table.
std::string ColName(int type) { return util::Sprintf("c%d", type); }

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// `s` cut or zero-padded to n bytes.
Bytes Slot(std::string_view s, size_t n) {
  // Cutting comes before padding: Slot("v1", 32) is two characters and 30 zero bytes, while 300
  // characters cut to 16 need no padding. This is the form in which fixed-width text is expected
  // back.
  Bytes b = Text(s.substr(0, std::min(n, s.size())));
  b.resize(n, 0);
  return b;
}

// Gives each test its own in-memory pages and catalog. Tests write through `catalog` and often
// repeat their checks on a table from Reload, which must get the same answers from the stored
// pages alone.
class TableReadTest : public ::testing::Test {
 protected:
  TableReadTest() { catalog.Init(0); }

  // Makes a table together with its key index, which the row reads need. The index is named after
  // the table, and `keyPosition` is the column it covers. The returned pointer belongs to the
  // catalog.
  Table* Create(std::string_view name, std::vector<FieldInfo> fields, uint8_t keyType,
                uint8_t keyPosition) {
    auto t = catalog.Create(name, std::move(fields));
    EXPECT_TRUE(t) << t.error().Text();
    const uint8_t pos[] = {keyPosition};
    // The precision in the format limits the copy to the view's length, as a string_view need not
    // end in a zero byte.
    auto idx =
        (*t)->CreateIndex(util::Sprintf("pk_%.*s", int(name.size()), name.data()), keyType, pos);
    EXPECT_TRUE(idx) << idx.error().Text();
    return *t;
  }
  uint64_t Insert(Table* t, std::vector<FieldValue> values) {
    auto pk = t->InsertRow(values);
    EXPECT_TRUE(pk) << pk.error().Text();
    // A failed insert is reported by the expectation above and then yields 0, so the test carries
    // on instead of ending in a crash.
    return pk.value_or(0);
  }
  // The table as a fresh load of the catalog sees it.
  Table* Reload(std::string_view name) {
    // Assigning replaces the catalog of an earlier reload, so table pointers obtained from that
    // one must no longer be used.
    reloaded = std::make_unique<TablePage>(mem.Handle());
    reloaded->Init(catalog.PageID());
    return reloaded->Find(name);
  }
  static Row Get(const Table* t, uint64_t pk) {
    auto r = t->GetRow(pk);
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r && *r) << "no row " << pk;
    // A missing row has already been reported as a failure; an empty Row lets the remaining checks
    // run.
    return r && *r ? **r : Row{};
  }
  // The value of the column named `name` in `row`; none when the row lacks it or it
  // is undecodable.
  static std::optional<Value> Col(const Table* t, const Row& row, std::string_view name) {
    int p = t->findFieldIndex(name);
    const ColumnValue* c = p < 0 ? nullptr : row.Column(uint8_t(p));
    // A missing column and an undecodable one look the same here. Tests that need to tell them
    // apart also ask Has.
    return c ? c->Value : std::nullopt;
  }
  // Rewrites the stored schema of table `name` as given (the documented record in the
  // schema area's first chunk, and the counts of the catalog record) and loads the
  // table again: how files of an earlier vexa, which revived a column in its old
  // master entry, read.
  Table* WithSchema(std::string_view name, const std::vector<FieldInfo>& fields,
                    const std::vector<SchemaVersion>& versions) {
    const Table* t = catalog.Find(name);
    // The record opens with the current version, taken from the last entry of `versions`, and the
    // number of columns. For each column follow its type, name length and name, then the list of
    // versions with their column positions. Counts and lengths take one byte each, so names must
    // stay under 256 bytes.
    Bytes rec = {versions.back().Version, uint8_t(fields.size())};
    uint8_t live = 0;
    for (const FieldInfo& f : fields) {
      rec.push_back(f.FieldType);
      rec.push_back(uint8_t(f.FieldName.size()));
      rec.insert(rec.end(), f.FieldName.begin(), f.FieldName.end());
      // The high bit of the type marks a dropped column, which keeps its entry but does not count
      // as live.
      live += (f.FieldType & 0x80) == 0;
    }
    rec.push_back(uint8_t(versions.size()));
    for (const SchemaVersion& v : versions) {
      rec.push_back(v.Version);
      rec.push_back(uint8_t(v.FieldIndices.size()));
      rec.insert(rec.end(), v.FieldIndices.begin(), v.FieldIndices.end());
    }
    {
      const uint32_t off = t->TableStartOffset();
      // The announced range covers the catalog record and the schema right behind it, which is the
      // area written below. The page reference lives in an inner block and is gone before Reload
      // reads the page.
      auto ref = mem.Handle().Modify(
          t->TablePageID(), page::Change::Range(off, uint32_t(TableInfoSize + rec.size())));
      EXPECT_TRUE(ref);
      uint8_t* p = ref->mut() + off;
      // The two counts must agree with the record: this one includes dropped columns, the next
      // leaves them out.
      p[25] = uint8_t(fields.size());
      p[26] = live;
      std::copy(rec.begin(), rec.end(), p + TableInfoSize);
    }
    return Reload(name);
  }
  // True also for a column that the row holds but cannot decode, where Col gives no value.
  static bool Has(const Table* t, const Row& row, std::string_view name) {
    int p = t->findFieldIndex(name);
    return p >= 0 && row.Column(uint8_t(p)) != nullptr;
  }

  // The order of these members matters: `catalog` is built from the handle of `mem`, so `mem` has
  // to be constructed before it, and it is destroyed after both catalogs.
  testutil::MemPages mem;
  TablePage catalog{mem.Handle()};
  std::unique_ptr<TablePage> reloaded;
};

TEST_F(TableReadTest, EveryColumnTypeRoundTripsAlsoAfterAReload) {
  std::vector<FieldInfo> fields = {{types::FieldType_8byte, "_id"}};
  // The type codes are consecutive, so the loop adds c1 to c10, and with _id the table has 11
  // columns.
  for (types::FieldType t = types::FieldType_1byte; t <= types::FieldType_Dynamicbyte; ++t)
    fields.push_back({t, ColName(t)});
  Table* t = Create("all", fields, page::IndexTypePrimary, 0);
  // Longer than the widest text column, 256 bytes, so this value is cut in each of the fixed-width
  // text columns.
  const std::string longText(300, 'x');
  struct Case {
    uint8_t u8;
    int16_t i16;
    int32_t i32;
    uint64_t u64;
    std::string text;
  } cases[] = {
      {0, 0, 0, 0, ""},
      {255, -2, -1, ~0ull, "abc"},
      {7, 32767, INT32_MIN, 1ull << 63, longText},
      {128, INT16_MIN, INT32_MAX, 42, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    std::vector<FieldValue> v = {{"c1", c.u8}, {"c2", c.i16}, {"c3", c.i32}, {"c4", c.u64}};
    // Columns c5 to c10 take the same bytes and differ only in the slot they are stored in.
    for (int ty = 5; ty <= 10; ++ty) v.push_back({ColName(ty), Text(c.text)});
    Insert(t, v);
  }
  for (Table* tbl : {t, Reload("all")}) {
    ASSERT_NE(tbl, nullptr);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      // The inserts give no key, so the rows are numbered from 1 in the order of the cases.
      Row row = Get(tbl, i + 1);
      EXPECT_EQ(row.PK, i + 1);
      EXPECT_EQ(row.Version, 1);
      ASSERT_EQ(row.Columns.size(), 11u);
      EXPECT_EQ(Col(tbl, row, "c1"), Value(c.u8));
      EXPECT_EQ(Col(tbl, row, "c2"), Value(c.i16));
      EXPECT_EQ(Col(tbl, row, "c3"), Value(c.i32));
      EXPECT_EQ(Col(tbl, row, "c4"), Value(c.u64));
      // The _id column was left out of the insert and reads back as zero, although the row's
      // primary key is i + 1. The key comes from the stored prefix, not from this column.
      EXPECT_EQ(Col(tbl, row, "_id"), Value(uint64_t{0}));
      // Slot widths of c5 to c10. The last, 12, is what a Dynamicbyte column reads back here: even
      // the 300-character text is expected cut to 12 bytes.
      const size_t widths[] = {16, 32, 64, 128, 256, 12};
      for (int ty = 5; ty <= 10; ++ty) {
        EXPECT_EQ(Col(tbl, row, ColName(ty)), Value(Slot(c.text, widths[ty - 5]))) << ty;
      }
      EXPECT_EQ(row.Column(10)->Type, types::FieldType_Dynamicbyte);
    }
    // A key that was never used is a successful read with no row, not an error.
    auto none = tbl->GetRow(99);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
}

TEST_F(TableReadTest, DroppedAndRevivedColumnsByTheRowsOwnVersion) {
  Table* t = Create("t",
                    {{types::FieldType_8byte, "_id"},
                     {types::FieldType_32byte, "Name"},
                     {types::FieldType_8byte, "Age"}},
                    page::IndexTypePrimary, 0);
  Insert(t, {{"Name", Text("v1")}, {"Age", uint64_t{11}}});  // version 1
  // Dropping a column starts a new schema version. Row 1 keeps version 1 and still has the bytes
  // of Name, which the checks after the revival depend on.
  ASSERT_TRUE(t->DropField("Name"));
  Insert(t, {{"Age", uint64_t{22}}});  // version 2: no Name
  Row r1 = Get(t, 1);
  EXPECT_FALSE(Has(t, r1, "Name")) << "a dropped column is absent";
  EXPECT_EQ(Col(t, r1, "Age"), Value(uint64_t{11}));
  Row r2 = Get(t, 2);
  // The row records the version it was written under, and that version selects its layout when it
  // is read.
  EXPECT_EQ(r2.Version, 2);
  EXPECT_FALSE(Has(t, r2, "Name"));
  EXPECT_EQ(Col(t, r2, "Age"), Value(uint64_t{22}));

  // Revived with its old type: back in old rows at its old place, at the end of new
  // ones.
  ASSERT_TRUE(t->AddField({types::FieldType_32byte, "Name"}));
  Insert(t, {{"Name", Text("v3")}, {"Age", uint64_t{33}}});
  // Three rows of three layouts are read through one schema, first as it stands in memory and then
  // as loaded again from the pages.
  for (Table* tbl : {t, Reload("t")}) {
    Row a = Get(tbl, 1), b = Get(tbl, 2), c = Get(tbl, 3);
    EXPECT_EQ(Col(tbl, a, "Name"), Value(Slot("v1", 32)));
    EXPECT_EQ(Col(tbl, a, "Age"), Value(uint64_t{11}));
    EXPECT_FALSE(Has(tbl, b, "Name")) << "not in rows of the version without it";
    EXPECT_EQ(Col(tbl, c, "Name"), Value(Slot("v3", 32)));
    EXPECT_EQ(Col(tbl, c, "Age"), Value(uint64_t{33}));
    // Name was the second column at first, but the version made by the revival lists it last.
    EXPECT_EQ(c.Columns.back().Position, tbl->findFieldIndex("Name"));
  }
}

// Revived with another type, of another width or of the same one: older rows hold
// the column undecodable, never reinterpreted, and the slots around it stay in place.
TEST_F(TableReadTest, ColumnRevivedWithAnotherTypeIsUndecodableInOlderRows) {
  // The first case changes the width from 32 bytes to 4. The other three keep it, at 8 or 4 bytes,
  // so a decoder that compared widths alone would wrongly read the old bytes as the new type.
  struct Case {
    types::FieldType from, to;
    Value old;
  } cases[] = {
      {types::FieldType_32byte, types::FieldType_4byte, Value(Slot("old", 32))},
      {types::FieldType_8byte, types::FieldType_Float64, Value(uint64_t{11})},
      {types::FieldType_Float64, types::FieldType_8byte, Value(1.5)},
      {types::FieldType_4byte, types::FieldType_Float32, Value(int32_t{-3})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(util::Sprintf("type %d revived as %d", k.from, k.to));
    // The name is built from both types, so that each case gets a table of its own in the shared
    // catalog.
    const std::string name = util::Sprintf("t%d_%d", k.from, k.to);
    Table* t = Create(
        name, {{types::FieldType_8byte, "_id"}, {k.from, "V"}, {types::FieldType_8byte, "Age"}},
        page::IndexTypePrimary, 0);
    Insert(t, {{"V", k.old}, {"Age", uint64_t{11}}});
    ASSERT_TRUE(t->DropField("V"));
    ASSERT_TRUE(t->AddField({k.to, "V"}));
    for (Table* tbl : {t, Reload(name)}) {
      Row a = Get(tbl, 1);
      // Two checks are needed: Has shows that the column is present in the row, and the empty Col
      // that its value is withheld.
      ASSERT_TRUE(Has(tbl, a, "V")) << "the row holds the column";
      EXPECT_FALSE(Col(tbl, a, "V")) << "but cannot decode it";
      EXPECT_EQ(Col(tbl, a, "Age"), Value(uint64_t{11})) << "the slot after it stays in place";
    }
  }
}

// Two columns dropped and revived with their types: rows written before read back
// every column, the revived ones included.
TEST_F(TableReadTest, TwoColumnsRevivedWithTheirTypesReadBackInOlderRows) {
  Table* t = Create("t",
                    {{types::FieldType_8byte, "_id"},
                     {types::FieldType_8byte, "a"},
                     {types::FieldType_8byte, "b"},
                     {types::FieldType_8byte, "c"}},
                    page::IndexTypePrimary, 0);
  Insert(t, {{"a", uint64_t{1}}, {"b", uint64_t{2}}, {"c", uint64_t{3}}});
  ASSERT_TRUE(t->DropField("a"));
  ASSERT_TRUE(t->DropField("b"));
  // Written while both columns are dropped, so this row holds only _id and c.
  Insert(t, {{"c", uint64_t{4}}});
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, "a"}));
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, "b"}));
  for (Table* tbl : {t, Reload("t")}) {
    Row r1 = Get(tbl, 1);
    EXPECT_EQ(Col(tbl, r1, "a"), Value(uint64_t{1}));
    EXPECT_EQ(Col(tbl, r1, "b"), Value(uint64_t{2}));
    EXPECT_EQ(Col(tbl, r1, "c"), Value(uint64_t{3}));
    // Counts _id, a, b and c; a column listed both at its old place and at its revived one would
    // raise the number.
    EXPECT_EQ(r1.Columns.size(), 4u);
    Row r2 = Get(tbl, 2);
    EXPECT_FALSE(Has(tbl, r2, "a")) << "written while it was dropped";
    EXPECT_EQ(Col(tbl, r2, "c"), Value(uint64_t{4}));
  }
}

TEST_F(TableReadTest, TwoColumnsRevivedWithOtherWidthsAreUndecodableInOlderRows) {
  Table* t = Create("t",
                    {{types::FieldType_8byte, "_id"},
                     {types::FieldType_8byte, "A"},
                     {types::FieldType_16byte, "B"},
                     {types::FieldType_8byte, "C"}},
                    page::IndexTypePrimary, 0);
  Insert(t, {{"_id", uint64_t{1}}, {"A", uint64_t{5}}, {"B", Text("bee")}, {"C", uint64_t{7}}});
  ASSERT_TRUE(t->DropField("A"));
  ASSERT_TRUE(t->DropField("B"));
  // Widths that keep the row's length.
  ASSERT_TRUE(t->AddField({types::FieldType_16byte, "A"}));
  // The slots add up to 40 bytes before and after: 8 + 8 + 16 + 8 in the old row, and the same
  // widths with A and B exchanged in the new one. The row's length therefore cannot reveal the
  // change.
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, "B"}));
  Row a = Get(t, 1);
  EXPECT_EQ(Col(t, a, "_id"), Value(uint64_t{1}));
  for (const char* name : {"A", "B"}) {
    ASSERT_TRUE(Has(t, a, name)) << name;
    EXPECT_FALSE(Col(t, a, name)) << name << " is held under another type";
  }
  // C lies behind both revived columns, so it reads 7 only if they are stepped over at their old
  // widths, 8 and 16.
  EXPECT_EQ(Col(t, a, "C"), Value(uint64_t{7})) << "a column never dropped reads back";
  // New rows decode fully.
  Insert(t, {{"A", Text("new-a")}, {"B", uint64_t{9}}, {"C", uint64_t{8}}});
  Row b = Get(t, 2);
  EXPECT_EQ(Col(t, b, "A"), Value(Slot("new-a", 16)));
  EXPECT_EQ(Col(t, b, "B"), Value(uint64_t{9}));
  EXPECT_EQ(Col(t, b, "C"), Value(uint64_t{8}));
}

TEST_F(TableReadTest, DecoderNeverReadsPastARowAndNamesDamage) {
  Table* t = Create("t", {{types::FieldType_8byte, "_id"}, {types::FieldType_32byte, "Name"}},
                    page::IndexTypePrimary, 0);
  // The drop makes version 2 and the revival version 3; the hand-made rows below name versions 1
  // and 3 in their first byte.
  ASSERT_TRUE(t->DropField("Name"));
  ASSERT_TRUE(t->AddField({types::FieldType_64byte, "Name"}));
  RowDecoder d(*t);
  const uint8_t name = uint8_t(t->findFieldIndex("Name"));
  // A version-1 row cut short: Name (revived with another width) is undecodable.
  Bytes shortRow = {1, 0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c'};
  auto row = d.Decode(shortRow);
  ASSERT_TRUE(row);
  // The first byte is the version and the next eight are _id in big-endian order, which gives 4.
  // Three bytes of Name remain out of the 32 that version 1 gives it.
  EXPECT_EQ(row->Column(0)->Value, Value(uint64_t{4}));
  ASSERT_NE(row->Column(name), nullptr);
  EXPECT_FALSE(row->Column(name)->Value);
  // A row that is too short: the slots past its end are undecodable.
  Bytes v3 = {3, 0, 0, 0, 0, 0, 0, 0, 4, 'x'};
  // Version 3 gives Name 64 bytes, but one is left after _id. The column is still listed, without
  // a value, and the decoding as a whole succeeds.
  row = d.Decode(v3);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Column(0)->Value);
  ASSERT_NE(row->Column(name), nullptr);
  EXPECT_FALSE(row->Column(name)->Value);
  // An empty row has no version byte to go by.
  EXPECT_TRUE(d.Decode(Bytes{}).error().Is(ErrRowDamaged));
  // Version 9 is not among the table's three versions, so no layout exists for the row.
  EXPECT_TRUE(d.Decode(Bytes{9, 1, 2}).error().Is(ErrRowVersionUnknown));
  // Eight bytes are just the stored prefix, with no row behind it.
  EXPECT_TRUE(d.DecodeStored(Bytes{0, 0, 0, 0, 0, 0, 0, 1}).error().Is(ErrRowDamaged));
}

TEST_F(TableReadTest, ScanRowsByPrimaryKeyRange) {
  Table* t = Create("t", {{types::FieldType_8byte, "_id"}, {types::FieldType_8byte, "N"}},
                    page::IndexTypePrimary, 0);
  // N is ten times the key, so the scan can check that each key comes with its own row. The number
  // of rows makes the scans cover far more than a handful of entries.
  for (uint64_t i = 1; i <= 3000; ++i) Insert(t, {{"_id", i}, {"N", i * 10}});
  auto scan = [&](KeyRange r, size_t stop = SIZE_MAX) {
    std::vector<uint64_t> pks;
    auto res = t->ScanRows(r, [&](const Row& row) {
      EXPECT_EQ(Col(t, row, "N"), Value(row.PK * 10));
      pks.push_back(row.PK);
      // Returns false once `stop` keys are gathered, which ends the scan early; the default limit
      // is never reached.
      return pks.size() < stop;
    });
    EXPECT_TRUE(res) << res.error().Text();
    return pks;
  };
  auto seq = [](uint64_t a, uint64_t b) {
    std::vector<uint64_t> v;
    // Counts upwards when a <= b and downwards otherwise, so seq(19, 10) gives 19, 18 and so on to
    // 10, the order of a reversed scan.
    for (uint64_t i = a; a <= b ? i <= b : i >= b; a <= b ? ++i : --i) v.push_back(i);
    return v;
  };
  EXPECT_EQ(scan(KeyRange::All()), seq(1, 3000));
  // The fields are low bound, high bound, include low, include high and reverse. Leaving out 10
  // and keeping 20 gives 11 to 20.
  EXPECT_EQ(scan({PKBytes(10), PKBytes(20), false, true, false}), seq(11, 20));
  // The same bounds with the flags exchanged and the direction reversed: 20 is left out, 10 is
  // kept, and the keys run downwards.
  EXPECT_EQ(scan({PKBytes(10), PKBytes(20), true, false, true}), seq(19, 10));
  EXPECT_EQ(scan({std::nullopt, PKBytes(3), true, true, true}), seq(3, 1));
  EXPECT_EQ(scan({PKBytes(2998), std::nullopt, false, true, false}), seq(2999, 3000));
  // The range is open at the top, so only the callback ends it, after 500, 501 and 502.
  EXPECT_EQ(scan({PKBytes(500), std::nullopt, true, true, false}, 3), seq(500, 502));
  EXPECT_TRUE(scan(KeyRange::Equal(PKBytes(5000))).empty());
}

TEST_F(TableReadTest, TimeRangeReadsReturnExactlyTheRowsInRange) {
  // A time-series table: key index of type 1 over "_ts"; rows wide enough to fill
  // many data pages, in random time order.
  Table* t = Create("ts",
                    {{types::FieldType_8byte, "_ts"},
                     {types::FieldType_8byte, "V"},
                     {types::FieldType_256byte, "Pad"}},
                    page::IndexTypeTime, 0);
  // A fixed seed makes each run use the same times and ranges.
  std::mt19937_64 rng(3);
  std::vector<uint64_t> times;
  for (int i = 0; i < 2000; ++i) {
    uint64_t ts = rng() % 100000;
    times.push_back(ts);
    // V holds the insertion number, which leads from a row that was read back to its entry in
    // `times`. Times may repeat, so the time alone would not identify a row.
    Insert(t, {{"_ts", ts}, {"V", uint64_t(i)}, {"Pad", Text("p")}});
  }
  for (Table* tbl : {t, Reload("ts")}) {
    for (int i = 0; i < 30; ++i) {
      uint64_t a = rng() % 100000, b = rng() % 100000;
      if (a > b) std::swap(a, b);
      // Within any six rounds the two flags take all four combinations: round 0 excludes both
      // ends, 1 includes both, 2 includes only the high end and 3 only the low one.
      const bool incLo = i % 2, incHi = i % 3;
      std::vector<uint64_t> want, got;
      for (size_t k = 0; k < times.size(); ++k) {
        // The expected rows come from a plain pass over `times`, independent of the index and its
        // pages.
        if ((times[k] > a || (incLo && times[k] == a)) &&
            (times[k] < b || (incHi && times[k] == b)))
          want.push_back(k);
      }
      // PKBytes serves for times as well, since the column is stored as 8 big-endian bytes.
      auto r = tbl->ScanRows({PKBytes(a), PKBytes(b), incLo, incHi, false}, [&](const Row& row) {
        const uint64_t v = std::get<uint64_t>(*Col(tbl, row, "V"));
        EXPECT_EQ(Col(tbl, row, "_ts"), Value(times[v]));
        got.push_back(v);
        return true;
      });
      ASSERT_TRUE(r) << r.error().Text();
      // `want` is in insertion order while the scan follows the index, so the results are sorted
      // before they are compared.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << a << ".." << b;
    }
    // A time index cannot look up a row by primary key, and GetRow says so instead of answering
    // that there is no such row.
    EXPECT_TRUE(tbl->GetRow(1).error().Is(index::ErrNotSupported));
  }
}

TEST_F(TableReadTest, SecondaryIndexOverExistingAndNewRows) {
  Table* t = Create("t", {{types::FieldType_8byte, "_id"}, {types::FieldType_4byte, "Grp"}},
                    page::IndexTypePrimary, 0);
  // The groups run from -3 to 3: row 1 gets 1 - 3 = -2 and row 7 gets 0 - 3 = -3.
  for (int i = 1; i <= 500; ++i) Insert(t, {{"Grp", int32_t(i % 7 - 3)}});
  const uint8_t grp[] = {1};
  ASSERT_TRUE(t->CreateIndex("ix_Grp", page::IndexTypeBTree, grp));
  // Rows 1 to 500 enter the index through this call. The 200 inserted afterwards must be added by
  // InsertRow itself, and the lookups below expect both parts.
  ASSERT_TRUE(t->IndexExistingRows("ix_Grp"));
  for (int i = 501; i <= 700; ++i) Insert(t, {{"Grp", int32_t(i % 7 - 3)}});
  for (Table* tbl : {t, Reload("t")}) {
    const uint8_t btree[] = {page::IndexTypeBTree, page::IndexTypeStr};
    const IndexMeta* idx = tbl->IndexOn(1, btree);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(tbl->FindIndex("ix_Grp"), idx);
    for (int g = -3; g <= 3; ++g) {
      auto key = tbl->EncodeKey(1, int32_t(g));
      ASSERT_TRUE(key);
      auto pks = tbl->LookupPKs(*idx, *key);
      ASSERT_TRUE(pks) << pks.error().Text();
      std::vector<uint64_t> want;
      // Keys are gathered in ascending order, and the comparison is exact, so LookupPKs must
      // return the keys of one group in that order too.
      for (uint64_t i = 1; i <= 700; ++i)
        if (int(i % 7) - 3 == g) want.push_back(i);
      EXPECT_EQ(*pks, want) << g;
    }
    // Keys compare as their encoded bytes: the negative groups sort after the others.
    std::vector<int32_t> order;
    auto r = tbl->ScanIndex(*idx, KeyRange::All(), [&](std::span<const uint8_t> k, uint64_t) {
      int32_t g = int32_t(util::LoadBE32(k.data()));
      // Notes a group only when it changes, so a group that came up in two separate stretches
      // would appear twice and fail the comparison.
      if (order.empty() || order.back() != g) order.push_back(g);
      return true;
    });
    ASSERT_TRUE(r);
    // As bytes, 3 is 00 00 00 03 and -3 is FF FF FF FD, so the negative groups follow 3, with -3
    // first among them.
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 3, -3, -2, -1}));
    // The key index stores whole rows, not keys with a primary key behind them, so ScanIndex
    // refuses it.
    auto bad = tbl->ScanIndex(*tbl->KeyIndex(), KeyRange::All(),
                              [](std::span<const uint8_t>, uint64_t) { return true; });
    EXPECT_TRUE(bad.error().Is(index::ErrNotSupported));
  }
  EXPECT_TRUE(t->IndexExistingRows("nope").error().Is(ErrIndexNotFound));
  // Position 9 lies outside this two-column table; the next check gives an existing 4-byte column
  // a value of the wrong kind.
  EXPECT_TRUE(t->EncodeKey(9, uint64_t{1}).error().Is(ErrFieldNotFound));
  EXPECT_TRUE(t->EncodeKey(1, uint64_t{1}).error().Is(ErrFieldValueKind));
}

TEST_F(TableReadTest, IndexingTheRowsOfATimeIndexGivesEveryRowItsKey) {
  // The first row of a time index carries no record id; the index built over the
  // existing rows names it by its primary key all the same (found by db_fuzz).
  for (uint64_t rows : {1, 5, 600}) {
    SCOPED_TRACE(rows);
    const std::string name = util::Sprintf("ts%llu", static_cast<unsigned long long>(rows));
    Table* t = Create(name, {{types::FieldType_8byte, "_ts"}, {types::FieldType_8byte, "V"}},
                      page::IndexTypeTime, 0);
    // Times rise with the row number and V equals it, so the i-th row has primary key i and the
    // index on V should list the keys in order.
    for (uint64_t i = 1; i <= rows; ++i) Insert(t, {{"_ts", 1000 + i}, {"V", i}});
    const uint8_t v[] = {1};
    ASSERT_TRUE(t->CreateIndex("ix_V", page::IndexTypeBTree, v));
    ASSERT_TRUE(t->IndexExistingRows("ix_V"));
    std::vector<uint64_t> pks;
    auto r = t->ScanIndex(*t->FindIndex("ix_V"), KeyRange::All(),
                          [&](std::span<const uint8_t> k, uint64_t pk) {
                            // For the first row this holds only if the scan names it 1, although
                            // no record id is stored with it.
                            EXPECT_EQ(util::LoadBE64(k.data()), pk);  // V equals the key
                            pks.push_back(pk);
                            return true;
                          });
    ASSERT_TRUE(r) << r.error().Text();
    // The length is asserted before the loop so that pks[i] stays within the list.
    ASSERT_EQ(pks.size(), rows);
    for (uint64_t i = 0; i < rows; ++i) EXPECT_EQ(pks[i], i + 1);
  }
}

// Files of an earlier vexa revived a column in its master entry with the new type:
// rows written before hold the slot at its old width. Slots around the revived ones
// stay readable (from the row's start and from its end); one revived column is read
// when the row leaves it the width it has now; two are undecodable.
TEST_F(TableReadTest, ColumnsRevivedInPlaceByEarlierFiles) {
  Table* t = Create("t",
                    {{types::FieldType_8byte, "_id"},
                     {types::FieldType_8byte, "A"},
                     {types::FieldType_16byte, "B"},
                     {types::FieldType_8byte, "C"}},
                    page::IndexTypePrimary, 0);
  Insert(t, {{"_id", uint64_t{1}}, {"A", uint64_t{5}}, {"B", Text("bee")}, {"C", uint64_t{7}}});
  // Versions as the two drops left them: version 2 lacks A (position 1), and version 3 lacks B
  // (position 2) as well. Row 1 was written under version 1.
  const std::vector<SchemaVersion> dropped = {{1, {0, 1, 2, 3}}, {2, {0, 2, 3}}, {3, {0, 3}}};
  auto revived = [&](std::vector<SchemaVersion> more) {
    std::vector<SchemaVersion> v = dropped;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  struct Case {
    const char* name;
    types::FieldType a, b;  // the master entries' types (0x80: dropped)
    std::vector<SchemaVersion> versions;
    std::optional<Value> wantA, wantB;
    bool hasB;
  } cases[] = {
      {"A revived with its width", types::FieldType_8byte, 0x80 | types::FieldType_16byte,
       revived({{4, {0, 3, 1}}}), Value(uint64_t{5}), std::nullopt, false},
      {"A revived with another width", types::FieldType_4byte, 0x80 | types::FieldType_16byte,
       revived({{4, {0, 3, 1}}}), std::nullopt, std::nullopt, false},
      {"A and B revived", types::FieldType_8byte, types::FieldType_16byte,
       revived({{4, {0, 3, 1}}, {5, {0, 3, 1, 2}}}), std::nullopt, std::nullopt, true},
  };
  // Row 1 holds 40 bytes of slots. With _id, C and the 16 bytes of dropped B accounted for, 40 - 8
  // - 8 - 16 = 8 bytes remain for A: the width of an 8-byte type, but not of a 4-byte one. When A
  // and B are both revived, 24 bytes remain for two columns and neither is read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the schema is rewritten from case to case; the stored row stays the same and is read
    // under each schema in turn.
    Table* old = WithSchema(
        "t",
        {{types::FieldType_8byte, "_id"}, {c.a, "A"}, {c.b, "B"}, {types::FieldType_8byte, "C"}},
        c.versions);
    ASSERT_NE(old, nullptr);
    Row r = Get(old, 1);
    EXPECT_EQ(Col(old, r, "_id"), Value(uint64_t{1}));
    EXPECT_TRUE(Has(old, r, "A"));
    EXPECT_EQ(Col(old, r, "A"), c.wantA);
    // B is absent while its entry is marked dropped. In the last case it is present without a
    // value, which wantB alone would not distinguish.
    EXPECT_EQ(Has(old, r, "B"), c.hasB);
    EXPECT_EQ(Col(old, r, "B"), c.wantB);
    EXPECT_EQ(Col(old, r, "C"), Value(uint64_t{7})) << "placed from the row's end";
  }
}

// An index over a revived column holds the old rows' values it can decode: those of a
// column revived with its type, not those held under another type.
TEST_F(TableReadTest, IndexingOldRowsOfARevivedColumn) {
  for (types::FieldType revived : {types::FieldType_8byte, types::FieldType_16byte}) {
    SCOPED_TRACE(revived);
    const std::string name = util::Sprintf("t%d", revived);
    Table* t = Create(name, {{types::FieldType_8byte, "_id"}, {types::FieldType_8byte, "K"}},
                      page::IndexTypePrimary, 0);
    Insert(t, {{"K", uint64_t{1}}});
    ASSERT_TRUE(t->DropField("K"));
    ASSERT_TRUE(t->AddField({revived, "K"}));
    // The new value has to be of the revived type's kind: a number for the 8-byte column, text for
    // the 16-byte one.
    Insert(t, {{"K", revived == types::FieldType_8byte ? Value(uint64_t{2}) : Value(Text("two"))}});
    const uint8_t k[] = {uint8_t(t->findFieldIndex("K"))};
    // The dropped K keeps position 1, and the revival is a new entry at position 2. The index must
    // be declared on the new one.
    ASSERT_EQ(k[0], 2);
    ASSERT_TRUE(t->CreateIndex("ix_K", page::IndexTypeBTree, k));
    ASSERT_TRUE(t->IndexExistingRows("ix_K"));
    std::vector<uint64_t> pks;
    ASSERT_TRUE(t->ScanIndex(*t->FindIndex("ix_K"), KeyRange::All(),
                             [&](std::span<const uint8_t>, uint64_t pk) {
                               pks.push_back(pk);
                               return true;
                             }));
    // Revived with its own type, K is readable in both rows, and the values 1 and 2 list the keys
    // in that order. Under the 16-byte type, row 1 holds K undecodable, so the fill leaves it out
    // and only row 2 is indexed.
    const std::vector<uint64_t> want =
        revived == types::FieldType_8byte ? std::vector<uint64_t>{1, 2} : std::vector<uint64_t>{2};
    EXPECT_EQ(pks, want);
  }
}

TEST_F(TableReadTest, TablesWithoutAKeyIndex) {
  // Calls the catalog directly because the fixture's Create would add a key index.
  auto t = catalog.Create("bare", {{types::FieldType_8byte, "_id"}});
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->KeyIndex(), nullptr);
  // Reading by key and scanning both fail with the same error, so a missing key index is not
  // mistaken for an empty table.
  EXPECT_TRUE((*t)->GetRow(1).error().Is(ErrIndexNotFound));
  EXPECT_TRUE((*t)->ScanRows(KeyRange::All(), [](const Row&) { return true; })
                  .error()
                  .Is(ErrIndexNotFound));
}

}  // namespace
}  // namespace vexa::core
