// Aggregates of a query over a core table: the count, sum, min, max, avg, first and
// last of number columns, over the whole match or per group (by a column's value, or
// by time bucket on a time-series table). Rows are taken one at a time from runQuery's
// callback and folded into one accumulator per group, so that memory holds the
// groups, never the rows; "first" and "last" are in the query's order (time order on
// a time-series table, key order otherwise). Columns are named as the query names
// them (a model column's field or column name) and read by their model kind, so the
// model layer (Query<T>::Stats, GroupBy, GroupByTime) and the tool (which builds a
// model of the table's columns) share it. include/vexa/table.h says what each value
// is (integer sums exact, NaN, an empty match).
//
// Thread-safety: none of its own; the table's reads take the database lock.
#ifndef VEXA_QUERY_AGGREGATE_H_
#define VEXA_QUERY_AGGREGATE_H_

#include <cstdint>
#include <string>
#include <vector>

#include <vexa/table.h>
#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/model/model_info.h"
#include "src/query/query_spec.h"
#include "src/util/error.h"

namespace vexa {

// What to aggregate and how to group.
struct AggregateRequest {
  std::vector<std::string> fields;  // number fields whose values are aggregated
  std::string groupBy;              // group by this field's value, when not empty
  uint64_t timeBucket = 0;          // else group by time buckets this wide, when not 0
  bool keepRows = false;            // keep each group's first and last row
};

// One group's aggregates.
struct AggregateGroup {
  GroupKey key;                   // the group's value, or its bucket's start; 0 ungrouped
  int64_t count = 0;              // the rows in the group
  std::vector<FieldStats> stats;  // one for each requested field, in request order
  core::Row first, last;          // with keepRows: the group's first and last rows
};

// The aggregates of the rows runQuery gives for `q` (order, offset and limit
// apply): ungrouped, exactly one group (count 0 on an empty match); grouped, one
// group per value or bucket that has rows, in ascending key order. Errors: those of
// runQuery; "vexa: query: unknown field %s"; a field that is not a number
// (vexa::ErrFieldValueKind); a time bucket on a table without a time index
// (vexa::ErrNotSupported).
Result<std::vector<AggregateGroup>> aggregateQuery(const core::Table& t, const ModelInfo& m,
                                                   const QuerySpec& q, const AggregateRequest& a);

// The start of the time bucket of width `width` (not 0) that holds time `ts`: the
// greatest multiple of `width` not above it.
inline uint64_t bucketStart(uint64_t ts, uint64_t width) { return ts - ts % width; }

}  // namespace vexa

#endif  // VEXA_QUERY_AGGREGATE_H_
