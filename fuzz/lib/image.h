// A compact encoding of a database file for fuzzing.
//
// A database file is mostly zeros: a 4096-byte header of which the first few dozen
// bytes matter, and 16384-byte pages of which only a used prefix matters. Fuzzing
// raw files would spend nearly every mutation on bytes nothing reads, so the fuzz
// targets that take a whole database decode their input as:
//   bytes 0..127         the header's first 128 bytes (the rest of it is zero)
//   then, repeated:      u8 page id, u16 little-endian length L, L bytes
//                        (the first L bytes of that page; the rest of it is zero)
// A record cut short by the end of the input takes what is there. Lengths above
// 16384 are lowered to 16384; a later record for a page overwrites the earlier one.
// A record for page 0 patches the header instead (its first min(L, 4096) bytes, the
// rest of the header kept). The file ends with the highest page named (or at the
// header when none is).
//
// EncodeImage turns a real file back into this form (pages above 255 are dropped),
// which is how the seed corpora are made from files the tests produce.
//
// Thread-safety: pure functions.
#ifndef VEXA_FUZZ_LIB_IMAGE_H_
#define VEXA_FUZZ_LIB_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexa::fuzz {

inline constexpr size_t kImageHeaderBytes = 128;

// The file bytes an encoded input stands for.
std::vector<uint8_t> DecodeImage(std::span<const uint8_t> in);
// The encoded form of a file: its header prefix and, for every page up to 255 that
// is not all zero, the page up to its last non-zero byte.
std::vector<uint8_t> EncodeImage(std::span<const uint8_t> file);

}  // namespace vexa::fuzz

#endif  // VEXA_FUZZ_LIB_IMAGE_H_
