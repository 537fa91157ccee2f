/*
 * Pins down the header layouts byte by byte, the clamping of the fill factor and the numeric codes
 * stored in pages. The header tests encode over a buffer of 0xFF, so a reserved byte left
 * unwritten or a write past the header's end shows up, and then decode the same bytes back. The
 * fill factor test changes a process-wide value and puts it back.
 */
#include <gtest/gtest.h>

#include "src/storage/page.h"

namespace vexa::page {
namespace {

TEST(PageHdrTest, EncodesFieldsAtTheirOffsetsWithReservedBytesZero) {
  Buffer b(PageSize, 0xFF);
  PageHdr h{WALIndex, 0x01020304, 5, 6, 300};
  h.Encode(b.data());
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(util::LoadLE32(&b[4]), 0x01020304u);
  EXPECT_EQ(util::LoadLE32(&b[8]), 5u);
  EXPECT_EQ(util::LoadLE32(&b[12]), 6u);
  EXPECT_EQ(UseSizeOf(b.data()), 300u);
  EXPECT_EQ(b[20], 0xFF) << "PageHdr must not write past its 20 bytes";

  PageHdr d = PageHdr::Decode(b.data());
  EXPECT_EQ(d.Type, WALIndex);
  EXPECT_EQ(d.PageID, 0x01020304u);
  EXPECT_EQ(d.PrePage, 5u);
  EXPECT_EQ(d.NextPage, 6u);
  EXPECT_EQ(d.UseSize, 300u);
}

TEST(IndexHeadTest, EntryLenIsSixteenBitsAtOffset22AndReservedBytesAreZero) {
  Buffer b(PageSize, 0xFF);
  IndexHead h;
  // UseSize follows the index page rule, 32 + Count * EntryLen: 32 + 3 * 258 = 806.
  h.Hdr = PageHdr{IndexDataIndex, 9, 0, 0, 32 + 3 * 0x0102};
  h.IndexType = IndexTypeBTree;
  h.EntryLen = 0x0102;
  h.Count = 3;
  h.IsLeaf = 1;
  h.Encode(b.data());
  EXPECT_EQ(b[20], IndexTypeBTree);
  EXPECT_EQ(b[21], 0);
  // Checked as single bytes, low byte first, so the little-endian order is proved without going
  // through the load helper.
  EXPECT_EQ(b[22], 0x02);
  EXPECT_EQ(b[23], 0x01);
  EXPECT_EQ(util::LoadLE32(&b[24]), 3u);
  EXPECT_EQ(b[28], 1);
  EXPECT_EQ(b[29], 0);
  EXPECT_EQ(b[30], 0);
  EXPECT_EQ(b[31], 0);
  EXPECT_EQ(b[32], 0xFF);

  // A byte at 21 must not leak into EntryLen.
  b[21] = 0x7F;
  IndexHead d = IndexHead::Decode(b.data());
  EXPECT_EQ(d.EntryLen, 0x0102);
  EXPECT_EQ(d.IndexType, IndexTypeBTree);
  EXPECT_EQ(d.Count, 3u);
  EXPECT_EQ(d.IsLeaf, 1);
  EXPECT_EQ(d.Hdr.PageID, 9u);
}

TEST(FillFactorTest, ClampsToFiftyThroughHundredPercent) {
  struct Case {
    int factor;
    uint32_t threshold;
  } cases[] = {{30, 8192}, {50, 8192}, {75, 12288}, {100, 16384}, {150, 16384}, {-5, 8192}};
  const int saved = BTreeFillFactor.load();
  for (const Case& c : cases) {
    BTreeFillFactor = c.factor;
    EXPECT_EQ(SplitThreshold(), c.threshold) << "factor " << c.factor;
  }
  BTreeFillFactor = saved;
  // Holds only if the saved factor was 100 or more, as the default is.
  EXPECT_EQ(SplitThreshold(), 16384u);
}

TEST(PageCodesTest, MatchTheFileFormat) {
  EXPECT_EQ(PageSize, 16384u);
  EXPECT_EQ(PageHdrSize, 20u);
  EXPECT_EQ(IndexHeadSize, 32u);
  // The codes are compared with literal numbers because they are written to disk: renumbering an
  // enum would make existing pages read as another type.
  EXPECT_EQ(int{TableIndex}, 1);
  EXPECT_EQ(int{DataOverflowPage}, 6);
  EXPECT_EQ(int{WALIndex}, 7);
  EXPECT_EQ(int{IndexTypeTime}, 1);
  EXPECT_EQ(int{IndexTypeBTree}, 5);
  Buffer b = NewBuffer();
  EXPECT_EQ(b.size(), PageSize);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }));
}

}  // namespace
}  // namespace vexa::page
