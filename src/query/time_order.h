// Time-ordered queries of time-series tables: the query engine's hook onto the time
// index's ordered reads (core::Table::ScanTimeOrdered). A query that wants its rows
// in time order reads them in that order, a few data pages at a time, and stops as
// soon as its limit is served, instead of reading and sorting every match.
//
// Thread-safety: none of its own; the table's reads take the database lock.
#ifndef VEXA_QUERY_TIME_ORDER_H_
#define VEXA_QUERY_TIME_ORDER_H_

#include <cstdint>
#include <optional>

#include "src/catalog/stored_table.h"
#include "src/model/model_info.h"
#include "src/query/query_spec.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa {

// Whether query `q` of table `t` reads in time order straight from the time index,
// and which way (true: newest first): `t`'s key index is a time index over an 8-byte
// integer column, and `q` has no order or one order, on a 64-bit integer field of
// that column. Errors: "vexa: query: unknown field %s" for an order on no field.
Result<std::optional<bool>> timeOrderOf(const core::Table& t, const ModelInfo& m,
                                        const QuerySpec& q);

// The times a key range of 8-byte big-endian bounds allows, both inclusive; none
// when it allows none. A bound of another length is not a time and bounds nothing.
std::optional<index::TimeOrderedScan> timeScanOf(const core::KeyRange& range);

// Calls `fn` with the rows of `scan` decoded, in time order, until it returns false;
// the table's read errors, and a row that cannot be decoded, wrapped as "vexa:
// query: %w".
Result<void> readInTimeOrder(
    const core::Table& t, const index::TimeOrderedScan& scan,
    util::FunctionRef<bool(const core::Row&, const index::TimeOrderKey&)> fn);

}  // namespace vexa

#endif  // VEXA_QUERY_TIME_ORDER_H_
