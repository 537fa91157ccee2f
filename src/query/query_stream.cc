#include <algorithm>

#include "src/query/access_paths.h"
#include "src/query/order_sort.h"
#include "src/query/query_engine.h"
#include "src/query/query_plan.h"
#include "src/query/time_path.h"
#include "src/util/endian.h"

namespace vexa {

struct QueryStream::State {
  State(const core::Table& table, const ModelInfo& model, QuerySpec spec)
      : t(table), m(model), q(std::move(spec)), decoder(table) {}

  const core::Table& t;
  const ModelInfo& m;
  QuerySpec q;
  std::optional<Plan> plan;
  std::optional<StoredRowFilter> filter;
  enum class Mode { ByKey, ByWalk, ByTime, ByIndex, Held } mode = Mode::Held;
  size_t batchRows = 1;
  bool done = false;
  uint64_t seen = 0, handed = 0;    // matches skipped or handed over (offset, limit)
  std::optional<uint64_t> lastKey;  // ByKey, ByWalk: the primary key of the last row read
  types::Bytes lastIndexKey;        // ByWalk: its index key
  size_t range = 0;                 // ByWalk: the index range being walked
  std::optional<index::TimeOrderKey> lastTime;  // ByTime: the place of the last row read
  std::vector<uint64_t> keys;                   // ByIndex: the keys to fetch, from `next` on
  std::vector<core::Row> held;                  // Held: the sorted matches, from `next` on
  size_t next = 0;
  core::RowDecoder decoder;
  // The batch being filled (decoded into `out`, or handed to `sink` as stored) and
  // how many of its rows are set.
  std::vector<core::Row>* out = nullptr;
  std::optional<StoredRowFn> sink;
  bool sinkEnded = false;  // `sink` ended the read
  size_t filled = 0;
  std::optional<Error> err;

  // Offset and limit: whether a matching row is handed over; `done` once the limit
  // is reached.
  bool take() {
    if (seen++ < plan->offset) return false;
    if (++handed >= plan->limit) done = true;
    return true;
  }
  // Decodes a matching stored row into the next row of the batch (hands it to the
  // sink when there is one).
  bool put(std::span<const uint8_t> stored) {
    if (sink) {
      if (!(*sink)(stored)) {
        sinkEnded = done = true;
        return false;
      }
      ++filled;
      return true;
    }
    if (filled == out->size()) out->emplace_back();
    core::Row& row = (*out)[filled];
    if (auto r = decoder.DecodeInto(stored.subspan(8), row); !r) {
      err = r.error();
      return false;
    }
    row.PK = util::LoadBE64(stored.data());
    ++filled;
    return true;
  }
  // One stored row of an ordered read, the `read`-th of the batch: put in it when
  // it is handed over. False to stop: the batch `full`, the limit served, or the row
  // undecodable (`err`).
  bool step(std::span<const uint8_t> stored, size_t& read, bool& full) {
    if (filter->Passes(stored) && take() && !put(stored)) return false;
    full = ++read >= batchRows;
    return !full && !done;
  }
  // A batch of a key-ordered or time-ordered read, which ends where a data page ends
  // (so that the next batch does not read that page again) once it holds batchRows
  // rows or has read kPagesRead pages' worth of rows, and within a page at twice
  // either.
  static constexpr size_t kPagesRead = 32;
  struct PagedBatch {
    size_t read = 0;
    bool full = false;    // stopped within a page
    bool paused = false;  // stopped at a page's end
  };
  // step() for a paged batch.
  bool stepPaged(std::span<const uint8_t> stored, PagedBatch& b) {
    if (filter->Passes(stored) && take() && !put(stored)) return false;
    ++b.read;
    b.full = filled >= 2 * batchRows || b.read >= 2 * kPagesRead * batchRows;
    return !b.full && !done;
  }
  // Asked between pages: whether the batch ends there.
  bool pauseAtPage(PagedBatch& b) const {
    b.paused = filled >= batchRows || b.read >= kPagesRead * batchRows;
    return b.paused;
  }
  Result<void> start();
  Result<void> readByKey();
  Result<void> readByWalk();
  Result<void> readByTime();
  Result<void> readByIndex();
  // Plans the read at the first batch; true when it holds sorted rows.
  Result<bool> begin();
  // The next batch of the held rows into `rows`.
  void nextHeld(std::vector<core::Row>& rows);
  // Reads the next batch into `out` or `sink`, whichever is set.
  Result<void> readBatch();
};

Result<void> QueryStream::State::start() {
  auto p = planQuery(t, m, q, true);
  if (!p) return Fail(p.error());
  plan = std::move(*p);
  filter.emplace(t, plan->conds);
  const int rowBytes = t.calcRowDataSize() + 8;
  batchRows = std::max<size_t>(1, page::PageSize / size_t(rowBytes));
  if (plan->limit == 0 || plan->none) {
    done = true;
    return {};
  }
  if (plan->byTimeOrder) {
    mode = Mode::ByTime;
    return {};
  }
  if (!plan->ordered) {
    mode = Mode::Held;
    return readSorted(t, *plan, [&](const core::Row& row) {
      held.push_back(row);
      return true;
    });
  }
  if (plan->path != QueryPath::Index) {
    mode = Mode::ByKey;
    return {};
  }
  if (plan->walk) {
    mode = Mode::ByWalk;
    return {};
  }
  mode = Mode::ByIndex;
  auto pks = gatherIndexKeys(t, *plan);
  if (!pks) return Fail(wrapRead(pks.error()));
  keys = std::move(*pks);
  return {};
}

Result<void> QueryStream::State::readByKey() {
  core::KeyRange range = plan->path == QueryPath::Scan ? core::KeyRange::All() : plan->range;
  range.Reverse = plan->range.Reverse;
  if (lastKey) {
    if (range.Reverse) {
      range.High = core::PKBytes(*lastKey);
      range.IncludeHigh = false;
    } else {
      range.Low = core::PKBytes(*lastKey);
      range.IncludeLow = false;
    }
  }
  PagedBatch b;
  auto r = t.ScanStored(
      range,
      [&](std::span<const uint8_t> stored) {
        lastKey = util::LoadBE64(stored.data());
        return stepPaged(stored, b);
      },
      [&] { return pauseAtPage(b); });
  if (!r) return Fail(wrapRead(r.error()));
  if (!b.full && !b.paused) done = true;
  return {};
}

Result<void> QueryStream::State::readByWalk() {
  const size_t n = plan->indexRanges.size();
  const bool desc = plan->desc;
  size_t read = 0;
  while (range < n && !done && read < batchRows) {
    core::KeyRange r = plan->indexRanges[desc ? n - 1 - range : range];
    r.Reverse = desc;
    if (lastKey) {
      // Rows of the last key come in primary-key order in both directions: walk on
      // from that key, past the rows of it already read.
      (desc ? r.High : r.Low) = lastIndexKey;
      (desc ? r.IncludeHigh : r.IncludeLow) = true;
    }
    bool full = false;
    auto scanned = t.ScanIndexRows(
        *plan->index, r, [&](std::span<const uint8_t> key, std::span<const uint8_t> stored) {
          const uint64_t pk = util::LoadBE64(stored.data());
          const bool sameKey = lastKey && std::equal(key.begin(), key.end(), lastIndexKey.begin(),
                                                     lastIndexKey.end());
          if (sameKey && pk <= *lastKey) return true;
          lastKey = pk;
          if (!sameKey) lastIndexKey.assign(key.begin(), key.end());
          return step(stored, read, full);
        });
    if (!scanned) return Fail(wrapRead(scanned.error()));
    if (err) return {};
    if (!full) {
      ++range;
      lastKey.reset();
    }
  }
  if (range >= n) done = true;
  return {};
}

Result<void> QueryStream::State::readByTime() {
  PagedBatch b;
  auto pause = [&] { return pauseAtPage(b); };
  auto r = scanTimeOrder(
      t, *plan, lastTime,
      [&](index::ByteView stored, const auto& at) {
        lastTime = at;
        return stepPaged(stored, b);
      },
      pause);
  if (!r) return Fail(wrapRead(r.error()));
  if (!b.full && !b.paused) done = true;
  return {};
}

Result<void> QueryStream::State::readByIndex() {
  const size_t end = std::min(keys.size(), next + batchRows);
  std::span<const uint64_t> batch(keys.data() + next, end - next);
  auto r = t.FetchStored(batch, [&](std::span<const uint8_t> stored) {
    return !filter->Passes(stored) || !take() || (put(stored) && !done);
  });
  if (!r) return Fail(wrapRead(r.error()));
  next = end;
  if (next >= keys.size()) done = true;
  return {};
}

QueryStream::QueryStream(const core::Table& t, const ModelInfo& m, QuerySpec q)
    : s_(std::make_unique<State>(t, m, std::move(q))) {}
QueryStream::~QueryStream() = default;

Result<void> QueryStream::State::readBatch() {
  filled = 0;
  sinkEnded = false;
  while (filled == 0 && !done && !sinkEnded) {
    Result<void> r;
    if (mode == Mode::ByKey) r = readByKey();
    if (mode == Mode::ByWalk) r = readByWalk();
    if (mode == Mode::ByTime) r = readByTime();
    if (mode == Mode::ByIndex) r = readByIndex();
    if (r && err) r = Fail(wrapRead(*err));
    if (!r) {
      done = true;
      return r;
    }
  }
  return {};
}

Result<bool> QueryStream::State::begin() {
  if (!plan) {
    if (auto r = start(); !r) {
      done = true;
      return Fail(r.error());
    }
  }
  return mode == Mode::Held;
}

void QueryStream::State::nextHeld(std::vector<core::Row>& rows) {
  rows.clear();
  const size_t end = std::min(held.size(), next + batchRows);
  for (; next < end; ++next) rows.push_back(std::move(held[next]));
}

Result<void> QueryStream::Next(std::vector<core::Row>& out) {
  State& s = *s_;
  auto sorted = s.begin();
  if (!sorted) {
    out.clear();
    return Fail(sorted.error());
  }
  if (*sorted) {
    s.nextHeld(out);
    return {};
  }
  s.out = &out;
  s.sink.reset();
  if (auto r = s.readBatch(); !r) {
    out.clear();
    return r;
  }
  out.resize(s.filled);
  return {};
}

Result<size_t> QueryStream::NextStored(StoredRowFn fn, std::vector<core::Row>& held) {
  State& s = *s_;
  held.clear();
  auto sorted = s.begin();
  if (!sorted) return Fail(sorted.error());
  if (*sorted) {
    s.nextHeld(held);
    return held.size();
  }
  s.out = nullptr;
  s.sink = fn;
  auto r = s.readBatch();
  s.sink.reset();
  if (!r) return Fail(r.error());
  return s.filled;
}

}  // namespace vexa
