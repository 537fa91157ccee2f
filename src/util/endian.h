// Little- and big-endian loads and stores on raw byte pointers.
//
// Every on-disk structure of vexa is encoded through these helpers: page headers,
// the header record, catalog records, log fields and the length in front of each
// stored row are little-endian; integers in rows, keys and index entries, the key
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

}  // namespace vexa::util

#endif  // VEXA_UTIL_ENDIAN_H_
