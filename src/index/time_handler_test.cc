#include "src/index/time_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "src/index/datapage/data_page.h"
#include "src/index/entry_chain.h"
#include "src/index/timedatapage/time_data_page.h"
#include "testutil/index_pages.h"
#include "testutil/mem_pages.h"

namespace vexa::index {
namespace {

using testutil::BE32;
using testutil::BE64;
using testutil::Bytes;
using testutil::Cat;
using testutil::EntryBE64;
using testutil::HeadOf;
using testutil::MakeIndexPage;

// Rows of this size fill a data page alone: the slot of a second one no longer fits.
constexpr size_t kPageRow = 8200;
// Rows of this size fill a data page three at a time.
constexpr size_t kThirdRow = 5000;

// A time index over an 8-byte time column, inserted into through the handler.
class TimeIndex {
 public:
  // A row: version byte 1, the time, filler up to rowLen bytes.
  static Bytes Row(uint64_t time, size_t rowLen) {
    Bytes row = Cat({Bytes{1}, BE64(time)});
    row.resize(std::max(rowLen, row.size()), 0xCD);
    return row;
  }
  Result<uint32_t> Insert(uint64_t time, uint64_t pk, size_t rowLen = 20) {
    return handler.Insert(pages.Handle(), entryPage, BE64(time), pk, Row(time, rowLen), 8);
  }
  // (time, data page) of every entry of index page `id`.
  std::vector<std::pair<uint64_t, uint32_t>> Entries(uint32_t id) const {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    page::IndexHead h = HeadOf(pages, id);
    for (uint32_t i = 0; i < h.Count; i++) {
      Bytes e = testutil::EntryOf(pages, id, i);
      out.emplace_back(util::LoadBE64(e.data()), util::LoadBE32(e.data() + h.EntryLen - 4));
    }
    return out;
  }
  // The record ids (prefixes) of the rows stored in data page `id`.
  std::vector<uint64_t> RowIDs(uint32_t id) const {
    std::vector<uint64_t> out;
    for (const Bytes& r : testutil::DataPageRows(pages, id))
      out.push_back(util::LoadBE64(r.data()));
    return out;
  }

  testutil::MemPages pages;
  TimeIndexHandler handler;
  uint32_t entryPage = 0;
};

TEST(TimeIndexHandlerTest, FirstRowMakesADataPageAndAnIndexPage) {
  TimeIndex idx;
  auto r = idx.Insert(1000, 1);
  ASSERT_TRUE(r) << r.error().Text();
  const uint32_t d1 = 2, i1 = 3;
  EXPECT_EQ(*r, i1);
  EXPECT_EQ(idx.entryPage, i1);
  page::IndexHead h = HeadOf(idx.pages, i1);
  EXPECT_EQ(h.Hdr.Type, page::IndexDataIndex);
  EXPECT_EQ(h.Count, 1u);
  EXPECT_EQ(h.EntryLen, 12u);
  EXPECT_EQ(h.Hdr.UseSize, 44u);
  EXPECT_EQ(h.Hdr.NextPage, 0u);
  EXPECT_EQ(testutil::EntryOf(idx.pages, i1, 0), Cat({BE64(1000), BE32(d1)}));
  // The first row carries its own first 8 bytes as prefix, not its record id.
  Bytes row = TimeIndex::Row(1000, 20);
  EXPECT_EQ(testutil::DataPageRows(idx.pages, d1),
            std::vector<Bytes>{Cat({Bytes(row.begin(), row.begin() + 8), row})});
}

TEST(TimeIndexHandlerTest, LaterAndEarlierRowsShareTheFirstDataPage) {
  TimeIndex idx;
  ASSERT_TRUE(idx.Insert(1000, 1));
  idx.pages.ResetCounts();
  page::Buffer index = *idx.pages.Get(3);
  for (uint64_t pk = 2; pk <= 4; pk++) {
    auto r = idx.Insert(pk == 3 ? 10 : 1000 + pk, pk);  // row 3 is earlier than the first
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3u);
  }
  EXPECT_EQ(*idx.pages.Get(3), index) << "index page unchanged";
  EXPECT_EQ(idx.pages.Saves(), 3u) << "only the data page was written";
  EXPECT_EQ(idx.RowIDs(2).size(), 4u);
  EXPECT_EQ(idx.pages.NextPage(), 4u);
}

TEST(TimeIndexHandlerTest, AFullDataPageAddsASortedEntry) {
  struct Case {
    const char* name;
    uint64_t fourthTime;
    std::vector<std::pair<uint64_t, uint32_t>> want;
  } cases[] = {
      {"later row", 5000, {{1000, 2}, {5000, 4}}},
      {"row before the first time sorts first", 10, {{10, 4}, {1000, 2}}},
  };
  for (const Case& c : cases) {
    TimeIndex idx;
    ASSERT_TRUE(idx.Insert(1000, 1, kThirdRow));
    ASSERT_TRUE(idx.Insert(2000, 2, kThirdRow));
    ASSERT_TRUE(idx.Insert(3000, 3, kThirdRow));
    ASSERT_EQ(HeadOf(idx.pages, 3).Count, 1u) << c.name;
    auto r = idx.Insert(c.fourthTime, 4, kThirdRow);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, 3u) << c.name;
    page::IndexHead h = HeadOf(idx.pages, 3);
    EXPECT_EQ(h.Count, 2u) << c.name;
    EXPECT_EQ(h.Hdr.UseSize, 56u) << c.name;
    EXPECT_EQ(idx.Entries(3), c.want) << c.name;
    EXPECT_EQ(idx.RowIDs(4), std::vector<uint64_t>{4}) << c.name;
    EXPECT_EQ(idx.RowIDs(2).size(), 3u) << c.name;
  }
}

TEST(TimeIndexHandlerTest, SecondIndexPageAfter1362Entries) {
  TimeIndex idx;
  // Every row fills a data page alone, so every row adds an entry.
  uint32_t i1 = 0;
  for (uint64_t n = 1; n <= 1362; n++) {
    auto r = idx.Insert(n * 10, n, kPageRow);
    ASSERT_TRUE(r) << n;
    if (n == 1) i1 = *r;
  }
  page::IndexHead h = HeadOf(idx.pages, i1);
  ASSERT_EQ(h.Count, 1362u);
  EXPECT_EQ(h.Hdr.UseSize, 16376u);
  for (uint32_t i = 0; i < 1362; i++) ASSERT_EQ(EntryBE64(idx.pages, i1, i, 0), (i + 1) * 10u);

  const uint32_t nextFree = idx.pages.NextPage();
  auto r = idx.Insert(20000, 1363, kPageRow);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, i1);
  EXPECT_EQ(idx.entryPage, i1);
  const uint32_t d = nextFree, i2 = nextFree + 1;
  EXPECT_EQ(HeadOf(idx.pages, i1).Hdr.NextPage, i2);
  EXPECT_EQ(HeadOf(idx.pages, i1).Count, 1362u);
  EXPECT_EQ(idx.Entries(i2), (std::vector<std::pair<uint64_t, uint32_t>>{{20000, d}}));

  // Beyond one page: a later row is chosen by the second page, whose first time
  // is not after it, and its entry goes there.
  ASSERT_TRUE(idx.Insert(30000, 1364, kPageRow));
  EXPECT_EQ(idx.Entries(i2).size(), 2u);
  EXPECT_EQ(idx.Entries(i2)[1].first, 30000u);
  // A row between the pages' first times is chosen by the first page; that page is
  // full, so its new entry goes to the chain's last page, in key order.
  ASSERT_TRUE(idx.Insert(15000, 1365, kPageRow));
  EXPECT_EQ(HeadOf(idx.pages, i1).Count, 1362u);
  auto e2 = idx.Entries(i2);
  ASSERT_EQ(e2.size(), 3u);
  EXPECT_EQ(e2[0].first, 15000u);
  EXPECT_EQ(idx.RowIDs(e2[0].second), std::vector<uint64_t>{1365});
  EXPECT_EQ(idx.entryPage, i1);
}

// Multi-page chains, planted: which page's entries choose the data page.
TEST(TimeIndexHandlerTest, ChainRuleChoosesTheLastPageNotAfterTheRow) {
  // I1 (page 10): times 100, 300 -> data pages 20, 21.
  // I2 (page 11): times 50, 400 -> data pages 22, 23 (50 arrived after I1 filled).
  // I3 (page 12): times 200       -> data page 24.
  struct Case {
    const char* name;
    uint64_t time;
    uint32_t wantDataPage;
  } cases[] = {
      {"before every page's first time: first page, its first entry", 10, 20},
      {"I2 is the last page whose first time is not after 60", 60, 22},
      {"I2's first time 50 <= 150 < 200", 150, 22},
      {"I3 is the last page not after 250", 250, 24},
      {"at I3's first time", 200, 24},
      {"I3 even past I2's later entries", 500, 24},
  };
  for (const Case& c : cases) {
    TimeIndex idx;
    // Empty data pages under the planted ids.
    for (uint32_t d = 20; d <= 24; d++) idx.pages.Put(d, testutil::DataPageImage(d));
    idx.pages.Put(
        10, MakeIndexPage(10, 12, {Cat({BE64(100), BE32(20)}), Cat({BE64(300), BE32(21)})}, 11));
    idx.pages.Put(
        11, MakeIndexPage(11, 12, {Cat({BE64(50), BE32(22)}), Cat({BE64(400), BE32(23)})}, 12));
    idx.pages.Put(12, MakeIndexPage(12, 12, {Cat({BE64(200), BE32(24)})}));
    idx.entryPage = 10;
    auto r = idx.Insert(c.time, 777);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, 10u);
    for (uint32_t d = 20; d <= 24; d++) {
      EXPECT_EQ(idx.RowIDs(d).size(), d == c.wantDataPage ? 1u : 0u) << c.name << " page " << d;
    }
  }
}

// Multi-page chains, planted: where the entry of a newly opened data page goes.
TEST(TimeIndexHandlerTest, ChainRulePlacesNewEntries) {
  const uint32_t kFull = 40;  // a data page without room for another row
  auto fullPage = [&](uint32_t id, uint64_t firstTime, uint32_t next) {
    std::vector<Bytes> es;
    for (uint64_t i = 0; i < 1362; i++) es.push_back(Cat({BE64(firstTime + i), BE32(kFull)}));
    return MakeIndexPage(id, 12, es, next);
  };
  auto roomyPage = [&](uint32_t id, uint64_t firstTime, uint32_t next) {
    return MakeIndexPage(id, 12, {Cat({BE64(firstTime), BE32(kFull)})}, next);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, page::Buffer>> chain;  // first page is 10
    uint64_t time;
    uint32_t wantPage;  // index page that gets the entry; 0: a new page behind the last
    uint32_t last;      // the chain's last page
  } cases[] = {
      {"chosen page has room",
       {{10, fullPage(10, 100, 11)}, {11, roomyPage(11, 5000, 0)}},
       6000,
       11,
       11},
      {"chosen page full, last page has room",
       {{10, fullPage(10, 100, 11)}, {11, roomyPage(11, 5000, 0)}},
       200,
       11,
       11},
      {"chosen page full and last, an earlier page has room",
       {{10, roomyPage(10, 100, 11)}, {11, fullPage(11, 50, 0)}},
       60,
       0,
       11},
      {"chosen page full, last page full",
       {{10, fullPage(10, 100, 11)}, {11, fullPage(11, 5000, 0)}},
       200,
       0,
       11},
      {"row before every first time, first page full, last has room",
       {{10, fullPage(10, 100, 11)}, {11, roomyPage(11, 5000, 0)}},
       5,
       11,
       11},
  };
  for (const Case& c : cases) {
    TimeIndex idx;
    idx.pages.Put(kFull, testutil::DataPageImage(kFull, page::PageSize - 8));
    for (const auto& [id, image] : c.chain) idx.pages.Put(id, image);
    idx.entryPage = 10;
    std::map<uint32_t, uint32_t> countsBefore;
    for (const auto& [id, image] : c.chain) countsBefore[id] = HeadOf(idx.pages, id).Count;

    auto r = idx.Insert(c.time, 1);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(idx.entryPage, 10u) << c.name;
    const uint32_t d = 2;  // the new data page
    EXPECT_EQ(idx.RowIDs(d), std::vector<uint64_t>{1}) << c.name;
    uint32_t target = c.wantPage;
    if (target == 0) {
      target = 3;
      EXPECT_EQ(HeadOf(idx.pages, c.last).Hdr.NextPage, 3u) << c.name;
      EXPECT_EQ(HeadOf(idx.pages, 3).Count, 1u) << c.name;
    } else {
      EXPECT_EQ(idx.pages.NextPage(), 3u) << c.name << ": no index page added";
    }
    for (const auto& [id, before] : countsBefore) {
      EXPECT_EQ(HeadOf(idx.pages, id).Count, before + (id == target ? 1 : 0)) << c.name << id;
    }
    auto es = idx.Entries(target);
    EXPECT_TRUE(std::find(es.begin(), es.end(), std::make_pair(c.time, d)) != es.end()) << c.name;
    EXPECT_TRUE(std::is_sorted(es.begin(), es.end())) << c.name;
  }
}

// Keys and chains that are refused: nothing may be written or allocated.
TEST(TimeIndexHandlerTest, RefusesBeforeWritingAnything) {
  std::vector<Bytes> full(1362, Cat({BE64(1), BE32(20)}));
  page::Buffer shortEntries = MakeIndexPage(10, 8, {BE64(1)});
  page::Buffer countPastPage = MakeIndexPage(10, 12, {});
  util::StoreLE32(&countPastPage[24], 1400);
  page::SetUseSize(countPastPage.data(), 32 + 1400 * 12);
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, page::Buffer>> planted;
    Bytes key;
    int keyLen;
    const ErrorDef* want;  // nullptr: the read error
    uint32_t failRead = 0;
  } cases[] = {
      {"key shorter than 8 bytes", {}, Bytes(4, 0), 4, &timedatapage::ErrTimeKeyShort},
      {"key length says 8, bytes are fewer", {}, Bytes(7, 0), 8, &timedatapage::ErrTimeKeyShort},
      {"time 2^63", {}, BE64(uint64_t{1} << 63), 8, &ErrTimeKeyRange},
      {"time all ones", {}, BE64(~uint64_t{0}), 8, &ErrTimeKeyRange},
      {"time 2^63 on an existing chain",
       {{10, MakeIndexPage(10, 12, {Cat({BE64(1), BE32(20)})})}},
       BE64(uint64_t{1} << 63),
       8,
       &ErrTimeKeyRange},
      {"entries too short for a time and page",
       {{10, shortEntries}},
       BE64(5),
       8,
       &ErrIndexPageDamaged},
      {"Count past the page", {{10, countPastPage}}, BE64(5), 8, &ErrIndexPageDamaged},
      {"damaged second page",
       {{10, MakeIndexPage(10, 12, full, 11)}, {11, MakeIndexPage(11, 0, {})}},
       BE64(5),
       8,
       &ErrIndexPageDamaged},
      {"two pages in a loop",
       {{10, MakeIndexPage(10, 12, {Cat({BE64(1), BE32(20)})}, 11)},
        {11, MakeIndexPage(11, 12, {Cat({BE64(2), BE32(20)})}, 10)}},
       BE64(5),
       8,
       &ErrIndexChainCycle},
      {"page linked to itself",
       {{10, MakeIndexPage(10, 12, {Cat({BE64(1), BE32(20)})}, 10)}},
       BE64(5),
       8,
       &ErrIndexChainCycle},
      {"unreadable second page", {{10, MakeIndexPage(10, 12, full, 11)}}, BE64(5), 8, nullptr, 11},
  };
  for (const Case& c : cases) {
    TimeIndex idx;
    for (const auto& [id, image] : c.planted) idx.pages.Put(id, image);
    idx.entryPage = c.planted.empty() ? 0 : 10;
    if (c.failRead != 0) idx.pages.FailReads(c.failRead);
    auto r = idx.handler.Insert(idx.pages.Handle(), idx.entryPage, c.key, 5, TimeIndex::Row(5, 20),
                                c.keyLen);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.want ? *c.want : util::ErrEOF))
        << c.name << ": " << r.error().Text();
    EXPECT_EQ(idx.pages.Saves(), 0u) << c.name;
    EXPECT_EQ(idx.pages.NextPage(), 2u) << c.name;
    EXPECT_EQ(idx.entryPage, c.planted.empty() ? 0u : 10u) << c.name;
  }
}

TEST(TimeIndexHandlerTest, UnreadableDataPageStoresTheRowOnNewPages) {
  TimeIndex idx;
  idx.pages.Put(10, MakeIndexPage(10, 12, {Cat({BE64(100), BE32(50)})}));  // page 50 missing
  idx.entryPage = 10;
  auto r = idx.Insert(150, 9);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 10u);
  const uint32_t d = 2, i2 = 3;
  EXPECT_EQ(HeadOf(idx.pages, 10).Hdr.NextPage, i2);
  EXPECT_EQ(idx.Entries(i2), (std::vector<std::pair<uint64_t, uint32_t>>{{150, d}}));
  // The row keeps its record id (only an index's first row is stored without it).
  EXPECT_EQ(idx.RowIDs(d), std::vector<uint64_t>{9});
}

TEST(TimeIndexHandlerTest, RowTooLongForADataPageIsRefused) {
  TimeIndex idx;
  ASSERT_TRUE(idx.Insert(100, 1));
  idx.pages.ResetCounts();
  const uint32_t next = idx.pages.NextPage();
  auto r = idx.Insert(200, 2, datapage::MaxRowLen);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(datapage::ErrRowTooLarge));
  EXPECT_EQ(idx.pages.Saves(), 0u);
  EXPECT_EQ(idx.pages.NextPage(), next);
}

TEST(TimeIndexRegistryTest, TimeTypeHoldsHandlerAndEntryKind) {
  const ComposeType& c = Compose();
  EXPECT_NE(dynamic_cast<TimeIndexHandler*>(c.GetHandler(page::IndexTypeTime)), nullptr);
  EXPECT_NE(dynamic_cast<IndexTimeEntry*>(c.GetEntryHandler(page::IndexTypeTime)), nullptr);
  auto worker = TimeIndexHandler::getDataEntry();
  ASSERT_TRUE(worker);
  EXPECT_NE(dynamic_cast<timedatapage::TimeDataPage*>(worker->get()), nullptr);
}

}  // namespace
}  // namespace vexa::index
