/*
 * Decides before a write whether a value or a record type can be stored unchanged, and reports a
 * refusal as an error naming the field and its column. A field's text or bytes bound for a
 * byte-string column are judged by length; other values are converted to the column's form, read
 * back in the field's own kind and compared with the original. Record types are judged against the
 * table's active columns. Nothing here keeps state or changes the table.
 */
#include "src/model/strict.h"

#include <cmath>

#include "src/model/convert.h"
#include "src/model/convert_back.h"
#include "src/util/bytes.h"

namespace vexa {

namespace {

bool isIntegerColumn(types::FieldType ft) {
  return ft >= types::FieldType_1byte && ft <= types::FieldType_8byte;
}

// Width of a byte-string column (what a dynamic one keeps), 0 for other columns.
size_t byteWidth(types::FieldType ft) {
  if (ft == types::FieldType_Dynamicbyte) return types::DynamicSlotSize;
  if (ft >= types::FieldType_16byte && ft <= types::FieldType_256byte) return types::GetSize(ft);
  return 0;
}

bool isFloatKind(const Value& v) {
  return (v.kind() == Kind::Float32 || v.kind() == Kind::Float64) && v.Type().plain;
}

// The field's value in its own terms, as scalarOf reads a column back for it.
FieldScalar fieldScalar(const Value& v) {
  const Kind k = v.kind();
  if (IsSignedIntKind(k)) return v.Int();
  if (IsUnsignedIntKind(k)) return v.Uint();
  if (k == Kind::Bool) return uint64_t{v.Bool() ? 1u : 0u};
  if (isFloatKind(v)) return v.Float();
  if (k == Kind::String && v.Type().plain) return v.Str();
  if (v.IsBytes()) return v.Bytes();
  // A kind with no scalar form counts as unsigned zero, so checkExact accepts it only when the
  // column reads back equal to zero.
  return uint64_t{0};
}

// What a refused value is, for the error: its size or kind.
std::string describe(const Value& v, types::FieldType ft) {
  const Kind k = v.kind();
  if (k == Kind::String && v.Type().plain)
    return util::Sprintf("text of %zu bytes", v.Str().size());
  if (v.IsBytes()) return util::Sprintf("%zu bytes", v.Bytes().size());
  if (IsSignedIntKind(k)) return util::Sprintf("integer %lld", static_cast<long long>(v.Int()));
  if (IsUnsignedIntKind(k)) {
    return util::Sprintf("integer %llu", static_cast<unsigned long long>(v.Uint()));
  }
  if (isFloatKind(v)) {
    const double x = v.Float();
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "infinity" : "-infinity";
    // In an integer column 35.75 differs from its truncation 35 and is called a fraction, while
    // 3e9 is whole and is called a number. NaN must be handled earlier: it is unequal to itself
    // and would pass for a fraction.
    const bool fraction = isIntegerColumn(ft) && x != std::trunc(x);
    return util::Sprintf("%s %.17g", fraction ? "fraction" : "number", x);
  }
  return std::string(KindName(k));
}

}  // namespace

Error valueDoesNotFit(std::string_view field, types::FieldType ft, const std::string& what) {
  const std::string_view type = fieldTypeWord(ft);
  return Error::Wrap(util::Sprintf("field %.*s: %.*s column: %s", int(field.size()), field.data(),
                                   int(type.size()), type.data(), what.c_str()),
                     ErrValueDoesNotFit);
}

Result<void> checkExact(std::string_view field, const TypeDesc& type, void* object,
                        types::FieldType ft) {
  // A std::optional: a null is exact (the model's column is nullable: checkStrictModel),
  // a value is checked as its held type.
  if (type.kind == Kind::Optional) {
    void* held = type.deref(object);
    return held == nullptr ? Result<void>{} : checkExact(field, *type.Elem(), held, ft);
  }
  const Value v(type, object, false);
  if (const size_t width = byteWidth(ft)) {
    // SIZE_MAX marks a value that is neither text nor bytes, such as a number; it skips the length
    // test and takes the round trip below.
    const size_t n = v.kind() == Kind::String && type.plain ? v.Str().size()
                     : v.IsBytes()                          ? v.Bytes().size()
                                                            : SIZE_MAX;
    if (n != SIZE_MAX) {
      if (n <= width) return {};
      return Fail(valueDoesNotFit(field, ft, describe(v, ft)));
    }
  }
  types::Value col;
  normalizeInto(v, ft, col);
  // Reading back in the field's kind matters: an unsigned 65535 fits a 2-byte column because it
  // returns unsigned, while a signed 200 cannot return from a 1-byte column, which ends at 127.
  if (compareScalars(scalarOf(col, v.kind(), ft), fieldScalar(v)) == 0) return {};
  return Fail(valueDoesNotFit(field, ft, describe(v, ft)));
}

Result<void> checkColumnValue(const types::FieldInfo& column, const types::Value& v) {
  const types::FieldType ft = column.FieldType;
  if (types::IsNull(v) && !column.Nullable)
    return Fail(valueDoesNotFit(column.FieldName, ft, "null in a column that is not nullable"));
  const size_t width = byteWidth(ft);
  const auto* bytes = std::get_if<types::Bytes>(&v);
  if (width == 0 || bytes == nullptr || bytes->size() <= width) return {};
  return Fail(valueDoesNotFit(column.FieldName, ft, util::Sprintf("%zu bytes", bytes->size())));
}

Result<void> checkStrictModel(const ModelInfo& m, const core::Table* t) {
  // Comes before the test for a table, so a look-alike word is refused for a new table too; only
  // the first one is named.
  if (!m.LookAlikeWords.empty()) {
    const LookAlikeWord& w = m.LookAlikeWords.front();
    return Fail(Error::Wrap(util::Sprintf("field %s: \"%s\"", w.Field.c_str(), w.Word.c_str()),
                            ErrTypeWordUnknown));
  }
  if (t == nullptr) return {};
  // A field without an active column of its name passes, since UseTable adds that column
  // afterwards. Dropped columns are not among the active positions, so an old type under the same
  // name does not count.
  for (const FieldDef& d : m.Fields) {
    for (uint8_t pos : t->ActivePositions()) {
      const types::FieldInfo& col = t->Fields()[pos];
      if (col.FieldName != d.ColName) continue;
      // Nullability is reported only when the types agree; when both differ, the type message
      // below is the one given.
      if (col.FieldType == d.FieldType && col.Nullable != d.Nullable) {
        return Fail(Error::Wrap(
            util::Sprintf("field %s: the stored column %s is %s, the field is %s", d.Name.c_str(),
                          d.ColName.c_str(), col.Nullable ? "nullable" : "not nullable",
                          d.Nullable ? "std::optional" : "not std::optional"),
            ErrColumnTypeDiffers));
      }
      if (col.FieldType == d.FieldType) continue;
      const std::string_view stored = fieldTypeWord(col.FieldType);
      const std::string_view wanted = fieldTypeWord(d.FieldType);
      return Fail(Error::Wrap(
          util::Sprintf("field %s: the stored column %s is %.*s, the field asks for %.*s",
                        d.Name.c_str(), d.ColName.c_str(), int(stored.size()), stored.data(),
                        int(wanted.size()), wanted.data()),
          ErrColumnTypeDiffers));
    }
  }
  return {};
}

}  // namespace vexa
