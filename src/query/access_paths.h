// The access paths of a plan: each reads the rows its path names, tests the plan's
// conditions on the stored bytes (stored_row_filter.h) and hands over the stored
// rows that pass, in the path's order, until the receiver returns false.
//   scan_path.cc        every row, in key order (backwards for a descending key order)
//   key_range_path.cc   the primary index between the key conditions' bounds
//   index_path.cc       a condition index: its entries' primary keys gathered,
//                       fetched in key order
//   index_walk_path.cc  an order index walked in the asked direction, each row
//                       fetched as its entry comes, stopping when the receiver does
//   time_path.cc       a time-series table in time order from the time index
// The rest of the time-series path is time_path.h; the sort fallback order_sort.h.
//
// Thread-safety: as the query engine's.
#ifndef VEXA_QUERY_ACCESS_PATHS_H_
#define VEXA_QUERY_ACCESS_PATHS_H_

#include <cstdint>
#include <span>

#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/query/stored_row_filter.h"
#include "src/util/function_ref.h"

namespace vexa {

struct Plan;

// Receives a stored row that passed the conditions; true to go on.
using MatchFn = util::FunctionRef<bool(std::span<const uint8_t>)>;
// Receives a decoded row; true to go on.
using RowSinkFn = util::FunctionRef<bool(const core::Row&)>;

Result<void> readScan(const core::Table& t, const Plan& p, StoredRowFilter& filter, MatchFn fn);
Result<void> readKeyRange(const core::Table& t, const Plan& p, StoredRowFilter& filter, MatchFn fn);
Result<void> readIndexKeys(const core::Table& t, const Plan& p, StoredRowFilter& filter,
                           MatchFn fn);
Result<void> readIndexWalk(const core::Table& t, const Plan& p, StoredRowFilter& filter,
                           MatchFn fn);

// The path the plan names (errors wrapped as "vexa: query: %w"); nothing when its
// conditions allow nothing.
Result<void> readMatches(const core::Table& t, const Plan& p, MatchFn fn);

// The primary keys of the entries of the plan's index ranges, each once, ascending
// (descending for a descending key order).
Result<std::vector<uint64_t>> gatherIndexKeys(const core::Table& t, const Plan& p);

// Decodes stored rows into one Row whose storage it reuses.
class StoredRowDecoder {
 public:
  explicit StoredRowDecoder(const core::Table& t) : decoder_(t) {}
  // The decoded row, valid until the next call; the decoding error otherwise.
  Result<const core::Row*> Decode(std::span<const uint8_t> stored);

 private:
  core::RowDecoder decoder_;
  core::Row row_;
};

}  // namespace vexa

#endif  // VEXA_QUERY_ACCESS_PATHS_H_
