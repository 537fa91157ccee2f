/*
 * Pins down the type registry and the width functions built on it: the full table of codes, the
 * difference between masked and unmasked lookup, and the 16-bit sum of row widths.
 */
#include "src/catalog/field_types.h"

#include <gtest/gtest.h>

namespace vexa::types {
namespace {

// GetSize and IsDynamic are checked next to the registry entry, because GetSize answers from its
// own array and could differ from the map.
TEST(TypesTest, RegistryHoldsExactlyTheFourteenCodes) {
  struct Want {
    FieldType code;
    const char* name;
    uint16_t size;
    bool dynamic;
  };
  const Want want[] = {
      {FieldType_1byte, "int8", 1, false},        {FieldType_2byte, "int16", 2, false},
      {FieldType_4byte, "int32", 4, false},       {FieldType_8byte, "int64", 8, false},
      {FieldType_16byte, "16byte", 16, false},    {FieldType_32byte, "32byte", 32, false},
      {FieldType_64byte, "64byte", 64, false},    {FieldType_128byte, "128byte", 128, false},
      {FieldType_256byte, "256byte", 256, false}, {FieldType_Dynamicbyte, "dynamic", 12, true},
      {FieldType_Float32, "float32", 4, false},   {FieldType_Float64, "float64", 8, false},
      {FieldType_Text, "text", 16, false},        {FieldType_Blob, "blob", 16, false},
  };
  // The count closes the set: fourteen distinct codes found among fourteen entries leave no room
  // for a fifteenth.
  ASSERT_EQ(typeRegistry().size(), 14u);
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    const TypeInfo& info = typeRegistry().at(w.code);
    EXPECT_EQ(info.Name, w.name);
    EXPECT_EQ(info.Size, w.size);
    EXPECT_EQ(info.IsDynamic, w.dynamic);
    EXPECT_EQ(GetSize(w.code), w.size);
    EXPECT_EQ(IsDynamic(w.code), w.dynamic);
  }
  EXPECT_EQ(MaxInlineStringSize, GetSize(FieldType_256byte));
}

TEST(TypesTest, UnknownAndMarkedCodes) {
  // 0x84 is code 4 with bit 7 set. These lookups do not mask, so it is as unknown as 0, 15 or 200.
  for (FieldType t : {0, 15, 200, 0x84}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(GetSize(t), 0);
    EXPECT_FALSE(IsDynamic(t));
  }
  // Codes are running numbers, not widths.
  EXPECT_EQ(GetSize(3), 4);
  EXPECT_EQ(GetSize(4), 8);
  // A stored type byte with the dropped mark keeps its width through getFieldSize.
  EXPECT_EQ(getFieldSize(0x84), 8);
  EXPECT_EQ(getFieldSize(0x8A), 12);
  EXPECT_EQ(getFieldSize(FieldType_Dynamicbyte), 12);
  EXPECT_EQ(getFieldSize(0), 0);
  EXPECT_EQ(getFieldSize(0x8B), 4);
  EXPECT_EQ(getFieldSize(0x8D), 16);  // a dropped text column
  // 0x8F masks to 15, one past the highest code, so masking alone does not give a byte a width.
  EXPECT_EQ(getFieldSize(0x8F), 0);
}

TEST(TypesTest, CalcRowSize) {
  EXPECT_EQ(CalcRowSize({}), 0);
  std::vector<FieldInfo> fields = {
      {FieldType_8byte, "a"}, {FieldType_32byte, "b"}, {FieldType_Dynamicbyte, "c"}};
  EXPECT_EQ(CalcRowSize(fields), 8 + 32 + 12);
  // Unknown codes count 0; the sum wraps in 16 bits.
  std::vector<FieldInfo> wide(257, FieldInfo{FieldType_256byte, "x"});
  wide.push_back({0, "unknown"});
  // 257 * 256 is 65792, which wraps to 65792 - 65536 = 256; the unknown column adds nothing.
  EXPECT_EQ(CalcRowSize(wide), static_cast<uint16_t>(257 * 256));
}

}  // namespace
}  // namespace vexa::types
