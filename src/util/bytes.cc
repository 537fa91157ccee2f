/*
 * Ends the text at the first zero byte and returns an owned copy.
 */
#include "src/util/bytes.h"

#include <algorithm>

namespace vexa::util {

std::string BytesToString(std::span<const uint8_t> bytes) {
  auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  return std::string(bytes.begin(), end);
}

}  // namespace vexa::util
