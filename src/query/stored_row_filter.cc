#include "src/query/stored_row_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/catalog/long_value.h"
#include "src/catalog/stored_table.h"
#include "src/model/convert.h"
#include "src/util/bytes.h"
#include "src/util/endian.h"

namespace vexa {

namespace {

using View = StoredRowFilter::View;

bool isFloatType(types::FieldType t) { return types::IsFloat(t); }
bool isIntType(types::FieldType t) {
  return t >= types::FieldType_1byte && t <= types::FieldType_8byte;
}

// The slot's integer bits, sign- or zero-extended from its width, as
// convert_back.cc's columnBits reads the decoded value.
uint64_t slotBits(types::FieldType t, const uint8_t* p, size_t width, bool signExtend) {
  switch (t) {
    case types::FieldType_1byte:
      return signExtend ? uint64_t(int64_t(int8_t(p[0]))) : p[0];
    case types::FieldType_2byte: {
      const auto v = int16_t(util::LoadBE16(p));
      return signExtend ? uint64_t(int64_t(v)) : uint16_t(v);
    }
    case types::FieldType_4byte: {
      const auto v = int32_t(util::LoadBE32(p));
      return signExtend ? uint64_t(int64_t(v)) : uint32_t(v);
    }
    case types::FieldType_8byte:
      return util::LoadBE64(p);
    case types::FieldType_Float32:
      return truncateToUint64(double(util::LoadOrderedF32(p)));
    case types::FieldType_Float64:
      return truncateToUint64(util::LoadOrderedF64(p));
    default:
      return width >= 8 ? util::LoadBE64(p) : 0;
  }
}

// The slot read as a field of `kind` reads it (scalarOf on the decoded slot).
View readSlot(types::FieldType t, std::span<const uint8_t> slot, Kind kind) {
  View v;
  const uint8_t* p = slot.data();
  const bool bytes = !isIntType(t) && !isFloatType(t);
  if (IsSignedIntKind(kind)) {
    v.i = int64_t(slotBits(t, p, slot.size(), true));
  } else if (IsUnsignedIntKind(kind)) {
    v.u = slotBits(t, p, slot.size(), false);
  } else if (kind == Kind::Bool) {
    v.u = slotBits(t, p, slot.size(), false) != 0;
  } else if (kind == Kind::Float32 || kind == Kind::Float64) {
    if (t == types::FieldType_Float32) {
      v.d = util::LoadOrderedF32(p);
    } else if (t == types::FieldType_Float64) {
      v.d = util::LoadOrderedF64(p);
    } else {
      v.d = double(int64_t(slotBits(t, p, slot.size(), true)));
    }
  } else if (kind == Kind::String && bytes) {
    const void* zero = std::memchr(p, 0, slot.size());
    v.bytes = slot.first(zero ? size_t(static_cast<const uint8_t*>(zero) - p) : slot.size());
  } else if (kind == Kind::Slice && bytes) {
    size_t n = slot.size();
    while (n > 0 && p[n - 1] == 0) --n;
    v.bytes = slot.first(n);
  }
  return v;
}

// A text or blob value read by a field of `kind`: whole by text and byte sequences,
// as a byte-string slot by the other kinds (scalarOf).
View longView(std::span<const uint8_t> value, Kind kind) {
  if (kind != Kind::String && kind != Kind::Slice)
    return readSlot(types::FieldType_Dynamicbyte, value, kind);
  View v;
  v.bytes = value;
  return v;
}

View viewOf(const FieldScalar& s) {
  View v;
  if (const auto* u = std::get_if<uint64_t>(&s)) v.u = *u;
  if (const auto* i = std::get_if<int64_t>(&s)) v.i = *i;
  if (const auto* d = std::get_if<double>(&s)) v.d = *d;
  if (const auto* t = std::get_if<std::string>(&s))
    v.bytes = {reinterpret_cast<const uint8_t*>(t->data()), t->size()};
  if (const auto* b = std::get_if<types::Bytes>(&s)) v.bytes = *b;
  return v;
}

template <class T>
int order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compareBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return order(a.size(), b.size());
}

// meets() for a value read in place.
bool meetsView(const View& row, const View& want, const Cond& c) {
  const Kind k = c.col.kind;
  if (IsSignedIntKind(k)) return holds(c.op, order(row.i, want.i));
  if (k == Kind::Float32 || k == Kind::Float64) {
    if (std::isnan(row.d)) return c.op == Op::Ne;
    return holds(c.op, order(row.d, want.d));
  }
  if (k == Kind::String || k == Kind::Slice)
    return holds(c.op, compareBytes(row.bytes, want.bytes));
  return holds(c.op, order(row.u, want.u));
}

}  // namespace

StoredRowFilter::StoredRowFilter(const core::Table& t, const std::vector<Cond>& conds)
    : table_(t), decoder_(t) {
  const auto& fields = t.Fields();
  for (const Cond& c : conds) {
    const int p = c.col.position;
    const bool held =
        p >= 0 && size_t(p) < fields.size() && !util::IsHighBitSet(fields[p].FieldType);
    tests_.push_back({&c, held ? p : -1, viewOf(c.value), held && fields[p].Nullable});
  }
  places_.resize(tests_.size());
}

void StoredRowFilter::place(std::span<const uint8_t> row) {
  for (size_t i = 0; i < tests_.size(); ++i) {
    places_[i].reset();
    if (tests_[i].position >= 0) places_[i] = decoder_.Locate(row, uint8_t(tests_[i].position));
  }
  // A row of a version the table does not have passes, so that decoding it reports
  // the damage.
  unknownVersion_ = table_.getVersion(row[0]) == nullptr;
  placedVersion_ = row[0];
  placedLength_ = row.size();
}

bool StoredRowFilter::Passes(std::span<const uint8_t> stored) {
  if (tests_.empty()) return true;
  const std::span<const uint8_t> row = stored.subspan(8);
  if (row.empty()) return true;  // damaged: decoding it reports the damage
  if (row[0] != placedVersion_ || row.size() != placedLength_) place(row);
  if (unknownVersion_) return true;
  for (size_t i = 0; i < tests_.size(); ++i) {
    const Test& t = tests_[i];
    const auto& at = places_[i];
    if (at && !at->decodable) return false;
    // A nullable column is null in its presence byte, or when the row was written
    // before the column was added.
    std::span<const uint8_t> slot = at ? row.subspan(at->offset, at->width) : row.first(0);
    const bool null = t.nullable && (!at || (at->nullable && (slot.empty() || slot[0] == 0)));
    if (auto decided = nullDecides(*t.cond, null)) {
      if (!*decided) return false;
      continue;
    }
    if (at && at->nullable) slot = slot.subspan(1);
    View v;
    if (at && types::IsLongValue(at->type)) {
      // A damaged value passes, so that decoding the row reports it.
      if (!core::ReadLongValue(table_.Pages(), row, slot, long_)) return true;
      v = longView(long_, t.cond->col.kind);
    } else if (at) {
      v = readSlot(at->type, slot, t.cond->col.kind);
    }
    if (!meetsView(v, t.value, *t.cond)) return false;
  }
  return true;
}

}  // namespace vexa
