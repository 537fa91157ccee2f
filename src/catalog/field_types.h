// Field types: the closed set of column types, their widths in an encoded row, and
// the records in which columns (FieldInfo) and column values (FieldValue) travel
// between the model layer and the storage core.
//
// A FieldType is a one-byte code 1..14; the code is a running number, not a width
// (code 3 is 4 bytes wide, code 4 is 8; the floating-point codes 11 and 12 are 4
// and 8 bytes wide; the long-value codes 13 (text) and 14 (blob) came last and keep
// a 16-byte slot that holds a short value or says where a long one lies, see
// src/catalog/long_value.h). In a table's master field list bit 7 of a
// stored type byte marks a dropped column; getFieldSize masks it off, the registry
// functions (GetSize, IsDynamic) look codes up unmasked.
//
// Thread-safety: the registry is built once, on first use, under the language's
// static-initialisation guarantee and never changed, so every function here may be
// called from any thread without a lock.
#ifndef VEXA_CATALOG_FIELD_TYPES_H_
#define VEXA_CATALOG_FIELD_TYPES_H_

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vexa::types {

using FieldType = uint8_t;
using Bytes = std::vector<uint8_t>;

inline constexpr FieldType FieldType_1byte = 1;
inline constexpr FieldType FieldType_2byte = 2;
inline constexpr FieldType FieldType_4byte = 3;
inline constexpr FieldType FieldType_8byte = 4;
inline constexpr FieldType FieldType_16byte = 5;
inline constexpr FieldType FieldType_32byte = 6;
inline constexpr FieldType FieldType_64byte = 7;
inline constexpr FieldType FieldType_128byte = 8;
inline constexpr FieldType FieldType_256byte = 9;
inline constexpr FieldType FieldType_Dynamicbyte = 10;
inline constexpr FieldType FieldType_Float32 = 11;
inline constexpr FieldType FieldType_Float64 = 12;
inline constexpr FieldType FieldType_Text = 13;
inline constexpr FieldType FieldType_Blob = 14;
// The highest registered code.
inline constexpr FieldType MaxFieldType = FieldType_Blob;

// Width of the widest fixed byte-string type (FieldType_256byte).
inline constexpr int MaxInlineStringSize = 256;
// Width of the dynamic type's slot in a row.
inline constexpr uint16_t DynamicSlotSize = 12;

// One registry entry.
struct TypeInfo {
  std::string Name;
  uint16_t Size = 0;  // width of the type's slot in an encoded row
  bool IsDynamic = false;
};

using TypeRegistry = std::unordered_map<FieldType, TypeInfo>;

// The registry: exactly the fourteen codes 1..14.
const TypeRegistry& typeRegistry();

// The registry Size of `t`; 0 when `t` is not a registered code (looked up unmasked).
uint16_t GetSize(FieldType t);
// True for the dynamic type only (looked up unmasked).
bool IsDynamic(FieldType t);

// The slot width of a stored type byte: GetSize of the byte masked with 0x7F (so a
// dropped column keeps its width); 12 for the dynamic type, 0 for unknown codes.
uint16_t getFieldSize(uint8_t typeByte);

// True for the floating-point codes 11 and 12 (looked up unmasked).
inline bool IsFloat(FieldType t) { return t == FieldType_Float32 || t == FieldType_Float64; }
// True for the long-value codes 13 (text) and 14 (blob) (bit 7 masked off).
inline bool IsLongValue(FieldType t) {
  return (t & 0x7F) == FieldType_Text || (t & 0x7F) == FieldType_Blob;
}

// One column: its type code (bit 7 set marks a dropped column in a master field
// list), its name as bytes (at most 255 of them fit a schema record) and whether it
// may hold a null. The schema record keeps the nullable mark as bit 6 of the stored
// type byte (NullableTypeBit); in memory FieldType never carries it.
struct FieldInfo {
  types::FieldType FieldType = 0;
  std::string FieldName;
  bool Nullable = false;

  bool operator==(const FieldInfo&) const = default;
};

// Bit 6 of a stored type byte: the column is nullable.
inline constexpr uint8_t NullableTypeBit = 0x40;

// The width of a column's slot in a row: getFieldSize of its type, one more for a
// nullable column, whose slot starts with its presence byte (1: a value follows,
// 0: null, the rest of the slot zero).
inline uint16_t SlotWidth(const FieldInfo& f) {
  return static_cast<uint16_t>(getFieldSize(f.FieldType) + (f.Nullable ? 1 : 0));
}

// Sum of the slot widths of `fields` in 16-bit arithmetic (no version byte): the
// RowSize a table's catalog record stores. Codes are looked up unmasked, so a
// dropped or unknown code counts 0.
uint16_t CalcRowSize(std::span<const FieldInfo> fields);

// A column value. The row encoder accepts, by the column's type code:
//   1: uint8_t          2: int16_t          3: int32_t          4: uint64_t
//   5..10: Bytes (cut to the slot, the rest of the slot zero)
//   11: float           12: double
//   13, 14: Bytes of any length up to MaxLongValueSize (src/catalog/long_value.h)
// Any other pairing for an integer or floating-point column is refused by the
// encoder; a byte-string column given a number is left zero. Null is the absent
// value of a nullable column; any other column given it holds its zero.
struct Null {
  bool operator==(const Null&) const = default;
};
using Value = std::variant<uint8_t, int16_t, int32_t, uint64_t, Bytes, float, double, Null>;

inline bool IsNull(const Value& v) { return std::holds_alternative<Null>(v); }

// One column value of a row insert.
struct FieldValue {
  std::string FieldName;
  types::Value Value;
};

}  // namespace vexa::types

#endif  // VEXA_CATALOG_FIELD_TYPES_H_
