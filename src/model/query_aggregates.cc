// The aggregates of Query<T> and GroupedQuery<T>: the untyped halves, over the query
// engine's aggregates (src/query/aggregate.h).
#include <vexa/table.h>

#include "src/model/table_state.h"
#include "src/query/aggregate.h"
#include "src/query/query_spec.h"

namespace vexa::detail {

namespace {

Error noField() { return Error::Msg("vexa: query: unknown field "); }

// What the engine is asked for `group` (none: ungrouped) and `field` (none: counts).
Result<AggregateRequest> request(const GroupSpec* group, const std::string& field) {
  AggregateRequest a;
  if (!field.empty()) a.fields.push_back(field);
  // Ungrouped, the aggregates are of a field; grouped, no field asks for the counts.
  if (group == nullptr && field.empty()) return Fail(noField());
  if (group == nullptr) return a;
  if (group->byTime) {
    if (group->interval == 0) {
      return Fail(Error::Wrap("vexa: query: group by time: an interval of 0", ErrInvalid));
    }
    a.timeBucket = group->interval;
  } else {
    if (group->field.empty()) return Fail(noField());
    a.groupBy = group->field;
  }
  return a;
}

Result<std::vector<AggregateGroup>> aggregate(const TableState& s, const QuerySpec& q,
                                              const Result<AggregateRequest>& a) {
  if (auto open = s.db->CheckOpen("vexa: query"); !open) return Fail(open.error());
  if (!a) return Fail(a.error());
  return aggregateQuery(*s.coreTable, *s.model, q, *a);
}

}  // namespace

Result<std::vector<GroupStats>> QueryHandle::Aggregate(const GroupSpec* group,
                                                       const std::string& field) const {
  auto groups = aggregate(*table_, *spec_, request(group, field));
  if (!groups) return Fail(groups.error());
  std::vector<GroupStats> out;
  out.reserve(groups->size());
  for (AggregateGroup& g : *groups) {
    GroupStats gs{std::move(g.key), g.stats.empty() ? FieldStats{} : std::move(g.stats[0])};
    // A field's count is of its values (nulls skipped); no field: the records.
    if (g.stats.empty()) gs.Stats.Count = g.count;
    out.push_back(std::move(gs));
  }
  return out;
}

Result<void> QueryHandle::GroupRecords(const GroupSpec& group, GroupSink sink) const {
  auto a = request(&group, {});
  if (a) a->keepRows = true;
  auto groups = aggregate(*table_, *spec_, a);
  if (!groups) return Fail(groups.error());
  for (AggregateGroup& g : *groups) {
    void* first = nullptr;
    void* last = nullptr;
    sink.next(sink.ctx, std::move(g.key), g.count, &first, &last);
    for (auto [row, record] : {std::pair{&g.first, first}, std::pair{&g.last, last}}) {
      if (auto read = table_->ReadRow(*row, record); !read)
        return Fail(Error::Wrap("vexa: query", read.error()));
    }
  }
  return {};
}

}  // namespace vexa::detail
