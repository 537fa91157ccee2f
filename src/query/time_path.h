// The read of a time-series table. A query that wants its rows in time order (no
// order, or one order on the time column, an 8-byte integer read as a 64-bit
// integer) reads them straight from the time index's ordered read
// (core::Table::ScanTimeOrdered): a few data pages at a time, only those that can
// hold its time range (when a condition on the time column bounds it), its
// conditions tested on the stored bytes, stopping as soon as its limit is served.
// Any other order reads the time range (or a B-tree or composite index of a
// condition, the rows it names fetched by record id, or else every row) and sorts
// the matches (order_sort.h). A count of conditions on the time column alone counts
// the time range from the pages' time ranges.
//
// Thread-safety: as the query engine's.
#ifndef VEXA_QUERY_TIME_PATH_H_
#define VEXA_QUERY_TIME_PATH_H_

#include <optional>
#include <vector>

#include "src/index/time_ordered_read.h"
#include "src/query/access_paths.h"
#include "src/query/query_plan.h"

namespace vexa {

// Fills in the plan of a query of a time-series table: the time range, and either
// the time order (`byTimeOrder`, newest first when `desc`) or the sort by `orders`
// (resolved; by time when empty). `ordered` false plans a read whose order does not
// matter (a count): it never reads in time order. `reverse` asks for the exact
// reverse of the order (`orders` already turned around; ties reversed too).
void planTimeRead(const core::Table& t, Plan& p, std::vector<SortKey> orders, bool ordered,
                  bool reverse);

// Calls `fn` with every stored row of the plan's time range (every row on a scan),
// matching or not, in the plan's time order, after `after` when set, until `fn`
// returns false or, between pages, `pause` returns true (index::TimeOrderedScan::pause).
// The table's errors, unwrapped.
Result<void> scanTimeOrder(const core::Table& t, const Plan& p,
                           const std::optional<index::TimeOrderKey>& after, index::TimeRowFn fn,
                           std::optional<util::FunctionRef<bool()>> pause = std::nullopt);

// The stored rows of scanTimeOrder that pass `filter`. The table's errors, unwrapped.
Result<void> readTimeOrder(const core::Table& t, const Plan& p, StoredRowFilter& filter,
                           MatchFn fn);

// The number of matches of a plan (planned unordered) whose conditions all bound
// the time column (none is !=), counted from the pages' time ranges without decoding
// a row; nothing for another plan. Errors wrapped as "vexa: query: %w".
Result<std::optional<int64_t>> countTimeRange(const core::Table& t, const Plan& p);

}  // namespace vexa

#endif  // VEXA_QUERY_TIME_PATH_H_
