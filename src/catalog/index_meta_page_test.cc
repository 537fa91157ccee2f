#include "src/catalog/index_meta_page.h"

#include <gtest/gtest.h>

#include "src/catalog/errors.h"
#include "testutil/mem_pages.h"
#include "testutil/recording_handler.h"

namespace vexa::core {
namespace {

using types::FieldInfo;

class IndexMetaPageTest : public ::testing::Test {
 protected:
  IndexMetaPageTest() {
    registry.RegisterHandler(page::IndexTypePrimary, primary);
    registry.RegisterHandler(page::IndexTypeBTree, btree);
    first = mem.Handle().NewPage();
    catalog.Init(first);
    EXPECT_TRUE(catalog.InitHeader(first).has_value());
  }

  // A fresh catalog object loaded from the same pages.
  std::unique_ptr<IndexMetaPage> Reload() {
    auto c = std::make_unique<IndexMetaPage>(mem.Handle(), &registry);
    c->Init(first);
    return c;
  }

  const uint8_t* Page(uint32_t id) { return mem.Get(id)->data(); }

  testutil::MemPages mem;
  index::ComposeType registry;
  std::shared_ptr<testutil::RecordingHandler> primary =
      std::make_shared<testutil::RecordingHandler>();
  std::shared_ptr<testutil::RecordingHandler> btree =
      std::make_shared<testutil::RecordingHandler>();
  IndexMetaPage catalog{mem.Handle(), &registry};
  uint32_t first = 0;

  // ID (8 bytes), Name (32 bytes), Age (8 bytes); version 1 lists all three.
  std::vector<FieldInfo> fields = {{types::FieldType_8byte, "ID"},
                                   {types::FieldType_32byte, "Name"},
                                   {types::FieldType_8byte, "Age"}};
  std::vector<SchemaVersion> versions = {{1, {0, 1, 2}}};
};

TEST_F(IndexMetaPageTest, FreshPageAndRecordLayout) {
  const uint8_t* p = Page(first);
  page::PageHdr h = page::PageHdr::Decode(p);
  EXPECT_EQ(h.Type, page::IndexMetaIndex);
  EXPECT_EQ(h.PageID, first);
  EXPECT_EQ(h.UseSize, 20u);
  EXPECT_EQ(catalog.PageID(), first);
  EXPECT_EQ(catalog.HdrSize(), 20u);

  const uint8_t ids[] = {2, 0, 1};
  auto m = catalog.CreateIndex("pk_t", page::IndexTypePrimary, ids);
  ASSERT_TRUE(m.has_value());
  p = Page(first);
  EXPECT_EQ(page::UseSizeOf(p), 80u);
  uint8_t want[60] = {'p', 'k', '_', 't'};
  want[24] = 2;  // IndexType
  want[25] = 3;  // FieldCnt
  want[26] = 2, want[27] = 0, want[28] = 1;
  EXPECT_EQ(0, std::memcmp(p + 20, want, 60));
  EXPECT_EQ(m->Name(), "pk_t");
  EXPECT_EQ(catalog.Metas().size(), 1u);
}

TEST_F(IndexMetaPageTest, FieldCountLimits) {
  std::vector<uint8_t> ids17(17, 0), ids16(16, 1), ids1 = {0};
  EXPECT_TRUE(catalog.CreateIndex("none", 2, {}).error().Is(ErrIndexFieldCount));
  EXPECT_TRUE(catalog.CreateIndex("many", 2, ids17).error().Is(ErrIndexFieldCount));
  EXPECT_EQ(page::UseSizeOf(Page(first)), 20u);  // refused calls write nothing
  ASSERT_TRUE(catalog.CreateIndex("one", 2, ids1).has_value());
  auto m = catalog.CreateIndex("sixteen", 2, ids16);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->FieldCnt, 16);
  EXPECT_EQ(Reload()->Metas()[1].FieldIDs, m->FieldIDs);
}

TEST_F(IndexMetaPageTest, DuplicateNamesCompareInStoredForm) {
  const uint8_t ids[] = {0};
  const std::string n24 = "abcdefghijklmnopqrstuvwx";  // exactly 24 bytes
  ASSERT_TRUE(catalog.CreateIndex("pk", 2, ids).has_value());
  ASSERT_TRUE(catalog.CreateIndex(n24, 2, ids).has_value());
  ASSERT_TRUE(catalog.CreateIndex(std::string("ze\0ro", 5), 2, ids).has_value());
  // The 24-byte name fills its field with no terminator.
  EXPECT_EQ(0, std::memcmp(Page(first) + 20 + 60, n24.data(), 24));
  EXPECT_EQ(Page(first)[20 + 60 + 24], 2);

  struct Case {
    std::string name;
    bool dup;
  };
  const Case cases[] = {
      {"pk", true},
      {n24, true},
      {n24 + "yz", true},                   // longer names agree in their first 24 bytes
      {"ze", true},                         // stored form stops at the zero byte
      {std::string("ze\0other", 8), true},  // so does the new name's
      {"abcdefghijklmnopqrstuvw", false},   // 23 bytes: another name
      {"pk2", false},
  };
  auto reloaded = Reload();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (IndexMetaPage* cat : {&catalog, reloaded.get()}) {
      auto r = cat->CreateIndex(c.name, 2, ids);
      if (c.dup) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ErrIndexExists));
      } else {
        EXPECT_TRUE(r.has_value());
      }
    }
  }
}

TEST_F(IndexMetaPageTest, LongNameIsStoredCutAndFoundBySaveMeta) {
  const uint8_t ids[] = {0};
  const std::string longName = "pk_a_table_name_of_24_by";  // 24 bytes
  auto m = catalog.CreateIndex(longName + "tes", 2, ids);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Name(), longName);
  m->EntryPage = 77;
  ASSERT_TRUE(catalog.saveMeta(*m).has_value());
  EXPECT_EQ(Reload()->Metas()[0].EntryPage, 77u);
}

TEST_F(IndexMetaPageTest, The273rdIndexStartsASecondPage) {
  const uint8_t ids[] = {0};
  for (int i = 0; i < 272; ++i) {
    ASSERT_TRUE(catalog.CreateIndex(util::Sprintf("i%d", i), 5, ids).has_value());
  }
  EXPECT_EQ(page::UseSizeOf(Page(first)), 20u + 272 * 60);
  EXPECT_EQ(page::NextPageOf(Page(first)), 0u);
  EXPECT_EQ(catalog.LastPageID(), first);

  ASSERT_TRUE(catalog.CreateIndex("i272", 5, ids).has_value());
  uint32_t second = catalog.LastPageID();
  EXPECT_NE(second, first);
  EXPECT_EQ(page::NextPageOf(Page(first)), second);
  page::PageHdr h = page::PageHdr::Decode(Page(second));
  EXPECT_EQ(h.Type, page::IndexMetaIndex);
  EXPECT_EQ(h.PageID, second);
  EXPECT_EQ(h.UseSize, 80u);

  auto reloaded = Reload();
  ASSERT_EQ(reloaded->Metas().size(), 273u);
  EXPECT_EQ(reloaded->Metas()[272].Name(), "i272");
  EXPECT_EQ(reloaded->LastPageID(), second);
  // An index in the second page is updated in place.
  IndexMeta last = reloaded->Metas()[272];
  last.EntryPage = 99;
  ASSERT_TRUE(reloaded->saveMeta(last).has_value());
  EXPECT_EQ(Reload()->Metas()[272].EntryPage, 99u);
  EXPECT_EQ(Reload()->Metas()[271].EntryPage, 0u);
}

TEST_F(IndexMetaPageTest, ExtractIndexKeyByTheRowsOwnVersion) {
  // Row of version 1: ID | Name | Age, 1 + 8 + 32 + 8 bytes.
  types::Bytes row1(49);
  row1[0] = 1;
  for (size_t i = 1; i < row1.size(); ++i) row1[i] = static_cast<uint8_t>(i);
  // Version 2 dropped Name: ID | Age.
  std::vector<SchemaVersion> vs = {{1, {0, 1, 2}}, {2, {0, 2}}};
  types::Bytes row2 = {2, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9};

  struct Case {
    const char* what;
    types::Bytes row;
    uint8_t field;
    uint8_t fieldCnt;
    int from;  // -1: no key; -2: the column's zero (len zero bytes)
    int len;
    uint8_t type = page::IndexTypeBTree;
  };
  const Case cases[] = {
      {"third field of v1", row1, 2, 1, 41, 8},
      {"first field of v1", row1, 0, 1, 1, 8},
      {"second field", row1, 1, 1, 9, 32},
      {"age in v2 rows", row2, 2, 1, 9, 8},
      {"name not in v2: its zero", row2, 1, 1, -2, 32},
      {"name not in v2, for an index storing rows", row2, 1, 1, -1, 0, page::IndexTypePrimary},
      {"short row", types::Bytes(row1.begin(), row1.begin() + 48), 2, 1, -1, 0},
      {"unknown version", types::Bytes{7, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 1, -1, 0},
      {"empty row", types::Bytes{}, 0, 1, -1, 0},
      {"no key fields", row1, 0, 0, -1, 0},
      {"field beyond the version", row1, 9, 1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexMeta m;
    m.FieldCnt = c.fieldCnt;
    m.FieldIDs[0] = c.field;
    m.FieldIDs[1] = 0;  // further key fields are not used
    m.IndexType = c.type;
    // The active version (2) plays no part.
    auto key = IndexMetaPage::extractIndexKey(c.row, m, fields, 2, vs);
    if (c.from == -2) {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(types::Bytes(key->begin(), key->end()), types::Bytes(size_t(c.len), 0));
      continue;
    }
    if (c.from < 0) {
      EXPECT_FALSE(key.has_value());
      continue;
    }
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(types::Bytes(key->begin(), key->end()),
              types::Bytes(c.row.begin() + c.from, c.row.begin() + c.from + c.len));
  }
}

// Indexes of types without a handler are refused when declared; a file from before
// that refusal may hold some, and inserts pass them over.
TEST_F(IndexMetaPageTest, InsertRowReachesRegisteredHandlersOnly) {
  const uint8_t onAge[] = {2}, onId[] = {0}, onName[] = {1};
  for (uint8_t type : {0, 6, 200, int{page::IndexTypeTime}})
    EXPECT_TRUE(catalog.CreateIndex("x", type, onId).error().Is(ErrUnknownIndexType)) << +type;
  EXPECT_TRUE(catalog.Metas().empty());
  {
    index::ComposeType older;  // what the file's writer had registered
    for (uint8_t type : {0, 1, 2, 5, 6, 200})
      older.RegisterHandler(type, std::make_shared<testutil::RecordingHandler>());
    IndexMetaPage writer(mem.Handle(), &older);
    writer.Init(first);
    ASSERT_TRUE(writer.CreateIndex("none0", 0, onId).has_value());
    ASSERT_TRUE(writer.CreateIndex("pk", page::IndexTypePrimary, onId).has_value());
    ASSERT_TRUE(writer.CreateIndex("unknown6", 6, onId).has_value());
    ASSERT_TRUE(writer.CreateIndex("age", page::IndexTypeBTree, onAge).has_value());
    ASSERT_TRUE(writer.CreateIndex("time", page::IndexTypeTime, onName).has_value());
    ASSERT_TRUE(writer.CreateIndex("huge", 200, onId).has_value());
  }
  catalog.Init(first);
  primary->moveEntryTo = 40;

  types::Bytes row(49, 0);
  row[0] = 1;
  row[8] = 5;   // ID = 5
  row[48] = 7;  // Age = 7
  mem.ResetCounts();
  ASSERT_TRUE(catalog.InsertRow(fields, 11, row, 1, versions).has_value());

  ASSERT_EQ(primary->calls.size(), 1u);
  const auto& c = primary->calls[0];
  EXPECT_EQ(c.entryIn, 0u);
  EXPECT_EQ(c.key, (types::Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(c.pkID, 11u);
  EXPECT_EQ(c.row, row);
  EXPECT_EQ(c.keyLen, 8);
  ASSERT_EQ(btree->calls.size(), 1u);
  EXPECT_EQ(btree->calls[0].key, (types::Bytes{0, 0, 0, 0, 0, 0, 0, 7}));

  // The primary's new entry page reached memory and the stored record; the B-tree's
  // unchanged one caused no save.
  EXPECT_EQ(mem.Saves(), 1u);
  EXPECT_EQ(catalog.Metas()[1].EntryPage, 40u);
  auto reloaded = Reload();
  EXPECT_EQ(reloaded->Metas()[1].EntryPage, 40u);
  EXPECT_EQ(reloaded->Metas()[3].EntryPage, 0u);

  // The next row starts from the stored entry page.
  primary->moveEntryTo = 0;
  ASSERT_TRUE(catalog.InsertRow(fields, 12, row, 1, versions).has_value());
  EXPECT_EQ(primary->calls[1].entryIn, 40u);
}

// A row whose version does not hold the index's column reads it as zero, and the
// index holds it under that zero, as every read takes it.
TEST_F(IndexMetaPageTest, RowsWithoutTheColumnAreIndexedUnderItsZero) {
  const uint8_t onName[] = {1};
  ASSERT_TRUE(catalog.CreateIndex("name", page::IndexTypeBTree, onName).has_value());
  std::vector<SchemaVersion> vs = {{1, {0, 1, 2}}, {2, {0, 2}}};
  types::Bytes row2(17, 0);
  row2[0] = 2;
  ASSERT_TRUE(catalog.InsertRow(fields, 1, row2, 2, vs).has_value());
  ASSERT_EQ(btree->calls.size(), 1u);
  EXPECT_EQ(btree->calls[0].key, index::Bytes(32, 0));
}

TEST_F(IndexMetaPageTest, HandlerErrorStopsTheInsert) {
  const uint8_t onId[] = {0};
  ASSERT_TRUE(catalog.CreateIndex("a", page::IndexTypeBTree, onId).has_value());
  ASSERT_TRUE(catalog.CreateIndex("b", page::IndexTypePrimary, onId).has_value());
  ASSERT_TRUE(catalog.CreateIndex("c", page::IndexTypeBTree, onId).has_value());
  primary->failWith = Error::Msg("load failed");
  types::Bytes row(49, 0);
  row[0] = 1;
  auto r = catalog.InsertRow(fields, 1, row, 1, versions);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "load failed");
  // "a" took the row, "c" was never visited.
  EXPECT_EQ(btree->calls.size(), 1u);
  EXPECT_EQ(primary->calls.size(), 1u);
}

TEST_F(IndexMetaPageTest, DamagedChainsStayInsideTheirPages) {
  const uint8_t ids[] = {0};
  ASSERT_TRUE(catalog.CreateIndex("a", 2, ids).has_value());
  ASSERT_TRUE(catalog.CreateIndex("b", 2, ids).has_value());

  // A UseSize far past the page end: every whole slot of the page is read, no more.
  page::Buffer img = *mem.Get(first);
  page::SetUseSize(img.data(), 0xFFFFFFF0u);
  mem.Put(first, img);
  auto big = Reload();
  // (the zero slots read as live records without names)
  EXPECT_EQ(big->Metas().size(), 272u);

  // A link back to the first page ends the walk.
  page::SetUseSize(img.data(), 140);
  page::SetNextPage(img.data(), first);
  mem.Put(first, img);
  auto cyclic = Reload();
  EXPECT_EQ(cyclic->Metas().size(), 2u);
  IndexMeta missing;
  missing.IndexName[0] = 'z';
  EXPECT_TRUE(cyclic->saveMeta(missing).has_value());  // terminates, writes nothing

  // A link to an unreadable page keeps what was loaded.
  page::SetNextPage(img.data(), 500);
  mem.Put(first, img);
  mem.FailReads(500);
  EXPECT_EQ(Reload()->Metas().size(), 2u);
}

TEST_F(IndexMetaPageTest, DamagedUseSizeOfTheLastPageRefusesCreateIndex) {
  const uint8_t ids[] = {0};
  for (uint32_t use : {0u, page::PageSize + 1, 0xFFFFFFF0u}) {
    SCOPED_TRACE(use);
    page::Buffer img = *mem.Get(first);
    page::SetUseSize(img.data(), use);
    mem.Put(first, img);
    auto before = mem.Pages();
    auto r = catalog.CreateIndex("a", 2, ids);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrChainPageDamaged)) << r.error().Text();
    EXPECT_EQ(mem.Pages(), before);
  }
}

TEST_F(IndexMetaPageTest, UnreadableLastPageRefusesCreateIndex) {
  const uint8_t ids[] = {0};
  mem.FailReads(first);
  auto before = mem.Pages();
  auto r = catalog.CreateIndex("a", 2, ids);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(util::ErrEOF));
  EXPECT_EQ(mem.Pages(), before);
  EXPECT_TRUE(catalog.Metas().empty());
}

TEST(IndexMetaPageStandaloneTest, FirstIndexCreatesTheChain) {
  testutil::MemPages mem;
  index::ComposeType registry;
  registry.RegisterHandler(2, std::make_shared<testutil::RecordingHandler>());
  IndexMetaPage catalog(mem.Handle(), &registry);
  catalog.Init(0);
  EXPECT_EQ(catalog.PageID(), 0u);
  const uint8_t ids[] = {0};
  ASSERT_TRUE(catalog.CreateIndex("a", 2, ids).has_value());
  EXPECT_EQ(catalog.PageID(), 2u);
  EXPECT_EQ(page::UseSizeOf(mem.Get(2)->data()), 80u);
}

}  // namespace
}  // namespace vexa::core
