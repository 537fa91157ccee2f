#include "src/index/time_ordered_read.h"

#include <algorithm>
#include <vector>

#include "src/index/datapage/data_page.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/util/endian.h"

namespace vexa::index {

namespace {

// The record id of a stored row, 0 for a row stored without one.
uint64_t seqOf(ByteView stored) {
  return timedatapage::HasRecordID(stored) ? util::LoadBE64(stored.data()) : 0;
}

// One row of a page being merged: its time, its record id and its index among the
// page's live rows.
struct Item {
  uint64_t time;
  uint64_t seq;
  uint32_t row;
};

bool itemBefore(const Item& a, const Item& b) {
  return a.time != b.time ? a.time < b.time : a.seq < b.seq;
}

// A page being merged: its rows of the scan, in time order, and how many of them are
// still to be handed over (from the front forwards, from the back backwards).
struct PageCursor {
  std::optional<datapage::PageRows> rows;
  std::vector<Item> items;
  size_t left = 0;
};

// The merge of the pages read so far.
class Merge {
 public:
  Merge(const page::HandleDb& handle, const TimeOrderedScan& scan, RowTimeFn timeOf)
      : handle_(handle), scan_(scan), timeOf_(timeOf) {}

  bool empty() const { return heap_.empty(); }
  // The place of the next row to hand over; the merge must not be empty.
  TimeOrderKey top() const { return keyOf(heap_.front()); }

  // Whether page span `s` can hold a row of the scan.
  bool overlaps(const TimePageSpan& s) const {
    if (s.high < scan_.low || s.low > scan_.high) return false;
    if (!scan_.after) return true;
    return scan_.reverse ? s.low <= scan_.after->time : s.high >= scan_.after->time;
  }

  // Reads page `page` and adds its rows of the scan to the merge.
  Result<void> add(uint32_t page) {
    auto rows = datapage::PageRows::Load(handle_, page);
    if (!rows) return Fail(rows.error());
    const size_t slot = freeSlot();
    PageCursor& c = cursors_[slot];
    c.items.clear();
    const auto& views = rows->Rows();
    for (size_t i = 0; i < views.size(); ++i) {
      const std::optional<uint64_t> t = timeOf_(views[i]);
      if (!t || *t < scan_.low || *t > scan_.high) continue;
      const Item item{*t, seqOf(views[i]), uint32_t(i)};
      if (scan_.after && !follows({item.time, item.seq, page})) continue;
      c.items.push_back(item);
    }
    if (c.items.empty()) {
      free_.push_back(slot);
      return {};
    }
    // Rows inserted in time order are stored in it.
    if (!std::is_sorted(c.items.begin(), c.items.end(), itemBefore))
      std::sort(c.items.begin(), c.items.end(), itemBefore);
    c.rows.emplace(std::move(*rows));
    c.left = c.items.size();
    heap_.push_back(slot);
    std::push_heap(heap_.begin(), heap_.end(), heapOrder());
    return {};
  }

  // Hands the next row to `fn`; returns what `fn` returned.
  bool handOver(TimeRowFn fn) {
    std::pop_heap(heap_.begin(), heap_.end(), heapOrder());
    const size_t slot = heap_.back();
    PageCursor& c = cursors_[slot];
    const TimeOrderKey at = keyOf(slot);
    const Item& item = current(c);
    const bool more = fn(c.rows->Rows()[item.row], at);
    if (--c.left == 0) {
      heap_.pop_back();
      c.rows.reset();  // the page is let go
      free_.push_back(slot);
    } else {
      std::push_heap(heap_.begin(), heap_.end(), heapOrder());
    }
    return more;
  }

 private:
  const Item& current(const PageCursor& c) const {
    return scan_.reverse ? c.items[c.left - 1] : c.items[c.items.size() - c.left];
  }
  TimeOrderKey keyOf(size_t slot) const {
    const PageCursor& c = cursors_[slot];
    const Item& item = current(c);
    return {item.time, item.seq, c.rows->PageID()};
  }
  // Whether a row at `k` comes after the resume point in the read's direction.
  bool follows(const TimeOrderKey& k) const {
    return scan_.reverse ? k < *scan_.after : k > *scan_.after;
  }
  // Heap order: the next row to hand over at the front.
  struct HeapOrder {
    const Merge* m;
    bool operator()(size_t a, size_t b) const {
      const TimeOrderKey ka = m->keyOf(a), kb = m->keyOf(b);
      return m->scan_.reverse ? ka < kb : ka > kb;
    }
  };
  HeapOrder heapOrder() const { return HeapOrder{this}; }
  size_t freeSlot() {
    if (free_.empty()) {
      cursors_.emplace_back();
      return cursors_.size() - 1;
    }
    const size_t slot = free_.back();
    free_.pop_back();
    return slot;
  }

  const page::HandleDb& handle_;
  const TimeOrderedScan& scan_;
  RowTimeFn timeOf_;
  std::vector<PageCursor> cursors_;
  std::vector<size_t> free_;  // cursors not in use (their item buffers kept)
  std::vector<size_t> heap_;  // cursors with rows to hand over
};

}  // namespace

Result<void> ReadInTimeOrder(const page::HandleDb& handle, const TimePageRanges& ranges,
                             const TimeOrderedScan& scan, RowTimeFn timeOf, TimeRowFn fn) {
  if (scan.low > scan.high) return {};
  // Forwards the pages by the time their rows can start, backwards by the time they
  // can end.
  const std::span<const TimePageSpan> spans = scan.reverse ? ranges.ByHigh() : ranges.ByLow();
  const size_t n = spans.size();
  auto spanAt = [&](size_t i) -> const TimePageSpan& {
    return scan.reverse ? spans[n - 1 - i] : spans[i];
  };
  Merge merge(handle, scan, timeOf);
  size_t next = 0;
  for (bool handed = false;; handed = true) {
    if (handed && merge.empty() && scan.pause && (*scan.pause)()) return {};
    // Read the pages that can hold a row before the next one in the merge.
    while (next < n) {
      const TimePageSpan& s = spanAt(next);
      // No page from here on holds a row of the range.
      if (scan.reverse ? s.high < scan.low : s.low > scan.high) {
        next = n;
        break;
      }
      if (!merge.empty()) {
        const uint64_t t = merge.top().time;
        if (scan.reverse ? s.high < t : s.low > t) break;
      }
      ++next;
      if (!merge.overlaps(s)) continue;
      if (auto r = merge.add(s.page); !r) return r;
    }
    if (merge.empty()) return {};
    if (!merge.handOver(fn)) return {};
  }
}

Result<uint64_t> CountInTimeRange(const page::HandleDb& handle, const TimePageRanges& ranges,
                                  uint64_t low, uint64_t high, RowTimeFn timeOf) {
  uint64_t n = 0;
  for (const TimePageSpan& s : ranges.ByLow()) {
    if (s.low > high) break;
    if (s.high < low) continue;
    if (low <= s.low && s.high <= high) {
      n += s.rows;
      continue;
    }
    auto rows = datapage::PageRows::Load(handle, s.page);
    if (!rows) return Fail(rows.error());
    for (ByteView row : rows->Rows()) {
      const std::optional<uint64_t> t = timeOf(row);
      if (t && *t >= low && *t <= high) ++n;
    }
  }
  return n;
}

}  // namespace vexa::index
