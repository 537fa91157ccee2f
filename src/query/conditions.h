// A query's conditions resolved against a stored table: each names a column (its
// master position, its stored type and the kind of the record field that reads it),
// an operator and a value converted as an insert into that column would store it
// and read back as the field's kind. Conditions are tested here on decoded rows;
// stored_row_filter.h tests them on a row's stored bytes with the same outcome.
//
// Thread-safety: plain values and pure functions.
#ifndef VEXA_QUERY_CONDITIONS_H_
#define VEXA_QUERY_CONDITIONS_H_

#include <string>
#include <vector>

#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/model/convert_back.h"
#include "src/model/model_info.h"
#include "src/query/query_spec.h"
#include "src/util/error.h"

namespace vexa {

// IsNull and IsNotNull ("is null", "is not null") test a nullable column for its
// null; every other operator compares a value and never matches a null.
enum class Op { Eq, Ne, Lt, Le, Gt, Ge, IsNull, IsNotNull };

// Whether a comparison result `c` (<0, 0, >0) satisfies `op` (inline: the stored-row
// filter asks it once a row).
inline bool holds(Op op, int c) {
  switch (op) {
    case Op::Eq:
      return c == 0;
    case Op::Ne:
      return c != 0;
    case Op::Lt:
      return c < 0;
    case Op::Le:
      return c <= 0;
    case Op::Gt:
      return c > 0;
    case Op::Ge:
      return c >= 0;
    case Op::IsNull:
    case Op::IsNotNull:
      break;
  }
  return false;
}
// The operator as written ("=", "!=", ...).
const char* opText(Op op);

// A model column as the stored table holds it.
struct Column {
  const FieldDef* def = nullptr;
  int position = -1;                // master position, -1 when the table has none
  types::FieldType storedType = 0;  // the stored column's type (the model's when none)
  Kind kind = Kind::Other;          // the record field's kind
  bool nullable = false;            // the stored column may hold a null
};

// The column of `def` at master position `position` (-1: the table has none), read
// by a field of `kind`.
Column columnAt(const core::Table& t, const FieldDef& def, int position, Kind kind);
// The model column of the field or column named `field`; "vexa: query: unknown
// field %s" when there is none.
Result<Column> resolve(const core::Table& t, const ModelInfo& m, const std::string& field);
// The column a time index keys its rows by, read as an unsigned time.
Column timeColumn(const core::Table& t);
// The key column "_id" of a BaseModel table under its primary index, or -1.
int keyColumn(const core::Table& t, const ModelInfo& m);

struct Cond {
  Column col;
  Op op;
  FieldScalar value;
};

// The conditions of `q`. Errors: unknown field or operator, a value that does not
// fit its field (ErrConditionValue).
Result<std::vector<Cond>> conditions(const core::Table& t, const ModelInfo& m, const QuerySpec& q);

// The zero of the column's field kind: what a row without the column reads as.
FieldScalar zeroScalar(const Column& c);
// What the row's column reads back as; zero when the row does not hold it.
FieldScalar rowScalar(const core::Row& row, const Column& c);
// Whether a row's value `v` meets condition `c`. A stored NaN is unordered: it
// differs from every value and is neither below nor above any (a condition's value
// is never NaN).
bool meets(const FieldScalar& v, const Cond& c);
// Whether the row's column is null: the column is nullable and the row holds a null
// in it, or was written before the column was added.
bool rowIsNull(const core::Row& row, int position, bool nullable);
// The outcome of condition `c` on a column that is null (`null`) or not, when that
// alone decides it: "is null" and "is not null" always, a comparison on a null
// (false); none when a non-null value must be compared.
std::optional<bool> nullDecides(const Cond& c, bool null);

// Whether the decoded row meets every condition. A column the row holds but cannot
// decode (its value empty) meets none.
bool matches(const core::Row& row, const std::vector<Cond>& conds);

// A scalar as Explain writes it: numbers as written, text quoted, bytes by length.
std::string scalarText(const FieldScalar& v);

// "vexa: query: %w" around a read error.
Error wrapRead(const Error& e);

}  // namespace vexa

#endif  // VEXA_QUERY_CONDITIONS_H_
