// How a query reads: the access path the planner chooses, by the rule that
// include/vexa/table.h documents under "Which way a query reads", and the text
// Query<T>::Explain gives for it.
//
// Thread-safety: plain values; planning reads the table's catalog in memory.
#ifndef VEXA_QUERY_QUERY_PLAN_H_
#define VEXA_QUERY_QUERY_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/catalog/stored_table.h"
#include "src/model/model_info.h"
#include "src/query/conditions.h"
#include "src/query/key_bounds.h"
#include "src/query/query_engine.h"
#include "src/query/query_spec.h"

namespace vexa {

// One key of the sort fallback.
struct SortKey {
  Column col;
  std::string name;
  bool desc = false;
};

struct Plan {
  QueryPath path = QueryPath::Scan;
  std::vector<Cond> conds;
  bool none = false;  // the conditions allow no value: nothing is read
  // Scan, KeyRange, TimeRange: the key-index range (Reverse for a descending key
  // order); the interval it came from (KeyRange, TimeRange).
  core::KeyRange range;
  std::optional<Interval> interval;
  // Index: the index, its key ranges in the order of their values, and whether it
  // is walked in key order (the query's order) rather than gathered into primary-key
  // order.
  const core::IndexMeta* index = nullptr;
  std::vector<core::KeyRange> indexRanges;
  bool walk = false;
  // The rows come from the path in the query's order (none asked, the key order,
  // the walked index's order or time order), descending when `desc`; otherwise
  // `sortBy` sorts them, rows of equal keys in the order they were read
  // (`reverseTies`: in the reverse of it).
  bool ordered = true;
  bool orderAsked = false;
  bool desc = false;
  std::vector<SortKey> sortBy;
  bool reverseTies = false;
  // A time-series table: read by the time path (time_path.h), in time order from
  // the time index when `byTimeOrder`.
  bool timeSeries = false;
  bool byTimeOrder = false;
  uint64_t offset = 0;
  uint64_t limit = UINT64_MAX;
};

// The plan of `q` over table `t` of model `m`. `ordered` false plans a read whose
// order does not matter (a count). With q.reverse the plan gives the exact reverse
// of the query's order (ties reversed too): every order turned around, and no
// index walk (its ties come in primary-key order either way). Errors: unknown field or operator, a
// condition value that does not fit its field.
Result<Plan> planQuery(const core::Table& t, const ModelInfo& m, const QuerySpec& q, bool ordered);

// When a condition other than != on `column` (the primary key or the time column,
// an unsigned 8-byte column) narrows it, reads the key index over its interval by
// `path` (KeyRange or TimeRange) and returns true.
bool readKeyIndexRange(Plan& p, int column, QueryPath path);

// When a condition other than != on a column with a B-tree or composite index can
// be read through it ("=" preferred), reads that index over the conditions' interval
// on its column (gathering its keys) and returns true.
bool readConditionIndex(const core::Table& t, Plan& p);

// The plan as Explain writes it (format in include/vexa/table.h).
std::string planText(const Plan& p);

}  // namespace vexa

#endif  // VEXA_QUERY_QUERY_PLAN_H_
