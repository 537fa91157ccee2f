/*
 * Computes zero slots, canonical keys and same-key ranges from a column's type and slot bytes. For
 * a nullable column, CanonicalKey and SameKeyRange set the presence byte aside, let the overload
 * for the type byte work on the rest, and put the byte back in front. The two must agree on which
 * slots are one key, since a unique check finds candidates by range and compares further columns
 * in canonical form.
 */
#include "src/catalog/index_key.h"

#include <algorithm>
#include <array>

#include "src/util/endian.h"

namespace vexa::core {

namespace {

bool isByteString(uint8_t typeByte) {
  const uint8_t t = typeByte & 0x7F;
  return t >= types::FieldType_16byte && t <= types::FieldType_Dynamicbyte;
}

// The stored forms of -0.0 and +0.0 in a float slot of `typeByte`; none for other types.
bool floatZeros(uint8_t typeByte, types::Bytes& neg, types::Bytes& pos) {
  const uint8_t t = typeByte & 0x7F;
  if (!types::IsFloat(t)) return false;
  neg.assign(types::getFieldSize(t), 0);
  pos.assign(neg.size(), 0);
  if (t == types::FieldType_Float32) {
    util::StoreOrderedF32(neg.data(), -0.0f);
    util::StoreOrderedF32(pos.data(), 0.0f);
  } else {
    util::StoreOrderedF64(neg.data(), -0.0);
    util::StoreOrderedF64(pos.data(), 0.0);
  }
  return true;
}

}  // namespace

namespace {
// Zero bytes enough for the widest slot, a nullable one's presence byte included.
const std::array<uint8_t, types::MaxInlineStringSize + 1> kZeros{};
}  // namespace

// A nullable float column gets plain zeros here, not the stored +0.0, because presence byte 0
// already says null. A nullable 256-byte column needs 1 + 256 = 257 bytes, the whole of kZeros.
std::span<const uint8_t> ZeroSlot(const types::FieldInfo& f) {
  if (f.Nullable)
    return std::span(kZeros).first(std::min<size_t>(types::SlotWidth(f), kZeros.size()));
  return ZeroSlot(f.FieldType);
}

bool IsNullKey(const types::FieldInfo& f, std::span<const uint8_t> slot) {
  return f.Nullable && (slot.empty() || slot[0] == 0);
}

std::span<const uint8_t> ZeroSlot(uint8_t typeByte) {
  static const auto kF32 = [] {
    std::array<uint8_t, 4> b{};
    util::StoreOrderedF32(b.data(), 0.0f);
    return b;
  }();
  static const auto kF64 = [] {
    std::array<uint8_t, 8> b{};
    util::StoreOrderedF64(b.data(), 0.0);
    return b;
  }();
  const uint8_t t = typeByte & 0x7F;
  if (t == types::FieldType_Float32) return kF32;
  if (t == types::FieldType_Float64) return kF64;
  return std::span(kZeros).first(std::min<size_t>(types::getFieldSize(t), kZeros.size()));
}

// The buffer must have room for getFieldSize(typeByte) bytes. No presence byte is written.
void WriteZeroSlot(uint8_t typeByte, uint8_t* slot) {
  const std::span<const uint8_t> zero = ZeroSlot(typeByte);
  std::copy(zero.begin(), zero.end(), slot);
}

types::Bytes CanonicalKey(const types::FieldInfo& f, std::span<const uint8_t> slot) {
  if (!f.Nullable || slot.empty()) return CanonicalKey(f.FieldType, slot);
  types::Bytes key = CanonicalKey(f.FieldType, slot.subspan(1));
  key.insert(key.begin(), slot[0]);
  return key;
}

KeyRange SameKeyRange(const types::FieldInfo& f, std::span<const uint8_t> slot) {
  if (!f.Nullable || slot.empty()) return SameKeyRange(f.FieldType, slot);
  KeyRange r = SameKeyRange(f.FieldType, slot.subspan(1));
  r.Low->insert(r.Low->begin(), slot[0]);
  r.High->insert(r.High->begin(), slot[0]);
  return r;
}

types::Bytes CanonicalKey(uint8_t typeByte, std::span<const uint8_t> slot) {
  types::Bytes key(slot.begin(), slot.end());
  types::Bytes neg, pos;
  if (floatZeros(typeByte, neg, pos) && key == neg) return pos;
  if (isByteString(typeByte)) {
    // A string that fills its slot has no zero byte: find returns the end and the fill changes
    // nothing.
    auto zero = std::find(key.begin(), key.end(), uint8_t{0});
    std::fill(zero, key.end(), uint8_t{0});
  }
  return key;
}

KeyRange SameKeyRange(uint8_t typeByte, std::span<const uint8_t> slot) {
  types::Bytes key(slot.begin(), slot.end());
  types::Bytes neg, pos;
  // Either zero gives the range over both, so a lookup of +0.0 also meets entries kept under -0.0.
  if (floatZeros(typeByte, neg, pos) && (key == neg || key == pos)) {
    return KeyRange{neg, pos, true, true, false};
  }
  if (isByteString(typeByte)) {
    auto zero = std::find(key.begin(), key.end(), uint8_t{0});
    if (zero != key.end()) {
      types::Bytes low = key, high = key;
      // For "n6\0zz" in a 16-byte slot, at is 2: low is "n6" and 14 zero bytes, high is "n6", one
      // zero byte and 13 bytes of 0xFF. Keeping that zero in high shuts out "n60", which is
      // another key.
      const size_t at = static_cast<size_t>(zero - key.begin());
      std::fill(low.begin() + at, low.end(), uint8_t{0});
      std::fill(high.begin() + at + 1, high.end(), uint8_t{0xFF});
      return KeyRange{low, high, true, true, false};
    }
  }
  return KeyRange::Equal(std::move(key));
}

}  // namespace vexa::core
