/*
 * Scans without key bounds, in the plan's direction; a row the filter rejects yields true, so only
 * fn can yield false.
 */
#include "src/query/access_paths.h"
#include "src/query/query_plan.h"

namespace vexa {

Result<void> readScan(const core::Table& t, const Plan& p, StoredRowFilter& filter, MatchFn fn) {
  core::KeyRange all;
  all.Reverse = p.range.Reverse;
  return t.ScanStored(
      all, [&](std::span<const uint8_t> stored) { return !filter.Passes(stored) || fn(stored); });
}

}  // namespace vexa
