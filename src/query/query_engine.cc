#include "src/query/query_engine.h"

#include "src/query/access_paths.h"
#include "src/query/order_sort.h"
#include "src/query/query_plan.h"
#include "src/query/time_path.h"

namespace vexa {

namespace {

// The plan's matches in the order its path gives them, after its offset (skipped
// without being decoded) and up to its limit.
Result<void> readInOrder(const core::Table& t, const Plan& p, RowSinkFn fn) {
  uint64_t seen = 0, handed = 0;
  StoredRowDecoder decoder(t);
  std::optional<Error> err;
  auto r = readMatches(t, p, [&](std::span<const uint8_t> stored) {
    if (seen++ < p.offset) return true;
    auto row = decoder.Decode(stored);
    if (!row) {
      err = row.error();
      return false;
    }
    ++handed;
    return fn(**row) && handed < p.limit;
  });
  if (!r) return r;
  if (err) return Fail(wrapRead(*err));
  return {};
}

}  // namespace

Result<void> runQuery(const core::Table& t, const ModelInfo& m, const QuerySpec& q,
                      util::FunctionRef<bool(const core::Row&)> fn, QueryPath* path) {
  auto p = planQuery(t, m, q, true);
  if (!p) return Fail(p.error());
  if (path != nullptr) *path = p->path;
  if (p->limit == 0) return {};
  if (!p->ordered) return readSorted(t, *p, fn);
  return readInOrder(t, *p, fn);
}

Result<int64_t> countQuery(const core::Table& t, const ModelInfo& m, const QuerySpec& q,
                           QueryPath* path) {
  auto p = planQuery(t, m, q, false);
  if (!p) return Fail(p.error());
  if (path != nullptr) *path = p->path;
  // Without conditions every live row counts: the table's counts give the number.
  if (q.wheres.empty()) {
    auto live = t.LiveRows();
    if (!live) return Fail(wrapRead(live.error()));
    return static_cast<int64_t>(*live);
  }
  if (p->timeSeries) {
    auto n = countTimeRange(t, *p);
    if (!n) return Fail(n.error());
    if (*n) return **n;
  }
  int64_t n = 0;
  auto count = [&](std::span<const uint8_t>) {
    ++n;
    return true;
  };
  if (auto r = readMatches(t, *p, count); !r) return Fail(r.error());
  return n;
}

Result<std::string> explainQuery(const core::Table& t, const ModelInfo& m, const QuerySpec& q) {
  auto p = planQuery(t, m, q, true);
  if (!p) return Fail(p.error());
  return planText(*p);
}

Result<std::function<bool(const core::Row&)>> rowMatcher(const core::Table& t, const ModelInfo& m,
                                                         const QuerySpec& q) {
  auto conds = conditions(t, m, q);
  if (!conds) return Fail(conds.error());
  return [conds = std::move(*conds)](const core::Row& row) { return matches(row, conds); };
}

}  // namespace vexa
