/*
 * Turns a query's conditions, orders, offset and limit into a Plan that says which index or scan
 * to read and whether the rows must be sorted afterwards. Conditions and orders are resolved
 * first, so an unknown field fails before a path is chosen. A table keyed by time is handed to the
 * time planner; otherwise a range on the key column wins, then an index walk in the asked order,
 * then an index picked by a condition, then a scan. Each path fills the same Plan, which also
 * renders as text.
 */
#include "src/query/query_plan.h"

#include "src/catalog/index_meta_page.h"
#include "src/query/time_path.h"

namespace vexa {

namespace {

constexpr uint8_t kIndexKinds[] = {page::IndexTypeBTree, page::IndexTypeStr,
                                   page::IndexTypeCompose};
// Composite indexes are left out here: they can serve a condition but are not walked for an order.
constexpr uint8_t kOrderedIndexKinds[] = {page::IndexTypeBTree, page::IndexTypeStr};

// The condition index: a condition other than != on a column with a B-tree or
// composite index whose slots follow the field's family, "=" preferred.
const Cond* conditionIndexColumn(const core::Table& t, const std::vector<Cond>& conds) {
  const Cond* best = nullptr;
  for (const Cond& cond : conds) {
    // A negative position must be skipped before the cast below, which would turn -1 into column
    // 255.
    if (cond.op == Op::Ne || cond.op == Op::IsNull || cond.op == Op::IsNotNull ||
        cond.col.position < 0)
      continue;
    if (t.IndexOn(uint8_t(cond.col.position), kIndexKinds) == nullptr) continue;
    // Asks with an unbounded interval whether the column has key ranges at all; readIndex
    // dereferences that result unchecked.
    if (!keyRanges(cond.col, Interval{})) continue;
    // The first usable condition stands until an "=" replaces it, and a later "=" does not: for
    // Age > 5, Flag = 1, Ok = 1, all indexed, Flag is chosen.
    if (best == nullptr || (cond.op == Op::Eq && best->op != Op::Eq)) best = &cond;
  }
  return best;
}

// Reads index `idx` on column `c` over the conditions' interval on it (all of it
// when none narrows it).
void readIndex(Plan& p, const core::IndexMeta* idx, const Column& c) {
  p.path = QueryPath::Index;
  p.index = idx;
  p.interval = intervalOf(p.conds, c.position);
  p.indexRanges = *keyRanges(c, p.interval.value_or(Interval{}));
  p.none = p.indexRanges.empty();
}

}  // namespace

bool readConditionIndex(const core::Table& t, Plan& p) {
  const Cond* cond = conditionIndexColumn(t, p.conds);
  if (cond == nullptr) return false;
  readIndex(p, t.IndexOn(uint8_t(cond->col.position), kIndexKinds), cond->col);
  return true;
}

bool readKeyIndexRange(Plan& p, int column, QueryPath path) {
  for (const Cond& cond : p.conds) {
    if (cond.col.position != column) continue;
    if (cond.col.storedType != types::FieldType_8byte || !IsUnsignedIntKind(cond.col.kind))
      return false;
    // The interval covers the conditions on this column together, so the first one found settles
    // the answer. Plan fields are set only once success is certain.
    auto iv = intervalOf(p.conds, column);
    if (!iv) return false;
    p.path = path;
    p.interval = iv;
    p.none = iv->empty;
    p.range = unsignedKeyRange(*iv);
    return true;
  }
  return false;
}

Result<Plan> planQuery(const core::Table& t, const ModelInfo& m, const QuerySpec& q, bool ordered) {
  Plan p;
  auto conds = conditions(t, m, q);
  if (!conds) return Fail(conds.error());
  p.conds = std::move(*conds);
  p.offset = q.offset > 0 ? uint64_t(q.offset) : 0;
  // A negative limit means no limit, while 0 stays a real limit of no rows.
  p.limit = q.limit >= 0 ? uint64_t(q.limit) : UINT64_MAX;
  std::vector<SortKey> orders;
  if (ordered) {
    for (const orderClause& o : q.orders) {
      auto col = resolve(t, m, o.field);
      if (!col) return Fail(col.error());
      // Reversal flips each direction: a descending order under q.reverse becomes ascending.
      orders.push_back({*col, o.field, o.desc != q.reverse});
    }
  }

  const core::IndexMeta* key = t.KeyIndex();
  if (key != nullptr && key->IndexType == page::IndexTypeTime) {
    p.timeSeries = true;
    planTimeRead(t, p, std::move(orders), ordered, q.reverse);
    return p;
  }

  // How the asked order can be had: the key order, an index walk, or a sort.
  const int keyCol = keyColumn(t, m);
  // Ordering by the key plus a second column does not count as key order and is sorted.
  const bool byKey =
      orders.empty() || (orders.size() == 1 && keyCol >= 0 && orders[0].col.position == keyCol);
  p.orderAsked = !orders.empty();
  p.desc = p.orderAsked ? orders[0].desc : q.reverse;
  p.reverseTies = q.reverse;
  const core::IndexMeta* orderIndex = nullptr;
  if (!byKey && orders.size() == 1 && key != nullptr && orders[0].col.position >= 0 &&
      indexKeepsValueOrder(orders[0].col))
    orderIndex = t.IndexOn(uint8_t(orders[0].col.position), kOrderedIndexKinds);
  auto sortUnlessByKey = [&] {
    p.ordered = byKey;
    if (!byKey) p.sortBy = orders;
  };

  // A condition on the key column: the primary index between its bounds.
  if (keyCol >= 0 && readKeyIndexRange(p, keyCol, QueryPath::KeyRange)) {
    sortUnlessByKey();
    p.range.Reverse = p.ordered && p.desc;
    return p;
  }

  // Secondary indexes, on a table whose rows can be fetched by primary key.
  const bool primary = key != nullptr && key->IndexType == page::IndexTypePrimary;
  const Cond* cond = primary ? conditionIndexColumn(t, p.conds) : nullptr;
  const bool limited = p.limit != UINT64_MAX;
  // With Flag = 1 ordered by Age, both indexed, a limit makes this walk Age's index; without one,
  // Flag's index is read and the rows sorted.
  if (orderIndex != nullptr && primary && !q.reverse) {
    const bool sameColumn = cond != nullptr && cond->col.position == orders[0].col.position;
    if (limited || sameColumn) {
      readIndex(p, orderIndex, orders[0].col);
      p.walk = true;
      return p;
    }
  }
  if (cond != nullptr && readConditionIndex(t, p)) {
    sortUnlessByKey();
    return p;
  }
  sortUnlessByKey();
  // The scan runs backwards only when key order itself is the answer; rows to be sorted are read
  // forwards.
  p.range.Reverse = p.ordered && p.desc;
  return p;
}

std::string planText(const Plan& p) {
  std::string s;
  auto iv = [&] { return p.interval ? intervalText(*p.interval) : std::string("all"); };
  switch (p.path) {
    case QueryPath::Scan:
      s = !p.timeSeries ? "scan" : p.byTimeOrder ? "time" : "time scan";
      break;
    case QueryPath::KeyRange:
      s = "key range " + iv();
      break;
    case QueryPath::TimeRange:
      s = "time range " + iv();
      break;
    case QueryPath::Index:
      s = "index " + p.index->Name() + (p.interval ? " range " + iv() : std::string(" all"));
      break;
  }
  // Key order that nobody asked for is not mentioned, even when reversed.
  if (p.ordered && (p.orderAsked || p.byTimeOrder)) s += p.desc ? " order desc" : " order asc";
  if (!p.ordered) {
    s += " sort";
    for (size_t i = 0; i < p.sortBy.size(); ++i) {
      s += (i == 0 ? " " : ", ") + p.sortBy[i].name + (p.sortBy[i].desc ? " desc" : " asc");
    }
  }
  if (p.offset > 0) s += util::Sprintf(" offset %llu", static_cast<unsigned long long>(p.offset));
  if (p.limit != UINT64_MAX)
    s += util::Sprintf(" limit %llu", static_cast<unsigned long long>(p.limit));
  return s;
}

}  // namespace vexa
