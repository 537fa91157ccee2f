/*
 * Checks how index entries are stored in chained pages, from starting a page to walking the links.
 * The first tests call writeToNewIndexPage on an in-memory page store and look at the bytes, links
 * and save counts it leaves. The sorted-insert tests work on a bare buffer and its decoded header,
 * which must stay in step. The last tests give checkIndexPage handmade headers and ChainGuard
 * plain page numbers, so neither needs a store. Entry fields are big-endian, header fields
 * little-endian, and entries start at byte 32.
 */
#include "src/index/entry_chain.h"

#include <gtest/gtest.h>

#include <map>

#include "testutil/index_pages.h"
#include "testutil/mem_pages.h"

namespace vexa::index {
namespace {

using testutil::BE32;
using testutil::BE64;
using testutil::Bytes;
using testutil::Cat;
using testutil::MakeIndexPage;

TEST(WriteToNewIndexPageTest, StartsAnEmptyChainWithAnExactPageImage) {
  testutil::MemPages pages;
  uint32_t entryPage = 0;
  Bytes entry = Cat({BE64(42), BE32(7)});
  ASSERT_TRUE(writeToNewIndexPage(pages.Handle(), entryPage, entry, 0));
  EXPECT_EQ(entryPage, 2u);

  // Comparing the whole page also catches stray writes to bytes not set here. UseSize counts the
  // header: 32 + 12 = 44.
  page::Buffer want = page::NewBuffer();
  want[0] = 5;                     // Type IndexDataIndex
  util::StoreLE32(&want[4], 2);    // PageID
  util::StoreLE32(&want[16], 44);  // UseSize
  util::StoreLE16(&want[22], 12);  // EntryLen
  util::StoreLE32(&want[24], 1);   // Count
  want[28] = 1;                    // IsLeaf
  std::copy(entry.begin(), entry.end(), want.begin() + 32);
  ASSERT_NE(pages.Get(2), nullptr);
  EXPECT_EQ(*pages.Get(2), want);
}

TEST(WriteToNewIndexPageTest, LinksTheNewPageBehindTheLastPage) {
  testutil::MemPages pages;
  pages.Put(2, MakeIndexPage(2, 12, {Cat({BE64(1), BE32(9)})}));
  uint32_t entryPage = 2;
  // Put does not advance the allocator, so without this call the new page would also be numbered 2
  // and overwrite the one it should follow.
  ASSERT_EQ(pages.Handle().NewPage(), 2u);  // page 2 is taken
  ASSERT_TRUE(writeToNewIndexPage(pages.Handle(), entryPage, Cat({BE64(5), BE32(8)}), 2));
  EXPECT_EQ(entryPage, 2u);
  EXPECT_EQ(page::NextPageOf(pages.Get(2)->data()), 3u);
  EXPECT_EQ(testutil::HeadOf(pages, 3).Count, 1u);
  EXPECT_EQ(page::NextPageOf(pages.Get(3)->data()), 0u);
}

TEST(WriteToNewIndexPageTest, UnreadableLastPageLeavesTheChainUntouched) {
  testutil::MemPages pages;
  pages.Put(2, MakeIndexPage(2, 12, {Cat({BE64(1), BE32(9)})}));
  pages.FailReads(2);
  uint32_t entryPage = 2;
  // The last page has to be read before a new one is allocated; the other order would leave an
  // allocated page that nothing links to.
  auto r = writeToNewIndexPage(pages.Handle(), entryPage, Cat({BE64(5), BE32(8)}), 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(util::ErrEOF));
  EXPECT_EQ(pages.NextPage(), 2u) << "no page was allocated";
  EXPECT_EQ(pages.Saves(), 0u);
}

TEST(WriteToNewIndexPageTest, EntrySizeLimits) {
  struct Case {
    size_t len;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {IndexEntryArea, true}, {IndexEntryArea + 1, false}};
  for (const Case& c : cases) {
    // A fresh store per case makes the new page number 2 each time and keeps Saves from carrying
    // over.
    testutil::MemPages pages;
    uint32_t entryPage = 0;
    auto r = writeToNewIndexPage(pages.Handle(), entryPage, Bytes(c.len, 0xAB), 0);
    EXPECT_EQ(r.has_value(), c.ok) << c.len;
    if (c.ok) {
      EXPECT_EQ(testutil::HeadOf(pages, 2).Hdr.UseSize, 32 + c.len);
    } else {
      EXPECT_TRUE(r.error().Is(ErrIndexEntrySize));
      EXPECT_EQ(pages.Saves(), 0u);
      EXPECT_EQ(entryPage, 0u);
    }
  }
}

TEST(InsertEntrySortedTest, ComparesAllButTheLastFourBytesAndPutsEqualKeysFirst) {
  page::Buffer buf = MakeIndexPage(
      2, 12, {Cat({BE64(10), BE32(1)}), Cat({BE64(20), BE32(2)}), Cat({BE64(30), BE32(3)})});
  page::IndexHead hdr = page::IndexHead::Decode(buf.data());
  // Key 20 is already present with value 2; the new entry with value 9 must land in front of it.
  ASSERT_TRUE(insertEntrySorted(buf, hdr, Cat({BE64(20), BE32(9)})));
  ASSERT_TRUE(insertEntrySorted(buf, hdr, Cat({BE64(5), BE32(8)})));
  ASSERT_TRUE(insertEntrySorted(buf, hdr, Cat({BE64(40), BE32(7)})));

  std::vector<std::pair<uint64_t, uint32_t>> want = {{5, 8},  {10, 1}, {20, 9},
                                                     {20, 2}, {30, 3}, {40, 7}};
  ASSERT_EQ(hdr.Count, want.size());
  EXPECT_EQ(hdr.Hdr.UseSize, 32 + 12 * want.size());
  // Decoding again shows that the insert updates the header bytes in the buffer as well as the
  // caller's hdr.
  page::IndexHead stored = page::IndexHead::Decode(buf.data());
  EXPECT_EQ(stored.Count, hdr.Count);
  EXPECT_EQ(stored.Hdr.UseSize, hdr.Hdr.UseSize);
  for (size_t i = 0; i < want.size(); i++) {
    const uint8_t* e = buf.data() + 32 + 12 * i;
    EXPECT_EQ(util::LoadBE64(e), want[i].first) << i;
    EXPECT_EQ(util::LoadBE32(e + 8), want[i].second) << i;
  }
}

TEST(InsertEntrySortedTest, RefusesWithoutWritingWhenThePageIsFullOrTheEntryShort) {
  // 1362 entries end at 32 + 1362 * 12 = 16376, leaving 8 of 16384 bytes, too few for another 12.
  std::vector<Bytes> full(1362, Cat({BE64(1), BE32(1)}));
  page::Buffer buf = MakeIndexPage(2, 12, full);
  page::IndexHead hdr = page::IndexHead::Decode(buf.data());
  page::Buffer before = buf;
  EXPECT_FALSE(insertEntrySorted(buf, hdr, Cat({BE64(0), BE32(2)})));
  EXPECT_EQ(buf, before);
  EXPECT_EQ(hdr.Count, 1362u);
  buf = MakeIndexPage(2, 12, {});
  hdr = page::IndexHead::Decode(buf.data());
  before = buf;
  // The page is empty, so it is the 8-byte length against an EntryLen of 12 that causes the
  // refusal, not lack of room.
  EXPECT_FALSE(insertEntrySorted(buf, hdr, BE64(0)));
  EXPECT_EQ(buf, before);
  EXPECT_EQ(hdr.Count, 0u);
}

TEST(CheckIndexPageTest, RefusesHeadersWhoseEntriesDoNotFitThePage) {
  struct Case {
    const char* name;
    uint16_t entryLen;
    uint32_t count;
    uint32_t useSize;
    bool ok;
  } cases[] = {
      {"valid", 12, 3, 68, true},
      {"valid empty", 12, 0, 32, true},
      {"valid full", 16, 1022, 16384, true},
      {"entry length zero", 0, 0, 32, false},
      {"count past the page", 16, 1023, 16400, false},
      {"count overflowing 32 bits", 0xFFFF, 0xFFFFFFFF, 32, false},
      {"UseSize disagrees", 12, 3, 80, false},
      {"UseSize zero", 12, 3, 0, false},
  };
  for (const Case& c : cases) {
    page::Buffer buf = MakeIndexPage(2, c.entryLen, {});
    // Only header fields change and no entries are written. For 12-byte entries and a count of 3,
    // UseSize must be 32 + 36 = 68.
    util::StoreLE32(&buf[24], c.count);
    page::SetUseSize(buf.data(), c.useSize);
    auto r = checkIndexPage(2, buf);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(ErrIndexPageDamaged)) << c.name;
    }
  }
}

TEST(ChainGuardTest, FindsLoopsAndPassesLongChains) {
  // Each case: links of a chain starting at page 2; 0 ends it.
  struct Case {
    const char* name;
    std::map<uint32_t, uint32_t> next;
    bool loops;
  } cases[] = {
      {"single page", {{2, 0}}, false},
      {"self link", {{2, 2}}, true},
      {"two-page loop", {{2, 3}, {3, 2}}, true},
      {"loop behind a tail", {{2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 5}}, true},
      {"loop back to the last page", {{2, 3}, {3, 4}, {4, 4}}, true},
  };
  for (const Case& c : cases) {
    ChainGuard guard(2);
    uint32_t cur = 2;
    bool looped = false;
    // The guard may report a loop some steps after it closes; the test only asks for it within 100
    // steps.
    for (int steps = 0; steps < 100; steps++) {
      // Throws if a page has no entry in the map, so each chain must list every page it reaches.
      cur = c.next.at(cur);
      if (cur == 0) break;
      if (!guard.Visit(cur)) {
        looped = true;
        break;
      }
    }
    EXPECT_EQ(looped, c.loops) << c.name;
  }
  ChainGuard guard(2);
  // Distinct page numbers must never be taken for a loop, however long the chain.
  for (uint32_t id = 3; id < 100000; id++) ASSERT_TRUE(guard.Visit(id)) << id;
}

}  // namespace
}  // namespace vexa::index
