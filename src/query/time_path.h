// The read of a time-series table: the seam where time-ordered reads plug in.
// Today it reads the time index (a time range when a condition on the time column
// bounds it), or else a B-tree or composite index of a condition (the rows it names
// fetched by record id), or else every row; it keeps the matching rows and sorts
// them by the query's order, by time when it names none, before the first is handed
// over.
//
// Thread-safety: as the query engine's.
#ifndef VEXA_QUERY_TIME_PATH_H_
#define VEXA_QUERY_TIME_PATH_H_

#include <vector>

#include "src/query/access_paths.h"
#include "src/query/query_plan.h"

namespace vexa {

// Fills in the plan of a query of a time-series table: the time range and the
// order (`orders`, resolved; empty for none or for a read without order).
void planTimeRead(const core::Table& t, Plan& p, std::vector<SortKey> orders);

// Calls `fn` with the matching rows of the plan, in its order, after its offset and
// up to its limit, until `fn` returns false.
Result<void> readTimeSeries(const core::Table& t, const Plan& p, RowSinkFn fn);

}  // namespace vexa

#endif  // VEXA_QUERY_TIME_PATH_H_
