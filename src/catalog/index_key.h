// The keys that B-tree and composite indexes hold, and when two of them are one key.
//
// An index key is the slot of the index's column as the row encoder writes it. A
// row that does not hold the column (it was written before the column was added, or
// the column cannot be decoded in it) reads the column as its zero, and an index
// holds it under the zero slot (ZeroSlot), so that every read path (scan, index,
// count) returns the same rows.
//
// Unique indexes and queries compare keys alike. Two slots are one key when every
// "=" condition matches both:
//   - float32 and float64 slots: -0.0 and +0.0 are one key (a query compares them as
//     numbers); other values, NaNs included, are compared by their bits;
//   - byte-string slots (16 to 256 bytes, dynamic): the bytes up to the first zero
//     byte are the key, what follows it is not (text reads back up to its first zero
//     byte), so "n6" and "n6\0zz" are one key;
//   - integer slots: their bytes.
// A unique index over several columns refuses a row only when every one of its
// columns is one key with another row's.
//
// A nullable column's slot, and so its key, starts with the presence byte: every
// row is indexed, nulls under the all-zero slot, which sorts before every value
// (whose keys start with 1). A null is no key for uniqueness: two nulls never
// collide, and a row with a null in any column of a unique index is never refused.
//
// Thread-safety: pure functions.
#ifndef VEXA_CATALOG_INDEX_KEY_H_
#define VEXA_CATALOG_INDEX_KEY_H_

#include <cstdint>
#include <span>

#include "src/catalog/field_types.h"
#include "src/catalog/stored_table.h"

namespace vexa::core {

// The slot of a column of type `typeByte` (bit 7 ignored) given no value: zero
// bytes, or the stored form of +0.0 for a float column. A view of static storage,
// getFieldSize(typeByte) bytes long.
std::span<const uint8_t> ZeroSlot(uint8_t typeByte);

// The slot of column `f` given no value: ZeroSlot of its type, or for a nullable
// column the null slot (SlotWidth(f) zero bytes).
std::span<const uint8_t> ZeroSlot(const types::FieldInfo& f);
// Whether `slot` of column `f` holds a null (f nullable, presence byte 0).
bool IsNullKey(const types::FieldInfo& f, std::span<const uint8_t> slot);

// Writes ZeroSlot(typeByte) into `slot`.
void WriteZeroSlot(uint8_t typeByte, uint8_t* slot);

// `slot` in the form in which slots that are one key are equal: -0.0 as +0.0, the
// bytes of a byte string after its first zero byte as zeros.
types::Bytes CanonicalKey(uint8_t typeByte, std::span<const uint8_t> slot);
// The same for a slot of column `f`, whose presence byte, when nullable, is kept.
types::Bytes CanonicalKey(const types::FieldInfo& f, std::span<const uint8_t> slot);

// The inclusive range of slots that are one key with `slot`, in the byte order in
// which indexes keep keys.
KeyRange SameKeyRange(uint8_t typeByte, std::span<const uint8_t> slot);
// The same for a slot of column `f` (a nullable one's presence byte leads the bounds).
KeyRange SameKeyRange(const types::FieldInfo& f, std::span<const uint8_t> slot);

}  // namespace vexa::core

#endif  // VEXA_CATALOG_INDEX_KEY_H_
