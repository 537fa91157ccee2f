/*
 * Pins down the helpers for errors, byte order and byte spans by fixed examples. The error tests
 * wrap errors and check what can still be found through the chain. The endian tests compare stored
 * bytes with written-out layouts and read values back, and the span tests aim at the edges: no
 * bytes, one byte, the first and the last position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "src/util/bytes.h"
#include "src/util/endian.h"
#include "src/util/error.h"

namespace vexa::util {
namespace {

inline constexpr ErrorDef ErrTest{"Test", "test failure"};
inline constexpr ErrorDef ErrOther{"Other", "test failure"};  // same text, another error

TEST(ErrorTest, FixedErrorsCompareByIdentityThroughTheChain) {
  Error fixed = ErrTest;
  EXPECT_TRUE(fixed.Is(ErrTest));
  EXPECT_FALSE(fixed.Is(ErrOther));
  // Two wraps deep, so Is must go past the direct cause to reach ErrTest.
  Error wrapped = Error::Wrap("vexa: insert", Error::Wrap("field Age", fixed));
  EXPECT_EQ(wrapped.Text(), "vexa: insert: field Age: test failure");
  EXPECT_TRUE(wrapped.Is(ErrTest));
  EXPECT_FALSE(wrapped.Is(ErrOther));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "field Age: test failure");
  // Equal text is not enough: an error made by Msg points to no definition.
  EXPECT_FALSE(Error::Msg("test failure").Is(ErrTest));
}

TEST(ErrorTest, NameIsTheFixedErrorAtTheRootOfTheChain) {
  EXPECT_EQ(Error(ErrTest).Name(), "Test");
  EXPECT_EQ(Error::Wrap("vexa: insert", Error::Wrap("field Age", ErrOther)).Name(), "Other");
  EXPECT_EQ(Error::Msg("test failure").Name(), "");
  // The root here is an errno error, which has a number but no definition, so the name is empty.
  EXPECT_EQ(Error::Wrap("outer", Error::Errno("open", "/nope", ENOENT)).Name(), "");
}

TEST(ErrorTest, FormattedAndErrnoErrors) {
  // The Chinese characters take several bytes each in UTF-8; the length is measured in bytes, so
  // the closing number is not cut off.
  EXPECT_EQ(Error::Format("描述字符串长度 %d 超过最大限制 %d", 513, 512).Text(),
            "描述字符串长度 513 超过最大限制 512");
  Error e = Error::Errno("open", "/nope", ENOENT);
  EXPECT_EQ(e.ErrnoValue(), ENOENT);
  // Only the path is looked for, as the wording of strerror differs between platforms.
  EXPECT_NE(e.Text().find("/nope"), std::string::npos);
  EXPECT_EQ(Error::Wrap("outer", e).ErrnoValue(), ENOENT);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(ErrTest);
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(f(false).error().Is(ErrTest));
}

TEST(EndianTest, LittleAndBigEndianLayouts) {
  uint8_t b[8] = {};
  StoreLE32(b, 0x01020304);
  EXPECT_EQ(0, std::memcmp(b, "\x04\x03\x02\x01", 4));
  EXPECT_EQ(LoadLE32(b), 0x01020304u);
  StoreBE32(b, 0x01020304);
  EXPECT_EQ(0, std::memcmp(b, "\x01\x02\x03\x04", 4));
  EXPECT_EQ(LoadBE32(b), 0x01020304u);
  StoreBE64(b, 5);
  EXPECT_EQ(b[7], 5);
  EXPECT_EQ(LoadBE64(b), 5u);
  StoreLE16(b, 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(LoadLE16(b), 0xBEEF);
  // As 16 bits, -2 is 0xFFFE, so the high byte 0xFF comes first.
  StoreBE16(b, static_cast<uint16_t>(-2));
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0xFE);
}

// Floating-point values stored for byte order: the bytes of a table of values in
// numeric order are in byte order, and every value comes back bit for bit.
TEST(EndianTest, OrderedFloatsSortAsBytesAndReadBack) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> ascending = {-inf, -1e300,   -2.5,   -1.0, -1e-300, -4.9e-324, -0.0,
                                         0.0,  4.9e-324, 1e-300, 1.0,  2.5,     1e300,     inf};
  std::vector<std::array<uint8_t, 8>> enc64;
  std::vector<std::array<uint8_t, 4>> enc32;
  for (double d : ascending) {
    std::array<uint8_t, 8> b{};
    util::StoreOrderedF64(b.data(), d);
    // Bits are compared because == takes -0.0 and 0.0 as equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(util::LoadOrderedF64(b.data())), std::bit_cast<uint64_t>(d));
    enc64.push_back(b);
    std::array<uint8_t, 4> c{};
    const float f = static_cast<float>(d);
    util::StoreOrderedF32(c.data(), f);
    EXPECT_EQ(std::bit_cast<uint32_t>(util::LoadOrderedF32(c.data())), std::bit_cast<uint32_t>(f));
    enc32.push_back(c);
  }
  // Arrays of unsigned bytes compare byte by byte from the front, in the same order as memcmp.
  EXPECT_TRUE(std::is_sorted(enc64.begin(), enc64.end()));
  // Narrowed to float, neighbours may meet; the order never reverses.
  EXPECT_TRUE(std::is_sorted(enc32.begin(), enc32.end()));
  // The stored form: 1.0 is 3FF0... with the sign bit set; -1.0 every bit flipped.
  std::array<uint8_t, 8> one{}, minusOne{};
  util::StoreOrderedF64(one.data(), 1.0);
  util::StoreOrderedF64(minusOne.data(), -1.0);
  EXPECT_EQ(one, (std::array<uint8_t, 8>{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  // The bits of -1.0 are BFF0 followed by zeros; flipping them all gives 400F and then FF bytes.
  EXPECT_EQ(minusOne, (std::array<uint8_t, 8>{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // NaN payloads survive.
  const double nan = std::bit_cast<double>(uint64_t{0x7FF8000000000123});
  std::array<uint8_t, 8> n{};
  util::StoreOrderedF64(n.data(), nan);
  // A NaN never equals itself, so only its bits can show that it came back.
  EXPECT_EQ(std::bit_cast<uint64_t>(util::LoadOrderedF64(n.data())), 0x7FF8000000000123u);
}

TEST(UtilsTest, BytesToStringStopsAtFirstZero) {
  const uint8_t with_zero[] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(BytesToString(with_zero), "ab");
  const uint8_t full[] = {'x', 'y', 'z'};
  EXPECT_EQ(BytesToString(full), "xyz");
  EXPECT_EQ(BytesToString({}), "");
  EXPECT_TRUE(IsHighBitSet(0x80));
  EXPECT_TRUE(IsHighBitSet(0x84));
  EXPECT_FALSE(IsHighBitSet(0x7F));
}

// A single set byte anywhere (first, inside, last) makes a span non-zero.
TEST(UtilsTest, AllZeroFindsAnySetByte) {
  EXPECT_TRUE(AllZero({}));
  std::vector<uint8_t> page(16384, 0);
  EXPECT_TRUE(AllZero(page));
  // Byte 0 is caught by the test of the first byte, the others by the compare of neighbours.
  for (size_t at : {size_t{0}, size_t{1}, size_t{4097}, page.size() - 1}) {
    page[at] = 0x01;
    EXPECT_FALSE(AllZero(page)) << "byte " << at;
    // The bytes before the set one are still zero; for position 0 this is the empty span.
    EXPECT_TRUE(AllZero(std::span<const uint8_t>(page).first(at))) << "before byte " << at;
    page[at] = 0;
  }
  // With one byte there are no neighbours to compare, so the first-byte test alone must find it.
  const uint8_t one[] = {0x80};
  EXPECT_FALSE(AllZero(one));
}

}  // namespace
}  // namespace vexa::util
