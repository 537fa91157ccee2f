// What a query of a typed table says: its conditions, its order, its offset and its
// limit. Query<T> (include/vexa/table.h) builds one; the query engine answers it.
//
// A condition names a record field (by its declared name or its column name), an
// operator ("=", "!=", "<", "<=", ">", ">=") and a value of any kind. The value is
// converted as an insert would convert it into the column, then both it and each
// row's column value are read back in the field's terms and compared there: signed
// fields as signed numbers, unsigned ones and bool as unsigned, floating-point ones
// as numbers, text and byte sequences as unsigned bytes. So a condition matches
// exactly the records whose field, stored and read back, equals (or orders against)
// the value stored the same way: a 40-byte text compared with a 32-byte column is
// compared by its first 32 bytes, 3.9 with a floating-point field stored as an
// integer by 3. A row that does not hold the column (written before it was added, or
// undecodable there) compares as zero.
//
// Which way a query reads, the first that applies:
//   key range   a condition other than != on the key column "_id" of a table whose
//               record embeds BaseModel: the primary index between the bounds of all
//               such conditions. The primary index keys rows by row number, which is
//               the key an insert assigns; a record inserted with a key of its own
//               that differs from its row number is found there by its row number,
//               and the condition on the stored key is checked on every row, so
//               such a record is not returned for its own key (it is for scans on
//               other columns).
//   time range  such a condition on the time column of a time-series table: the time
//               index, reading only the data pages that can hold rows of the range.
//   index       a condition other than != on a column with a B-tree (or composite)
//               index, "=" preferred, on a table with a primary index: the index
//               between the bounds of all conditions on that column, then each row
//               by its primary key (one descent each). Integer and text or byte
//               columns read by a field of the same family qualify; floating-point
//               fields are not looked up through indexes.
//   scan        every row, through the key index.
// Every condition is checked on every row a path hands over, so the paths differ
// only in what they read.
//
// Order: without an order, rows come in primary-key order (ascending row numbers) on
// tables with a primary index and in storage order on time-series tables. A query
// ordered only by the key column "_id" of a BaseModel table reads the primary index
// in that order (backwards for desc) and stops once the limit is reached; any other
// order collects the matching rows and sorts them (stable, ties in the natural
// order). Offset and limit apply after ordering; a negative limit means none. Count
// counts the matching records and ignores order, offset and limit.
//
// Thread-safety: plain values; a condition's held value is shared by its copies and
// never written.
#ifndef VEXA_QUERY_H_
#define VEXA_QUERY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <vexa/describe.h>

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
    using Held = std::conditional_t<std::is_convertible_v<V, std::string_view> &&
                                        !std::is_same_v<std::decay_t<V>, std::string>,
                                    std::string, V>;
    auto held = std::make_shared<Held>(std::move(v));
    return whereClause{std::move(field), std::move(op), Value::Of(*held), held};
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
};

}  // namespace vexa

#endif  // VEXA_QUERY_H_
