#include "src/query/time_path.h"

#include "src/catalog/index_meta_page.h"
#include "src/query/order_sort.h"

namespace vexa {

void planTimeRead(const core::Table& t, Plan& p, std::vector<SortKey> orders) {
  // A time range first; else a condition index, whose entries name rows by record id.
  if (!readKeyIndexRange(p, t.KeyIndex()->FieldIDs[0], QueryPath::TimeRange))
    readConditionIndex(t, p);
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
