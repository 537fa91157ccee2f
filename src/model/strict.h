// Strict mode's checks (vexa::Options::Strict): values stored as given or refused.
//
// A value is held exactly by its column when reading it back gives the value given:
// numbers and bool are converted into the column as an insert converts them and read
// back in the field's terms (convert_back.h), and must come back equal (a NaN as a
// NaN, -0.0 as a zero); text and byte sequences must not be longer than a byte-string
// column (a dynamic column keeps 12 bytes), and into any other column they go the way
// numbers do. What the default mode already reads back differently without losing
// length (text up to a zero byte, a byte sequence without its last zero bytes) is not
// refused.
//
// Thread-safety: pure functions over the values they are given.
#ifndef VEXA_MODEL_STRICT_H_
#define VEXA_MODEL_STRICT_H_

#include <string>
#include <string_view>

#include <vexa/describe.h>
#include "src/catalog/field_types.h"
#include "src/catalog/stored_table.h"
#include "src/model/model_info.h"
#include "src/util/error.h"

namespace vexa {

// ErrValueDoesNotFit wrapped as "field <field>: <type word> column: <what>".
Error valueDoesNotFit(std::string_view field, types::FieldType ft, const std::string& what);

// Whether the record field `field` (of type `type`, at `object`) is held exactly by a
// column of type `ft`: ErrValueDoesNotFit (valueDoesNotFit) otherwise.
Result<void> checkExact(std::string_view field, const TypeDesc& type, void* object,
                        types::FieldType ft);

// The same for a column value as the storage core takes it: a byte string longer
// than its byte-string column is refused, and so is a null for a column that is not
// nullable (the other kinds are the column's own).
Result<void> checkColumnValue(const types::FieldInfo& column, const types::Value& v);

// The checks UseTable makes in strict mode before it changes anything: an annotation
// word that looks like a type word (ErrTypeWordUnknown), and, for a table that
// exists (`t` not null), a field whose column type differs from the stored live
// column of its name, or that is std::optional over a column that is not nullable or
// the other way round (ErrColumnTypeDiffers).
Result<void> checkStrictModel(const ModelInfo& m, const core::Table* t);

}  // namespace vexa

#endif  // VEXA_MODEL_STRICT_H_
