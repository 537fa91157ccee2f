// Decoding stored rows back into column values.
//
// An encoded row is its schema version's number followed by one slot per position
// of that version (see stored_table.h). A row is decoded by its own version, with the
// column types of the master field list:
//   - a column dropped since the row was written is left out;
//   - a column added after the row was written is not in the row;
//   - a column that was dropped and added again under its name (a revival) is a new
//     master entry: rows written before the drop hold the old entry, whose type byte
//     keeps the width and type they were written with. Such a row reads the revived
//     column from the old entry's slot when both have the same type code; with
//     another type code the row holds the revived column undecodable (no value), and
//     it is never read as the new type.
// Slot values come back as the row encoder took them: 1-byte columns as uint8_t,
// 2-byte as int16_t, 4-byte as int32_t, 8-byte as uint64_t (integers big-endian in
// the slot), float32 as float and float64 as double (the order-preserving encoding
// of util::StoreOrderedF32), byte-string columns (fixed and dynamic) as the whole
// slot, text and blob columns as their whole value (from the slot, the row's tail or
// its overflow chain: src/catalog/long_value.h; a damaged one fails the decode with
// ErrLongValueDamaged, never returning part of it). A nullable column's slot starts
// with its presence byte: 0 reads as types::Null, otherwise the value follows in the
// rest of the slot. Slot and Locate give the whole slot, presence byte included (the
// form of index keys).
//
// Files written before revivals took new entries revived a column in its old master
// entry, giving it the new type code, which is all the schema record keeps; rows
// written before such a revival hold the slot at the width it had then. For a row of
// version v, a column that was dropped after v and revived in place later is
// "uncertain". Slots before the first uncertain one are placed from the row's start,
// slots after the last one from its end. With one uncertain column its width in the
// row is what the others leave: the column is read by its type now when that is its
// width now (a 4- or 8-byte column revived between integer and float of one width
// cannot be told apart), and is undecodable otherwise. With two or more, the
// uncertain columns and the slots between them are undecodable. No slot is ever
// read across a slot boundary or past the row.
//
// Thread-safety: a RowDecoder is used by one thread; it reads its Table's schema,
// which must not change while it is in use.
#ifndef VEXA_CATALOG_ROW_H_
#define VEXA_CATALOG_ROW_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "src/catalog/field_types.h"
#include "src/util/error.h"

namespace vexa::core {

class Table;

// One column of a decoded row.
struct ColumnValue {
  uint8_t Position = 0;       // the column's position in the master field list
  types::FieldType Type = 0;  // the type code the slot was read with (1..14)
  // none: the slot cannot be read in this row; types::Null: a nullable column's null.
  std::optional<types::Value> Value;
};

// A stored row decoded by its own schema version.
struct Row {
  // The 8-byte big-endian prefix the key index stores in front of the row: the
  // primary key. (The first row of each data page that a time index opens without
  // a record id carries a copy of its own first 8 bytes there instead.)
  uint64_t PK = 0;
  uint8_t Version = 0;
  // The row's columns that are not dropped, in slot order.
  std::vector<ColumnValue> Columns;

  // The column at master position `position`, or nullptr when the row has none.
  const ColumnValue* Column(uint8_t position) const;
};

class RowDecoder {
 public:
  explicit RowDecoder(const Table& table) : table_(table) {}

  // Decodes an encoded row (version byte first). Fails with ErrRowDamaged for an
  // empty row and ErrRowVersionUnknown for a version the table does not have.
  Result<Row> Decode(std::span<const uint8_t> encodedRow) const;
  // Decodes a stored row: the 8-byte prefix (the primary key), then the encoded row.
  // ErrRowDamaged when it is shorter than 9 bytes.
  Result<Row> DecodeStored(std::span<const uint8_t> storedRow) const;
  // Decode into `row`, reusing the storage of its columns (and of their byte
  // values): a read that decodes row after row into one Row allocates only while
  // its rows grow. `row.PK` is left as it is. Errors as Decode's; `row` is then
  // unspecified.
  Result<void> DecodeInto(std::span<const uint8_t> encodedRow, Row& row) const;
  // The slot of master position `position` in an encoded row, cut by the row's own
  // layout (for a revived column, the slot of the entry it revived when the row
  // holds that one); none when the row does not hold the column or the slot is
  // undecodable.
  // Whether the row's layout has a slot for master position `position` (decodable or
  // not): false when the row was written before the column existed.
  bool Holds(std::span<const uint8_t> encodedRow, uint8_t position) const;
  std::optional<std::span<const uint8_t>> Slot(std::span<const uint8_t> encodedRow,
                                               uint8_t position) const;
  // Where that slot lies in the row and the type code it is read with (the column's
  // type, or the type of its width in a row written before the column's revival);
  // `decodable` false when the row holds the column but it cannot be read (as Decode
  // leaves its value empty), the place then naming nothing. None when the row does
  // not hold the column.
  struct Place {
    size_t offset = 0;
    uint16_t width = 0;
    types::FieldType type = 0;
    bool decodable = true;
    // The slot starts with a presence byte (0: null), which offset and width include.
    bool nullable = false;
  };
  std::optional<Place> Locate(std::span<const uint8_t> encodedRow, uint8_t position) const;

 private:
  struct SlotInfo {
    uint8_t position;
    uint16_t width;  // width by the master list now
    bool nullable;   // the slot starts with a presence byte
    bool uncertain;  // dropped after the version and revived in place later
    int column;      // the live master position read from the slot; -1: none
    bool decodable;  // false: the live column's type differs from the slot's
  };
  // A slot as it lies in one row.
  struct Cut {
    size_t offset = 0;
    uint16_t width = 0;
    types::FieldType type = 0;
    bool readable = false;
    bool nullable = false;
  };
  struct Layout {
    std::vector<SlotInfo> slots;
    int firstUncertain = -1;  // index of the first uncertain slot, -1 if none
    int lastUncertain = -1;   // index of the last uncertain slot
    int uncertainCount = 0;
    int damaged = -1;  // index of the first slot outside the master list, -1 if none
    // The cuts for rows of cutLen bytes (rows of one version mostly share a length).
    size_t cutLen = SIZE_MAX;
    std::vector<Cut> cuts;
  };

  // The whole value of a text or blob slot of `encodedRow` into `v` (reusing its
  // bytes); ErrLongValueDamaged as ReadLongValue.
  Result<void> decodeLong(std::span<const uint8_t> encodedRow, std::span<const uint8_t> slot,
                          std::optional<types::Value>& v) const;
  // The layout of version `number` (cached), or nullptr when there is none.
  Layout* layoutOf(uint8_t number) const;
  // Where each slot of `layout` lies in a row of `rowLen` bytes.
  const std::vector<Cut>& cut(Layout& layout, size_t rowLen) const;

  const Table& table_;
  mutable std::unordered_map<uint8_t, Layout> layouts_;  // nodes stay where they are
  mutable Layout* last_ = nullptr;                       // the layout found last
  mutable uint8_t lastNumber_ = 0;
};

// The live master entry that revived the dropped entry `dropped` of `fields` (a
// later entry of the same name, not dropped), or -1. Rows listing `dropped` hold
// that column's value in `dropped`'s slot when the two entries have the same type
// code (RevivedAlike).
int RevivalOf(std::span<const types::FieldInfo> fields, uint8_t dropped);
// True when entries `dropped` and `revived` have the same type code.
bool RevivedAlike(std::span<const types::FieldInfo> fields, uint8_t dropped, uint8_t revived);

// The value in a slot of type `type` (its low 7 bits), as the row encoder took it.
types::Value DecodeSlot(types::FieldType type, std::span<const uint8_t> slot);

}  // namespace vexa::core

#endif  // VEXA_CATALOG_ROW_H_
