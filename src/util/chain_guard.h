// ChainGuard: notices a loop in a chain of page links without remembering every
// page (Brent's cycle finding). Construct it with the first page, then pass every
// further page id to Visit before reading it; Visit returns false once an id comes
// round again. A loop is reported after at most about twice its length in extra
// steps. Thread-safety: a value type; one per walk.
#ifndef VEXA_UTIL_CHAIN_GUARD_H_
#define VEXA_UTIL_CHAIN_GUARD_H_

#include <cstdint>

namespace vexa::util {

class ChainGuard {
 public:
  explicit ChainGuard(uint32_t first) : mark_(first) {}
  bool Visit(uint32_t id) {
    if (id == mark_) return false;
    if (++steps_ == power_) {
      mark_ = id;
      power_ *= 2;
      steps_ = 0;
    }
    return true;
  }

 private:
  uint32_t mark_;
  uint64_t power_ = 1;
  uint64_t steps_ = 0;
};

}  // namespace vexa::util

#endif  // VEXA_UTIL_CHAIN_GUARD_H_
