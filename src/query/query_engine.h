// The query engine behind Query<T> of a typed table: it answers a QuerySpec
// (query_spec.h; include/vexa/table.h says what conditions match and which way each
// query reads) over a core table, through the table's indexes where they can.
// Its parts: conditions.h (conditions on decoded rows), stored_row_filter.h (the
// same on stored bytes), key_bounds.h (intervals and index key ranges),
// query_plan.h (the choice of path and Explain's text), access_paths.h (one file
// per path), order_sort.h (the sort fallback), time_path.h (time-series tables).
//
// Thread-safety: none of its own; the table's reads take the database lock.
#ifndef VEXA_QUERY_QUERY_ENGINE_H_
#define VEXA_QUERY_QUERY_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vexa/describe.h>
#include "src/catalog/stored_table.h"
#include "src/model/model_info.h"
#include "src/query/query_spec.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa {

enum class QueryPath { Scan, KeyRange, TimeRange, Index };

// Calls `fn` with the matching rows of table `t` (of model `m`) in result order,
// after the offset and up to the limit, until it returns false. Conditions are
// tested on the stored bytes; only rows handed to `fn` are decoded, into one Row
// whose storage is reused (`fn` must copy what it keeps). Errors: "vexa: query:
// unknown field %s", "vexa: query: unknown operator %s", and the table's read
// errors wrapped as "vexa: query: %w". `path` receives the way it read.
Result<void> runQuery(const core::Table& t, const ModelInfo& m, const QuerySpec& q,
                      util::FunctionRef<bool(const core::Row&)> fn, QueryPath* path = nullptr);

// The number of rows matching the conditions of `q` (order, offset and limit play
// no part); without conditions, the table's live rows from its counts (no page is
// read). Errors as for runQuery.
Result<int64_t> countQuery(const core::Table& t, const ModelInfo& m, const QuerySpec& q,
                           QueryPath* path = nullptr);

// The way runQuery would read `q`, as Query<T>::Explain gives it (format in
// include/vexa/table.h). Errors as for runQuery, before anything is read.
Result<std::string> explainQuery(const core::Table& t, const ModelInfo& m, const QuerySpec& q);

// The conditions of `q` as a test of one row (order, offset and limit play no
// part), for a caller that reads the rows its own way. Errors as for runQuery.
Result<std::function<bool(const core::Row&)>> rowMatcher(const core::Table& t, const ModelInfo& m,
                                                         const QuerySpec& q);

// A query read in batches: each Next reads the table again, under the database's
// lock for that read only, and hands over about one data page's worth of rows (16
// KB of stored rows, at least one; a key-ordered or time-ordered batch goes on to
// the end of the data page it is in, up to twice that, so that the next batch does
// not read that page again), so that a caller holds one batch at a time
// and runs its own code between batches without the lock.
//   - Rows in key order (no order, or only "_id", on a table with a primary index;
//     a scan or a key range): each batch reads on from the key after the last row
//     read. Rows inserted meanwhile at later keys are seen.
//   - An index walked in the query's order: each batch walks on from the index key
//     and primary key of the last row read.
//   - A condition index: the primary keys the index gives are gathered first (8
//     bytes each), then each batch fetches its rows by key.
//   - A time-series table read in time order (no order, or only by its time
//     column): each batch reads on in time order from the place (time, record id,
//     page) of the last row read. Rows inserted meanwhile at later places are seen.
//   - Every other query (another order, on any table): the first Next reads and
//     sorts the matching rows, as runQuery does (holding at most offset + limit of
//     them), and the batches are handed out from memory.
// Offset and limit apply across batches. Errors as for runQuery, at any Next.
class QueryStream {
 public:
  QueryStream(const core::Table& t, const ModelInfo& m, QuerySpec q);
  ~QueryStream();
  QueryStream(const QueryStream&) = delete;
  QueryStream& operator=(const QueryStream&) = delete;

  // The next batch into `out`, whose rows' storage is reused (its former rows are
  // overwritten or dropped): not empty unless the read is over.
  Result<void> Next(std::vector<core::Row>& out);

  // Receives a row of the batch as stored (its 8-byte prefix, then the encoded row;
  // a view valid during the call), while the table is read; false ends the read
  // there (a caller that failed on the row keeps its error).
  using StoredRowFn = util::FunctionRef<bool(std::span<const uint8_t>)>;
  // Next without decoding: each row of the batch goes to `fn` as stored, and none is
  // decoded. A query that sorts holds decoded rows: those come in `held` instead (as
  // Next gives them). Returns how many rows went to `fn` or into `held`: 0 once the
  // read is over.
  Result<size_t> NextStored(StoredRowFn fn, std::vector<core::Row>& held);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The model column of the field or column named `field` (declared names first), or
// nullptr.
const FieldDef* findModelField(const ModelInfo& m, std::string_view field);

// Where each model column is read from in a row: the master position of the stored
// column named like it (-1 when the table has none). In AllFields order.
std::vector<int> columnPositions(const core::Table& t, const ModelInfo& m);

// Writes the columns of `row` into the record at `record` (of the model's type), each into the
// field of its model column found in `fields` (one entry per AllFields column, none where the
// record has no such field); a column the row does not hold is written as zero.
void rowToRecord(const core::Table& t, const ModelInfo& m, std::span<const int> positions,
                 std::span<const std::optional<FieldPath>> fields, const core::Row& row,
                 void* record);

}  // namespace vexa

#endif  // VEXA_QUERY_QUERY_ENGINE_H_
