// Value conversion back: column values read from a stored row into record fields.
//
// This inverts the conversion of convert.h where it can. A column value is first
// read as a FieldScalar in the terms of the record field's kind, then written into
// the field:
//   - signed integer kinds: the column's bits sign-extended from the column's width
//     (1, 2, 4 or 8 bytes; the first 8 bytes, big-endian, of a fixed byte-string
//     column; a float32 or float64 column's number truncated toward zero as an
//     insert truncates it), then cut to the field's width;
//   - unsigned integer kinds: the same bits zero-extended, then cut;
//   - bool: those bits, not zero;
//   - float32, float64: the number a float32 or float64 column holds, else the
//     signed integer the column holds;
//   - text: a byte-string column's bytes up to the first zero byte; a text or blob
//     column's whole value;
//   - the byte sequence: a byte-string column's bytes without the zero bytes that
//     end the slot; a text or blob column's whole value.
// What the way in loses stays lost: text and byte sequences are cut to their
// column (and a dynamic column keeps only 12 bytes); integers are cut to a
// narrower column, so a field wider than its column reads back the cut value
// (sign-extended for signed fields, zero-extended for unsigned ones); floating-point
// numbers in an integer column are stored truncated toward zero, so fractions are lost, and
// NaN, the infinities and values outside (-2^63, 2^63) read back as the signed
// integer of their stored bits (NaN as -2^63); text or a byte sequence in an integer
// column was stored as 0 and reads back empty; a number in a dynamic column, and a
// floating-point number or bool in a byte-string column, were stored as zero bytes
// and read back as 0; text with a zero byte reads back up to it, and a byte
// sequence loses the zero bytes at its end.
//
// Thread-safety: pure functions over the values they are given.
#ifndef VEXA_MODEL_CONVERT_BACK_H_
#define VEXA_MODEL_CONVERT_BACK_H_

#include <cstdint>
#include <string>
#include <variant>

#include <vexa/describe.h>
#include "src/catalog/field_types.h"

namespace vexa {

// A field value in the terms of its kind: unsigned integers and bool as uint64_t,
// signed integers as int64_t, floating-point numbers as double, text as
// std::string, the byte sequence as bytes.
using FieldScalar = std::variant<uint64_t, int64_t, double, std::string, types::Bytes>;

// What column value `col` reads back as for a field of kind `kind`. A text or blob
// column (`ft` 13 or 14) gives text and byte sequences whole, zero bytes included.
FieldScalar scalarOf(const types::Value& col, Kind kind, types::FieldType ft = 0);
// Writes `s` (of the alternative scalarOf gives for the field's kind) into `field`.
// False when the field is not writable or of another kind.
bool setField(const Value& field, const FieldScalar& s);

// Orders two scalars of the same alternative: <0, 0, >0 (byte strings as unsigned
// bytes; -0.0 equals +0.0; a NaN is below every number when its sign bit is set and
// above every number otherwise, equal to a NaN of its sign). Scalars of different
// alternatives order by the alternative.
int compareScalars(const FieldScalar& a, const FieldScalar& b);

}  // namespace vexa

#endif  // VEXA_MODEL_CONVERT_BACK_H_
