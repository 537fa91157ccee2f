// Time-ordered reads of a time index: its rows in time order, forwards or backwards,
// holding a few data pages at a time whatever the index's size.
//
// Order. Rows come by time (the first 8 bytes of the time column, unsigned), rows of
// equal time in insertion order: by record id (the 8-byte prefix an insert writes),
// the row stored without one (the index's first row, whose page CreateDataPage
// opened) first, then by data page id. A backward read gives exactly the reverse.
//
// How. A data page's rows are in no particular order, and pages' time ranges may
// overlap (rows inserted out of time order). The read takes the pages in the order
// of their ranges (TimePageRanges: by low time forwards, by high time backwards) and
// merges their rows through a heap that holds only the pages whose ranges overlap
// at the current time: a page is read (once) and its rows in the range sorted when
// the next row to hand over could lie in it, that is when its range starts at or
// before that row (forwards; ends at or after it backwards), and it is let go once
// its last row is handed over. Pages whose range misses the asked one are never
// read. Memory is the pages that overlap at one time, each pinned, plus 24 bytes per
// row of those pages; the read stops as soon as `fn` returns false, so a limit
// reads only the pages it needs (the newest 100 rows: the last page or two).
//
// Thread-safety: none; callers hold the database lock for the whole read.
#ifndef VEXA_INDEX_TIME_ORDERED_READ_H_
#define VEXA_INDEX_TIME_ORDERED_READ_H_

#include <compare>
#include <cstdint>
#include <optional>

#include "src/index/registry.h"
#include "src/index/time_page_ranges.h"
#include "src/storage/page.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::index {

// A row's place in time order: time, then record id (0 for a row stored without
// one), then data page id.
struct TimeOrderKey {
  uint64_t time = 0;
  uint64_t seq = 0;
  uint32_t page = 0;

  auto operator<=>(const TimeOrderKey&) const = default;
};

// What a time-ordered read hands over.
struct TimeOrderedScan {
  uint64_t low = 0;  // times in [low, high], both inclusive
  uint64_t high = UINT64_MAX;
  bool reverse = false;  // newest first
  // Only the rows after this one in the read's direction (a read resumed).
  std::optional<TimeOrderKey> after;
  // Asked, once every row of the pages read so far is handed over, before another
  // page is read; true stops the read there: a read taken up again from its last row
  // (`after`) then reads each page once.
  std::optional<util::FunctionRef<bool()>> pause = std::nullopt;
};

// Receives a stored row (a view valid during the call) and its place; true to go on.
using TimeRowFn = util::FunctionRef<bool(ByteView storedRow, const TimeOrderKey& at)>;

// Calls `fn` with the live rows of the pages in `ranges` that have a time (`timeOf`)
// in the scan's range, in time order, until it returns false. Fails with a data
// page's read or damage error (datapage::PageRows::Load), rows handed over before it
// staying handed over.
Result<void> ReadInTimeOrder(const page::HandleDb& handle, const TimePageRanges& ranges,
                             const TimeOrderedScan& scan, RowTimeFn timeOf, TimeRowFn fn);

// The number of live rows with a time in [low, high]: the pages whose range lies
// inside are counted from `ranges` without being read; the pages that straddle a
// bound are read and only each row's time is looked at. Fails as ReadInTimeOrder.
Result<uint64_t> CountInTimeRange(const page::HandleDb& handle, const TimePageRanges& ranges,
                                  uint64_t low, uint64_t high, RowTimeFn timeOf);

}  // namespace vexa::index

#endif  // VEXA_INDEX_TIME_ORDERED_READ_H_
