/*
 * Exercises a slotted data page against the fixture's page store: the bytes New writes, key
 * bounds, fullness, reloading, refused rows, damaged images and lookup by key. Pages are filled
 * through AppendRow and written with Save, after which a test inspects the stored bytes or calls
 * Load on the same handle to see what survived. The expected data ends follow from one layout: a
 * 40-byte header, then slots back to back, each a 4-byte little-endian length followed by the row.
 * A row's key is its first 8 bytes read big-endian.
 */
#include "src/index/datapage/data_page.h"

#include <gtest/gtest.h>

#include <vector>

#include "src/util/endian.h"
#include "testutil/mem_pages.h"

namespace vexa::datapage {
namespace {

using Bytes = std::vector<uint8_t>;

// A row of `len` bytes whose first 8 bytes (when it has them) are `key` big-endian.
Bytes Row(uint64_t key, size_t len) {
  // Rows under 8 bytes carry no key, only the filler, so `key` has no effect on them: Row(0, 7) is
  // seven bytes of 0xAB.
  Bytes r(len, 0xAB);
  if (len >= 8) util::StoreBE64(r.data(), key);
  return r;
}

class DataPageTest : public ::testing::Test {
 protected:
  // Must stay declared before h: members are initialised in declaration order, and h binds to what
  // mem.Handle() returns.
  testutil::MemPages mem;
  const page::HandleDb& h = mem.Handle();
};

TEST_F(DataPageTest, NewPageHeaderAndFirstRow) {
  DataPage dp = DataPage::New(h);
  EXPECT_EQ(dp.PageID(), 2u);
  EXPECT_EQ(dp.Count(), 0u);
  EXPECT_EQ(dp.DataEnd(), 40u);
  const uint8_t* img = dp.Image().data();
  EXPECT_EQ(img[0], 2);
  EXPECT_EQ(util::LoadLE32(img + 4), 2u);
  EXPECT_EQ(util::LoadLE32(img + 16), 40u);
  // Leaves out the type byte at 0, the page id at 4-7 and the data end at 16-19, which New fills
  // in.
  for (int i : {1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 20, 21, 22, 23, 24, 31, 32, 39})
    EXPECT_EQ(img[i], 0) << "offset " << i;
  EXPECT_EQ(mem.Saves(), 1u) << "New writes the page's fresh frame, once";

  ASSERT_TRUE(dp.AppendRow(Row(0x0102030405060708, 20)));
  // 40 header bytes + 4 for the slot length + 20 for the row = 64.
  EXPECT_EQ(dp.DataEnd(), 64u);
  EXPECT_EQ(dp.Count(), 1u);
  EXPECT_EQ(dp.MinKey(), 0x0102030405060708u);
  EXPECT_EQ(dp.MaxKey(), 0x0102030405060708u);
  dp.Save();
  const page::Buffer* saved = mem.Get(2);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(util::LoadLE32(saved->data() + 16), 64u);
  EXPECT_EQ(util::LoadLE32(saved->data() + 20), 1u);
  EXPECT_EQ(util::LoadLE32(saved->data() + 40), 20u) << "slot length word";
  EXPECT_EQ(Bytes(saved->begin() + 44, saved->begin() + 64), Row(0x0102030405060708, 20));
  for (size_t i = 64; i < saved->size(); ++i) ASSERT_EQ((*saved)[i], 0) << "offset " << i;
}

// The bounds may not depend on row order: 5, 3, 9 must give 3 and 9. A row too short for a key
// holds the minimum at 0, and 0x8000000000000000 must rank above 1, which a signed comparison
// would get wrong.
TEST_F(DataPageTest, KeyBounds) {
  struct Case {
    const char* name;
    std::vector<Bytes> rows;
    uint64_t min, max;
  } cases[] = {
      {"5,3,9", {Row(5, 8), Row(3, 12), Row(9, 8)}, 3, 9},
      {"short first row", {Row(0, 7), Row(7, 8)}, 0, 7},
      {"short rows only", {Row(0, 3), Row(0, 0)}, 0, 0},
      {"descending", {Row(9, 8), Row(5, 8), Row(1, 8)}, 1, 9},
      {"high bit is unsigned", {Row(1, 8), Row(0x8000000000000000, 8)}, 1, 0x8000000000000000},
  };
  for (const Case& c : cases) {
    DataPage dp = DataPage::New(h);
    for (const Bytes& r : c.rows) ASSERT_TRUE(dp.AppendRow(r));
    EXPECT_EQ(dp.MinKey(), c.min) << c.name;
    EXPECT_EQ(dp.MaxKey(), c.max) << c.name;
  }
}

TEST_F(DataPageTest, IsFullBoundary) {
  DataPage dp = DataPage::New(h);
  // One append brings the data end to 16000: 40 + 4 + 15956. A further row of 380 bytes would end
  // at 16000 + 4 + 380 = 16384, the page size. IsFull already calls that full, although AppendRow
  // accepts a row ending exactly there.
  ASSERT_TRUE(dp.AppendRow(Row(1, 16000 - 40 - 4)));
  ASSERT_EQ(dp.DataEnd(), 16000u);
  EXPECT_FALSE(dp.IsFull(379)) << "slot ends at 16383";
  EXPECT_TRUE(dp.IsFull(380)) << "slot would end exactly at the page end";
}

// Load has to recover the append position as well as the rows. The slots take 4 + 10 and 4 + 30
// bytes, so `b` resumes at 88 and its 8-byte row moves the end to 100; `c` would expose a row
// written over an earlier slot.
TEST_F(DataPageTest, LoadKeepsAppendingAfterTheLastRow) {
  DataPage a = DataPage::New(h);
  ASSERT_TRUE(a.AppendRow(Row(1, 10)));
  ASSERT_TRUE(a.AppendRow(Row(2, 30)));
  a.Save();

  auto b = DataPage::Load(h, a.PageID());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Count(), 2u);
  EXPECT_EQ(b->DataEnd(), 40u + 14 + 34);
  ASSERT_TRUE(b->AppendRow(Row(3, 8)));
  b->Save();

  auto c = DataPage::Load(h, a.PageID());
  ASSERT_TRUE(c);
  auto rows = c->Rows();
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(Bytes((*rows)[0].begin(), (*rows)[0].end()), Row(1, 10));
  EXPECT_EQ(Bytes((*rows)[1].begin(), (*rows)[1].end()), Row(2, 30));
  EXPECT_EQ(Bytes((*rows)[2].begin(), (*rows)[2].end()), Row(3, 8));
  EXPECT_EQ(c->MinKey(), 1u);
  EXPECT_EQ(c->MaxKey(), 3u);
}

TEST_F(DataPageTest, LoadReturnsTheReadError) {
  auto missing = DataPage::Load(h, 77);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(util::ErrEOF));
}

TEST_F(DataPageTest, HeadAndTailFormOneRow) {
  DataPage dp = DataPage::New(h);
  Bytes head = {0, 0, 0, 0, 0, 0, 0x12};  // the key spans head and tail
  Bytes tail = {0x34, 'r', 'o', 'w'};
  ASSERT_TRUE(dp.AppendRow(head, tail));
  // The seventh head byte 0x12 and the first tail byte 0x34 end the key, so the bound must come
  // from the joined row, not from the head alone.
  EXPECT_EQ(dp.MinKey(), 0x1234u);
  auto rows = dp.Rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(Bytes((*rows)[0].begin(), (*rows)[0].end()),
            (Bytes{0, 0, 0, 0, 0, 0, 0x12, 0x34, 'r', 'o', 'w'}));
}

TEST_F(DataPageTest, RowsThatDoNotFitAreRefusedWithoutWriting) {
  DataPage full = DataPage::New(h);
  ASSERT_TRUE(full.AppendRow(Row(1, MaxRowLen))) << "the largest row fills the page exactly";
  EXPECT_EQ(full.DataEnd(), PageSize);
  // Even an empty row needs its 4-byte length word, and the data end already equals the page size.
  auto r = full.AppendRow(Row(2, 0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRowTooLarge));
  EXPECT_EQ(full.Count(), 1u);

  DataPage empty = DataPage::New(h);
  r = empty.AppendRow(Row(1, MaxRowLen + 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRowTooLarge));
  EXPECT_EQ(empty.DataEnd(), 40u);
  EXPECT_EQ(empty.Count(), 0u);
  for (size_t i = 40; i < PageSize; ++i) ASSERT_EQ(empty.Image()[i], 0);
}

// Pages whose stored data end or slots are damaged are never written or read
// outside the image.
TEST_F(DataPageTest, DamagedPages) {
  struct Case {
    const char* name;
    uint32_t dataEnd;
    uint32_t firstSlotLen;
  } cases[] = {
      {"recycled page, data end 0", 0, 0},         {"data end inside the header", 39, 0},
      {"data end past the page", PageSize + 1, 0}, {"data end near 2^32", 0xFFFFFFF0, 0},
      {"slot runs past the data end", 100, 57},    {"slot length word cut by the data end", 42, 0},
  };
  for (const Case& c : cases) {
    page::Buffer img = page::NewBuffer();
    img[0] = page::DataIndex;
    util::StoreLE32(img.data() + 4, 50);
    util::StoreLE32(img.data() + 16, c.dataEnd);
    // With a data end of 100, a 57-byte row starting at 44 would end at 101, one byte too far.
    // With 42, just two of the four length bytes at 40 lie before the data end.
    util::StoreLE32(img.data() + 40, c.firstSlotLen);
    mem.Put(50, img);
    auto dp = DataPage::Load(h, 50);
    // Load accepts these images; the damage is reported later, by Rows and AppendRow.
    ASSERT_TRUE(dp) << c.name;
    auto rows = dp->Rows();
    ASSERT_FALSE(rows) << c.name;
    EXPECT_TRUE(rows.error().Is(ErrDamagedPage)) << c.name;
    // In the last two cases the data end itself (100 and 42) lies within the page, so it gives
    // AppendRow no such reason to refuse.
    if (c.dataEnd < HdrSize || c.dataEnd > PageSize) {
      auto r = dp->AppendRow(Row(1, 8));
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(ErrDamagedPage)) << c.name;
      EXPECT_EQ(dp->Count(), 0u) << c.name;
    }
  }
}

// FindRow gives the first live row of a key in slot order, tells a deleted key from
// one the page never held, and walks no further than the row it finds.
TEST_F(DataPageTest, FindRowByKey) {
  DataPage dp = DataPage::New(h);
  // Slots: 5, 7 (marked), 9, 7, 5 (a second row of 5), 11 (marked), then rows of 2.
  const Bytes rows[] = {Row(5, 12), Row(7, 9), Row(9, 8), Row(7, 20), Row(5, 30), Row(11, 10)};
  for (const Bytes& r : rows) ASSERT_TRUE(dp.AppendRow(r));
  dp.Save();
  // Marks the first live row of key 7, slot 1, and leaves slot 3 live. No Save follows, yet the
  // page loaded below must show the marks, so MarkRow has to reach the stored page by itself.
  ASSERT_TRUE(*dp.MarkRow(Row(7, 8).data()));
  ASSERT_TRUE(*dp.MarkRow(Row(11, 8).data()));
  // A key counts as deleted when marked rows are all it has: 11 gives deleted, while 7 gives its
  // live slot 3 and not deleted.
  struct Case {
    uint64_t key;
    int row;  // index into rows, -1: none
    bool deleted;
  } cases[] = {{5, 0, false},  {7, 3, false},  {9, 2, false},
               {11, -1, true}, {3, -1, false}, {12, -1, false}};
  auto loaded = DataPage::Load(h, dp.PageID());
  ASSERT_TRUE(loaded);
  for (const Case& c : cases) {
    auto found = loaded->FindRow(Row(c.key, 8).data());
    ASSERT_TRUE(found) << c.key;
    if (c.row < 0) {
      EXPECT_FALSE(found->row) << c.key;
    } else {
      ASSERT_TRUE(found->row) << c.key;
      EXPECT_EQ(Bytes(found->row->begin(), found->row->end()), rows[c.row]) << c.key;
    }
    EXPECT_EQ(found->deleted, c.deleted) << c.key;
  }

  // A page of rows of one length (the walk's fast stretch) with one row of another
  // length in it, a marked row, and a second row of a key after the marked one.
  DataPage even = DataPage::New(h);
  std::vector<Bytes> evenRows;
  // Key 30's longer row breaks the even spacing: it starts at 40 + 29 * 24 = 736 and the next slot
  // at 773 instead of 760, so a walk that kept stepping by 24 would misread everything after it.
  for (uint64_t key = 1; key <= 60; ++key) evenRows.push_back(Row(key, key == 30 ? 33 : 20));
  evenRows.push_back(Row(40, 20));
  for (const Bytes& r : evenRows) ASSERT_TRUE(even.AppendRow(r));
  even.Save();
  ASSERT_TRUE(*even.MarkRow(Row(40, 8).data()));
  for (uint64_t key = 0; key <= 62; ++key) {
    auto found = even.FindRow(Row(key, 8).data());
    ASSERT_TRUE(found) << key;
    const bool held = key >= 1 && key <= 60;
    ASSERT_EQ(found->row.has_value(), held) << key;
    if (held) {
      const Bytes& want = key == 40 ? evenRows.back() : evenRows[key - 1];
      EXPECT_EQ(Bytes(found->row->begin(), found->row->end()), want) << key;
    }
    EXPECT_FALSE(found->deleted) << key;
  }

  // Damage after a row does not hide it; a key looked for past the damage fails.
  page::Buffer img = page::NewBuffer();
  img[0] = page::DataIndex;
  // The data end is 56: one whole 8-byte row and a second length word at 52. That word claims 100
  // bytes, which would reach 156.
  util::StoreLE32(img.data() + 16, HdrSize + 4 + 8 + 4);
  util::StoreLE32(img.data() + 40, 8);
  util::StoreBE64(img.data() + 44, 5);
  util::StoreLE32(img.data() + 52, 100);  // runs past the data end
  mem.Put(60, img);
  auto damaged = DataPage::Load(h, 60);
  ASSERT_TRUE(damaged);
  auto five = damaged->FindRow(Row(5, 8).data());
  ASSERT_TRUE(five);
  EXPECT_TRUE(five->row);
  // Key 6 is not in the first slot, so the walk must step on to the damaged one and fail, not
  // report the key as absent.
  auto six = damaged->FindRow(Row(6, 8).data());
  ASSERT_FALSE(six);
  EXPECT_TRUE(six.error().Is(ErrDamagedPage));
}

}  // namespace
}  // namespace vexa::datapage
