// SHA-256 of a byte string, for tests that pin the exact bytes of the files vexa
// writes.
#ifndef VEXA_TESTUTIL_SHA256_H_
#define VEXA_TESTUTIL_SHA256_H_

#include <cstdint>
#include <span>
#include <string>

namespace vexa::testutil {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const uint8_t> data);

}  // namespace vexa::testutil

#endif  // VEXA_TESTUTIL_SHA256_H_
