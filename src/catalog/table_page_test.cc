/*
 * Tests the table catalog over pages held in memory: the pages a new table takes, the names and
 * field lists that are refused, how the chain grows and reloads, and what damaged pages do. The
 * fixture's catalog writes through mem, and Reload builds a second TablePage over the same pages,
 * so what was written can be compared with what loading gives. Each test starts from Init(0), an
 * empty chain, whose first catalog page becomes page 2. Offsets follow from a 20-byte page header,
 * an 80-byte record and a 256-byte schema area for small tables, 336 bytes a table.
 */
#include "src/catalog/table_page.h"

#include <gtest/gtest.h>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "testutil/mem_pages.h"
#include "testutil/recording_handler.h"

namespace vexa::core {
namespace {

using types::FieldInfo;

// Names each field by its position, padded with x up to nameLen: the first of Fields(30, 8) is
// 0xxxxxxx. A number longer than nameLen is kept whole, so the names stay distinct.
std::vector<FieldInfo> Fields(size_t n, size_t nameLen = 2) {
  std::vector<FieldInfo> f;
  for (size_t i = 0; i < n; ++i) {
    std::string name = std::to_string(i);
    name.resize(std::max(nameLen, name.size()), 'x');
    f.push_back({types::FieldType_8byte, name});
  }
  return f;
}

class TablePageTest : public ::testing::Test {
 protected:
  // catalog is built before this body runs, but it keeps a pointer to registry and so sees the
  // handler. The primary type is the one type these tests create an index of.
  TablePageTest() {
    registry.RegisterHandler(page::IndexTypePrimary,
                             std::make_shared<testutil::RecordingHandler>());
  }
  // Shares no Table object with catalog, so whatever it finds was read back from the pages.
  std::unique_ptr<TablePage> Reload() {
    auto c = std::make_unique<TablePage>(mem.Handle(), &registry);
    c->Init(catalog.PageID());
    return c;
  }
  const uint8_t* Page(uint32_t id) { return mem.Get(id)->data(); }

  // mem and registry are declared before catalog because its initializer uses both; they are also
  // destroyed after it.
  testutil::MemPages mem;
  index::ComposeType registry;
  TablePage catalog{mem.Handle(), &registry};
  std::vector<FieldInfo> idNameAge = {{types::FieldType_8byte, "ID"},
                                      {types::FieldType_32byte, "Name"},
                                      {types::FieldType_8byte, "Age"}};
};

TEST_F(TablePageTest, CreateAllocatesCatalogDataHeapAndIndexPages) {
  catalog.Init(0);
  auto t = catalog.Create("users", idNameAge);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(catalog.PageID(), 2u);
  EXPECT_EQ(catalog.LastPageID(), 2u);
  const TableInfo& info = (*t)->Info();
  EXPECT_EQ(info.FirstData, 3u);
  EXPECT_EQ(info.LastData, 3u);
  EXPECT_EQ(info.FirstHeap, 4u);
  EXPECT_EQ(info.LastHeap, 4u);
  EXPECT_EQ(info.FirstIndexID, 5u);
  EXPECT_EQ(info.LastIndexID, 5u);
  EXPECT_EQ(info.FieldCount, 3);
  EXPECT_EQ(info.ActiveFieldCount, 3);
  // The column widths added up: 8 + 32 + 8.
  EXPECT_EQ(info.RowSize, 48);
  EXPECT_EQ(info.FieldAllocateSize, 256);  // realFieldSize 16, raised to the minimum
  EXPECT_EQ(info.TotalRows, 0u);
  EXPECT_EQ((*t)->TablePageID(), 2u);
  EXPECT_EQ((*t)->TableStartOffset(), 20u);
  // The schema starts right after the record, at 20 + 80 = 100, and its length is what was
  // written, 23 bytes, not the 256 reserved.
  EXPECT_EQ((*t)->CurOffset(), (FieldOffset{2, 100, 16 + 4 + 3}));

  struct PageWant {
    uint32_t id;
    uint8_t type;
    uint32_t use;
  };
  // Page 2 ends at 356 because the unused rest of the schema area counts as used. The other three
  // hold a header and nothing else.
  for (PageWant w : {PageWant{2, page::TableIndex, 20 + 80 + 256}, PageWant{3, page::DataIndex, 20},
                     PageWant{4, page::HeapIndex, 20}, PageWant{5, page::IndexMetaIndex, 20}}) {
    SCOPED_TRACE(w.id);
    page::PageHdr h = page::PageHdr::Decode(Page(w.id));
    EXPECT_EQ(h.Type, w.type);
    EXPECT_EQ(h.PageID, w.id);
    EXPECT_EQ(h.UseSize, w.use);
    EXPECT_EQ(h.NextPage, 0u);
  }
  // The record as stored.
  page::Buffer want(80, 0);
  info.Encode(want.data());
  EXPECT_EQ(0, std::memcmp(Page(2) + 20, want.data(), 80));
  EXPECT_EQ(0, std::memcmp(Page(2), "\x01\0\0\0", 4));
}

TEST_F(TablePageTest, SchemaAreaSizes) {
  catalog.Init(0);
  auto thirty = Fields(30, 8);  // realFieldSize 1 + 30 * 10 = 301
  auto t = catalog.Create("thirty", thirty);
  ASSERT_TRUE(t.has_value());
  // Twice 301, which is above the minimum of 256.
  EXPECT_EQ((*t)->GetFieldAllocateSize(), 602);

  // The largest schema area that fits a catalog page beside its header and record.
  std::vector<FieldInfo> big = Fields(31, 255);
  // 31 names of 255 bytes count 31 * 257 = 7967; with 172 + 2 for this one and the 1 for the list
  // that makes 8142, and twice that is exactly 16384 - 20 - 80.
  big.push_back({types::FieldType_8byte, std::string(172, 'z')});  // realFieldSize 8142
  auto fits = catalog.Create("big", big);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ((*fits)->GetFieldAllocateSize(), 16284);
  // The record fills a whole page, so it cannot share page 2 with "thirty" and starts a new one.
  EXPECT_EQ((*fits)->TableStartOffset(), 20u);
  EXPECT_EQ(page::UseSizeOf(Page((*fits)->TablePageID())), 16384u);
  big.back().FieldName += 'z';  // 16286 bytes: refused
  EXPECT_TRUE(catalog.Create("bigger", big).error().Is(ErrFieldAllocateTooLarge));
}

TEST_F(TablePageTest, CreateChecksInOrderAndTouchesNothingWhenRefused) {
  catalog.Init(0);
  ASSERT_TRUE(catalog.Create("taken", idNameAge).has_value());
  const std::string n25(25, 'n');
  std::vector<FieldInfo> longName = {{types::FieldType_8byte, std::string(256, 'a')}};
  std::vector<FieldInfo> tooBig = Fields(64, 255);  // realFieldSize 16449
  struct Case {
    const char* what;
    std::string name;
    std::vector<FieldInfo> fields;
    const ErrorDef* err;
  };
  // The first cases break a later rule as well, so the error they get shows the order of the
  // checks. The explicit length 7 keeps the zero byte and the x in the name.
  const Case cases[] = {
      {"long name first", n25, {}, &ErrTableNameTooLong},
      {"duplicate before field count", "taken", {}, &ErrTableExists},
      {"duplicate by stored form", std::string("taken\0x", 7), idNameAge, &ErrTableExists},
      {"no fields", "t", {}, &ErrInvalidFieldCount},
      {"255 fields", "t", Fields(255), &ErrInvalidFieldCount},
      {"schema area over a page", "t", tooBig, &ErrFieldAllocateTooLarge},
      {"field name over 255 bytes", "t", longName, &ErrSchemaLimit},
      {"type code 0", "t", {{0, "a"}}, &ErrUnknownFieldType},
      {"type code 15", "t", {{4, "a"}, {15, "b"}}, &ErrUnknownFieldType},
      {"a dropped column", "t", {{0x84, "a"}}, &ErrUnknownFieldType},
  };
  // Taken once, ahead of the loop: a page written or a page number used up by any refused case
  // shows in the comparison after it.
  auto pages = mem.Pages();
  uint32_t next = mem.NextPage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = catalog.Create(c.name, c.fields);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*c.err)) << r.error().Text();
  }
  EXPECT_EQ(mem.Pages(), pages);
  EXPECT_EQ(mem.NextPage(), next);
  EXPECT_EQ(catalog.Tables().size(), 1u);
  EXPECT_EQ(ErrTableExists.text, std::string("表已存在"));
}

TEST_F(TablePageTest, FieldCountBounds) {
  catalog.Init(0);
  ASSERT_TRUE(catalog.Create("one", Fields(1)).has_value());
  // 100 names of 2 bytes and 154 of 3 give 1 + 400 + 770 = 1171, so the schema area takes 2342
  // bytes and still fits.
  auto t = catalog.Create("many", Fields(254));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->Info().FieldCount, 254);
  EXPECT_EQ(Reload()->Find("many")->Fields().size(), 254u);
}

TEST_F(TablePageTest, NamesAndFind) {
  catalog.Init(0);
  const std::string n24 = "abcdefghijklmnopqrstuvwx";
  auto t24 = catalog.Create(n24, idNameAge);
  ASSERT_TRUE(t24.has_value());
  EXPECT_EQ(0, std::memcmp(Page(2) + 20, n24.data(), 24));
  EXPECT_EQ(Page(2)[20 + 24], 0);  // Flag: no terminator before it

  auto empty = catalog.Create("", idNameAge);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(catalog.Create("", idNameAge).error().Is(ErrTableExists));

  // Create stores all five bytes, but the name read back ends at the zero byte: "ab" finds the
  // table and the full name does not.
  const std::string zero("ab\0cd", 5);
  auto z = catalog.Create(zero, idNameAge);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(0, std::memcmp((*z)->Info().Name.data(), zero.data(), 5));  // stored whole

  auto reloaded = Reload();
  for (TablePage* c : {&catalog, reloaded.get()}) {
    ASSERT_NE(c->Find(n24), nullptr);
    EXPECT_EQ(c->Find(n24)->TableStartOffset(), 20u);
    ASSERT_NE(c->Find(""), nullptr);
    EXPECT_EQ(c->Find("")->TableStartOffset(), 20u + 336);
    EXPECT_NE(c->Find("ab"), nullptr);
    EXPECT_EQ(c->Find(zero), nullptr);
    EXPECT_EQ(c->Find("missing"), nullptr);
  }
}

TEST_F(TablePageTest, The49thTableStartsASecondCatalogPage) {
  catalog.Init(0);
  // 48 tables take 20 + 48 * 336 = 16148 bytes and leave 236 of the page's 16384, too few for
  // another 336.
  for (int i = 0; i < 48; ++i) {
    ASSERT_TRUE(catalog.Create(util::Sprintf("t%d", i), idNameAge).has_value());
  }
  EXPECT_EQ(catalog.LastPageID(), 2u);
  EXPECT_EQ(page::UseSizeOf(Page(2)), 20u + 48 * 336);
  auto t = catalog.Create("t48", idNameAge);
  ASSERT_TRUE(t.has_value());
  uint32_t second = catalog.LastPageID();
  EXPECT_NE(second, 2u);
  // The new catalog page is taken before the table's own pages.
  EXPECT_EQ((*t)->GetFirstData(), second + 1);
  EXPECT_EQ(page::NextPageOf(Page(2)), second);
  EXPECT_EQ((*t)->TablePageID(), second);
  EXPECT_EQ((*t)->TableStartOffset(), 20u);
  EXPECT_EQ(page::UseSizeOf(Page(second)), 356u);

  auto reloaded = Reload();
  ASSERT_EQ(reloaded->Tables().size(), 49u);
  EXPECT_EQ(reloaded->LastPageID(), second);
  EXPECT_EQ(reloaded->Tables()[48]->Info().NameString(), "t48");
  // New tables go on in the last page.
  auto t49 = reloaded->Create("t49", idNameAge);
  ASSERT_TRUE(t49.has_value());
  EXPECT_EQ((*t49)->TablePageID(), second);
  EXPECT_EQ((*t49)->TableStartOffset(), 356u);
}

TEST_F(TablePageTest, ReloadGivesTheSameTables) {
  catalog.Init(0);
  auto t = catalog.Create("users", idNameAge);
  ASSERT_TRUE(t.has_value());
  const uint8_t ids[] = {0};
  ASSERT_TRUE((*t)->CreateIndex("pk_users", page::IndexTypePrimary, ids).has_value());

  auto reloaded = Reload();
  Table* r = reloaded->Find("users");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Fields(), idNameAge);
  EXPECT_EQ(r->ActiveVersion(), 1);
  EXPECT_EQ(r->Versions(), (std::vector<SchemaVersion>{{1, {0, 1, 2}}}));
  EXPECT_EQ(r->TablePageID(), 2u);
  EXPECT_EQ(r->TableStartOffset(), 20u);
  // After loading, the offset names the schema link, 250 bytes into the 256-byte area, with size
  // 0; right after Create it names the schema itself.
  EXPECT_EQ(r->CurOffset(), (FieldOffset{2, 20 + 80 + 250, 0}));
  EXPECT_FALSE(r->HasOnWrite());
  ASSERT_EQ(r->IndexCatalog().Metas().size(), 1u);
  EXPECT_EQ(r->IndexCatalog().Metas()[0].Name(), "pk_users");
  page::Buffer a(80), b(80);
  (*t)->Info().Encode(a.data());
  r->Info().Encode(b.data());
  // Comparing the encoded records covers all stored fields at once, the changes made by
  // CreateIndex included.
  EXPECT_EQ(a, b);
}

TEST_F(TablePageTest, DeletedRecordsAreSkippedAndNoDuplicates) {
  catalog.Init(0);
  ASSERT_TRUE(catalog.Create("gone", idNameAge).has_value());
  ASSERT_TRUE(catalog.Create("kept", idNameAge).has_value());
  page::Buffer img = *mem.Get(2);
  // The Flag byte follows the 24 bytes of the name, and bit 7 is the deletion mark.
  img[20 + 24] = 0x80;  // mark the first record deleted
  mem.Put(2, img);
  auto reloaded = Reload();
  EXPECT_EQ(reloaded->Find("gone"), nullptr);
  ASSERT_EQ(reloaded->Tables().size(), 1u);
  EXPECT_EQ(reloaded->Find("kept")->TableStartOffset(), 356u);
  auto again = reloaded->Create("gone", idNameAge);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(reloaded->Find("gone"), *again);
}

TEST_F(TablePageTest, DamagedChainsStayInsideTheirPages) {
  catalog.Init(0);
  ASSERT_TRUE(catalog.Create("a", idNameAge).has_value());
  page::Buffer img = *mem.Get(2);

  // UseSize far past the page; a second record whose schema area runs off the page.
  page::SetUseSize(img.data(), 0xFFFFFF00u);
  TableInfo bad;
  bad.Name[0] = 'b';
  // The area would start at 436 and run 65535 bytes, far beyond the page; the record must still be
  // listed.
  bad.FieldAllocateSize = 0xFFFF;
  bad.Encode(img.data() + 356);
  // A link back to the page itself.
  page::SetNextPage(img.data(), 2);
  mem.Put(2, img);
  auto reloaded = Reload();
  ASSERT_GE(reloaded->Tables().size(), 2u);
  EXPECT_EQ(reloaded->Find("a")->Fields(), idNameAge);
  EXPECT_NE(reloaded->Find("b"), nullptr);

  // A record in the last 80 bytes of the page with a tiny schema area.
  img = *mem.Get(2);
  page::SetUseSize(img.data(), page::PageSize);
  // Makes the area of b end exactly where the next record starts: 356 + 80 + 15868 = 16304 = 16384
  // - 80.
  bad.FieldAllocateSize = page::PageSize - 80 - 80 - 356;
  bad.Encode(img.data() + 356);
  bad.Name[0] = 'c';
  bad.FieldAllocateSize = 3;
  bad.Encode(img.data() + page::PageSize - 80);
  page::SetNextPage(img.data(), 0);
  mem.Put(2, img);
  reloaded = Reload();
  EXPECT_EQ(reloaded->Tables().size(), 3u);
  ASSERT_NE(reloaded->Find("c"), nullptr);
  // Its area would begin at the very end of the page, so there is nothing to read fields from.
  EXPECT_TRUE(reloaded->Find("c")->Fields().empty());
}

TEST_F(TablePageTest, DamagedUseSizeOfTheLastPageRefusesCreate) {
  catalog.Init(0);
  ASSERT_TRUE(catalog.Create("a", idNameAge).has_value());
  // Below the header, past the page, and so far past it that the room test wraps.
  for (uint32_t use : {0u, 19u, page::PageSize + 1, 0xFFFFFFF0u}) {
    SCOPED_TRACE(use);
    // For the last value, adding the 336 bytes of a new table in 32 bits gives 320, which would
    // look like enough room.
    page::Buffer img = *mem.Get(2);
    page::SetUseSize(img.data(), use);
    mem.Put(2, img);
    auto pages = mem.Pages();
    const uint32_t next = mem.NextPage();
    auto r = Reload()->Create("b", idNameAge);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrChainPageDamaged)) << r.error().Text();
    EXPECT_EQ(mem.Pages(), pages);
    EXPECT_EQ(mem.NextPage(), next);
  }
}

TEST_F(TablePageTest, UnreadableLastPageRefusesCreate) {
  catalog.Init(0);
  ASSERT_TRUE(catalog.Create("a", idNameAge).has_value());
  // The failure starts after the catalog was loaded, so catalog first meets it when it appends.
  mem.FailReads(2);
  auto pages = mem.Pages();
  auto r = catalog.Create("b", idNameAge);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(util::ErrEOF));
  EXPECT_EQ(mem.Pages(), pages);
  // Reading the chain stops at the unreadable page.
  EXPECT_TRUE(Reload()->Tables().empty());
}

}  // namespace
}  // namespace vexa::core
