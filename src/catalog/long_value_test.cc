// The long-value codec on in-memory pages: slots of each place round-trip, chains of
// every page count read back whole, and every kind of chain damage is refused with
// ErrLongValueDamaged rather than read as part of a value.
#include "src/catalog/long_value.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "src/catalog/errors.h"
#include "src/util/endian.h"
#include "testutil/mem_pages.h"

namespace vexa::core {
namespace {

types::Bytes Pattern(size_t n) {
  types::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + i / 7);
  return b;
}

TEST(LongValueTest, SlotsRoundTripInEachPlace) {
  testutil::MemPages pages;
  uint8_t slot[LongSlotSize];
  types::Bytes out;

  const types::Bytes small = Pattern(LongInlineLimit);
  PutInlineSlot(slot, small);
  EXPECT_EQ(ParseLongSlot(slot).place, LongPlace::Inline);
  ASSERT_TRUE(ReadLongValue(pages.Handle(), {}, slot, out));
  EXPECT_EQ(out, small);

  // A row: its version byte and the slot, then the tail.
  const types::Bytes tailValue = Pattern(LongInlineLimit + 1);
  types::Bytes row(1 + LongSlotSize, 0);
  row.insert(row.end(), tailValue.begin(), tailValue.end());
  PutTailSlot(row.data() + 1, static_cast<uint32_t>(tailValue.size()), 1 + LongSlotSize);
  const LongRef tail = ParseLongSlot(std::span(row).subspan(1, LongSlotSize));
  EXPECT_EQ(tail.place, LongPlace::Tail);
  ASSERT_TRUE(ReadLongValue(pages.Handle(), row, std::span(row).subspan(1, LongSlotSize), out));
  EXPECT_EQ(out, tailValue);
  // A tail that would run past the row is refused.
  PutTailSlot(row.data() + 1, static_cast<uint32_t>(tailValue.size() + 1), 1 + LongSlotSize);
  auto past = ReadLongValue(pages.Handle(), row, std::span(row).subspan(1, LongSlotSize), out);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(ErrLongValueDamaged));

  for (size_t n : {size_t{LongInlineLimit + 1}, size_t{OverflowPageBytes},
                   size_t{OverflowPageBytes + 1}, size_t{3 * OverflowPageBytes - 1}}) {
    SCOPED_TRACE(n);
    const types::Bytes value = Pattern(n);
    auto first = WriteChain(pages.Handle(), value);
    ASSERT_TRUE(first) << first.error().Text();
    PutChainSlot(slot, static_cast<uint32_t>(n), *first);
    EXPECT_EQ(ParseLongSlot(slot).place, LongPlace::Chain);
    ASSERT_TRUE(ReadLongValue(pages.Handle(), {}, slot, out));
    EXPECT_EQ(out, value);
    uint32_t walked = 0;
    ASSERT_TRUE(WalkChain(pages.Handle(), *first, static_cast<uint32_t>(n),
                          [&](uint32_t, std::span<const uint8_t>) { ++walked; }));
    EXPECT_EQ(walked, ChainPages(static_cast<uint32_t>(n)));
  }
}

// A chain of three pages, damaged one way each: the read fails, naming the damage.
TEST(LongValueTest, DamagedChainsAreRefused) {
  struct Case {
    const char* name;
    size_t page;  // which page of the chain (0..2)
    std::function<void(uint8_t*)> damage;
    uint32_t length;  // the slot's length (0: the value's own)
  };
  const uint32_t n = 2 * OverflowPageBytes + 100;
  const std::vector<Case> cases = {
      {"another page type", 1, [](uint8_t* p) { p[0] = page::DataIndex; }, 0},
      {"another own id", 0, [](uint8_t* p) { util::StoreLE32(p + 4, 77); }, 0},
      {"another previous page", 2, [](uint8_t* p) { util::StoreLE32(p + 8, 0); }, 0},
      {"a page that holds less", 1, [](uint8_t* p) { util::StoreLE32(p + 16, 400); }, 0},
      {"a chain cut short", 1, [](uint8_t* p) { util::StoreLE32(p + 12, 0); }, 0},
      {"a chain that goes on", 2, [](uint8_t* p) { util::StoreLE32(p + 12, 2); }, 0},
      {"a slot longer than the chain", 0, [](uint8_t*) {}, n + 1},
      {"a slot shorter than the chain", 0, [](uint8_t*) {}, n - 1},
      {"a slot beyond the largest value", 0, [](uint8_t*) {}, MaxLongValueSize + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemPages pages;
    auto first = WriteChain(pages.Handle(), Pattern(n));
    ASSERT_TRUE(first);
    uint32_t id = *first;
    for (size_t i = 0; i < c.page; ++i) id = page::PageHdr::Decode(pages.Get(id)->data()).NextPage;
    {
      auto ref = pages.Handle().Modify(id);
      ASSERT_TRUE(ref);
      c.damage(ref->mut());
    }
    uint8_t slot[LongSlotSize];
    PutChainSlot(slot, c.length != 0 ? c.length : n, *first);
    types::Bytes out;
    auto read = ReadLongValue(pages.Handle(), {}, slot, out);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(ErrLongValueDamaged)) << read.error().Text();
  }
}

}  // namespace
}  // namespace vexa::core
