#include "src/query/stored_row_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/catalog/long_value.h"
#include "src/catalog/stored_table.h"
#include "src/model/convert.h"
#include "src/query/slot_view.h"
#include "src/util/bytes.h"
#include "src/util/endian.h"

namespace vexa {

namespace {

using View = SlotView;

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

namespace {

// An integer slot of `width` bytes (big-endian), sign- or zero-extended: what
// readSlot gives an integer kind for an integer slot.
inline uint64_t intSlot(const uint8_t* p, uint8_t width, bool signExtend) {
  switch (width) {
    case 1:
      return signExtend ? uint64_t(int64_t(int8_t(p[0]))) : p[0];
    case 2:
      return signExtend ? uint64_t(int64_t(int16_t(util::LoadBE16(p)))) : util::LoadBE16(p);
    case 4:
      return signExtend ? uint64_t(int64_t(int32_t(util::LoadBE32(p)))) : util::LoadBE32(p);
    default:
      return util::LoadBE64(p);
  }
}

// The width of an integer slot (1, 2, 4 or 8) that an integer kind reads, else 0:
// such a test compares the slot's bits in place.
uint8_t intWidth(const core::RowDecoder::Place& at, Kind kind) {
  if (!at.decodable || !(IsSignedIntKind(kind) || IsUnsignedIntKind(kind))) return 0;
  switch (at.type) {
    case types::FieldType_1byte:
      return at.width >= 1 ? 1 : 0;
    case types::FieldType_2byte:
      return at.width >= 2 ? 2 : 0;
    case types::FieldType_4byte:
      return at.width >= 4 ? 4 : 0;
    case types::FieldType_8byte:
      return at.width >= 8 ? 8 : 0;
    default:
      return 0;
  }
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
  widths_.resize(tests_.size());
}

void StoredRowFilter::place(std::span<const uint8_t> row) {
  for (size_t i = 0; i < tests_.size(); ++i) {
    places_[i].reset();
    if (tests_[i].position >= 0) places_[i] = decoder_.Locate(row, uint8_t(tests_[i].position));
    // Integer comparisons read their slot in place; a nullable slot (its presence byte
    // first) and the null tests take the general path.
    const Test& t = tests_[i];
    const bool plain = !t.nullable && t.cond->op != Op::IsNull && t.cond->op != Op::IsNotNull;
    widths_[i] = places_[i] && plain ? intWidth(*places_[i], t.cond->col.kind) : 0;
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
    if (const uint8_t width = widths_[i]; width != 0) {
      const Kind k = t.cond->col.kind;
      const uint64_t bits = intSlot(row.data() + at->offset, width, IsSignedIntKind(k));
      const int c = IsSignedIntKind(k) ? order(int64_t(bits), t.value.i) : order(bits, t.value.u);
      if (!holds(t.cond->op, c)) return false;
      continue;
    }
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
