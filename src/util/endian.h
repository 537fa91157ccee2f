// Little- and big-endian loads and stores on raw byte pointers.
//
// Every on-disk structure of vexa is encoded through these helpers: page headers,
// the header record, catalog records, log fields and the length in front of each
// stored row are little-endian; integers (and floating-point values, see
// StoreOrderedF32) in rows, keys and index entries, the key
// bounds of data pages and free-page links are big-endian (keys so that they
// compare as unsigned byte strings). The caller guarantees that the bytes lie inside
// its buffer. Thread-safe: pure functions.
#ifndef VEXA_UTIL_ENDIAN_H_
#define VEXA_UTIL_ENDIAN_H_

#include <bit>
#include <cstdint>
#include <cstring>

namespace vexa::util {

namespace detail {
template <typename T>
inline T LoadRaw(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
inline void StoreRaw(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}
template <typename T>
inline T ToLE(T v) {
  if constexpr (std::endian::native == std::endian::little) return v;
  return std::byteswap(v);
}
template <typename T>
inline T ToBE(T v) {
  if constexpr (std::endian::native == std::endian::big) return v;
  return std::byteswap(v);
}
}  // namespace detail

inline uint16_t LoadLE16(const uint8_t* p) { return detail::ToLE(detail::LoadRaw<uint16_t>(p)); }
inline uint32_t LoadLE32(const uint8_t* p) { return detail::ToLE(detail::LoadRaw<uint32_t>(p)); }
inline uint64_t LoadLE64(const uint8_t* p) { return detail::ToLE(detail::LoadRaw<uint64_t>(p)); }
inline void StoreLE16(uint8_t* p, uint16_t v) { detail::StoreRaw(p, detail::ToLE(v)); }
inline void StoreLE32(uint8_t* p, uint32_t v) { detail::StoreRaw(p, detail::ToLE(v)); }
inline void StoreLE64(uint8_t* p, uint64_t v) { detail::StoreRaw(p, detail::ToLE(v)); }

inline uint16_t LoadBE16(const uint8_t* p) { return detail::ToBE(detail::LoadRaw<uint16_t>(p)); }
inline uint32_t LoadBE32(const uint8_t* p) { return detail::ToBE(detail::LoadRaw<uint32_t>(p)); }
inline uint64_t LoadBE64(const uint8_t* p) { return detail::ToBE(detail::LoadRaw<uint64_t>(p)); }
inline void StoreBE16(uint8_t* p, uint16_t v) { detail::StoreRaw(p, detail::ToBE(v)); }
inline void StoreBE32(uint8_t* p, uint32_t v) { detail::StoreRaw(p, detail::ToBE(v)); }
inline void StoreBE64(uint8_t* p, uint64_t v) { detail::StoreRaw(p, detail::ToBE(v)); }

// IEEE-754 values in rows and keys: the bits with the sign bit flipped for
// non-negative numbers and every bit flipped for negative ones, big-endian, so that
// unsigned byte order is numeric order (-inf < ... < -0.0 < +0.0 < ... < +inf; NaNs
// lie beyond the infinities, by their sign). The mapping is one to one, so every
// value, -0.0 and NaN payloads included, reads back bit for bit.
inline uint32_t OrderedBits32(float f) {
  const uint32_t b = std::bit_cast<uint32_t>(f);
  return (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u;
}
inline uint64_t OrderedBits64(double d) {
  const uint64_t b = std::bit_cast<uint64_t>(d);
  return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}
inline float FromOrderedBits32(uint32_t o) {
  return std::bit_cast<float>((o & 0x80000000u) != 0 ? o & 0x7FFFFFFFu : ~o);
}
inline double FromOrderedBits64(uint64_t o) {
  return std::bit_cast<double>((o >> 63) != 0 ? o & ~(uint64_t{1} << 63) : ~o);
}
inline void StoreOrderedF32(uint8_t* p, float f) { StoreBE32(p, OrderedBits32(f)); }
inline void StoreOrderedF64(uint8_t* p, double d) { StoreBE64(p, OrderedBits64(d)); }
inline float LoadOrderedF32(const uint8_t* p) { return FromOrderedBits32(LoadBE32(p)); }
inline double LoadOrderedF64(const uint8_t* p) { return FromOrderedBits64(LoadBE64(p)); }

}  // namespace vexa::util

#endif  // VEXA_UTIL_ENDIAN_H_
