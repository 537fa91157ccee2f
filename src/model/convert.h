// Value conversion: record field values into the column values that the row
// encoder takes.
//
// Every column value's kind depends only on the column's field type:
//   1: uint8_t   2: int16_t   3: int32_t   4: uint64_t
//   5..9: exactly GetSize bytes   10: bytes of any length
//   11: float   12: double   13, 14 (text, blob): bytes of any length, whole
// Conversions never fail: a value that does not fit its column is cut, and a value
// of a kind without a rule becomes 0 or zero bytes. bool converts as 1 (true) or 0
// (false).
//
// The insert path decides everything once: planColumns resolves every column of a
// model to its record field and to the conversion for that field's type and the
// column's type (a ColumnConverter), and fillFieldValues then converts a record by
// that plan into a list of FieldValue whose byte buffers are reused between inserts.
//
// Thread-safety: pure functions over the values they are given. A column plan is
// immutable; the output list of fillFieldValues belongs to the caller.
#ifndef VEXA_MODEL_CONVERT_H_
#define VEXA_MODEL_CONVERT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <vexa/describe.h>
#include "src/catalog/field_types.h"
#include "src/model/model_info.h"
#include "src/util/error.h"

namespace vexa {

// Any value as an unsigned 64-bit integer: integers zero- or sign-extended (two's
// complement), floating-point numbers truncated toward zero (2^63 for NaN, the
// infinities and anything outside (-2^63, 2^64)), bool 1 or 0, every other kind 0.
uint64_t toUint64(const Value& v);
// A floating-point number as toUint64 takes it: truncated toward zero, 2^63 outside
// (-2^63, 2^64) and for NaN.
uint64_t truncateToUint64(double x);
// What toUint64 does for every value of type `t`, chosen once: reads the object at
// the given address.
using NumberReader = uint64_t (*)(const void* object);
NumberReader numberReader(const TypeDesc& t);
// Any value as a double: floating-point numbers as they are, integers rounded to
// the nearest double, bool 1 or 0, every other kind 0. (A float32 column takes it
// rounded to float.)
double toDouble(const Value& v);
// The low 8, 16 or 32 bits of toUint64.
uint8_t toInt8(const Value& v);
int16_t toInt16(const Value& v);
int32_t toInt32(const Value& v);
// `width` bytes: the first bytes of text or of the byte sequence (cut or padded with
// zeros), or an integer as 8 big-endian bytes followed by zeros; zeros otherwise.
types::Bytes toFixedBytes(const Value& v, size_t width);
// The byte sequence itself, or the bytes of text; empty otherwise.
types::Bytes toBytes(const Value& v);

// The column value of `v` for a column of type `ft`.
types::Value normalizeValue(const Value& v, types::FieldType ft);
// The same, written into `out`, reusing its byte buffer.
void normalizeInto(const Value& v, types::FieldType ft, types::Value& out);
// The value of a column whose field the record lacks.
types::Value zeroValue(types::FieldType ft);
void zeroInto(types::FieldType ft, types::Value& out);

// The field named `name` of record type `t`: the by-name lookup through embedded
// records, then the embedded records one by one in declaration order (the first
// hit wins), which finds a name that ties in the by-name lookup.
std::optional<FieldPath> findField(const TypeDesc& t, std::string_view name);

// The record's key (0 without a key field in the record), and writing it (only
// into a record reached through a reference; nothing otherwise).
uint64_t getPKValue(const Value& rec, const ModelInfo& m);
void setPKValue(const Value& rec, const ModelInfo& m, uint64_t key);

// normalizeInto for the values of one type into one column type, with the choices
// that depend only on the two types made once.
class ColumnConverter {
 public:
  ColumnConverter() = default;
  ColumnConverter(const TypeDesc& type, types::FieldType ft);

  // The column value of the object at `object` (of the type given), into `out`; an
  // empty std::optional gives types::Null.
  void Into(void* object, types::Value& out) const;

 private:
  const TypeDesc* type_ = nullptr;      // the value's type (an optional's held type)
  const TypeDesc* optional_ = nullptr;  // the std::optional type, or none
  types::FieldType ft_ = 0;
  NumberReader number_ = nullptr;  // set for integer columns
};

// One column of an insert: its name, the type its value is converted by, the record
// field it comes from (none: the column gets zeroValue) and that field's conversion.
struct ColumnSource {
  std::string ColName;
  types::FieldType FieldType = 0;
  std::optional<FieldPath> Field;
  ColumnConverter Convert;

  // The column value of `record`, into `out`.
  void Fill(void* record, types::Value& out) const;
};

// The columns of `m` that an insert hands over, in AllFields order: those in
// `active` (all of them when it is null), each converted by its type in
// `storedTypes` when the name is there, else by the model's type. Fields are
// resolved in `record`, the record type (m.StructType for records of the model).
std::vector<ColumnSource> planColumns(
    const ModelInfo& m, const TypeDesc& record, const std::unordered_set<std::string>* active,
    const std::unordered_map<std::string, types::FieldType>* storedTypes);

// Converts the record at `record` (of the type the plan was made for) into `out`,
// one FieldValue per planned column. `out` keeps its names and buffers between
// calls.
void fillFieldValues(std::span<const ColumnSource> plan, void* record,
                     std::vector<types::FieldValue>& out);

// The column values of a record (or a pointer to one; one level is stripped).
// Fails with "vexa: expected struct, got %s" when it is not a record.
Result<std::vector<types::FieldValue>> structToFieldValues(
    const Value& rec, const ModelInfo& m, const std::unordered_set<std::string>* active);

}  // namespace vexa

#endif  // VEXA_MODEL_CONVERT_H_
