// Models: application record types parsed into table columns.
//
// ParseModel turns the description of a record type (include/vexa/describe.h) into a
// ModelInfo: the ordered columns with their names and field type codes, the key
// column, whether the record is a time-series record, and the column list that the
// storage core takes when it creates the table.
//
// A record gets its key column by embedding one of the two records of include/vexa/model.h:
// BaseModel gives the unsigned 64-bit key column "_id", TimeSeriesModel the
// unsigned 64-bit timestamp column "_ts", and makes the table time-indexed. Only the
// exact types count, and only when embedded at the top level of the record.
//
// Each field's column comes from its annotation (the text under the key `vexa`): a
// comma-separated list whose first word, unless it is a type word, names the column,
// and whose first type word ("1byte" ... "256byte", "dynamic", "float32",
// "float64", "text", "blob") sets the column type ("text" and "blob" first and
// followed by another type word name the column, as before they were type words).
// A text or blob column keeps text or bytes of any length up to 16 MiB whole
// (std::string, std::vector<uint8_t>). Without a type word, the field's value kind
// decides (kindToFieldType: float and double give float32 and float64 columns); text
// is a 256-byte column and std::vector<uint8_t> a dynamic one. std::optional<E>
// maps to E's column, made nullable (FieldDef::Nullable). The model's types
// matter only where a column is made: a table that exists keeps the types its file
// gives its columns (a double field over an "8byte" column of an older file stays
// an integer column), and inserts and reads convert by those.
//
// Thread-safety: the tables are built on first use and only read afterwards;
// ParseModel reads only descriptions and those tables, so any number of threads may
// parse models at once. A ModelInfo is immutable once returned.
#ifndef VEXA_MODEL_MODEL_INFO_H_
#define VEXA_MODEL_MODEL_INFO_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <vexa/describe.h>
#include <vexa/model.h>
#include "src/catalog/field_types.h"
#include "src/storage/page.h"
#include "src/util/error.h"

namespace vexa {

// One column of a model.
struct FieldDef {
  std::string Name;     // the record field's declared name, used to look it up
  std::string ColName;  // the column name in the stored table
  types::FieldType FieldType = 0;
  // uint64 for the key columns "_id" and "_ts"; for std::optional<E> the kind of E.
  Kind ValueKind = Kind::Other;
  // An ordinary field: its position in Fields. A key column: its position in
  // AllFields.
  int64_t Index = 0;
  // A std::optional field: its column is nullable (a new column is made so).
  bool Nullable = false;
};

// An annotation word that looks like a type word but is none ("32bytes", "8 byte"):
// the default mode takes it for the column name (the first word) or passes over it;
// strict mode refuses the model (vexa::ErrTypeWordUnknown).
struct LookAlikeWord {
  std::string Field;  // the field's declared name
  std::string Word;
};

// A parsed record type.
struct ModelInfo {
  std::vector<FieldDef> Fields;     // the ordinary columns, embedded ones included
  std::vector<FieldDef> AllFields;  // every column in table order, key columns included
  std::string PKField;              // "_id" or "_ts"
  int64_t PKIndex = 0;              // the key column's position in AllFields
  bool IsTimeSeries = false;
  std::vector<types::FieldInfo> CoreFields;  // AllFields as the core's column list
  uint8_t CorePKField = 0;                   // PKIndex as a column number
  const TypeDesc* StructType = nullptr;
  bool PKInStruct = false;  // a base model is embedded at the top level
  // The annotation words of the fields that look like type words, in field order.
  std::vector<LookAlikeWord> LookAlikeWords;

  // IndexTypeTime for a time-series model, else IndexTypePrimary.
  page::IndexType GetIndexType() const;
};

// Parses a record type, or a pointer to one (one level is stripped).
Result<ModelInfo> ParseModel(const TypeDesc& t);

// The default table name of a type: its simple name with the first character
// lower-cased ("Record" gives "record"); "table" for an unnamed type.
std::string typeNameToTableName(const TypeDesc& t);

// The annotation words: split at every comma; an empty word before a comma is
// kept, an empty last word is not. Nothing is trimmed.
std::vector<std::string_view> parseTag(std::string_view tag);

// True for a word that is no type word but looks like one: after lower-casing and
// dropping spaces, '_' and '-', a type word or a number followed by "byte"/"bytes"
// ("32bytes", "8 byte", "Float64", "12byte").
bool looksLikeTypeWord(std::string_view word);

// Annotation type word to field type (exactly twelve entries).
const std::unordered_map<std::string_view, types::FieldType>& tagToFieldType();
// The annotation type word of field type `t` ("unknown" for a code without one).
std::string_view fieldTypeWord(types::FieldType t);
// Value kind to field type for fields without a type word (exactly twelve entries).
const std::unordered_map<Kind, types::FieldType>& kindToFieldType();

inline const TypeDesc& baseModelType() { return TypeOf<BaseModel>(); }
inline const TypeDesc& timeSeriesModelType() { return TypeOf<TimeSeriesModel>(); }

}  // namespace vexa

#endif  // VEXA_MODEL_MODEL_INFO_H_
