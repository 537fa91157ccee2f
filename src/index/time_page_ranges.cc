/*
 * Keeps the time span of each data page holding timed rows in two vectors, one ordered by low time
 * and one by high, so a read can walk the pages in either direction. A map from page id to the
 * current bounds supplies the key under which a page's span is found in each vector, so all three
 * must change together. Build fills them by loading every data page, and Note then folds in one
 * row at a time without reading a page.
 */
#include "src/index/time_page_ranges.h"

#include <algorithm>
#include <utility>

#include "src/index/datapage/data_page.h"
#include "src/index/time_handler.h"

namespace vexa::index {

namespace {

struct LowKey {
  uint64_t operator()(const TimePageSpan& s) const { return s.low; }
};
struct HighKey {
  uint64_t operator()(const TimePageSpan& s) const { return s.high; }
};

// Spans ordered by `key`, ties by page id.
template <class Key>
bool before(const TimePageSpan& a, const TimePageSpan& b, Key key) {
  return key(a) != key(b) ? key(a) < key(b) : a.page < b.page;
}

template <class Key>
void insertSorted(std::vector<TimePageSpan>& spans, const TimePageSpan& s, Key key) {
  auto at = std::upper_bound(spans.begin(), spans.end(), s,
                             [key](const auto& a, const auto& b) { return before(a, b, key); });
  spans.insert(at, s);
}

// The index of page `page`'s span in `spans` (sorted by `key`), whose key is `k`.
template <class Key>
size_t find(const std::vector<TimePageSpan>& spans, uint32_t page, uint64_t k, Key key) {
  // Rows inserted in time order widen the span that is last in both orders.
  if (!spans.empty() && spans.back().page == page) return spans.size() - 1;
  // The order looks only at one bound and the page id, so `k` in both bounds serves either key.
  // `k` must be the key the span is still sorted under.
  const TimePageSpan probe{page, k, k, 0};
  auto at = std::lower_bound(spans.begin(), spans.end(), probe,
                             [key](const auto& a, const auto& b) { return before(a, b, key); });
  return size_t(at - spans.begin());
}

// Moves the span at `at` of `spans` (sorted by `key`) to where its key now belongs.
template <class Key>
void reposition(std::vector<TimePageSpan>& spans, size_t at, Key key) {
  // Only this span can be out of place, so neighbour swaps suffice: with lows 10, 20, 30, lowering
  // the last to 5 takes two swaps to the front.
  while (at + 1 < spans.size() && before(spans[at + 1], spans[at], key)) {
    std::swap(spans[at], spans[at + 1]);
    ++at;
  }
  while (at > 0 && before(spans[at], spans[at - 1], key)) {
    std::swap(spans[at], spans[at - 1]);
    --at;
  }
}

}  // namespace

Result<TimePageRanges> TimePageRanges::Build(const page::HandleDb& handle, uint32_t entryPage,
                                             RowTimeFn timeOf) {
  TimePageRanges r;
  if (entryPage == 0) return r;
  auto ids = TimeIndexHandler().GetDataPageIDs(handle, entryPage);
  if (!ids) return Fail(ids.error());
  r.byLow_.reserve(ids->size());
  for (uint32_t id : *ids) {
    auto rows = datapage::PageRows::Load(handle, id);
    if (!rows) return Fail(rows.error());
    // The bounds start inverted so that the first timed row sets both: times 7 and 3 give low 3,
    // high 7.
    TimePageSpan s{id, UINT64_MAX, 0, 0};
    for (ByteView row : rows->Rows()) {
      const std::optional<uint64_t> t = timeOf(row);
      if (!t) continue;
      s.low = std::min(s.low, *t);
      s.high = std::max(s.high, *t);
      ++s.rows;
    }
    // Without a timed row the bounds are still inverted, so the page gets no span; a later Note
    // adds it as new.
    if (s.rows == 0) continue;
    r.byLow_.push_back(s);
    r.bounds_.emplace(id, std::pair(s.low, s.high));
  }
  r.byHigh_ = r.byLow_;
  std::sort(r.byLow_.begin(), r.byLow_.end(),
            [](const auto& a, const auto& b) { return before(a, b, LowKey{}); });
  std::sort(r.byHigh_.begin(), r.byHigh_.end(),
            [](const auto& a, const auto& b) { return before(a, b, HighKey{}); });
  return r;
}

void TimePageRanges::Note(uint32_t page, uint64_t time) {
  auto [it, added] = bounds_.try_emplace(page, time, time);
  if (added) {
    const TimePageSpan s{page, time, time, 1};
    insertSorted(byLow_, s, LowKey{});
    insertSorted(byHigh_, s, HighKey{});
    return;
  }
  auto& [low, high] = it->second;
  // Both places are looked up before the bounds change, because `low` and `high` refer into the
  // map and the vectors are still sorted by the old values.
  const size_t inLow = find(byLow_, page, low, LowKey{});
  const size_t inHigh = find(byHigh_, page, high, HighKey{});
  low = std::min(low, time);
  high = std::max(high, time);
  for (TimePageSpan* s : {&byLow_[inLow], &byHigh_[inHigh]}) {
    s->low = low;
    s->high = high;
    ++s->rows;
  }
  reposition(byLow_, inLow, LowKey{});
  reposition(byHigh_, inHigh, HighKey{});
}

}  // namespace vexa::index
