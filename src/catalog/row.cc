#include "src/catalog/row.h"

#include <algorithm>

#include "src/catalog/errors.h"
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

types::FieldType TypeOfWidth(uint16_t width) {
  for (types::FieldType t = types::FieldType_1byte; t <= types::FieldType_Dynamicbyte; ++t) {
    if (types::getFieldSize(t) == width) return t;
  }
  return 0;
}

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
  for (uint8_t p : versions[vi].FieldIndices) {
    SlotInfo s{p, 0, false};
    if (p < fields.size()) {
      s.width = types::getFieldSize(fields[p].FieldType);
      // Dropped after this version and revived later: its type may have changed.
      bool absent = false;
      for (size_t j = vi + 1; j < versions.size() && !s.uncertain; ++j) {
        const auto& idx = versions[j].FieldIndices;
        const bool present = std::find(idx.begin(), idx.end(), p) != idx.end();
        if (!present) absent = true;
        if (present && absent) s.uncertain = true;
      }
    } else {
      // A position outside the master list: a damaged schema; nothing from here on
      // can be placed.
      s.uncertain = true;
      layout.uncertainCount = 2;
    }
    if (s.uncertain) {
      if (layout.firstUncertain < 0) layout.firstUncertain = static_cast<int>(layout.slots.size());
      ++layout.uncertainCount;
    }
    layout.slots.push_back(s);
  }
  lastNumber_ = number;
  return last_ = &layouts_.emplace(number, std::move(layout)).first->second;
}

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
    cuts[i].type = s.position < fields.size() ? (fields[s.position].FieldType & 0x7F) : 0;
  }
  // Slots from `limit` on cannot be placed in this row.
  size_t limit = n;
  if (layout.uncertainCount == 1) {
    // The row's length tells the one uncertain slot's width.
    const size_t u = static_cast<size_t>(layout.firstUncertain);
    size_t others = 1;
    for (size_t i = 0; i < n; ++i) {
      if (i != u) others += layout.slots[i].width;
    }
    const size_t w = rowLen >= others ? rowLen - others : 0;
    const types::FieldType t = rowLen >= others && w <= 0xFFFF ? TypeOfWidth(uint16_t(w)) : 0;
    if (w == layout.slots[u].width && rowLen >= others) {
      // Written with the width it has now.
    } else if (t != 0) {
      cuts[u].width = static_cast<uint16_t>(w);
      cuts[u].type = t;
    } else {
      limit = u;
    }
  } else if (layout.uncertainCount > 1) {
    limit = static_cast<size_t>(layout.firstUncertain);
  }
  size_t off = 1;
  for (size_t i = 0; i < n; ++i) {
    cuts[i].offset = off;
    cuts[i].readable = i < limit && off + cuts[i].width <= rowLen;
    off += cuts[i].width;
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

Result<void> RowDecoder::DecodeInto(std::span<const uint8_t> encodedRow, Row& row) const {
  if (encodedRow.empty()) return Fail(ErrRowDamaged);
  Layout* layout = layoutOf(encodedRow[0]);
  if (layout == nullptr) return Fail(ErrRowVersionUnknown);
  const auto& fields = table_.Fields();
  const std::vector<Cut>& cuts = cut(*layout, encodedRow.size());
  row.Version = encodedRow[0];
  size_t n = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const uint8_t p = layout->slots[i].position;
    if (p >= fields.size() || util::IsHighBitSet(fields[p].FieldType)) continue;  // dropped
    if (n == row.Columns.size()) row.Columns.emplace_back();
    ColumnValue& c = row.Columns[n++];
    c.Position = p;
    c.Type = cuts[i].type;
    if (cuts[i].readable)
      assignSlot(c.Value, c.Type, encodedRow.subspan(cuts[i].offset, cuts[i].width));
    else
      c.Value.reset();
  }
  row.Columns.resize(n);
  return {};
}

Result<Row> RowDecoder::DecodeStored(std::span<const uint8_t> storedRow) const {
  if (storedRow.size() < 9) return Fail(ErrRowDamaged);
  auto row = Decode(storedRow.subspan(8));
  if (!row) return row;
  row->PK = util::LoadBE64(storedRow.data());
  return row;
}

std::optional<std::span<const uint8_t>> RowDecoder::Slot(std::span<const uint8_t> encodedRow,
                                                         uint8_t position) const {
  auto place = Locate(encodedRow, position);
  if (!place) return std::nullopt;
  return encodedRow.subspan(place->offset, place->width);
}

std::optional<RowDecoder::Place> RowDecoder::Locate(std::span<const uint8_t> encodedRow,
                                                    uint8_t position) const {
  if (encodedRow.empty()) return std::nullopt;
  Layout* layout = layoutOf(encodedRow[0]);
  if (layout == nullptr) return std::nullopt;
  for (size_t i = 0; i < layout->slots.size(); ++i) {
    if (layout->slots[i].position != position) continue;
    const std::vector<Cut>& cuts = cut(*layout, encodedRow.size());
    if (!cuts[i].readable) return std::nullopt;
    return Place{cuts[i].offset, cuts[i].width, cuts[i].type};
  }
  return std::nullopt;
}

}  // namespace vexa::core
