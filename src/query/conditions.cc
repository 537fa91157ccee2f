/*
 * Turns a query's textual conditions into typed ones and tests decoded rows against them.
 * conditions() resolves each field to a Column, parses the operator, refuses a value that cannot
 * fit and converts the rest to the form in which the field reads the stored column. matches()
 * reads a row's column through rowScalar(), so both sides of a comparison hold the same type.
 * Nulls are settled before values are compared, since rowScalar() gives a null as an ordinary
 * zero.
 */
#include "src/query/conditions.h"

#include <cmath>

#include "src/catalog/index_meta_page.h"
#include "src/model/convert.h"
#include "src/query/query_engine.h"

namespace vexa {

namespace {

// The spelling must match exactly, in lower case with single spaces: "IS NULL" and "==" end in the
// error.
Result<Op> parseOp(const std::string& op) {
  if (op == "=") return Op::Eq;
  if (op == "!=") return Op::Ne;
  if (op == "<") return Op::Lt;
  if (op == "<=") return Op::Le;
  if (op == ">") return Op::Gt;
  if (op == ">=") return Op::Ge;
  if (op == "is null") return Op::IsNull;
  if (op == "is not null") return Op::IsNotNull;
  return Fail(Error::Format("vexa: query: unknown operator %s", op.c_str()));
}

// The condition value as the error names it: text quoted, numbers as written.
std::string describeValue(const Value& v) {
  const Kind k = v.kind();
  if (k == Kind::String) return "\"" + v.Str() + "\"";
  if (v.IsBytes()) return util::Sprintf("%zu bytes", v.Bytes().size());
  if (k == Kind::Bool) return v.Bool() ? "true" : "false";
  if (IsSignedIntKind(k)) return util::Sprintf("%lld", static_cast<long long>(v.Int()));
  if (IsUnsignedIntKind(k)) return util::Sprintf("%llu", static_cast<unsigned long long>(v.Uint()));
  if (k == Kind::Float32 || k == Kind::Float64) return util::Sprintf("%.17g", v.Float());
  return std::string(KindName(k));
}

bool isNumberKind(Kind k) {
  return IsSignedIntKind(k) || IsUnsignedIntKind(k) || k == Kind::Bool || k == Kind::Float32 ||
         k == Kind::Float64;
}

// Why a condition value cannot stand for a value of a field of kind `field`, or
// nothing when it can: numbers for number fields (no NaN; no negative number for an
// unsigned field; no fraction for an integer field), text or bytes for text and
// byte fields.
const char* misfit(const Value& v, Kind field) {
  const Kind k = v.kind();
  const bool isFloat = k == Kind::Float32 || k == Kind::Float64;
  if (field == Kind::String || field == Kind::Slice)
    return k == Kind::String || v.IsBytes() ? nullptr : "not text";
  if (!isNumberKind(k)) return "not a number";
  // Tested before float fields are accepted, so that they refuse NaN too; meets() relies on no
  // condition holding one.
  if (isFloat && std::isnan(v.Float())) return "not a number";
  if (field == Kind::Float32 || field == Kind::Float64) return nullptr;
  if (isFloat && v.Float() != std::trunc(v.Float())) return "not a whole number";
  // -0.0 is not below 0 and so passes for an unsigned field, while -1 and -1.0 do not.
  const bool negative = (IsSignedIntKind(k) && v.Int() < 0) || (isFloat && v.Float() < 0);
  if (negative && (IsUnsignedIntKind(field) || field == Kind::Bool)) return "negative";
  return nullptr;
}

Result<void> checkValue(const whereClause& w, Kind field) {
  const char* why = misfit(w.value, field);
  if (why == nullptr) return {};
  return Fail(Error::Wrap(util::Sprintf("vexa: query: field %s: value %s is %s", w.field.c_str(),
                                        describeValue(w.value).c_str(), why),
                          ErrConditionValue));
}

}  // namespace

const char* opText(Op op) {
  // Indexed by the enum's number, so the order must stay that of Op: Op::Ge is 5 and gives ">=".
  static constexpr const char* kText[] = {
      "=", "!=", "<", "<=", ">", ">=", "is null", "is not null"};
  return kText[static_cast<int>(op)];
}

Column columnAt(const core::Table& t, const FieldDef& def, int position, Kind kind) {
  Column c;
  // Borrowed: the Column points into the model, which must outlive it.
  c.def = &def;
  c.position = position;
  c.storedType = position >= 0 ? (t.Fields()[position].FieldType & 0x7F) : def.FieldType;
  c.kind = kind;
  c.nullable = position >= 0 && t.Fields()[position].Nullable;
  return c;
}

Result<Column> resolve(const core::Table& t, const ModelInfo& m, const std::string& field) {
  // A model field without a stored column is no error: it gets position -1 and reads as zero in
  // each row, so on an integer field "= 0" matches them all and "> 0" none.
  if (const FieldDef* d = findModelField(m, field))
    return columnAt(t, *d, t.findFieldIndex(d->ColName), d->ValueKind);
  return Fail(Error::Format("vexa: query: unknown field %s", field.c_str()));
}

Column timeColumn(const core::Table& t) {
  Column c;
  const core::IndexMeta* key = t.KeyIndex();
  // Taken from the key index, not from a model field, so def stays null; without a key index the
  // position is -1.
  c.position = key != nullptr ? key->FieldIDs[0] : -1;
  c.storedType = c.position >= 0 && size_t(c.position) < t.Fields().size()
                     ? (t.Fields()[c.position].FieldType & 0x7F)
                     : types::FieldType_8byte;
  c.kind = Kind::Uint64;
  return c;
}

int keyColumn(const core::Table& t, const ModelInfo& m) {
  const core::IndexMeta* key = t.KeyIndex();
  if (key == nullptr || key->IndexType != page::IndexTypePrimary || !m.PKInStruct ||
      m.PKField != "_id")
    return -1;
  const int pos = t.findFieldIndex(m.PKField);
  // The name alone is not enough: the column must also be the first one of the primary index.
  return pos >= 0 && pos == key->FieldIDs[0] ? pos : -1;
}

Result<std::vector<Cond>> conditions(const core::Table& t, const ModelInfo& m, const QuerySpec& q) {
  std::vector<Cond> conds;
  for (const whereClause& w : q.wheres) {
    auto col = resolve(t, m, w.field);
    if (!col) return Fail(col.error());
    auto op = parseOp(w.op);
    if (!op) return Fail(op.error());
    if (*op == Op::IsNull || *op == Op::IsNotNull) {
      conds.push_back({*col, *op, zeroScalar(*col)});  // the value is not looked at
      continue;
    }
    if (auto ok = checkValue(w, col->kind); !ok) return Fail(ok.error());
    // Order matters: the value is first narrowed to the stored type, then read as the field's
    // kind. On a 4-byte float column 0.1 becomes about 0.1000000015; compared unrounded, it would
    // never equal the stored 0.1.
    FieldScalar v = scalarOf(normalizeValue(w.value, col->storedType), col->kind, col->storedType);
    conds.push_back({*col, *op, std::move(v)});
  }
  return conds;
}

// Every kind reads a zero integer as its zero (0, 0.0, empty text or bytes), as it
// reads the zero value of any column type.
FieldScalar zeroScalar(const Column& c) { return scalarOf(types::Value{uint64_t{0}}, c.kind); }

FieldScalar rowScalar(const core::Row& row, const Column& c) {
  if (c.position < 0) return zeroScalar(c);
  const core::ColumnValue* v = row.Column(uint8_t(c.position));
  // An absent, undecodable or null value reads as zero here, so a caller that must tell a null
  // from a zero asks rowIsNull() first.
  if (v == nullptr || !v->Value || types::IsNull(*v->Value)) return zeroScalar(c);
  return scalarOf(*v->Value, c.kind, c.storedType);
}

bool rowIsNull(const core::Row& row, int position, bool nullable) {
  if (!nullable || position < 0) return false;
  const core::ColumnValue* v = row.Column(uint8_t(position));
  return v == nullptr || (v->Value && types::IsNull(*v->Value));
}

std::optional<bool> nullDecides(const Cond& c, bool null) {
  if (c.op == Op::IsNull) return null;
  if (c.op == Op::IsNotNull) return !null;
  // A null fails even "!=": "x != 5" does not match a row whose x is null.
  if (null) return false;
  return std::nullopt;
}

bool meets(const FieldScalar& v, const Cond& c) {
  // An int result cannot express "unordered", so NaN is answered before compareScalars() is asked.
  if (const double* d = std::get_if<double>(&v); d != nullptr && std::isnan(*d)) {
    return c.op == Op::Ne;
  }
  return holds(c.op, compareScalars(v, c.value));
}

namespace {

// True when the row holds the column but cannot decode it (row.h): such a value
// meets no condition.
bool undecodable(const core::Row& row, const Column& c) {
  const core::ColumnValue* v = c.position >= 0 ? row.Column(uint8_t(c.position)) : nullptr;
  return v != nullptr && !v->Value;
}

}  // namespace

bool matches(const core::Row& row, const std::vector<Cond>& conds) {
  for (const Cond& c : conds) {
    // Must come first: rowIsNull() reports an undecodable value as not null, and "is not null"
    // would then accept the row.
    if (undecodable(row, c.col)) return false;
    if (auto decided = nullDecides(c, rowIsNull(row, c.col.position, c.col.nullable))) {
      if (!*decided) return false;
      continue;
    }
    if (!meets(rowScalar(row, c.col), c)) return false;
  }
  return true;
}

std::string scalarText(const FieldScalar& v) {
  if (const auto* u = std::get_if<uint64_t>(&v))
    return util::Sprintf("%llu", static_cast<unsigned long long>(*u));
  if (const auto* i = std::get_if<int64_t>(&v))
    return util::Sprintf("%lld", static_cast<long long>(*i));
  if (const auto* d = std::get_if<double>(&v)) return util::Sprintf("%.17g", *d);
  if (const auto* s = std::get_if<std::string>(&v)) return "\"" + *s + "\"";
  // Bytes is what is left; a further alternative in FieldScalar would make this std::get throw.
  return util::Sprintf("%zu bytes", std::get<types::Bytes>(v).size());
}

Error wrapRead(const Error& e) { return Error::Wrap("vexa: query", e); }

}  // namespace vexa
