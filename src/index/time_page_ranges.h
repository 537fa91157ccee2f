// TimePageRanges: what the time-ordered reads of a time index know about each of its
// data pages without reading it: the smallest and the largest time of the page's
// live rows, and how many live rows have a time. Nothing of it is stored: the file
// keeps only each data page's start time in its index entry, which bounds the page's
// rows from below, and only partly (time_handler.h, "Reads"), and nothing bounds
// them from above. So the ranges are worked out from the rows themselves and kept in
// memory beside the table.
//
// Life of a summary (the table that owns it keeps it, see stored_table.h):
//   - Build reads every data page of the index once and cuts the time out of each
//     live row: the cost of the first time-ordered read after the table is opened
//     (one pass over the table's data pages, no row decoded beyond its time slot).
//   - Note keeps it current while rows are inserted: each insert tells the data page
//     that took the row and the row's time, and the page's range widens to hold it.
//   - Anything else that changes rows or pages (a delete, an update, a change that
//     fails and is undone, a rolled-back transaction, a schema or index change)
//     drops it, and the next time-ordered read builds it again.
// A range that is too wide only costs reads; one that is too narrow would hide rows,
// so a summary is dropped rather than guessed whenever a change cannot be followed
// exactly.
//
// The spans are kept twice, sorted by low time and sorted by high time (ties by page
// id), so that a forward read finds the pages in the order their rows can start and
// a backward read in the order their rows can end, without sorting at read time.
// Inserts in time order widen the page that is last in both orders, which Note
// handles in constant time; any other widening moves the span within each order.
//
// Thread-safety: none; used under the database lock.
#ifndef VEXA_INDEX_TIME_PAGE_RANGES_H_
#define VEXA_INDEX_TIME_PAGE_RANGES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "src/index/registry.h"
#include "src/storage/page.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::index {

// The time of a stored row (its 8-byte prefix, then the encoded row): the first 8
// bytes of its time column, big-endian; none when the row holds no readable time.
using RowTimeFn = util::FunctionRef<std::optional<uint64_t>(ByteView storedRow)>;

// One data page: the times of its live rows lie in [low, high]; `rows` of them have
// a time.
struct TimePageSpan {
  uint32_t page = 0;
  uint64_t low = 0;
  uint64_t high = 0;
  uint32_t rows = 0;
};

class TimePageRanges {
 public:
  // Reads every data page of the time index whose chain starts at `entryPage` (0:
  // empty) and notes the time of each live row. A page without a live row that has
  // a time gets no span. Fails with the chain's errors (time_handler.h) and a data
  // page's read or damage error (datapage::PageRows::Load).
  static Result<TimePageRanges> Build(const page::HandleDb& handle, uint32_t entryPage,
                                      RowTimeFn timeOf);

  // A live row of time `time` is now held by data page `page`.
  void Note(uint32_t page, uint64_t time);

  // Every span, by (low, page) ascending.
  std::span<const TimePageSpan> ByLow() const { return byLow_; }
  // Every span, by (high, page) ascending.
  std::span<const TimePageSpan> ByHigh() const { return byHigh_; }

 private:
  std::vector<TimePageSpan> byLow_;
  std::vector<TimePageSpan> byHigh_;
  // Each page's bounds, to find its span in both orders.
  std::unordered_map<uint32_t, std::pair<uint64_t, uint64_t>> bounds_;
};

}  // namespace vexa::index

#endif  // VEXA_INDEX_TIME_PAGE_RANGES_H_
