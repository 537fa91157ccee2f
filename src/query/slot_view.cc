/*
 * Turns the stored bytes of one slot into the value a field kind sees. readSlot chooses by kind
 * which SlotView member to set and leaves the others zero or empty; slotBits does the integer
 * conversion by stored type.
 */
#include "src/query/slot_view.h"

#include <cstring>

#include "src/model/convert.h"
#include "src/util/endian.h"

namespace vexa {

namespace {

bool isFloatType(types::FieldType t) { return types::IsFloat(t); }
bool isIntType(types::FieldType t) {
  return t >= types::FieldType_1byte && t <= types::FieldType_8byte;
}

// The slot's integer bits, sign- or zero-extended from its width, as
// convert_back.cc's columnBits reads the decoded value.
uint64_t slotBits(types::FieldType t, const uint8_t* p, size_t width, bool signExtend) {
  // The fixed-width cases do not look at width, so the slot must hold the full size of its type.
  switch (t) {
    case types::FieldType_1byte:
      // The byte 0xFF becomes -1 for a signed kind and 255 for an unsigned one.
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
      // A byte slot read as a number gives its first eight bytes, or 0 when it is shorter.
      return width >= 8 ? util::LoadBE64(p) : 0;
  }
}

}  // namespace

// The slot read as a field of `kind` reads it (scalarOf on the decoded slot).
SlotView readSlot(types::FieldType t, std::span<const uint8_t> slot, Kind kind) {
  SlotView v;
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
      // Integer slots count as signed here whatever the column held: a one-byte 0xFF reads as
      // -1.0.
      v.d = double(int64_t(slotBits(t, p, slot.size(), true)));
    }
  } else if (kind == Kind::String && bytes) {
    const void* zero = std::memchr(p, 0, slot.size());
    // The view points into the slot, so the row's bytes must outlive it.
    v.bytes = slot.first(zero ? size_t(static_cast<const uint8_t*>(zero) - p) : slot.size());
  } else if (kind == Kind::Slice && bytes) {
    // Only zeros at the end go: 1, 0, 2, 0, 0 gives 1, 0, 2, and an all-zero slot gives an empty
    // view.
    size_t n = slot.size();
    while (n > 0 && p[n - 1] == 0) --n;
    v.bytes = slot.first(n);
  }
  return v;
}

}  // namespace vexa
