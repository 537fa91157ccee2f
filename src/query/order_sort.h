// The sort fallback: a query whose order no path gives reads its matching rows and
// sorts them (stable: rows of equal order keys keep the order they were read in,
// the key order; on a time-series table the order they were stored in). With a
// limit, only the first offset + limit rows are kept: the held rows are sorted and
// cut whenever they reach twice that, and a row ordered after the last kept one is
// passed over without being held.
//
// Thread-safety: as the query engine's.
#ifndef VEXA_QUERY_ORDER_SORT_H_
#define VEXA_QUERY_ORDER_SORT_H_

#include "src/query/access_paths.h"
#include "src/query/query_plan.h"

namespace vexa {

// Calls `fn` with the plan's matching rows sorted by p.sortBy, after p.offset and
// up to p.limit of them, until `fn` returns false.
Result<void> readSorted(const core::Table& t, const Plan& p, RowSinkFn fn);

}  // namespace vexa

#endif  // VEXA_QUERY_ORDER_SORT_H_
