/*
 * Checks the byte layout of the header record and the page allocator that works on it, all in
 * memory. A Disk map takes the place of the file: its Reader and Writer closures go into
 * newPageWithReader and recyclePage, so a test chooses which pages exist and what they hold. The
 * layout tests encode and decode records and compare bytes. The allocation tests set NextFreePage,
 * FreePageStart and FreePageCount by hand, then check both the page id returned and the header
 * state left behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "src/storage/header_page.h"

namespace vexa::core {
namespace {

// Pages of a file, as allocation and free see them.
struct Disk {
  std::map<uint32_t, page::Buffer> pages;
  PageReader Reader() {
    // The closure keeps a pointer to this Disk, so the Disk must outlive it; the tests pass it
    // straight into the call that uses it.
    return [this](uint32_t id, std::span<uint8_t> buf) -> Result<void> {
      auto it = pages.find(id);
      // A page absent from the map reads like one beyond the end of the file, which is how a test
      // makes a list head unreadable: it erases the page.
      if (it == pages.end()) return Fail(util::ErrEOF);
      std::copy(it->second.begin(), it->second.end(), buf.begin());
      return {};
    };
  }
  PageWriter Writer() {
    return [this](uint32_t id, std::span<const uint8_t> buf) -> Result<void> {
      // operator[] creates a missing entry, so freeing a page that was never stored puts its image
      // on the disk.
      pages[id].assign(buf.begin(), buf.end());
      return {};
    };
  }
};

TEST(HeaderPageTest, NewHeaderIsFreshAndEncodesAtItsOffsets) {
  const int64_t before = NowNanos();
  auto h = newHeader("vexa");
  ASSERT_TRUE(h.has_value());
  EXPECT_GE(h->CreateTime, before);
  EXPECT_GE(h->ModifyTime, h->CreateTime);
  h->TableCount = 3;
  h->FreePageStart = 9;
  h->FreePageCount = 2;
  h->FirstWALPage = 11;
  h->LastWALPage = 12;
  // Eight different bytes, so that a wrong byte order or swapped halves would show.
  h->NextTxnID = 0x0102030405060708;

  std::array<uint8_t, PageSize4K> b{};
  // Filled with a nonzero byte first: a range that Encode failed to write would keep 0xEE and fail
  // the zero checks below.
  b.fill(0xEE);
  h->Encode(b);
  EXPECT_EQ(0, std::memcmp(b.data(), "VEXA", 4));
  EXPECT_EQ(util::LoadLE32(&b[4]), 1u);
  EXPECT_EQ(util::LoadLE32(&b[8]), 16384u);
  EXPECT_EQ(util::LoadLE32(&b[12]), 2u);
  EXPECT_EQ(util::LoadLE32(&b[16]), 0u);
  EXPECT_EQ(util::LoadLE32(&b[20]), 3u);
  EXPECT_EQ(static_cast<int64_t>(util::LoadLE64(&b[24])), h->CreateTime);
  EXPECT_EQ(static_cast<int64_t>(util::LoadLE64(&b[32])), h->ModifyTime);
  EXPECT_EQ(util::LoadLE32(&b[40]), 9u);
  EXPECT_EQ(util::LoadLE32(&b[44]), 2u);
  EXPECT_EQ(util::LoadLE64(&b[48]), 0u);
  EXPECT_EQ(util::LoadLE32(&b[56]), 11u);
  EXPECT_EQ(util::LoadLE32(&b[60]), 12u);
  EXPECT_EQ(util::LoadLE64(&b[64]), 0x0102030405060708u);
  EXPECT_TRUE(std::all_of(&b[72], &b[328], [](uint8_t x) { return x == 0; }));
  // Five bytes are compared, 328 to 332: the four letters and the first padding byte. The next
  // check starts at 333 and covers the rest of the comment and the reserved area.
  EXPECT_EQ(0, std::memcmp(&b[328], "vexa\0", 5));
  EXPECT_TRUE(std::all_of(&b[333], b.end(), [](uint8_t x) { return x == 0; }));

  HeaderPage d = HeaderPage::Decode(b);
  std::array<uint8_t, PageSize4K> again{};
  d.Encode(again);
  EXPECT_EQ(again, b);
}

TEST(HeaderPageTest, UnknownBytesSurviveARewrite) {
  std::array<uint8_t, PageSize4K> b{};
  // The pattern starts 1, 8, 15, 22, so even the magic is wrong and Decode must still carry it
  // through. As 7 is odd, all 256 byte values occur before it repeats.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  std::array<uint8_t, PageSize4K> again{};
  HeaderPage::Decode(b).Encode(again);
  EXPECT_EQ(again, b);
}

TEST(HeaderPageTest, DescriptionLengthLimit) {
  auto full = newHeader(std::string(512, 'x'));
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(
      std::all_of(full->Comment.begin(), full->Comment.end(), [](uint8_t c) { return c == 'x'; }));
  auto over = newHeader(std::string(513, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "描述字符串长度 513 超过最大限制 512");
}

TEST(HeaderPageTest, AllocatesFromTheEndThenFromTheFreeStack) {
  Disk disk;
  HeaderPage h = newHeader("").value();
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 2u);
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 3u);
  // Pages 7 and 9 must lie below NextFreePage, or the free-list check would reject them as never
  // allocated.
  h.NextFreePage = 10;

  h.recyclePage(7, disk.Writer());
  h.recyclePage(9, disk.Writer());
  EXPECT_EQ(h.FreePageStart, 9u);
  EXPECT_EQ(h.FreePageCount, 2u);
  page::Buffer want9 = page::NewBuffer();
  want9[3] = 7;  // big-endian link 00 00 00 07
  EXPECT_EQ(disk.pages[9], want9);
  EXPECT_EQ(disk.pages[7], page::NewBuffer());

  // The list is now 9 -> 7 -> end. Taking 9 makes its link, 7, the new head; taking 7, whose link
  // is 0, empties the list, and allocation goes back to NextFreePage.
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 9u);
  EXPECT_EQ(h.FreePageStart, 7u);
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 7u);
  EXPECT_EQ(h.FreePageStart, 0u);
  EXPECT_EQ(h.FreePageCount, 0u);
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 10u);
  EXPECT_EQ(h.newPage(), 11u);
  EXPECT_EQ(h.NextFreePage, 12u);
}

// Allocation hands out pages 2 to MaxPageID and never wraps past it to pages 0, 1
// and 2: with no id left it returns 0 (no page) and marks the header exhausted.
TEST(HeaderPageTest, AllocationNeverWraps) {
  struct Case {
    uint32_t next;
    std::vector<uint32_t> handed;  // then 0
  };
  // MaxPageID is 4294967294. The first row hands out 4294967293 and 4294967294, which leaves
  // NextFreePage at 4294967295; the rows for 0 and 1 hand out nothing, as those ids lie below the
  // first allocatable page.
  const Case cases[] = {
      {MaxPageID - 1, {MaxPageID - 1, MaxPageID}},
      {MaxPageID, {MaxPageID}},
      {UINT32_MAX, {}},
      {0, {}},
      {1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    Disk disk;
    HeaderPage h = newHeader("").value();
    h.NextFreePage = c.next;
    for (uint32_t want : c.handed) EXPECT_EQ(h.newPageWithReader(disk.Reader()), want);
    // Handing out the last id does not set the mark; only a request that finds nothing does.
    EXPECT_FALSE(h.Exhausted);
    EXPECT_EQ(h.newPageWithReader(disk.Reader()), 0u);
    EXPECT_EQ(h.newPage(), 0u);
    EXPECT_TRUE(h.Exhausted);
    EXPECT_EQ(h.NextFreePage, c.handed.empty() ? c.next : c.handed.back() + 1);
  }
}

// A damaged free list is dropped: its pages leak, and allocation continues at the
// end of the file instead of handing out a page that may be in use.
TEST(HeaderPageTest, DamagedFreeListIsDroppedNeverFollowed) {
  struct Case {
    const char* name;
    uint32_t head;
    uint32_t count;
    std::function<void(Disk&)> plant;  // the head page's image on disk
  } cases[] = {
      {"unreadable head", 5, 2, [](Disk& d) { d.pages.erase(5); }},
      {"head holds a page in use", 5, 2, [](Disk& d) { d.pages[5][40] = 1; }},
      {"link beyond the allocated pages", 5, 2,
       [](Disk& d) { util::StoreBE32(d.pages[5].data(), 20); }},
      {"link to page 1", 5, 2, [](Disk& d) { util::StoreBE32(d.pages[5].data(), 1); }},
      {"link to itself", 5, 2, [](Disk& d) { util::StoreBE32(d.pages[5].data(), 5); }},
      {"head beyond the allocated pages", 25, 2, [](Disk&) {}},
      {"head is page 1", 1, 2, [](Disk&) {}},
      {"count is zero", 5, 0, [](Disk&) {}},
  };
  for (const Case& c : cases) {
    Disk disk;
    // The disk holds zeroed pages up to 29 although NextFreePage is 12. Head 25 therefore reads as
    // a proper free-page image, and only its position can rule it out; the same goes for the link
    // to 20.
    for (uint32_t id = 2; id < 30; ++id) disk.pages[id] = page::NewBuffer();
    util::StoreBE32(disk.pages[5].data(), 4);  // a sound list 5 -> 4 -> end
    HeaderPage h = newHeader("").value();
    h.NextFreePage = 12;
    h.FreePageStart = c.head;
    h.FreePageCount = c.count;
    c.plant(disk);
    EXPECT_EQ(h.newPageWithReader(disk.Reader()), 12u) << c.name;
    EXPECT_EQ(h.FreePageStart, 0u) << c.name;
    EXPECT_EQ(h.FreePageCount, 0u) << c.name;
    EXPECT_EQ(h.NextFreePage, 13u) << c.name;
  }
}

TEST(HeaderPageTest, NeverTakesMorePagesThanTheCount) {
  Disk disk;
  for (uint32_t id = 2; id < 12; ++id) disk.pages[id] = page::NewBuffer();
  util::StoreBE32(disk.pages[5].data(), 4);
  util::StoreBE32(disk.pages[4].data(), 3);
  HeaderPage h = newHeader("").value();
  h.NextFreePage = 12;
  h.FreePageStart = 5;
  // The chain on disk is 5 -> 4 -> 3, but the count allows one page. After 5 is taken the list
  // counts as empty and its link to 4 is not followed, so the next page is 12.
  h.FreePageCount = 1;
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 5u);
  EXPECT_EQ(h.FreePageStart, 0u);
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 12u);

  // A list that ends before its count says: the count follows the list.
  h.FreePageStart = 4;
  h.FreePageCount = 5;
  // Page 4 linked to 3 above; clearing the link makes it a list of one page under a count of 5.
  util::StoreBE32(disk.pages[4].data(), 0);
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 4u);
  EXPECT_EQ(h.FreePageCount, 0u);
  EXPECT_EQ(h.newPageWithReader(disk.Reader()), 13u);
}

}  // namespace
}  // namespace vexa::core
