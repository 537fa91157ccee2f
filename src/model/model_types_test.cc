/*
 * Checks how ParseModel turns a type registered with VEXA_MODEL into column lists, key settings or
 * an error. The small structs give the parser its input: the order and annotations of their
 * VEXA_MODEL entries are what the expectations depend on, so editing an entry means editing the
 * matching test. Successful parses go through MustParse and mostly on to ExpectColumns, while
 * failures are compared by message and cause. The closing tests check the annotation splitter, the
 * type lookup tables and the default table names directly.
 */
#include "src/model/model_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/model_records.h"

namespace types_test {

using vexa::testutil::Record;

// TimeSeriesModel embedded second, after one ordinary field.
struct Tick : vexa::TimeSeriesModel {
  double Price = 0;
};
// The entry order counts, not the C++ layout: the base is laid out before Price but listed after
// it, so TS is expected at index 1.
VEXA_MODEL(Tick, (Price), vexa::base<vexa::TimeSeriesModel>);

struct Plain {
  int32_t A = 0;
  int32_t B = 0;
};
VEXA_MODEL(Plain, (A), (B));

struct Empty {};
VEXA_MODEL(Empty);

// The underlying type is what the parser reports: a Mode field comes out as Kind::Uint16 with
// field type 2.
enum class Mode : uint16_t { On = 1 };

// Column names and types from annotations and value kinds.
struct Columns {
  std::string Text;
  std::vector<uint8_t> Blob;
  std::string DynText;
  int64_t CaseWord = 0;
  int64_t Named = 0;
  int64_t TypeFirst = 0;
  int32_t LeadingComma = 0;
  int32_t Blank = 0;
  int32_t EmptyTag = 0;
  bool Flag = false;
  float F = 0;
  Mode M = Mode::On;
  vexa::Uint U = 0;
  vexa::Uintptr P;
};
// A first word that is a known type sets the column type and leaves the field name as the column
// name. Otherwise it names the column and the second word may set the type: "name,2byte" gives
// column "name" with type 2, although an unannotated int64_t gives 4. U and P need their
// annotations because the kind table has no entry for Uint or Uintptr.
VEXA_MODEL(Columns, (Text), (Blob), (DynText, "dynamic"), (CaseWord, "8Byte"),
           (Named, "name,2byte"), (TypeFirst, "4byte,other"), (LeadingComma, ",1byte"),
           (Blank, " 8byte"), (EmptyTag, ""), (Flag), (F), (M), (U, "8byte"), (P, "16byte"));

struct BadTop {
  int32_t Ok = 0;
  vexa::Uint U = 0;
};
// U has no annotation and its kind has no default type, so parsing fails here; the same kind
// passes in Columns through "8byte".
VEXA_MODEL(BadTop, (Ok), (U));

struct BadInner {
  vexa::Uint U = 0;
};
VEXA_MODEL(BadInner, (U));
struct BadEmbed {
  int32_t Ok = 0;
  BadInner inner;
};
VEXA_MODEL(BadEmbed, (Ok), (inner, vexa::embedded));

// Both base models: the later one decides the key.
struct Both : vexa::BaseModel, vexa::TimeSeriesModel {
  int32_t V = 0;
};
VEXA_MODEL(Both, vexa::base<vexa::BaseModel>, (V), vexa::base<vexa::TimeSeriesModel>);

// Embedded records below the top level: the base models there are ordinary
// records, an embedded non-record is parsed like an ordinary field, and the
// ordinary-field counter runs across them.
struct Audit : vexa::BaseModel {
  int64_t By = 0;
};
VEXA_MODEL(Audit, vexa::base<vexa::BaseModel>, (By));
struct Nested {
  int32_t First = 0;
  Audit audit;
  Plain* link = nullptr;  // embedded pointer at the top level: no column
  int32_t Last = 0;
};
VEXA_MODEL(Nested, (First), (audit, vexa::embedded), (link, vexa::embedded), (Last));

struct PtrInner {
  Plain* link = nullptr;
};
// One level below PtrOuter, this embedded pointer is parsed like an ordinary field and fails as
// unsupported, whereas the same entry directly in Nested is skipped.
VEXA_MODEL(PtrInner, (link, vexa::embedded));
struct PtrOuter {
  PtrInner inner;
};
VEXA_MODEL(PtrOuter, (inner, vexa::embedded));

}  // namespace types_test

namespace vexa {
namespace {

using namespace types_test;

// Expected values for one FieldDef. Index counts ordinary fields from zero, except for the key
// column of a top-level base model, where it is the position in the VEXA_MODEL list. In Both, V is
// therefore 0 although it is listed second, and TS is 2.
struct Col {
  std::string Name;
  std::string ColName;
  types::FieldType FieldType;
  Kind ValueKind;
  int64_t Index;
};

void ExpectColumns(const std::vector<FieldDef>& got, const std::vector<Col>& want) {
  // Stops before the loop can index past the shorter list. A fatal assertion leaves just this
  // helper, so the calling test carries on with its remaining checks.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].Name);
    EXPECT_EQ(got[i].Name, want[i].Name);
    EXPECT_EQ(got[i].ColName, want[i].ColName);
    EXPECT_EQ(got[i].FieldType, want[i].FieldType);
    EXPECT_EQ(got[i].ValueKind, want[i].ValueKind);
    EXPECT_EQ(got[i].Index, want[i].Index);
  }
}

// Reports a failed parse without ending the test and hands back a default ModelInfo, so later
// expectations in the caller fail too. The error is read only when there is no value.
ModelInfo MustParse(const TypeDesc& t) {
  Result<ModelInfo> m = ParseModel(t);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? std::move(*m) : ModelInfo{};
}

TEST(ParseModelTest, BenchmarkRecord) {
  // A single pointer level is removed before parsing, so Record* yields the columns of Record.
  ModelInfo m = MustParse(TypeOf<Record*>());
  ExpectColumns(m.AllFields, {{"ID", "_id", 4, Kind::Uint64, 0},
                              {"Name", "Name", 6, Kind::String, 0},
                              {"Age", "Age", 4, Kind::Int64, 1},
                              {"Score", "Score", 4, Kind::Int64, 2}});
  // Fields leaves out the key column of a top-level base model, while AllFields keeps it.
  ExpectColumns(m.Fields, {{"Name", "Name", 6, Kind::String, 0},
                           {"Age", "Age", 4, Kind::Int64, 1},
                           {"Score", "Score", 4, Kind::Int64, 2}});
  EXPECT_EQ(m.PKField, "_id");
  EXPECT_EQ(m.PKIndex, 0);
  EXPECT_EQ(m.CorePKField, 0);
  EXPECT_TRUE(m.PKInStruct);
  EXPECT_FALSE(m.IsTimeSeries);
  EXPECT_EQ(m.GetIndexType(), page::IndexTypePrimary);
  // Compares addresses: the model must point at the descriptor of Record itself, not at that of
  // the pointer passed in.
  EXPECT_EQ(m.StructType, &TypeOf<Record>());
  // Fatal because the loop below reads four elements.
  ASSERT_EQ(m.CoreFields.size(), 4u);
  const char* names[] = {"_id", "Name", "Age", "Score"};
  const types::FieldType codes[] = {4, 6, 4, 4};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(m.CoreFields[i].FieldType, codes[i]);
    EXPECT_EQ(m.CoreFields[i].FieldName, names[i]);
  }
  // The record itself, not only a pointer to it, parses the same.
  EXPECT_EQ(MustParse(TypeOf<Record>()).AllFields.size(), 4u);
}

TEST(ParseModelTest, TimeSeriesModelSecond) {
  ModelInfo m = MustParse(TypeOf<Tick>());
  ExpectColumns(m.AllFields,
                {{"Price", "Price", 12, Kind::Float64, 0}, {"TS", "_ts", 4, Kind::Uint64, 1}});
  EXPECT_EQ(m.Fields.size(), 1u);
  EXPECT_EQ(m.PKIndex, 1);
  EXPECT_EQ(m.CorePKField, 1);
  EXPECT_EQ(m.PKField, "_ts");
  EXPECT_TRUE(m.IsTimeSeries);
  EXPECT_TRUE(m.PKInStruct);
  EXPECT_EQ(m.GetIndexType(), page::IndexTypeTime);
}

TEST(ParseModelTest, KeyColumnWithoutBaseModels) {
  ModelInfo plain = MustParse(TypeOf<Plain>());
  ExpectColumns(plain.AllFields, {{"A", "A", 3, Kind::Int32, 0}, {"B", "B", 3, Kind::Int32, 1}});
  // With no base model the key settings fall back to index 0 and "_id", and PKInStruct being false
  // tells that no such column was declared. No ID column is added to Plain.
  EXPECT_EQ(plain.PKIndex, 0);
  EXPECT_EQ(plain.PKField, "_id");
  EXPECT_FALSE(plain.PKInStruct);

  ModelInfo empty = MustParse(TypeOf<Empty>());
  // A record with no fields still gets one ID column, which appears in AllFields and CoreFields
  // but not in Fields.
  ExpectColumns(empty.AllFields, {{"ID", "_id", 4, Kind::Uint64, 0}});
  EXPECT_TRUE(empty.Fields.empty());
  EXPECT_FALSE(empty.PKInStruct);
  EXPECT_EQ(empty.CoreFields.size(), 1u);

  // Both base models: both key columns, the later one is the key.
  ModelInfo both = MustParse(TypeOf<Both>());
  ExpectColumns(both.AllFields, {{"ID", "_id", 4, Kind::Uint64, 0},
                                 {"V", "V", 3, Kind::Int32, 0},
                                 {"TS", "_ts", 4, Kind::Uint64, 2}});
  EXPECT_EQ(both.PKIndex, 2);
  EXPECT_EQ(both.PKField, "_ts");
  EXPECT_TRUE(both.IsTimeSeries);
}

TEST(ParseModelTest, ColumnNamesAndTypesFromAnnotationsAndKinds) {
  ModelInfo m = MustParse(TypeOf<Columns>());
  ExpectColumns(m.Fields, {
                              {"Text", "Text", 9, Kind::String, 0},
                              {"Blob", "Blob", 10, Kind::Slice, 1},
                              {"DynText", "DynText", 10, Kind::String, 2},
                              // Not a type word (case): a column name, type by kind.
                              {"CaseWord", "8Byte", 4, Kind::Int64, 3},
                              {"Named", "name", 2, Kind::Int64, 4},
                              // The type word first: the second word has no effect.
                              {"TypeFirst", "TypeFirst", 3, Kind::Int64, 5},
                              {"LeadingComma", "LeadingComma", 1, Kind::Int32, 6},
                              // A blank makes " 8byte" a column name.
                              {"Blank", " 8byte", 3, Kind::Int32, 7},
                              {"EmptyTag", "EmptyTag", 3, Kind::Int32, 8},
                              {"Flag", "Flag", 1, Kind::Bool, 9},
                              {"F", "F", 11, Kind::Float32, 10},
                              {"M", "M", 2, Kind::Uint16, 11},
                              {"U", "U", 4, Kind::Uint, 12},
                              {"P", "P", 5, Kind::Uintptr, 13},
                          });
}

TEST(ParseModelTest, EmbeddedRecordsBelowTheTopLevel) {
  ModelInfo m = MustParse(TypeOf<Nested>());
  // The counter gives First 0, then ID 1 and By 2 from the embedded Audit; link takes no number,
  // so Last is 3.
  ExpectColumns(m.AllFields, {{"First", "First", 3, Kind::Int32, 0},
                              {"ID", "_id", 4, Kind::Uint64, 1},
                              {"By", "By", 4, Kind::Int64, 2},
                              {"Last", "Last", 3, Kind::Int32, 3}});
  EXPECT_EQ(m.Fields.size(), 4u);
  // Audit's ID counts as ordinary below the top level, so it stays in Fields and does not become
  // the record's key.
  EXPECT_FALSE(m.PKInStruct);
  EXPECT_EQ(m.PKIndex, 0);
}

// One rejected type with the exact message expected. The pointer refers to the descriptor returned
// by TypeOf, so the case does not own it.
struct ErrorCase {
  const TypeDesc* type;
  std::string text;
  std::string causeText;  // empty: no cause
};

TEST(ParseModelTest, Errors) {
  const ErrorCase cases[] = {
      {&TypeOf<BadTop>(), "field U: unsupported type: uint", "unsupported type: uint"},
      {&TypeOf<BadEmbed>(), "unsupported type: uint", ""},
      {&TypeOf<PtrOuter>(), "unsupported type: types_test::Plain*", ""},
      {&TypeOf<int*>(), "vexa: obj must be a struct, got int32", ""},
      {&TypeOf<Record**>(), "vexa: obj must be a struct, got ptr", ""},
      {&TypeOf<std::string>(), "vexa: obj must be a struct, got string", ""},
      {&TypeOf<std::vector<Record>>(), "vexa: obj must be a struct, got slice", ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.type->fullName));
    Result<ModelInfo> m = ParseModel(*c.type);
    // Must be fatal, since error() is read next.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), c.text);
    if (c.causeText.empty()) {
      EXPECT_EQ(m.error().Cause(), nullptr);
    } else {
      ASSERT_NE(m.error().Cause(), nullptr);
      EXPECT_EQ(m.error().Cause()->Text(), c.causeText);
    }
  }
}

TEST(ParseModelTest, ParseTag) {
  struct Case {
    std::string_view tag;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"name,8byte", {"name", "8byte"}},
      {",8byte", {"", "8byte"}},
      {"a,", {"a"}},
      {"a,,b", {"a", "", "b"}},
      {",", {""}},
      {" 8byte", {" 8byte"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag));
    EXPECT_EQ(parseTag(c.tag), c.words);
  }
}

TEST(ParseModelTest, Tables) {
  EXPECT_EQ(tagToFieldType().size(), 14u);
  EXPECT_EQ(kindToFieldType().size(), 12u);
  EXPECT_EQ(tagToFieldType().at("text"), types::FieldType_Text);
  EXPECT_EQ(tagToFieldType().at("blob"), types::FieldType_Blob);
  EXPECT_EQ(tagToFieldType().at("dynamic"), types::FieldType_Dynamicbyte);
  EXPECT_EQ(tagToFieldType().at("16byte"), types::FieldType_16byte);
  // These two absences are what make an unannotated Uint or Uintptr field an error.
  EXPECT_FALSE(kindToFieldType().contains(Kind::Uint));
  EXPECT_FALSE(kindToFieldType().contains(Kind::Uintptr));
  EXPECT_EQ(tagToFieldType().at("float32"), types::FieldType_Float32);
  EXPECT_EQ(kindToFieldType().at(Kind::Float32), types::FieldType_Float32);
  EXPECT_EQ(kindToFieldType().at(Kind::Float64), types::FieldType_Float64);
}

TEST(ParseModelTest, DefaultTableNames) {
  // The default is the type name with its first letter in lower case. A vector or a pointer gives
  // "table", even for Record*, which ParseModel itself accepts.
  EXPECT_EQ(typeNameToTableName(TypeOf<Record>()), "record");
  EXPECT_EQ(typeNameToTableName(TypeOf<BaseModel>()), "baseModel");
  EXPECT_EQ(typeNameToTableName(TypeOf<std::vector<uint8_t>>()), "table");
  EXPECT_EQ(typeNameToTableName(TypeOf<Record*>()), "table");
}

}  // namespace
}  // namespace vexa
