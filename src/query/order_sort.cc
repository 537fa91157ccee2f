#include "src/query/order_sort.h"

#include <algorithm>

namespace vexa {

namespace {

struct Keyed {
  std::vector<FieldScalar> keys;
  std::vector<uint8_t> nulls;  // 1 where the key's column is null: below every value
  uint64_t seq = 0;            // ties keep this order (see below)
  core::Row row;
};

}  // namespace

Result<void> readSorted(const core::Table& t, const Plan& p, RowSinkFn fn) {
  if (p.limit == 0) return {};
  const uint64_t keep =
      p.limit == UINT64_MAX || p.offset > UINT64_MAX - p.limit ? UINT64_MAX : p.offset + p.limit;
  auto before = [&](const Keyed& a, const Keyed& b) {
    for (size_t i = 0; i < p.sortBy.size(); ++i) {
      const int c =
          a.nulls[i] != b.nulls[i] ? (a.nulls[i] ? -1 : 1) : compareScalars(a.keys[i], b.keys[i]);
      if (c != 0) return p.sortBy[i].desc ? c > 0 : c < 0;
    }
    return p.reverseTies ? a.seq > b.seq : a.seq < b.seq;
  };
  std::vector<Keyed> rows;
  // The last row kept at the latest cut: rows after it are not needed.
  std::optional<Keyed> last;
  auto cut = [&] {
    std::sort(rows.begin(), rows.end(), before);
    if (rows.size() < keep) return;
    rows.resize(size_t(keep));
    last.emplace();
    last->keys = rows.back().keys;
    last->nulls = rows.back().nulls;
    last->seq = rows.back().seq;
  };
  StoredRowDecoder decoder(t);
  std::optional<Error> err;
  Keyed next;
  uint64_t seq = 0;
  auto collect = [&](std::span<const uint8_t> stored) {
    auto row = decoder.Decode(stored);
    if (!row) {
      err = row.error();
      return false;
    }
    next.keys.clear();
    next.nulls.clear();
    for (const SortKey& k : p.sortBy) {
      next.keys.push_back(rowScalar(**row, k.col));
      next.nulls.push_back(rowIsNull(**row, k.col.position, k.col.nullable));
    }
    // Ties: on a time-series table in the order the rows were stored (the pages
    // come in the time index's order, not the rows'), else in the order read.
    next.seq = p.timeSeries ? core::TimeRowKey(**row) : seq++;
    if (last && !before(next, *last)) return true;
    next.row = **row;
    rows.push_back(std::move(next));
    next = Keyed{};
    if (keep != UINT64_MAX && rows.size() >= 2 * keep) cut();
    return true;
  };
  if (auto r = readMatches(t, p, collect); !r) return r;
  if (err) return Fail(wrapRead(*err));
  cut();
  for (uint64_t i = p.offset; i < rows.size(); ++i) {
    if (!fn(rows[size_t(i)].row)) break;
  }
  return {};
}

}  // namespace vexa
