// The values of one column that a query's conditions allow (an interval), and the
// index key ranges that hold every row whose column reads back into it.
//
// Thread-safety: plain values and pure functions.
#ifndef VEXA_QUERY_KEY_BOUNDS_H_
#define VEXA_QUERY_KEY_BOUNDS_H_

#include <optional>
#include <string>
#include <vector>

#include "src/catalog/stored_table.h"
#include "src/query/conditions.h"

namespace vexa {

struct Bound {
  std::optional<FieldScalar> v;  // none: open
  bool inclusive = true;
};
struct Interval {
  Bound lo, hi;
  bool empty = false;
};

// The interval of the conditions (other than !=) on master position `position`;
// none when no condition narrows it.
std::optional<Interval> intervalOf(const std::vector<Cond>& conds, int position);

// The index key ranges (slot bytes, bounds inclusive), in the order of the values
// they hold, that hold every row whose column reads back into `iv`; none when the
// column's field and stored type are not of one family (so the slot order does not
// follow the field's order). Empty for an empty interval.
std::optional<std::vector<core::KeyRange>> keyRanges(const Column& c, const Interval& iv);

// Whether the slots of the column's index order its rows as the field's values
// order them, equal values holding equal slots: integer fields over integer columns
// and text or byte fields over byte columns. (Float keys put -0.0 before +0.0 and
// tell NaNs apart, which compare equal as values; bool reads every non-zero byte as
// true.)
bool indexKeepsValueOrder(const Column& c);

// A primary-key range of an interval of unsigned values.
core::KeyRange unsignedKeyRange(const Interval& iv);

// The interval as Explain writes it: "[30, 40]", "(30, ..]", "= 7".
std::string intervalText(const Interval& iv);

}  // namespace vexa

#endif  // VEXA_QUERY_KEY_BOUNDS_H_
