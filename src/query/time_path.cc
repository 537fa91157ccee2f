#include "src/query/time_path.h"

#include <algorithm>

#include "src/catalog/index_meta_page.h"
#include "src/util/endian.h"

namespace vexa {

namespace {

// Whether the rows can come in time order, and which way (true: newest first): the
// time column is an 8-byte integer column and the order is none or one order on it
// read as a 64-bit integer.
std::optional<bool> timeOrderOf(const core::Table& t, const std::vector<SortKey>& orders,
                                bool reverse) {
  const uint8_t position = t.KeyIndex()->FieldIDs[0];
  if (orders.size() > 1 || position >= t.Fields().size() ||
      (t.Fields()[position].FieldType & 0x7F) != types::FieldType_8byte)
    return std::nullopt;
  if (orders.empty()) return reverse;
  const Column& c = orders[0].col;
  if (c.position != position || (c.kind != Kind::Uint64 && c.kind != Kind::Int64))
    return std::nullopt;
  return orders[0].desc;
}

// The times a key range of 8-byte big-endian bounds allows, both inclusive; none
// when it allows none. A bound of another length is not a time and bounds nothing.
std::optional<index::TimeOrderedScan> timeScanOf(const core::KeyRange& range) {
  index::TimeOrderedScan scan;
  if (range.Low && range.Low->size() == 8) {
    const uint64_t low = util::LoadBE64(range.Low->data());
    if (!range.IncludeLow && low == UINT64_MAX) return std::nullopt;
    scan.low = range.IncludeLow ? low : low + 1;
  }
  if (range.High && range.High->size() == 8) {
    const uint64_t high = util::LoadBE64(range.High->data());
    if (!range.IncludeHigh && high == 0) return std::nullopt;
    scan.high = range.IncludeHigh ? high : high - 1;
  }
  if (scan.low > scan.high) return std::nullopt;
  return scan;
}

// The plan's times: all on a scan, its range's on a time range, none when it
// allows none.
std::optional<index::TimeOrderedScan> planTimes(const Plan& p) {
  if (p.none) return std::nullopt;
  return p.path == QueryPath::TimeRange ? timeScanOf(p.range) : index::TimeOrderedScan{};
}

}  // namespace

void planTimeRead(const core::Table& t, Plan& p, std::vector<SortKey> orders, bool ordered,
                  bool reverse) {
  const int time = t.KeyIndex()->FieldIDs[0];
  const std::optional<bool> newestFirst = ordered ? timeOrderOf(t, orders, reverse) : std::nullopt;
  p.orderAsked = !orders.empty();
  if (newestFirst) {
    // In time order from the time index: its range, if any, else every row.
    readKeyIndexRange(p, time, QueryPath::TimeRange);
    p.byTimeOrder = true;
    p.ordered = true;
    p.desc = *newestFirst;
    return;
  }
  // A time range first; else a condition index, whose entries name rows by record id.
  if (!readKeyIndexRange(p, time, QueryPath::TimeRange)) readConditionIndex(t, p);
  // Rows come in storage order: the read sorts, by time unless ordered otherwise.
  if (orders.empty()) orders.push_back({timeColumn(t), "time", reverse});
  p.ordered = false;
  p.reverseTies = reverse;
  p.sortBy = std::move(orders);
}

Result<void> scanTimeOrder(const core::Table& t, const Plan& p,
                           const std::optional<index::TimeOrderKey>& after, index::TimeRowFn fn,
                           std::optional<util::FunctionRef<bool()>> pause) {
  std::optional<index::TimeOrderedScan> scan = planTimes(p);
  if (!scan) return {};
  scan->reverse = p.desc;
  scan->after = after;
  scan->pause = pause;
  return t.ScanTimeOrdered(*scan, fn);
}

Result<void> readTimeOrder(const core::Table& t, const Plan& p, StoredRowFilter& filter,
                           MatchFn fn) {
  return scanTimeOrder(t, p, std::nullopt, [&](index::ByteView stored, const auto&) {
    return !filter.Passes(stored) || fn(stored);
  });
}

Result<std::optional<int64_t>> countTimeRange(const core::Table& t, const Plan& p) {
  const int time = t.KeyIndex()->FieldIDs[0];
  if (p.path != QueryPath::TimeRange ||
      !std::all_of(p.conds.begin(), p.conds.end(),
                   [&](const Cond& c) { return c.op != Op::Ne && c.col.position == time; }))
    return std::nullopt;
  std::optional<index::TimeOrderedScan> scan = planTimes(p);
  if (!scan) return int64_t{0};
  auto n = t.CountTimeRange(scan->low, scan->high);
  if (!n) return Fail(wrapRead(n.error()));
  return static_cast<int64_t>(*n);
}

}  // namespace vexa
