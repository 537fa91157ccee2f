#include "src/query/time_path.h"

#include "src/catalog/index_meta_page.h"
#include "src/query/order_sort.h"

namespace vexa {

void planTimeRead(const core::Table& t, Plan& p, std::vector<SortKey> orders) {
  const core::IndexMeta* key = t.KeyIndex();
  const int timeCol = key->FieldIDs[0];
  for (const Cond& cond : p.conds) {
    if (cond.col.position != timeCol || cond.col.storedType != types::FieldType_8byte ||
        !IsUnsignedIntKind(cond.col.kind))
      continue;
    if (auto iv = intervalOf(p.conds, timeCol)) {
      p.path = QueryPath::TimeRange;
      p.interval = iv;
      p.none = iv->empty;
      p.range = unsignedKeyRange(*iv);
    }
    break;
  }
  // Rows come in storage order: every read sorts, by time unless ordered otherwise.
  p.orderAsked = !orders.empty();
  if (orders.empty()) orders.push_back({timeColumn(t), "time", false});
  p.ordered = false;
  p.sortBy = std::move(orders);
}

Result<void> readTimeSeries(const core::Table& t, const Plan& p, RowSinkFn fn) {
  return readSorted(t, p, fn);
}

}  // namespace vexa
