#include "src/query/access_paths.h"
#include "src/query/query_plan.h"

namespace vexa {

// Also the time range of a time-series table: the key index's range of times.
Result<void> readKeyRange(const core::Table& t, const Plan& p, StoredRowFilter& filter,
                          MatchFn fn) {
  return t.ScanStored(p.range, [&](std::span<const uint8_t> stored) {
    return !filter.Passes(stored) || fn(stored);
  });
}

}  // namespace vexa
