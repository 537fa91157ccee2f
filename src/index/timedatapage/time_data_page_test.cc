/*
 * Checks the page search alone, then row placement through Insert and CreateDataPage against
 * in-memory pages. Each placement test builds an entry buffer, makes the call and compares three
 * things: the result, the records found in the data pages, and the next free page number, which
 * shows whether a page was allocated. A new MemPages hands out page 2 first, so expected ids are
 * fixed numbers or follow from the planted page's id.
 */
#include "src/index/timedatapage/time_data_page.h"

#include <gtest/gtest.h>

#include "src/index/datapage/data_page.h"
#include "testutil/index_pages.h"
#include "testutil/mem_pages.h"

namespace vexa::timedatapage {
namespace {

using datapage::DataPage;
using testutil::BE32;
using testutil::BE64;
using testutil::Bytes;
using testutil::Cat;

// `n` entries [time | page] of 12 bytes, then `room` free bytes.
Bytes Entries(std::vector<std::pair<uint64_t, uint32_t>> es, size_t room = 12) {
  Bytes out;
  for (auto [t, p] : es) out = Cat({out, BE64(t), BE32(p)});
  out.resize(out.size() + room, 0);
  return out;
}

// Saves an empty data page (or one filled to `dataEnd`) and returns its id.
uint32_t PlantDataPage(testutil::MemPages& pages, uint32_t fillTo = 0) {
  DataPage dp = DataPage::New(pages.Handle());
  if (fillTo > 0) {
    // The header and the row's 4-byte length word are taken off, so that the data ends exactly at
    // fillTo.
    Bytes row(fillTo - datapage::HdrSize - 4, 0x11);
    EXPECT_TRUE(dp.AppendRow(row));
  }
  dp.Save();
  return dp.PageID();
}

TEST(FindDataPageByTimeTest, PicksTheLastEntryNotAfterTheTime) {
  // Only the top bit is set, which is the smallest signed 64-bit time.
  const uint64_t kNeg = uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    uint64_t time;
    uint32_t want;
  } cases[] = {
      {"no entries", {}, 5, 0},
      {"one entry, same time", {{100, 7}}, 100, 7},
      {"one entry, later", {{100, 7}}, 1000, 7},
      {"one entry, earlier", {{100, 7}}, 50, 7},
      {"equal times: the last wins", {{100, 7}, {200, 8}, {200, 9}}, 200, 9},
      {"between entries", {{100, 7}, {200, 8}, {200, 9}}, 150, 7},
      {"after all", {{100, 7}, {200, 8}, {300, 9}}, 301, 9},
      {"before all", {{100, 7}, {200, 8}, {300, 9}}, 99, 7},
      {"2^63 reads as earlier than every time", {{0, 6}, {100, 7}}, kNeg, 6},
      {"all ones reads as -1", {{0, 6}, {100, 7}}, ~uint64_t{0}, 6},
  };
  for (const Case& c : cases) {
    Bytes es = Entries(c.entries);
    EXPECT_EQ(findDataPageByTime(es, 12, int(c.entries.size()), BE64(c.time)), c.want) << c.name;
  }
  // Longer keys: only the first 8 bytes count; the id is in the last 4 bytes.
  Bytes wide = Cat({BE64(100), BE64(0xFFFF), BE32(7), BE64(200), BE64(0), BE32(8)});
  // The key matches the second entry's time and differs in the bytes after it. With 20-byte
  // entries the ids sit at offsets 16 and 36, so a fixed 12-byte layout would read the wrong
  // bytes.
  EXPECT_EQ(findDataPageByTime(wide, 20, 2, Cat({BE64(200), BE64(1)})), 8u);
  // Time 199 is still before 200, so the first entry wins although the rest of its key is larger
  // than this key's zero-length rest.
  EXPECT_EQ(findDataPageByTime(wide, 20, 2, BE64(199)), 7u);
}

TEST(TimeDataPageTest, RowThatFitsGoesToItsPageAndLeavesTheEntriesAlone) {
  testutil::MemPages pages;
  uint32_t d = PlantDataPage(pages);
  Bytes es = Entries({{100, d}});
  Bytes before = es;
  TimeDataPage w;
  Bytes row = {1, 2, 3, 4, 5};
  ASSERT_TRUE(w.Insert(pages.Handle(), es, 12, 1, BE64(150), 42, row));
  // Time 50 is earlier than the only entry, yet the row joins the same page and the entry keeps
  // its start time of 100.
  ASSERT_TRUE(w.Insert(pages.Handle(), es, 12, 1, BE64(50), 43, row));
  EXPECT_EQ(es, before);
  EXPECT_EQ(testutil::DataPageRows(pages, d),
            (std::vector<Bytes>{Cat({BE64(42), row}), Cat({BE64(43), row})}));
  EXPECT_EQ(pages.NextPage(), d + 1) << "no page allocated";
}

TEST(TimeDataPageTest, FullPageOpensANewOneAndAsksForAnEntry) {
  testutil::MemPages pages;
  Bytes row(100, 0x5A);
  // Data end such that a 108-byte record plus its length word no longer fits.
  uint32_t d = PlantDataPage(pages, page::PageSize - 4 - 108);
  // A copy of the bytes, so that a later save of the page cannot change what it is compared with.
  page::Buffer oldImage = *pages.Get(d);
  // Page 99 does not exist. Time 150 must select the first entry; choosing the second would end in
  // a read error instead of errNeedNewEntry.
  Bytes es = Entries({{100, d}, {200, 99}});
  TimeDataPage w;
  auto r = w.Insert(pages.Handle(), es, 12, 2, BE64(150), 7, row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errNeedNewEntry));
  EXPECT_EQ(r.error().Text(), "need new index entry");
  const uint32_t fresh = d + 1;
  EXPECT_EQ(*pages.Get(d), oldImage) << "the full page is written back unchanged";
  // Two entries of 12 bytes end at 24, where the free room begins.
  EXPECT_EQ(util::LoadBE32(es.data() + 24), fresh);
  EXPECT_EQ(testutil::DataPageRows(pages, fresh), std::vector<Bytes>{Cat({BE64(7), row})});
}

TEST(TimeDataPageTest, NoEntriesOpensAPage) {
  testutil::MemPages pages;
  TimeDataPage w;
  Bytes es(4, 0);
  auto r = w.Insert(pages.Handle(), es, 12, 0, BE64(1), 3, Bytes{9});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errNeedNewEntry));
  // With count 0 the id goes to offset 0 and fills the whole 4-byte buffer.
  EXPECT_EQ(es, BE32(2));
  EXPECT_EQ(testutil::DataPageRows(pages, 2), std::vector<Bytes>{Cat({BE64(3), Bytes{9}})});

  // Without 4 bytes of room the id is not written, and the answer is the same.
  Bytes none;
  r = w.Insert(pages.Handle(), none, 12, 0, BE64(1), 4, Bytes{9});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errNeedNewEntry));
  EXPECT_TRUE(none.empty());
}

TEST(TimeDataPageTest, RefusesBeforeWritingAnything) {
  struct Case {
    const char* name;
    Bytes entries;
    int entryLen;
    int count;
    Bytes key;
    size_t rowLen;
    const ErrorDef* want;  // nullptr: the read error
  } cases[] = {
      {"key shorter than 8 bytes", Entries({{1, 2}}), 12, 1, Bytes(7, 0), 10, &ErrTimeKeyShort},
      {"entry too short for time and page", Entries({{1, 2}}), 11, 1, BE64(1), 10,
       &util::ErrInvalid},
      {"buffer without count entries", Entries({{1, 2}}, 0), 12, 2, BE64(1), 10, &util::ErrInvalid},
      {"negative count", Entries({}), 12, -1, BE64(1), 10, &util::ErrInvalid},
      {"row too long for a data page", Entries({{1, 2}}), 12, 1, BE64(1), datapage::MaxRowLen - 7,
       &datapage::ErrRowTooLarge},
      {"unreadable data page", Entries({{1, 77}}), 12, 1, BE64(1), 10, nullptr},
  };
  // Every case gets its own pages, so the save count and next page number checked below belong to
  // that one call. In the row length case, MaxRowLen - 7 bytes and the 8-byte prefix come to one
  // byte too many.
  for (const Case& c : cases) {
    testutil::MemPages pages;
    Bytes es = c.entries;
    TimeDataPage w;
    auto r = w.Insert(pages.Handle(), es, c.entryLen, c.count, c.key, 1, Bytes(c.rowLen, 1));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.want ? *c.want : util::ErrEOF)) << c.name << r.error().Text();
    EXPECT_EQ(pages.Saves(), 0u) << c.name;
    // Page 2 is still free, so the refused call allocated nothing, not even a page left unsaved.
    EXPECT_EQ(pages.NextPage(), 2u) << c.name;
    EXPECT_EQ(es, c.entries) << c.name;
  }
}

TEST(TimeDataPageTest, CreateDataPageCopiesTheRowStartAsPrefix) {
  struct Case {
    Bytes row;
    Bytes wantRecord;
  } cases[] = {
      {{1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    testutil::MemPages pages;
    TimeDataPage w;
    // Time 123 appears nowhere in the expected records, because the key is not used. The 5-byte
    // row gets a zero prefix rather than a partial copy, and the 9-byte row gets its first 8
    // bytes.
    auto id = w.CreateDataPage(pages.Handle(), BE64(123), c.row);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 2u);
    EXPECT_EQ(testutil::DataPageRows(pages, 2), std::vector<Bytes>{c.wantRecord});
  }
  testutil::MemPages pages;
  TimeDataPage w;
  auto r = w.CreateDataPage(pages.Handle(), {}, Bytes(datapage::MaxRowLen - 7, 0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(datapage::ErrRowTooLarge));
  EXPECT_EQ(pages.NextPage(), 2u);
  // The longest row that fits: with its 8-byte prefix it is exactly MaxRowLen, one byte less than
  // the refused row above.
  ASSERT_TRUE(w.CreateDataPage(pages.Handle(), {}, Bytes(datapage::MaxRowLen - 8, 0)));
}

}  // namespace
}  // namespace vexa::timedatapage
