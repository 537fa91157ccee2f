#include "src/catalog/stored_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/table_page.h"
#include "src/index/datapage/data_page.h"
#include "testutil/mem_pages.h"
#include "testutil/recording_handler.h"

namespace vexa::core {
namespace {

using types::Bytes;
using types::FieldInfo;
using types::FieldValue;

// A table "t" (ID 8 bytes, Name 32 bytes) in a fresh catalog on in-memory pages,
// with a recording handler behind index type 2.
class TableTest : public ::testing::Test {
 protected:
  TableTest() {
    registry.RegisterHandler(page::IndexTypePrimary, handler);
    catalog.Init(0);
    t = Create("t", {{types::FieldType_8byte, "ID"}, {types::FieldType_32byte, "Name"}});
  }

  Table* Create(std::string_view name, std::vector<FieldInfo> fields) {
    auto r = catalog.Create(name, std::move(fields));
    EXPECT_TRUE(r.has_value());
    return r.value_or(nullptr);
  }

  // The table as a fresh load of the catalog sees it.
  Table* Reload(std::string_view name = "t") {
    reloaded = std::make_unique<TablePage>(mem.Handle(), &registry);
    reloaded->Init(catalog.PageID());
    return reloaded->Find(name);
  }

  // The stored catalog record of `tbl`.
  TableInfo Stored(const Table* tbl) {
    return TableInfo::Decode(mem.Get(tbl->TablePageID())->data() + tbl->TableStartOffset());
  }

  // Everything a refused schema change must leave alone.
  struct Snapshot {
    Bytes schema;
    std::vector<FieldInfo> fields;
    std::vector<SchemaVersion> versions;
    Bytes info;
    std::map<uint32_t, page::Buffer> pages;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot Snap(const Table* tbl) {
    Snapshot s{tbl->serializeSchema(), tbl->Fields(), tbl->Versions(), Bytes(80), mem.Pages()};
    tbl->Info().Encode(s.info.data());
    return s;
  }

  testutil::MemPages mem;
  index::ComposeType registry;
  std::shared_ptr<testutil::RecordingHandler> handler =
      std::make_shared<testutil::RecordingHandler>();
  TablePage catalog{mem.Handle(), &registry};
  std::unique_ptr<TablePage> reloaded;
  Table* t = nullptr;
};

TEST(TableInfoTest, EncodesEightyBytesWithZeroReservedBytes) {
  TableInfo info;
  std::string name = "abcdefghijklmnopqrstuvwx";
  std::copy(name.begin(), name.end(), info.Name.begin());
  info.Flag = 0x01;
  info.FieldCount = 3;
  info.ActiveFieldCount = 2;
  info.TotalRows = 0x0102030405060708;
  info.FirstHeap = 11, info.LastHeap = 12, info.FirstData = 13, info.LastData = 14;
  info.RowSize = 0x1516;
  info.FieldAllocateSize = 0x1718;
  info.IndexCount = 0x19;
  info.FirstIndexID = 21, info.LastIndexID = 22, info.FirstOverflow = 23, info.LastOverflow = 24;
  Bytes b(80, 0xAA);
  info.Encode(b.data());
  for (int i : {27, 28, 29, 30, 31, 61, 62, 63}) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[25], 3);
  EXPECT_EQ(b[32], 0x08);  // little-endian
  EXPECT_EQ(b[56], 0x16);
  EXPECT_EQ(b[72], 23);
  Bytes again(80, 0);
  TableInfo::Decode(b.data()).Encode(again.data());
  EXPECT_EQ(again, b);
  EXPECT_EQ(TableInfo::Decode(b.data()).NameString(), name);
}

TEST_F(TableTest, NewTableStoresTheSeventeenByteSchema) {
  const uint8_t want[] = {0x01, 0x02, 0x04, 0x02, 0x49, 0x44, 0x06, 0x04, 0x4E,
                          0x61, 0x6D, 0x65, 0x01, 0x01, 0x02, 0x00, 0x01};
  const uint8_t* p = mem.Get(2)->data();
  EXPECT_EQ(0, std::memcmp(p + 100, want, sizeof(want)));
  for (size_t i = 100 + sizeof(want); i < 356; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(t->serializeSchema(), Bytes(want, want + sizeof(want)));
  EXPECT_EQ(t->getVersion(1)->FieldIndices, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(t->getVersion(2), nullptr);
  EXPECT_EQ(t->getVersion(0), nullptr);
}

TEST_F(TableTest, AddFieldMakesANewVersionThatSurvivesAReload) {
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, "Age"}).has_value());
  EXPECT_EQ(t->Fields().size(), 3u);
  EXPECT_EQ(t->ActiveVersion(), 2);
  EXPECT_EQ(t->getVersion(2)->FieldIndices, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(Stored(t).FieldCount, 3);
  EXPECT_EQ(Stored(t).ActiveFieldCount, 3);

  Table* r = Reload();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Fields(), t->Fields());
  EXPECT_EQ(r->Versions(), t->Versions());
  EXPECT_EQ(r->ActiveVersion(), 2);
  EXPECT_EQ(r->Info().FieldCount, 3);
}

// A nullable column: bit 6 of its stored type byte, and a presence byte in front of
// its slot (0 and a zero slot for a null); the decoder reads types::Null back, and
// a reload keeps the mark.
TEST_F(TableTest, NullableColumnsStoreAMarkAndAPresenceByte) {
  ASSERT_TRUE(t->AddField({types::FieldType_2byte, "Age", true}).has_value());
  const Bytes schema = t->serializeSchema();
  const uint8_t ageEntry[] = {0x42, 0x03, 'A', 'g', 'e'};
  EXPECT_NE(std::search(schema.begin(), schema.end(), std::begin(ageEntry), std::end(ageEntry)),
            schema.end());
  const std::vector<std::pair<types::Value, Bytes>> cases = {
      {int16_t{-2}, {0x01, 0xFF, 0xFE}},
      {int16_t{0}, {0x01, 0x00, 0x00}},
      {types::Null{}, {0x00, 0x00, 0x00}},
  };
  for (const auto& [value, slot] : cases) {
    auto row = t->serializeRow(std::vector<FieldValue>{{"Age", value}});
    ASSERT_TRUE(row.has_value());
    // Version, ID (8), Name (32), then Age's three bytes.
    ASSERT_EQ(row->size(), 1u + 8 + 32 + 3);
    EXPECT_EQ(Bytes(row->end() - 3, row->end()), slot);
    RowDecoder decoder(*t);
    auto decoded = decoder.Decode(*row);
    ASSERT_TRUE(decoded.has_value());
    const ColumnValue* age = decoded->Column(2);
    ASSERT_TRUE(age != nullptr && age->Value.has_value());
    EXPECT_EQ(*age->Value, value);
  }
  // A null given to a column that is not nullable stores its zero.
  auto zero = t->serializeRow(std::vector<FieldValue>{{"ID", types::Null{}}});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(Bytes(zero->begin() + 1, zero->begin() + 9), Bytes(8, 0));
  Table* r = Reload();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Fields(), t->Fields());
  EXPECT_TRUE(r->Fields()[2].Nullable);
  EXPECT_FALSE(r->Fields()[1].Nullable);
}

TEST_F(TableTest, RefusedChangesLeaveEverythingAlone) {
  Snapshot before = Snap(t);
  EXPECT_TRUE(t->AddField({types::FieldType_8byte, "ID"}).error().Is(ErrFieldExists));
  // The new name counts up to its first zero byte.
  EXPECT_TRUE(
      t->AddField({types::FieldType_8byte, std::string("ID\0x", 4)}).error().Is(ErrFieldExists));
  EXPECT_TRUE(t->DropField("Nope").error().Is(ErrFieldNotFound));
  EXPECT_TRUE(t->DropField("Nam").error().Is(ErrFieldNotFound));
  // Type codes outside 1..10, a dropped mark included, also when reviving.
  for (uint8_t type : {0, 15, 0x84})
    EXPECT_TRUE(t->AddField({type, "New"}).error().Is(ErrUnknownFieldType)) << int{type};
  EXPECT_TRUE(t->AddField({0, "ID"}).error().Is(ErrUnknownFieldType));
  EXPECT_EQ(Snap(t), before);

  ASSERT_TRUE(t->DropField("Name").has_value());
  EXPECT_TRUE(t->DropField("Name").error().Is(ErrFieldNotFound));
  EXPECT_EQ(t->Versions().size(), 2u);
}

TEST_F(TableTest, DropAndReviveWithAnotherType) {
  ASSERT_TRUE(t->DropField("Name").has_value());
  EXPECT_EQ(t->Fields()[1].FieldType, 0x86);
  EXPECT_EQ(t->findFieldByName("Name"), &t->Fields()[1]);  // dropped entries count
  EXPECT_EQ(t->GetActiveFieldNames(), (std::vector<std::string>{"ID"}));
  EXPECT_EQ(Stored(t).ActiveFieldCount, 1);

  // A revival is a new entry: the dropped one keeps the type its rows hold.
  ASSERT_TRUE(t->AddField({types::FieldType_64byte, "Name"}).has_value());
  const std::vector<FieldInfo> fields = {
      {types::FieldType_8byte, "ID"}, {0x86, "Name"}, {types::FieldType_64byte, "Name"}};
  const std::vector<SchemaVersion> versions = {{1, {0, 1}}, {2, {0}}, {3, {0, 2}}};
  for (Table* tbl : {t, Reload()}) {
    ASSERT_NE(tbl, nullptr);
    EXPECT_EQ(tbl->Fields(), fields);
    EXPECT_EQ(tbl->Versions(), versions);
    EXPECT_EQ(tbl->ActiveVersion(), 3);
    EXPECT_EQ(tbl->Info().FieldCount, 3);
    EXPECT_EQ(tbl->Info().ActiveFieldCount, 2);
    EXPECT_EQ(tbl->GetActiveFieldNames(), (std::vector<std::string>{"ID", "Name"}));
    // Lookups by name find the live entry.
    EXPECT_EQ(tbl->findFieldByName("Name"), &tbl->Fields()[2]);
    EXPECT_EQ(tbl->findFieldIndex("Name"), 2);
  }
  EXPECT_TRUE(t->AddField({types::FieldType_8byte, "Name"}).error().Is(ErrFieldExists));
}

TEST_F(TableTest, ActiveNamesFollowTheVersionsOrder) {
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, "Age"}).has_value());
  ASSERT_TRUE(t->DropField("ID").has_value());
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, "ID"}).has_value());
  EXPECT_EQ(t->GetActiveFieldNames(), (std::vector<std::string>{"Name", "Age", "ID"}));
}

TEST_F(TableTest, RecordThatFillsTheFirstChunkTakesNoOverflowPage) {
  // 17 + (2 + 226) + (2 + 3) = 250 = FieldAllocateSize - 6.
  page::Buffer img = *mem.Get(2);
  std::fill_n(img.begin() + 350, 6, 0xEE);  // stale link bytes
  mem.Put(2, img);
  uint32_t next = mem.NextPage();
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, std::string(226, 'a')}).has_value());
  EXPECT_EQ(t->serializeSchema().size(), 250u);
  EXPECT_EQ(mem.NextPage(), next);
  EXPECT_EQ(t->GetFirstOverflow(), 0u);
  const uint8_t* p = mem.Get(2)->data();
  for (int i = 350; i < 356; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(Reload()->serializeSchema(), t->serializeSchema());
}

TEST_F(TableTest, RecordOneByteLongerSpillsIntoAnOverflowPage) {
  uint32_t overflow = mem.NextPage();
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, std::string(227, 'a')}).has_value());
  Bytes record = t->serializeSchema();
  ASSERT_EQ(record.size(), 251u);
  EXPECT_EQ(t->GetFirstOverflow(), overflow);
  EXPECT_EQ(t->GetLastOverflow(), overflow);
  EXPECT_EQ(Stored(t).FirstOverflow, overflow);
  EXPECT_EQ(Stored(t).LastOverflow, overflow);
  EXPECT_EQ(t->CurOffset().PageID, overflow);
  EXPECT_EQ(t->CurOffset().StartOffset, 20);

  const uint8_t* cat = mem.Get(2)->data();
  EXPECT_EQ(0, std::memcmp(cat + 100, record.data(), 250));
  EXPECT_EQ(util::LoadLE32(cat + 350), overflow);
  EXPECT_EQ(util::LoadLE16(cat + 354), 20);
  const uint8_t* ov = mem.Get(overflow)->data();
  page::PageHdr h = page::PageHdr::Decode(ov);
  EXPECT_EQ(h.Type, page::DataOverflowPage);
  EXPECT_EQ(h.PageID, overflow);
  EXPECT_EQ(h.UseSize, 20u + 256);  // the chunk and its link are inside the used size
  EXPECT_EQ(ov[20], record.back());
  for (int i = 21; i < 20 + 256; ++i) ASSERT_EQ(ov[i], 0) << i;

  Table* r = Reload();
  EXPECT_EQ(r->serializeSchema(), record);
  EXPECT_EQ(r->CurOffset(), (FieldOffset{overflow, 20 + 250, 0}));
  EXPECT_EQ(r->GetFirstOverflow(), overflow);

  // Later changes reuse the overflow page, also after a reload.
  uint32_t next = mem.NextPage();
  ASSERT_TRUE(r->AddField({types::FieldType_8byte, "more"}).has_value());
  ASSERT_TRUE(r->DropField("ID").has_value());
  EXPECT_EQ(mem.NextPage(), next);
  // Reload replaces r: take r's record first.
  const types::Bytes before = r->serializeSchema();
  EXPECT_EQ(Reload()->serializeSchema(), before);
}

TEST_F(TableTest, RecordLongerThanTwoChunksIsRefused) {
  // FieldAllocateSize 256: the record may take 500 bytes.
  Result<void> r;
  int added = 0;
  Snapshot before = Snap(t);
  while ((r = t->AddField({types::FieldType_8byte, util::Sprintf("c%d", added)}))) {
    ++added;
    before = Snap(t);
  }
  EXPECT_TRUE(r.error().Is(ErrSchemaLimit)) << r.error().Text();
  EXPECT_GT(added, 10);
  EXPECT_LE(t->serializeSchema().size(), 500u);
  EXPECT_EQ(Snap(t), before);
  EXPECT_TRUE(t->DropField("ID").error().Is(ErrSchemaLimit));
  EXPECT_EQ(Snap(t), before);
  EXPECT_EQ(Reload()->serializeSchema(), t->serializeSchema());
}

TEST_F(TableTest, NamesColumnsAndVersionsOverTheLimitsAreRefused) {
  // Two 255-byte names give a 1030-byte schema area: room for 2048 record bytes.
  Table* wide = Create("wide", {{types::FieldType_8byte, std::string(255, 'a')},
                                {types::FieldType_8byte, std::string(255, 'b')}});
  Snapshot before = Snap(wide);
  EXPECT_TRUE(
      wide->AddField({types::FieldType_8byte, std::string(256, 'c')}).error().Is(ErrSchemaLimit));
  EXPECT_EQ(Snap(wide), before);
  Table* named = Create("named", {{types::FieldType_8byte, "ID"}});
  ASSERT_TRUE(named->AddField({types::FieldType_8byte, std::string(255, 'c')}).has_value());

  // Versions: 255 at most (each revival of "x" a new master entry of 3 bytes: the
  // record then takes 2033 of its 2048 bytes).
  while (wide->Versions().size() < 255) {
    auto r = wide->Versions().size() % 2 ? wide->AddField({types::FieldType_8byte, "x"})
                                         : wide->DropField("x");
    ASSERT_TRUE(r.has_value()) << wide->Versions().size() << ": " << r.error().Text();
  }
  EXPECT_EQ(wide->ActiveVersion(), 255);
  before = Snap(wide);
  EXPECT_TRUE(wide->AddField({types::FieldType_8byte, "y"}).error().Is(ErrSchemaLimit));
  EXPECT_TRUE(wide->DropField(std::string(255, 'a')).error().Is(ErrSchemaLimit));
  EXPECT_EQ(Snap(wide), before);
  Table* r = Reload("wide");
  EXPECT_EQ(r->Versions().size(), 255u);
  EXPECT_EQ(r->ActiveVersion(), 255);

  // Columns: 255 at most.
  std::vector<FieldInfo> many;
  for (int i = 0; i < 254; ++i) many.push_back({types::FieldType_1byte, util::Sprintf("%02x", i)});
  Table* full = Create("full", many);
  ASSERT_TRUE(full->AddField({types::FieldType_1byte, "zz"}).has_value());
  before = Snap(full);
  EXPECT_TRUE(full->AddField({types::FieldType_1byte, "yy"}).error().Is(ErrSchemaLimit));
  EXPECT_EQ(Snap(full), before);
  EXPECT_EQ(Reload("full")->Fields().size(), 255u);
}

TEST_F(TableTest, SaveTableInfoPatchesOnlyTheCounters) {
  Table* other = Create("other", {{types::FieldType_8byte, "ID"}});
  const uint8_t id[] = {0};
  ASSERT_TRUE(t->CreateIndex("pk_t", page::IndexTypePrimary, id).has_value());
  page::Buffer img = *mem.Get(2);
  img[20 + 56] = 0x77;   // RowSize of t, as if changed elsewhere
  img[356 + 25] = 0x55;  // FieldCount of "other"
  mem.Put(2, img);
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, "Age"}).has_value());
  ASSERT_TRUE(t->InsertRow({}).has_value());
  page::Buffer want = img;
  want[20 + 25] = 3;
  want[20 + 26] = 3;
  want[20 + 32] = 1;
  Bytes schema = t->serializeSchema();
  std::copy(schema.begin(), schema.end(), want.begin() + 100);
  EXPECT_EQ(*mem.Get(2), want);
  (void)other;
}

// Declarations of indexes that could not serve their rows, and the drop of a column
// an index uses, are refused before anything changes.
TEST_F(TableTest, IndexesThatCouldNotServeTheirRowsAreRefused) {
  registry.RegisterHandler(page::IndexTypeBTree, handler);
  const uint8_t id[] = {0};
  ASSERT_TRUE(t->CreateIndex("pk_t", page::IndexTypePrimary, id).has_value());
  Table* u = Create("u", {{types::FieldType_8byte, "ID"},
                          {types::FieldType_32byte, "Name"},
                          {types::FieldType_8byte, "Gone"}});
  ASSERT_TRUE(u->DropField("Gone").has_value());
  const uint8_t secondOnName[] = {0, 1};
  ASSERT_TRUE(u->CreateIndex("ix", page::IndexTypeBTree, secondOnName).has_value());
  ASSERT_TRUE(t->InsertRow({}).has_value());
  struct Case {
    const char* name;
    std::function<Error()> call;
    const ErrorDef* want;
  };
  auto err = [](auto r) { return r.has_value() ? Error::Msg("accepted") : r.error(); };
  auto index = [&](Table* tbl, uint8_t type, std::vector<uint8_t> fields) {
    return [=] { return err(tbl->CreateIndex("new", type, fields)); };
  };
  const Case cases[] = {
      {"position past the field list", index(u, page::IndexTypeBTree, {3}), &ErrIndexFieldPosition},
      {"position 255", index(u, page::IndexTypeBTree, {255}), &ErrIndexFieldPosition},
      {"second position past the list", index(u, page::IndexTypeBTree, {0, 7}),
       &ErrIndexFieldPosition},
      {"dropped column", index(u, page::IndexTypeBTree, {2}), &ErrIndexFieldPosition},
      {"index type 0", index(u, 0, {0}), &ErrUnknownIndexType},
      {"index type 6", index(u, 6, {0}), &ErrUnknownIndexType},
      {"index type 255", index(u, 255, {0}), &ErrUnknownIndexType},
      {"primary index over stored rows", index(t, page::IndexTypePrimary, {0}),
       &ErrKeyIndexAfterRows},
      {"primary index over stored rows, with the rows indexed",
       [&] { return err(t->CreateIndexOverRows("new", page::IndexTypePrimary, id)); },
       &ErrKeyIndexAfterRows},
      {"drop of the key column", [&] { return err(t->DropField("ID")); }, &ErrFieldIndexed},
      {"drop of an index's second column", [&] { return err(u->DropField("Name")); },
       &ErrFieldIndexed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot beforeT = Snap(t), beforeU = Snap(u);
    const Error e = c.call();
    EXPECT_TRUE(e.Is(*c.want)) << e.Text();
    EXPECT_EQ(Snap(t), beforeT);
    EXPECT_EQ(Snap(u), beforeU);
  }
  // On a table without rows a key index may still be declared.
  EXPECT_TRUE(u->CreateIndex("pk_u", page::IndexTypePrimary, id).has_value());
}

TEST_F(TableTest, IndexDeclarationsThroughTheTable) {
  const uint8_t id[] = {0};
  std::vector<uint8_t> seventeen(17, 0);
  EXPECT_TRUE(t->CreateIndex("pk_t", 2, {}).error().Is(ErrIndexFieldCount));
  EXPECT_TRUE(t->CreateIndex("pk_t", 2, seventeen).error().Is(ErrIndexFieldCount));
  ASSERT_TRUE(t->CreateIndex("pk_t", 2, id).has_value());
  EXPECT_TRUE(t->CreateIndex("pk_t", 2, id).error().Is(ErrIndexExists));
  Table* r = Reload();
  EXPECT_TRUE(r->CreateIndex("pk_t", 5, id).error().Is(ErrIndexExists));
  EXPECT_TRUE(r->CreateIndex("x", 2, seventeen).error().Is(ErrIndexFieldCount));
  EXPECT_EQ(r->Info().IndexCount, 0);
  EXPECT_EQ(r->Info().LastIndexID, r->Info().FirstIndexID);
}

// --- schema records read from damaged pages ---

TEST(ReadSchemaTest, DecodesWhatFitsAndStopsInsideThePage) {
  testutil::MemPages mem;
  auto put = [&](uint32_t id, uint32_t off, Bytes bytes) {
    page::Buffer img = mem.Get(id) ? *mem.Get(id) : page::NewBuffer();
    std::copy(bytes.begin(), bytes.end(), img.begin() + off);
    mem.Put(id, img);
  };
  // A short record: a field whose name runs past the gathered bytes.
  put(2, 100, {1, 3, 4, 2, 'I', 'D', 6, 200, 'N'});
  SchemaRead s = readSchema(mem.Handle(), 2, 100, 9 + 6);
  EXPECT_EQ(s.ActiveVersion, 1);
  ASSERT_EQ(s.Fields.size(), 1u);
  EXPECT_EQ(s.Fields[0], (FieldInfo{4, "ID"}));
  EXPECT_TRUE(s.Versions.empty());
  EXPECT_EQ(s.Offset, (FieldOffset{2, 109, 0}));

  // A version whose positions run past the end is kept with zero positions.
  put(3, 100, {2, 1, 4, 1, 'A', 2, 1, 1, 0, 2, 9, 0});
  s = readSchema(mem.Handle(), 3, 100, 12 + 6);
  ASSERT_EQ(s.Versions.size(), 2u);
  EXPECT_EQ(s.Versions[0], (SchemaVersion{1, {0}}));
  EXPECT_EQ(s.Versions[1], (SchemaVersion{2, std::vector<uint8_t>(9, 0)}));

  // An unreadable page reads as zeros: no fields, no versions.
  s = readSchema(mem.Handle(), 99, 100, 256);
  EXPECT_EQ(s.ActiveVersion, 0);
  EXPECT_TRUE(s.Fields.empty());
}

TEST(ReadSchemaTest, LinksThatLoopOrRunOffThePageEndTheRead) {
  testutil::MemPages mem;
  page::Buffer a = page::NewBuffer(), b = page::NewBuffer();
  a[100] = 1;
  util::StoreLE32(a.data() + 350, 3);  // first chunk -> page 3
  util::StoreLE16(a.data() + 354, 20);
  util::StoreLE32(b.data() + 270, 3);  // page 3 -> itself
  util::StoreLE16(b.data() + 274, 20);
  mem.Put(2, a);
  mem.Put(3, b);
  SchemaRead s = readSchema(mem.Handle(), 2, 100, 256);
  EXPECT_EQ(s.ActiveVersion, 1);
  EXPECT_EQ(s.Offset, (FieldOffset{3, 270, 0}));

  util::StoreLE32(b.data() + 270, 2);  // page 3 -> back to the first page
  mem.Put(3, b);
  EXPECT_EQ(readSchema(mem.Handle(), 2, 100, 256).Offset, (FieldOffset{3, 270, 0}));

  util::StoreLE16(b.data() + 274, 16380);  // next chunk at the very end of a page
  util::StoreLE32(b.data() + 270, 4);
  mem.Put(3, b);
  mem.Put(4, page::NewBuffer());
  EXPECT_EQ(readSchema(mem.Handle(), 2, 100, 256).Offset.PageID, 4u);

  // Sizes and offsets that do not fit a page.
  struct Case {
    uint16_t start;
    uint16_t alloc;
  };
  for (Case c : {Case{100, 0}, Case{100, 5}, Case{100, 6}, Case{100, 65535}, Case{16383, 256},
                 Case{16384, 256}, Case{65535, 65535}, Case{0, 16384}}) {
    SCOPED_TRACE(testing::Message() << c.start << "/" << c.alloc);
    SchemaRead r = readSchema(mem.Handle(), 2, c.start, c.alloc);
    EXPECT_LE(r.Offset.StartOffset, page::PageSize);
  }
}

// --- rows ---

TEST_F(TableTest, RowEncodingExamples) {
  auto row = [&](std::vector<FieldValue> values) { return t->serializeRow(values).value(); };
  Bytes abc(41, 0);
  abc[0] = 1;
  abc[8] = 5;
  abc[9] = 'a', abc[10] = 'b', abc[11] = 'c';
  EXPECT_EQ(t->calcRowDataSize(), 41);
  EXPECT_EQ(row({{"ID", uint64_t{5}}, {"Name", Bytes{'a', 'b', 'c'}}}), abc);
  EXPECT_EQ(row({{"Name", Bytes{'a', 'b', 'c'}}, {"ID", uint64_t{5}}}), abc);
  Bytes empty(41, 0);
  empty[0] = 1;
  EXPECT_EQ(row({}), empty);
  // Unknown names are ignored; the first value for a column wins.
  EXPECT_EQ(row({{"Nope", uint64_t{9}},
                 {"ID", uint64_t{5}},
                 {"Name", Bytes{'a', 'b', 'c'}},
                 {"Name", Bytes{'x'}},
                 {"ID", uint64_t{6}}}),
            abc);
  // Strings are cut to the slot; an integer in a byte-string column leaves it zero.
  Bytes forty(40, 'z');
  Bytes cut = row({{"Name", forty}});
  EXPECT_EQ(Bytes(cut.begin() + 9, cut.end()), Bytes(32, 'z'));
  EXPECT_EQ(row({{"Name", uint64_t{7}}}), empty);
}

TEST_F(TableTest, IntegerAndDynamicSlots) {
  Table* n = Create("n", {{types::FieldType_1byte, "a"},
                          {types::FieldType_2byte, "b"},
                          {types::FieldType_4byte, "c"},
                          {types::FieldType_Dynamicbyte, "d"},
                          {types::FieldType_16byte, "e"}});
  Bytes twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(i + 1);
  Bytes r = n->serializeRow(std::vector<FieldValue>{{"a", uint8_t{0xAB}},
                                                    {"b", int16_t{-2}},
                                                    {"c", int32_t{1}},
                                                    {"d", twenty},
                                                    {"e", Bytes{}}})
                .value();
  Bytes want = {1, 0xAB, 0xFF, 0xFE, 0, 0, 0, 1};
  want.insert(want.end(), twenty.begin(), twenty.begin() + 12);
  want.resize(want.size() + 16, 0);
  EXPECT_EQ(r, want);
  EXPECT_EQ(n->calcRowDataSize(), 1 + 1 + 2 + 4 + 12 + 16);

  // Integer columns take only their own kind.
  struct Case {
    const char* column;
    types::Value value;
  };
  const Case wrong[] = {{"a", uint64_t{1}}, {"a", int16_t{1}},  {"b", int32_t{1}},
                        {"c", int16_t{1}},  {"c", Bytes{1, 2}}, {"ID", int32_t{5}}};
  Table* tables[] = {n, n, n, n, n, t};
  for (size_t i = 0; i < std::size(wrong); ++i) {
    SCOPED_TRACE(wrong[i].column);
    std::vector<FieldValue> v = {{wrong[i].column, wrong[i].value}};
    EXPECT_TRUE(tables[i]->serializeRow(v).error().Is(ErrFieldValueKind));
  }
  std::vector<FieldValue> bad = {{"ID", int32_t{5}}};
  const uint8_t id[] = {0};
  ASSERT_TRUE(t->CreateIndex("pk_t", page::IndexTypePrimary, id).has_value());
  EXPECT_TRUE(t->InsertRow(bad).error().Is(ErrFieldValueKind));
  EXPECT_TRUE(handler->calls.empty());
  EXPECT_EQ(t->TotalRows(), 0u);
}

// Float slots hold the value's bits big-endian, the sign bit flipped for a
// non-negative value and every bit flipped for a negative one; a float column given
// no value holds +0.0 (a slot of zero bytes would read back as a NaN).
TEST_F(TableTest, FloatSlots) {
  Table* f = Create("f", {{types::FieldType_Float32, "x"}, {types::FieldType_Float64, "y"}});
  auto row = [&](std::vector<FieldValue> values) { return f->serializeRow(values).value(); };
  EXPECT_EQ(row({{"x", 1.0f}, {"y", -2.0}}),
            (Bytes{1, 0xBF, 0x80, 0, 0, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  const Bytes zeros = {1, 0x80, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(row({{"x", 0.0f}, {"y", 0.0}}), zeros);
  EXPECT_EQ(row({}), zeros);
  EXPECT_EQ(row({{"y", 0.0}}), zeros);
  // A float column takes only its own width of float.
  const std::vector<FieldValue> wrong[] = {
      {{"x", 1.0}}, {{"y", 1.0f}}, {{"x", uint64_t{1}}}, {{"y", int32_t{1}}}};
  for (const auto& v : wrong) EXPECT_TRUE(f->serializeRow(v).error().Is(ErrFieldValueKind));
}

// Every index is asked before any is handed the row: a row that one refuses (here the
// second, behind an index that would otherwise keep an entry for it) reaches none,
// and the row counter stays.
TEST_F(TableTest, RowAnIndexRefusesReachesNoIndex) {
  auto refusing = std::make_shared<testutil::RecordingHandler>();
  refusing->refuseWith = Error(datapage::ErrRowTooLarge);
  registry.RegisterHandler(page::IndexTypeBTree, handler);
  registry.RegisterHandler(page::IndexTypeTime, refusing);
  const uint8_t first[] = {0};
  ASSERT_TRUE(t->CreateIndex("ix", page::IndexTypeBTree, first).has_value());
  ASSERT_TRUE(t->CreateIndex("pk_t", page::IndexTypeTime, first).has_value());
  Snapshot before = Snap(t);
  auto r = t->InsertRow({});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(datapage::ErrRowTooLarge)) << r.error().Text();
  EXPECT_EQ(refusing->checks, 1);
  EXPECT_TRUE(handler->calls.empty());
  EXPECT_TRUE(refusing->calls.empty());
  EXPECT_EQ(t->TotalRows(), 0u);
  EXPECT_EQ(Snap(t), before);
}

// A table without an index that stores rows would keep a row nowhere: refused.
TEST_F(TableTest, TableWithoutAKeyIndexRefusesRows) {
  registry.RegisterHandler(page::IndexTypeBTree, handler);
  const uint8_t first[] = {0};
  Snapshot before = Snap(t);
  EXPECT_TRUE(t->InsertRow({}).error().Is(ErrNoKeyIndex));
  ASSERT_TRUE(t->CreateIndex("ix", page::IndexTypeBTree, first).has_value());
  before = Snap(t);
  EXPECT_TRUE(t->InsertRow({}).error().Is(ErrNoKeyIndex));
  EXPECT_TRUE(handler->calls.empty());
  EXPECT_EQ(Snap(t), before);
}

TEST_F(TableTest, InsertRowAssignsKeysAndCountsRows) {
  const uint8_t id[] = {0};
  ASSERT_TRUE(t->CreateIndex("pk_t", page::IndexTypePrimary, id).has_value());
  int writes = 0;
  t->SetOnWrite([&] { ++writes; });
  for (uint64_t want = 1; want <= 3; ++want) {
    std::vector<FieldValue> v = {{"ID", want}};
    auto pk = t->InsertRow(v);
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(*pk, want);
  }
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(t->TotalRows(), 3u);
  EXPECT_EQ(Stored(t).TotalRows, 3u);
  ASSERT_EQ(handler->calls.size(), 3u);
  EXPECT_EQ(handler->calls[2].pkID, 3u);
  EXPECT_EQ(handler->calls[2].key, (Bytes{0, 0, 0, 0, 0, 0, 0, 3}));

  // An index refusing the row: no count, no write notice.
  handler->refuseWith = Error::Msg("refused");
  EXPECT_EQ(t->InsertRow({}).error().Text(), "refused");
  EXPECT_EQ(t->TotalRows(), 3u);
  EXPECT_EQ(Stored(t).TotalRows, 3u);
  handler->refuseWith.reset();

  // An index failing once it was handed the row (damage on the way) may have stored
  // part of it: the key is used up, so that no later row reuses it; no write notice.
  handler->failWith = Error::Msg("load failed");
  EXPECT_EQ(t->InsertRow({}).error().Text(), "load failed");
  EXPECT_EQ(handler->calls.back().pkID, 4u);
  EXPECT_EQ(t->TotalRows(), 4u);
  EXPECT_EQ(Stored(t).TotalRows, 4u);
  EXPECT_EQ(writes, 3);

  // Keys continue from the stored count after a reload.
  handler->failWith.reset();
  Table* r = Reload();
  EXPECT_EQ(r->TotalRows(), 4u);
  EXPECT_EQ(r->InsertRow({}).value(), 5u);
}

TEST_F(TableTest, RowsFollowSchemaChanges) {
  const uint8_t id[] = {0};
  ASSERT_TRUE(t->CreateIndex("pk_t", page::IndexTypePrimary, id).has_value());
  std::vector<FieldValue> v = {{"ID", uint64_t{1}}, {"Name", Bytes{'n'}}, {"Age", uint64_t{9}}};
  ASSERT_TRUE(t->InsertRow(v).has_value());
  ASSERT_TRUE(t->DropField("Name").has_value());
  ASSERT_TRUE(t->InsertRow(v).has_value());
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, "Age"}).has_value());
  ASSERT_TRUE(t->AddField({types::FieldType_16byte, "Name"}).has_value());
  ASSERT_TRUE(t->InsertRow(v).has_value());

  ASSERT_EQ(handler->calls.size(), 3u);
  EXPECT_EQ(handler->calls[0].row.size(), 41u);
  EXPECT_EQ(handler->calls[0].row[0], 1);
  EXPECT_EQ(handler->calls[1].row, (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Version 4 = ID, Age, Name: the revived column comes last, with its new width.
  Bytes v4 = {4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 'n'};
  v4.resize(1 + 8 + 8 + 16, 0);
  EXPECT_EQ(handler->calls[2].row, v4);
  // The index key comes out of each row by the row's own version.
  for (const auto& c : handler->calls) EXPECT_EQ(c.key, (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace vexa::core
