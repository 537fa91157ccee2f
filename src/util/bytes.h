// Byte helpers shared by the storage core.
//
// Fixed-width names (table and index names, 24 bytes) are stored zero-padded and
// compared through BytesToString; bit 7 of a flag or type byte marks a deleted
// record or a dropped column (IsHighBitSet). Thread-safe: pure functions.
#ifndef VEXA_UTIL_BYTES_H_
#define VEXA_UTIL_BYTES_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace vexa::util {

// The bytes up to the first zero byte, as text; all of them when there is none.
std::string BytesToString(std::span<const uint8_t> bytes);

// True when every byte of `bytes` is zero (also for no bytes).
// Compares the bytes with themselves shifted by one, so that the library's wide
// compare does the work (a free-page image is checked on every allocation).
inline bool AllZero(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  return bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

// True when bit 7 of `b` is set.
inline bool IsHighBitSet(uint8_t b) { return (b & 0x80) != 0; }

}  // namespace vexa::util

#endif  // VEXA_UTIL_BYTES_H_
