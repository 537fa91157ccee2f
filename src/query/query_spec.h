// What a query of a typed table says: its conditions, its order, its offset and its
// limit. Query<T> (include/vexa/table.h, which says what a query matches and which
// way it reads) builds one through its QueryHandle; the query engine answers it.
//
// Thread-safety: plain values; a condition's held value is shared by its copies and
// never written.
#ifndef VEXA_QUERY_QUERY_SPEC_H_
#define VEXA_QUERY_QUERY_SPEC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vexa/describe.h>
#include <vexa/table.h>

namespace vexa {

// One condition of a query. `value` views an object that `hold` keeps alive.
struct whereClause {
  std::string field;
  std::string op;
  Value value;
  std::shared_ptr<const void> hold;

  // A condition holding its own copy of `v` (a string literal is held as text).
  template <class V>
  static whereClause Make(std::string field, std::string op, V v) {
    detail::HeldValue held = detail::Hold(std::move(v));
    return whereClause{std::move(field), std::move(op), held.value, std::move(held.hold)};
  }
};

// One ordering of a query: by `field`, descending when `desc`.
struct orderClause {
  std::string field;
  bool desc = false;
};

// Everything a query says.
struct QuerySpec {
  std::vector<whereClause> wheres;
  std::vector<orderClause> orders;
  int64_t limit = -1;  // negative: no limit
  int64_t offset = 0;
  // The rows in the exact reverse of the order above (ties reversed too), offset and
  // limit counted from that end: Query<T>::Last reads this way.
  bool reverse = false;
};

}  // namespace vexa

#endif  // VEXA_QUERY_QUERY_SPEC_H_
