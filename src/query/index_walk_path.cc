/*
 * Reads an index's ranges in the order of the column's values and hands on each stored row that
 * passes the filter, so rows arrive in that order.
 */
#include "src/query/access_paths.h"
#include "src/query/query_plan.h"

namespace vexa {

Result<void> readIndexWalk(const core::Table& t, const Plan& p, StoredRowFilter& filter,
                           MatchFn fn) {
  // The ranges lie in value order: a descending walk takes them from the last.
  const size_t n = p.indexRanges.size();
  // Returning false ends one scan without an error; this flag keeps the loop from starting on the
  // next range.
  bool stopped = false;
  for (size_t i = 0; i < n && !stopped; ++i) {
    core::KeyRange range = p.indexRanges[p.desc ? n - 1 - i : i];
    range.Reverse = p.desc;
    auto r = t.ScanIndexRows(*p.index, range,
                             [&](std::span<const uint8_t>, std::span<const uint8_t> stored) {
                               if (!filter.Passes(stored) || fn(stored)) return true;
                               stopped = true;
                               return false;
                             });
    if (!r) return r;
  }
  return {};
}

}  // namespace vexa
