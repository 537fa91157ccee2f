/*
 * Turns encoded rows into column values, using the schema version named by each row's first byte.
 * layoutOf works out which live column each slot of a version feeds, cut places those slots for a
 * given row length, and DecodeInto and Locate read through the two. Layouts and cuts are cached
 * inside the decoder, even by const methods, so a schema change calls for a new RowDecoder, and
 * the cuts for one row length are overwritten by those for the next.
 */
#include "src/catalog/row.h"

#include <algorithm>

#include "src/catalog/errors.h"
#include "src/catalog/long_value.h"
#include "src/catalog/stored_table.h"
#include "src/util/bytes.h"
#include "src/util/endian.h"

namespace vexa::core {

const ColumnValue* Row::Column(uint8_t position) const {
  for (const ColumnValue& c : Columns) {
    if (c.Position == position) return &c;
  }
  return nullptr;
}

namespace {

// A stored name up to its first zero byte, as revivals match names.
std::string_view storedName(const std::string& name) {
  return std::string_view(name).substr(0, name.find('\0'));
}

}  // namespace

// Searches only behind the dropped entry, since a revival is a later entry, and takes the first
// live one of that name. The high bit of FieldType marks an entry as dropped. A position outside
// the list gives -1 too.
int RevivalOf(std::span<const types::FieldInfo> fields, uint8_t dropped) {
  if (dropped >= fields.size()) return -1;
  const std::string_view name = storedName(fields[dropped].FieldName);
  for (size_t q = size_t{dropped} + 1; q < fields.size(); ++q) {
    if (!util::IsHighBitSet(fields[q].FieldType) && storedName(fields[q].FieldName) == name)
      return static_cast<int>(q);
  }
  return -1;
}

// The mask removes the dropped mark, which the old entry carries and the live one does not.
// Nullable must agree as well, because a nullable slot has one more byte in front of its value.
bool RevivedAlike(std::span<const types::FieldInfo> fields, uint8_t dropped, uint8_t revived) {
  return (fields[dropped].FieldType & 0x7F) == (fields[revived].FieldType & 0x7F) &&
         fields[dropped].Nullable == fields[revived].Nullable;
}

// Expects the slot without its presence byte. A slot too short for its number type is not read as
// a number but falls through to the plain bytes at the end.
types::Value DecodeSlot(types::FieldType type, std::span<const uint8_t> slot) {
  switch (type & 0x7F) {
    case types::FieldType_1byte:
      if (slot.size() >= 1) return slot[0];
      break;
    case types::FieldType_2byte:
      if (slot.size() >= 2) return static_cast<int16_t>(util::LoadBE16(slot.data()));
      break;
    case types::FieldType_4byte:
      if (slot.size() >= 4) return static_cast<int32_t>(util::LoadBE32(slot.data()));
      break;
    case types::FieldType_8byte:
      if (slot.size() >= 8) return util::LoadBE64(slot.data());
      break;
    case types::FieldType_Float32:
      if (slot.size() >= 4) return util::LoadOrderedF32(slot.data());
      break;
    case types::FieldType_Float64:
      if (slot.size() >= 8) return util::LoadOrderedF64(slot.data());
      break;
    default:
      break;
  }
  return types::Bytes(slot.begin(), slot.end());
}

RowDecoder::Layout* RowDecoder::layoutOf(uint8_t number) const {
  // Rows of one version mostly follow each other.
  if (last_ != nullptr && lastNumber_ == number) return last_;
  // The map must be one whose elements stay put when it grows, because last_ and the callers keep
  // pointers into it.
  if (auto it = layouts_.find(number); it != layouts_.end()) {
    lastNumber_ = number;
    return last_ = &it->second;
  }
  const auto& versions = table_.Versions();
  const auto& fields = table_.Fields();
  size_t vi = 0;
  while (vi < versions.size() && versions[vi].Version != number) ++vi;
  if (vi == versions.size()) return nullptr;

  Layout layout;
  const std::vector<uint8_t>& listed = versions[vi].FieldIndices;
  for (uint8_t p : listed) {
    SlotInfo s{p, 0, false, false, -1, true};
    if (p >= fields.size()) {
      // A position outside the master list: a damaged schema; nothing from here on
      // can be placed.
      if (layout.damaged < 0) layout.damaged = static_cast<int>(layout.slots.size());
      layout.slots.push_back(s);
      continue;
    }
    s.width = types::SlotWidth(fields[p]);
    s.nullable = fields[p].Nullable;
    // Dropped after this version and revived in place later: its type may have changed.
    bool absent = false;
    // Relies on versions being listed from oldest to newest. If position 2 is in version 1,
    // missing from version 2 and back in version 3, it is uncertain for rows of version 1 but not
    // for rows of version 3.
    for (size_t j = vi + 1; j < versions.size() && !s.uncertain; ++j) {
      const auto& idx = versions[j].FieldIndices;
      const bool present = std::find(idx.begin(), idx.end(), p) != idx.end();
      if (!present) absent = true;
      if (present && absent) s.uncertain = true;
    }
    if (!util::IsHighBitSet(fields[p].FieldType)) {
      // A live entry feeds its own column. A dropped one feeds its revival, unless this version
      // lists the revival too: that slot then supplies the column, which would otherwise appear
      // twice in the row. With neither, column stays -1 and the slot only takes up space.
      s.column = p;
    } else if (const int q = RevivalOf(fields, p);
               q >= 0 && std::find(listed.begin(), listed.end(), q) == listed.end()) {
      s.column = q;
      s.decodable = RevivedAlike(fields, p, static_cast<uint8_t>(q));
    }
    if (s.uncertain) {
      if (layout.firstUncertain < 0) layout.firstUncertain = static_cast<int>(layout.slots.size());
      layout.lastUncertain = static_cast<int>(layout.slots.size());
      ++layout.uncertainCount;
    }
    layout.slots.push_back(s);
  }
  lastNumber_ = number;
  return last_ = &layouts_.emplace(number, std::move(layout)).first->second;
}

// Places slots from both ends of the row. Take widths 4, 8 (uncertain) and 2: in a row of 15 bytes
// the first slot is at 1, the last at 13, and the 8 bytes left at 5 match the middle slot's width.
// In a row of 11 bytes only 4 are left there, so the middle slot stays unreadable while the other
// two are still read.
const std::vector<RowDecoder::Cut>& RowDecoder::cut(Layout& layout, size_t rowLen) const {
  if (layout.cutLen == rowLen) return layout.cuts;
  const auto& fields = table_.Fields();
  const size_t n = layout.slots.size();
  std::vector<Cut>& cuts = layout.cuts;
  cuts.assign(n, Cut{});
  layout.cutLen = rowLen;
  for (size_t i = 0; i < n; ++i) {
    const SlotInfo& s = layout.slots[i];
    cuts[i].width = s.width;
    cuts[i].nullable = s.nullable;
    // Taken from the live column the slot feeds, not from the slot's own entry; 0 when it feeds
    // none.
    cuts[i].type = s.column >= 0 ? (fields[s.column].FieldType & 0x7F) : 0;
  }
  // Slots from `limit` on cannot be placed in this row.
  const size_t limit = layout.damaged >= 0 ? static_cast<size_t>(layout.damaged) : n;
  // Slots before the first uncertain one lie from the row's start.
  const size_t first = layout.uncertainCount > 0 ? static_cast<size_t>(layout.firstUncertain) : n;
  // Byte 0 is the row's version number.
  size_t off = 1;
  for (size_t i = 0; i < first; ++i) {
    cuts[i].offset = off;
    // A slot that would run past the end of a short row is marked unreadable rather than cut off.
    cuts[i].readable = i < limit && off + cuts[i].width <= rowLen;
    off += cuts[i].width;
  }
  // Without an uncertain slot everything is placed by now. With a damaged position the widths
  // behind it are unknown, so nothing can be counted back from the row's end.
  if (first == n || limit < n) return cuts;
  // Slots after the last uncertain one lie back to back up to the row's end.
  const size_t last = static_cast<size_t>(layout.lastUncertain);
  size_t tail = 0;
  for (size_t i = last + 1; i < n; ++i) tail += cuts[i].width;
  // Both ends must fit without overlapping; this also keeps the subtractions below from wrapping.
  if (rowLen < off + tail) return cuts;
  size_t back = rowLen - tail;
  for (size_t i = last + 1; i < n; ++i) {
    cuts[i].offset = back;
    cuts[i].readable = true;
    back += cuts[i].width;
  }
  // One uncertain slot fills what the others leave; it is read when that is its
  // width now.
  if (first == last && rowLen - tail - off == cuts[first].width) {
    cuts[first].offset = off;
    cuts[first].readable = true;
  }
  return cuts;
}

Result<Row> RowDecoder::Decode(std::span<const uint8_t> encodedRow) const {
  Row row;
  if (auto r = DecodeInto(encodedRow, row); !r) return Fail(r.error());
  return row;
}

namespace {

// `v` set to the slot's value, reusing the byte buffer `v` holds.
void assignSlot(std::optional<types::Value>& v, types::FieldType type,
                std::span<const uint8_t> slot) {
  if (v) {
    if (auto* bytes = std::get_if<types::Bytes>(&*v)) {
      const types::FieldType t = type & 0x7F;
      // Depends on the codes between these two all being plain byte strings, which DecodeSlot
      // returns as they are.
      const bool isBytes = t >= types::FieldType_16byte && t <= types::FieldType_Dynamicbyte;
      if (isBytes) {
        bytes->assign(slot.begin(), slot.end());
        return;
      }
    }
  }
  v = DecodeSlot(type, slot);
}

}  // namespace

Result<void> RowDecoder::decodeLong(std::span<const uint8_t> encodedRow,
                                    std::span<const uint8_t> slot,
                                    std::optional<types::Value>& v) const {
  // A null, a number or no value left from an earlier row is replaced first, so the std::get below
  // finds bytes.
  if (!v || !std::holds_alternative<types::Bytes>(*v)) v = types::Bytes();
  return ReadLongValue(table_.Pages(), encodedRow, slot, std::get<types::Bytes>(*v));
}

// Overwrites the columns of `row` in place, n counting those filled so far. A Row that held 5
// columns and now receives 3 keeps the first 3 with their buffers, and the final resize drops the
// other 2.
Result<void> RowDecoder::DecodeInto(std::span<const uint8_t> encodedRow, Row& row) const {
  if (encodedRow.empty()) return Fail(ErrRowDamaged);
  Layout* layout = layoutOf(encodedRow[0]);
  if (layout == nullptr) return Fail(ErrRowVersionUnknown);
  const std::vector<Cut>& cuts = cut(*layout, encodedRow.size());
  row.Version = encodedRow[0];
  size_t n = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const SlotInfo& s = layout->slots[i];
    if (s.column < 0) continue;  // dropped
    if (n == row.Columns.size()) row.Columns.emplace_back();
    ColumnValue& c = row.Columns[n++];
    c.Position = static_cast<uint8_t>(s.column);
    c.Type = cuts[i].type;
    // No value at all means the column cannot be read in this row, which callers must keep apart
    // from types::Null, a null that was stored.
    if (!cuts[i].readable || !s.decodable) {
      c.Value.reset();
      continue;
    }
    std::span<const uint8_t> slot = encodedRow.subspan(cuts[i].offset, cuts[i].width);
    if (cuts[i].nullable) {
      if (slot.empty() || slot[0] == 0) {
        c.Value = types::Null{};
        continue;
      }
      slot = slot.subspan(1);
    }
    // The presence byte is already gone, so a long slot begins at its length field. The whole row
    // goes along because tail offsets count from its version byte.
    if (!types::IsLongValue(c.Type)) {
      assignSlot(c.Value, c.Type, slot);
    } else if (auto r = decodeLong(encodedRow, slot, c.Value); !r) {
      return Fail(Error::Wrap("column \"" + table_.Fields()[s.column].FieldName + "\"", r.error()));
    }
  }
  row.Columns.resize(n);
  return {};
}

Result<Row> RowDecoder::DecodeStored(std::span<const uint8_t> storedRow) const {
  // Eight bytes of prefix and at least the version byte.
  if (storedRow.size() < 9) return Fail(ErrRowDamaged);
  auto row = Decode(storedRow.subspan(8));
  if (!row) return row;
  row->PK = util::LoadBE64(storedRow.data());
  return row;
}

bool RowDecoder::Holds(std::span<const uint8_t> encodedRow, uint8_t position) const {
  if (encodedRow.empty()) return false;
  const Layout* layout = layoutOf(encodedRow[0]);
  if (layout == nullptr) return false;
  // Looks only at the version's layout, never at the row's length, so a column whose slot is cut
  // off still counts as held.
  return std::any_of(layout->slots.begin(), layout->slots.end(),
                     [&](const SlotInfo& s) { return s.column == position; });
}

std::optional<std::span<const uint8_t>> RowDecoder::Slot(std::span<const uint8_t> encodedRow,
                                                         uint8_t position) const {
  auto place = Locate(encodedRow, position);
  // An undecodable place has offset and width 0 and must not be cut from the row.
  if (!place || !place->decodable) return std::nullopt;
  return encodedRow.subspan(place->offset, place->width);
}

std::optional<RowDecoder::Place> RowDecoder::Locate(std::span<const uint8_t> encodedRow,
                                                    uint8_t position) const {
  if (encodedRow.empty()) return std::nullopt;
  Layout* layout = layoutOf(encodedRow[0]);
  if (layout == nullptr) return std::nullopt;
  for (size_t i = 0; i < layout->slots.size(); ++i) {
    // Slots that feed no column have -1 here, which equals no position.
    if (layout->slots[i].column != position) continue;
    const std::vector<Cut>& cuts = cut(*layout, encodedRow.size());
    if (!cuts[i].readable || !layout->slots[i].decodable) return Place{0, 0, 0, false, false};
    // Copied out by value, since the next call of cut for this version may overwrite the cuts.
    return Place{cuts[i].offset, cuts[i].width, cuts[i].type, true, cuts[i].nullable};
  }
  return std::nullopt;
}

}  // namespace vexa::core
