/*
 * Checks how record fields become stored column values, and how a record's primary key is read and
 * written. A table of cases drives single conversions along two routes, normalizeValue and a
 * ColumnConverter, which have to agree. Later tests work on whole records: Parse turns a type
 * description into a ModelInfo, then structToFieldValues converts in one step, or planColumns
 * builds a plan that fillFieldValues applies repeatedly to the same output list. The small record
 * types cover awkward shapes such as tied names, a nested key and no key.
 */
#include "src/model/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "testutil/model_records.h"

namespace convert_test {

using vexa::testutil::Record;

// 0xFFFF shows the widening rule: on an unsigned base it becomes 65535, while Level's -1 on a
// signed base becomes all ones.
enum class Color : uint16_t { Blue = 0xFFFF };
enum Level : int8_t { Low = -1 };

struct Left {
  int32_t X = 0;
};
VEXA_MODEL(Left, (X));
struct Right {
  int32_t X = 0;
};
VEXA_MODEL(Right, (X));
// X ties at depth 1; findField falls back to the first embedded record.
struct Tie {
  Left left;
  Right right;
};
VEXA_MODEL(Tie, (left, vexa::embedded), (right, vexa::embedded));

// The key field sits in a BaseModel embedded inside an embedded record, where the
// by-name lookup alone also finds it.
struct Keyed {
  Record rec;
};
VEXA_MODEL(Keyed, (rec, vexa::embedded));

struct Plain {
  int32_t A = 0;
};
VEXA_MODEL(Plain, (A));

}  // namespace convert_test

namespace vexa {
namespace {

using namespace convert_test;
using types::Bytes;

constexpr uint64_t kAllOnes = ~uint64_t{0};
// 2^63, the result expected for NaN, both infinities and 2^64; -2^63 has the same bit pattern.
constexpr uint64_t kTopBit = uint64_t{1} << 63;

Bytes Zeros(size_t n) { return Bytes(n, 0); }
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One conversion: value goes into a column with type code ft and must come out as want. Codes 1 to
// 4 give uint8_t, int16_t, int32_t and uint64_t, so only the 2-byte and 4-byte results are signed.
struct Case {
  std::string what;
  Value value;
  types::FieldType ft;
  types::Value want;
};

// Codes 1 to 4 are integers of 1, 2, 4 and 8 bytes; 5, 6, 7 and 9 are byte strings of 16, 32, 64
// and 256 bytes; 10 is dynamic, 11 and 12 are floats. An integer in a byte string becomes eight
// big-endian bytes followed by zeros: 5 in 16 bytes is seven zeros, 05, then eight zeros.
TEST(ConvertTest, NormalizeValue) {
  // These are named variables because a Value reads through a pointer, so its target has to
  // outlive the case table.
  int64_t minusOne = -1, i300 = 300, i65541 = 65541, five = 5;
  int32_t i32MinusOne = -1;
  int8_t i8MinusOne = -1;
  uint8_t u200 = 200;
  uint64_t uMax = kAllOnes;
  int64_t minusTwo = -2;
  // 1e19 lies between 2^63 and 2^64, so it survives as an unsigned number although it is too large
  // for int64_t; 2^64 fits neither and gives the top bit.
  double d39 = 3.9, dm15 = -1.5, nan = std::nan(""), d1e19 = 1e19, inf = INFINITY, minf = -INFINITY,
         d2p64 = 18446744073709551616.0, d2p63 = 9223372036854775808.0,
         dm2p63 = -9223372036854775808.0, d15 = 1.5;
  float fm17 = -1.7f;
  bool yes = true, no = false;
  Color blue = Color::Blue;
  Level low = Low;
  Uint nat = 12;
  Uintptr addr = 34;
  std::string forty(40, 'x');
  // The letters run from a to z and on to n, so the 32 bytes kept must be the first ones; forty
  // equal letters could not tell.
  for (int i = 0; i < 40; i++) forty[i] = static_cast<char>('a' + i % 26);
  std::string abc = "abc", hello = "hello";
  std::vector<uint8_t> bytes = {1, 2, 3};
  // std::byte elements make this a different type from the uint8_t vector, and IsBytes accepts
  // only the latter, so the cases expect zeros or an empty value.
  std::vector<std::byte> distinctBytes = {std::byte{1}};
  Plain rec;

  const Case cases[] = {
      // Integer columns: the low bits of toUint64.
      {"int64 -1 in 8byte", Value::Of(minusOne), 4, uint64_t{kAllOnes}},
      {"300 in 1byte", Value::Of(i300), 1, uint8_t{44}},
      {"2^16+5 in 2byte", Value::Of(i65541), 2, int16_t{5}},
      {"int32 -1 in 4byte", Value::Of(i32MinusOne), 3, int32_t{-1}},
      {"int8 -1 in 2byte", Value::Of(i8MinusOne), 2, int16_t{-1}},
      {"uint8 200 in 2byte", Value::Of(u200), 2, int16_t{200}},
      {"enum on uint16", Value::Of(blue), 4, uint64_t{0xFFFF}},
      {"enum on int8", Value::Of(low), 4, uint64_t{kAllOnes}},
      {"native uint", Value::Of(nat), 4, uint64_t{12}},
      {"uintptr", Value::Of(addr), 4, uint64_t{34}},
      // Floating point: truncated toward zero, 2^63 outside the range.
      {"3.9", Value::Of(d39), 4, uint64_t{3}},
      {"-1.5", Value::Of(dm15), 4, uint64_t{kAllOnes}},
      {"float32 -1.7", Value::Of(fm17), 4, uint64_t{kAllOnes}},
      {"NaN", Value::Of(nan), 4, uint64_t{kTopBit}},
      {"1e19", Value::Of(d1e19), 4, uint64_t{10000000000000000000ull}},
      {"+inf", Value::Of(inf), 4, uint64_t{kTopBit}},
      {"-inf", Value::Of(minf), 4, uint64_t{kTopBit}},
      {"2^64", Value::Of(d2p64), 4, uint64_t{kTopBit}},
      {"2^63", Value::Of(d2p63), 4, uint64_t{kTopBit}},
      {"-2^63", Value::Of(dm2p63), 4, uint64_t{kTopBit}},
      {"3.9 in 1byte", Value::Of(d39), 1, uint8_t{3}},
      // bool: 1 and 0.
      {"true in 1byte", Value::Of(yes), 1, uint8_t{1}},
      {"false in 1byte", Value::Of(no), 1, uint8_t{0}},
      {"true in 8byte", Value::Of(yes), 4, uint64_t{1}},
      {"true in 16byte", Value::Of(yes), 5, Zeros(16)},
      // Other kinds in integer columns: 0.
      {"text in 8byte", Value::Of(abc), 4, uint64_t{0}},
      {"record in 8byte", Value::Of(rec), 4, uint64_t{0}},
      {"bytes in 4byte", Value::Of(bytes), 3, int32_t{0}},
      // Fixed byte strings.
      {"40-byte text in 32byte", Value::Of(forty), 6, Text(forty.substr(0, 32))},
      {"short text in 32byte", Value::Of(abc), 6, Concat(Text("abc"), Zeros(29))},
      {"bytes in 32byte", Value::Of(bytes), 6, Concat(bytes, Zeros(29))},
      {"5 in 16byte", Value::Of(five), 5, Concat(Concat(Zeros(7), {5}), Zeros(8))},
      {"-2 in 16byte", Value::Of(minusTwo), 5,
       Concat({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, Zeros(8))},
      {"uint64 max in 64byte", Value::Of(uMax), 7, Concat(Bytes(8, 0xFF), Zeros(56))},
      {"float in 16byte", Value::Of(d15), 5, Zeros(16)},
      {"record in 256byte", Value::Of(rec), 9, Zeros(256)},
      {"distinct bytes in 16byte", Value::Of(distinctBytes), 5, Zeros(16)},
      // Dynamic.
      {"text in dynamic", Value::Of(hello), 10, Text("hello")},
      {"bytes in dynamic", Value::Of(bytes), 10, bytes},
      {"int in dynamic", Value::Of(five), 10, Bytes{}},
      {"distinct bytes in dynamic", Value::Of(distinctBytes), 10, Bytes{}},
      // Codes outside the registry get a zero value.
      {"code 0", Value::Of(five), 0, Zeros(12)},
      {"code 15", Value::Of(five), 15, Zeros(12)},
      {"5 in float32", Value::Of(five), 11, 5.0f},
      {"5 in float64", Value::Of(five), 12, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(normalizeValue(c.value, c.ft), c.want);
    // The conversion an insert plan resolves once for the field's type gives the
    // same value, also into a buffer that held a longer value before.
    types::Value planned = Bytes(300, 0xAB);
    // The 300 old bytes exceed the longest expected value, 256, so a converter that only overwrote
    // the front would leave 0xAB behind and fail.
    ColumnConverter(c.value.Type(), c.ft).Into(c.value.Ptr(), planned);
    EXPECT_EQ(planned, c.want);
  }
}

TEST(ConvertTest, NarrowingAndByteSteps) {
  int64_t v = 0x1234567890ABCDEF;
  // toInt8 gives an unsigned byte, 239; a signed one would read as -17 and not match.
  EXPECT_EQ(toInt8(Value::Of(v)), 0xEF);
  EXPECT_EQ(toInt16(Value::Of(v)), static_cast<int16_t>(0xCDEF));
  EXPECT_EQ(toInt32(Value::Of(v)), static_cast<int32_t>(0x90ABCDEF));
  std::string s = "ab";
  EXPECT_EQ(toFixedBytes(Value::Of(s), 16), Concat(Text("ab"), Zeros(14)));
  EXPECT_EQ(toBytes(Value::Of(s)), Text("ab"));
  EXPECT_EQ(toBytes(Value::Of(v)), Bytes{});
}

// The zero of a dynamic column is twelve zero bytes, the same as for codes 0 and 200. That differs
// from converting an unsuitable value such as 5 into a dynamic column, which gives an empty byte
// string.
TEST(ConvertTest, ZeroValue) {
  const std::pair<types::FieldType, types::Value> cases[] = {
      {1, uint8_t{0}}, {2, int16_t{0}}, {3, int32_t{0}}, {4, uint64_t{0}}, {5, Zeros(16)},
      {6, Zeros(32)},  {9, Zeros(256)}, {10, Zeros(12)}, {0, Zeros(12)},   {200, Zeros(12)},
  };
  for (const auto& [ft, want] : cases) {
    SCOPED_TRACE(static_cast<int>(ft));
    EXPECT_EQ(zeroValue(ft), want);
  }
}

// ASSERT macros need a function returning void, so a failed parse is recorded with EXPECT and an
// empty ModelInfo is returned instead of dereferencing the missing result.
ModelInfo Parse(const TypeDesc& t) {
  Result<ModelInfo> m = ParseModel(t);
  EXPECT_TRUE(m.has_value());
  return m ? std::move(*m) : ModelInfo{};
}

TEST(ConvertTest, StructToFieldValuesOfTheBenchmarkRecord) {
  ModelInfo m = Parse(TypeOf<Record>());
  Record r;
  r.ID = 1;
  r.Name = "Emp0000001";
  r.Age = 21;
  r.Score = 10;
  Record* p = &r;
  Result<std::vector<types::FieldValue>> got = structToFieldValues(Value::Of(p), m, nullptr);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 4u);
  const std::string names[] = {"_id", "Name", "Age", "Score"};
  const types::Value values[] = {uint64_t{1}, Concat(Text("Emp0000001"), Zeros(22)), uint64_t{21},
                                 uint64_t{10}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ((*got)[i].FieldName, names[i]);
    EXPECT_EQ((*got)[i].Value, values[i]);
  }

  // A column that is not active in the stored table is left out.
  std::unordered_set<std::string> active = {"_id", "Name", "Age"};
  // The record is passed directly this time; a pointer and the record itself are both accepted.
  // Score drops out and the rest keeps its order, so Age stays at index 2.
  got = structToFieldValues(Value::Of(r), m, &active);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2].FieldName, "Age");

  // Not a record.
  int32_t n = 5;
  got = structToFieldValues(Value::Of(n), m, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "vexa: expected struct, got int32");
  Record* null = nullptr;
  // A null pointer has no record behind it, so the error says invalid, not ptr.
  got = structToFieldValues(Value::Of(null), m, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "vexa: expected struct, got invalid");
}

TEST(ConvertTest, ColumnsWithoutARecordFieldGetZeroValues) {
  // A model column without a record field (like an empty record's implicit "_id").
  ModelInfo m = Parse(TypeOf<Plain>());
  // Code 6 makes the column 32 bytes wide, and Plain has no such field, so 32 zero bytes take its
  // place in the list.
  m.AllFields.push_back(FieldDef{"Missing", "Missing", 6, Kind::String, 1});
  Plain p;
  p.A = 3;
  Result<std::vector<types::FieldValue>> got = structToFieldValues(Value::Of(p), m, nullptr);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Value, types::Value(int32_t{3}));
  EXPECT_EQ((*got)[1].Value, types::Value(Zeros(32)));
}

TEST(ConvertTest, PlanConvertsByTheStoredColumnType) {
  ModelInfo m = Parse(TypeOf<Record>());
  // "Age" is stored as a 2-byte column, "Name" as dynamic.
  std::unordered_map<std::string, types::FieldType> stored = {{"Age", 2}, {"Name", 10}};
  // The stored types override the model's own, name by name. _id and Score are not in the map and
  // still get their place, so the plan has four columns.
  std::vector<ColumnSource> plan = planColumns(m, TypeOf<Record>(), nullptr, &stored);
  Record r;
  r.Name = "a rather long name";
  r.Age = 70000;
  std::vector<types::FieldValue> out;
  fillFieldValues(plan, &r, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].Value, types::Value(Text("a rather long name")));
  // A 2-byte column keeps the low 16 bits of 70000, which are 4464.
  EXPECT_EQ(out[2].Value, types::Value(int16_t{70000 - 65536}));

  // The output list is reused: shorter values leave nothing of the longer ones.
  r.Name = "ab";
  r.Age = 1;
  fillFieldValues(plan, &r, out);
  EXPECT_EQ(out[1].FieldName, "Name");
  EXPECT_EQ(out[1].Value, types::Value(Text("ab")));
  EXPECT_EQ(out[2].Value, types::Value(int16_t{1}));

  // Without stored types Name goes back to 32 fixed bytes. The 40 letters fill all of them, so the
  // 31 zeros expected after x show that the padding is rewritten on a later fill.
  std::vector<ColumnSource> modelPlan = planColumns(m, TypeOf<Record>(), nullptr, nullptr);
  r.Name = std::string(40, 'n');
  fillFieldValues(modelPlan, &r, out);
  r.Name = "x";
  fillFieldValues(modelPlan, &r, out);
  EXPECT_EQ(out[1].Value, types::Value(Concat(Text("x"), Zeros(31))));
}

TEST(ConvertTest, FindFieldFallsBackToTheFirstEmbeddedRecord) {
  // LookupField reports a tie as not found; findField then settles it by taking the first embedded
  // record, so X means left.X and reads 1, not 2.
  ASSERT_FALSE(LookupField(TypeOf<Tie>(), "X").has_value());
  std::optional<FieldPath> p = findField(TypeOf<Tie>(), "X");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->steps.size(), 2u);
  EXPECT_EQ(p->steps[0]->name, "left");
  Tie t;
  t.left.X = 1;
  t.right.X = 2;
  EXPECT_EQ(Value::Of(t).At(*p).Int(), 1);
  EXPECT_FALSE(findField(TypeOf<Tie>(), "Y").has_value());
}

TEST(ConvertTest, PrimaryKeyReadAndWrite) {
  ModelInfo m = Parse(TypeOf<Record>());
  Record r;
  r.ID = 7;
  EXPECT_EQ(getPKValue(Value::Of(r), m), 7u);
  Record* p = &r;
  setPKValue(Value::Of(p), m, 9);  // through a pointer: written
  EXPECT_EQ(r.ID, 9u);
  setPKValue(Value::Of(r), m, 11);  // reached directly: refused silently
  EXPECT_EQ(r.ID, 9u);
  setPKValue(Value::Ref(r), m, 12);
  EXPECT_EQ(r.ID, 12u);

  // Without a key field in the record: 0, and nothing is written.
  ModelInfo plain = Parse(TypeOf<Plain>());
  Plain pl;
  pl.A = 5;
  EXPECT_EQ(getPKValue(Value::Of(pl), plain), 0u);
  // Ref grants write access, so what stops this write is the lack of a key field, not a read-only
  // value.
  setPKValue(Value::Ref(pl), plain, 3);
  EXPECT_EQ(pl.A, 5);

  // A record embedded in another: the key is an ordinary column "_id" there, but
  // the lookup by field name still reaches it when the model says so.
  ModelInfo keyed = Parse(TypeOf<Keyed>());
  EXPECT_FALSE(keyed.PKInStruct);
  Keyed k;
  k.rec.ID = 4;
  std::optional<FieldPath> id = findField(TypeOf<Keyed>(), "ID");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(Value::Of(k).At(*id).Uint(), 4u);
}

}  // namespace
}  // namespace vexa
