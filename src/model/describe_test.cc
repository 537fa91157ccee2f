/*
 * Checks the type descriptions behind TypeOf and VEXA_MODEL, the name lookup over them, and the
 * Value class that reads and writes through them. The records at the top include a base class and
 * an embedded member that share a field name, one type embedded twice, a self-referencing record
 * and records of chosen sizes. The tests go from kinds, names and field order to lookups and then
 * to real objects. Write access decides the last ones: Value::Of on an object is read-only, while
 * Value::Ref or a dereferenced pointer permits changes.
 */
#include <vexa/describe.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace describe_test {

enum class Color : uint16_t { Red = 1, Blue = 0xFFFF };
enum Level : int8_t { Low = -1 };

// Shared is also a field of Other, so a record embedding both gets two matches at the same depth.
struct Inner {
  int32_t A = 0;
  std::string Shared;
};
VEXA_MODEL(Inner, (A, "4byte"), (Shared));

struct Other {
  int64_t B = 0;
  std::string Shared;
};
VEXA_MODEL(Other, (B), (Shared));

// Inner as a base class and Other as an embedded member, with annotations and an
// ordinary field between them.
struct Outer : Inner {
  uint8_t Flag = 0;
  Other other;
  std::vector<uint8_t> Blob;
};
VEXA_MODEL(Outer, (Flag, "1byte"), vexa::base<Inner>, (other, vexa::embedded),
           (Blob, "blob,dynamic"));

struct Deep {
  std::string Shared;  // depth 0: wins over the two at depth 1
  Outer outer;
};
// outer comes before Shared here, so a lookup that went by order instead of depth would enter
// outer first.
VEXA_MODEL(Deep, (outer, vexa::embedded), (Shared));

// The same type appears twice at one depth, so A and Shared have no single answer, while Own does.
struct Twice {
  Inner first;
  Inner second;
  int32_t Own = 0;
};
VEXA_MODEL(Twice, (first, vexa::embedded), (second, vexa::embedded), (Own));

struct Node {
  Node* Next = nullptr;
  uint32_t Id = 0;
};
VEXA_MODEL(Node, (Next), (Id));

// Descriptions of 8, 9 and 17 items: whole runs of eight, and runs behind a head.
struct Wide8 {
  // Each default equals the field's index, so reading field i must give i, and a swapped or
  // skipped field shows.
  int32_t A0 = 0, A1 = 1, A2 = 2, A3 = 3, A4 = 4, A5 = 5, A6 = 6, A7 = 7;
};
VEXA_MODEL(Wide8, (A0), (A1), (A2), (A3), (A4), (A5), (A6), (A7));
struct Wide9 {
  int32_t A0 = 0, A1 = 1, A2 = 2, A3 = 3, A4 = 4, A5 = 5, A6 = 6, A7 = 7, A8 = 8;
};
VEXA_MODEL(Wide9, (A0), (A1), (A2), (A3), (A4), (A5), (A6), (A7), (A8));
struct Wide17 {
  int32_t A0 = 0, A1 = 1, A2 = 2, A3 = 3, A4 = 4, A5 = 5, A6 = 6, A7 = 7, A8 = 8, A9 = 9, A10 = 10,
          A11 = 11, A12 = 12, A13 = 13, A14 = 14, A15 = 15, A16 = 16;
};
VEXA_MODEL(Wide17, (A0), (A1), (A2), (A3), (A4), (A5), (A6), (A7), (A8), (A9), (A10), (A11), (A12),
           (A13), (A14), (A15), (A16));

struct Empty {};
VEXA_MODEL(Empty);

// Has no VEXA_MODEL, so it is expected to have kind Other but still a name.
struct Undescribed {
  int x;
};

}  // namespace describe_test

namespace vexa {
namespace {

using namespace describe_test;

// One expected description. plain marks a built-in type itself, as opposed to one that only shares
// its kind: int8_t is plain, while char and Level are Int8 but not plain. An empty fullName means
// the spelling is not compared.
struct KindCase {
  const TypeDesc* type;
  Kind kind;
  bool plain;
  std::string_view name;
  std::string_view fullName;
};

TEST(DescribeTest, ValueKindsOfCppTypes) {
  const KindCase cases[] = {
      {&TypeOf<bool>(), Kind::Bool, true, "bool", "bool"},
      {&TypeOf<int8_t>(), Kind::Int8, true, "int8", "int8"},
      {&TypeOf<int16_t>(), Kind::Int16, true, "int16", "int16"},
      {&TypeOf<int32_t>(), Kind::Int32, true, "int32", "int32"},
      {&TypeOf<int64_t>(), Kind::Int64, true, "int64", "int64"},
      {&TypeOf<Int>(), Kind::Int, true, "int", "int"},
      {&TypeOf<uint8_t>(), Kind::Uint8, true, "uint8", "uint8"},
      {&TypeOf<uint16_t>(), Kind::Uint16, true, "uint16", "uint16"},
      {&TypeOf<uint32_t>(), Kind::Uint32, true, "uint32", "uint32"},
      {&TypeOf<uint64_t>(), Kind::Uint64, true, "uint64", "uint64"},
      {&TypeOf<Uint>(), Kind::Uint, true, "uint", "uint"},
      {&TypeOf<Uintptr>(), Kind::Uintptr, true, "uintptr", "uintptr"},
      {&TypeOf<float>(), Kind::Float32, true, "float32", "float32"},
      {&TypeOf<double>(), Kind::Float64, true, "float64", "float64"},
      {&TypeOf<std::string>(), Kind::String, true, "string", "string"},
      {&TypeOf<char>(), Kind::Int8, false, "char", "char"},
      {&TypeOf<Color>(), Kind::Uint16, false, "Color", "describe_test::Color"},
      {&TypeOf<Level>(), Kind::Int8, false, "Level", "describe_test::Level"},
      {&TypeOf<Inner>(), Kind::Struct, false, "Inner", "describe_test::Inner"},
      {&TypeOf<std::vector<uint8_t>>(), Kind::Slice, false, "", "std::vector<unsigned char>"},
      {&TypeOf<Inner*>(), Kind::Ptr, false, "", ""},
      {&TypeOf<std::array<int, 3>>(), Kind::Array, false, "", ""},
      {&TypeOf<int[3]>(), Kind::Array, false, "", ""},
      {&TypeOf<std::map<int, int>>(), Kind::Map, false, "", "std::map<int, int>"},
      {&TypeOf<std::function<void()>>(), Kind::Func, false, "", ""},
      {&TypeOf<void (*)()>(), Kind::Func, false, "", ""},
      {&TypeOf<long double>(), Kind::Other, false, "long double", "long double"},
      {&TypeOf<std::optional<int>>(), Kind::Optional, false, "", "std::optional<int>"},
      {&TypeOf<Undescribed>(), Kind::Other, false, "Undescribed", "describe_test::Undescribed"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(std::string(c.type->fullName));
    EXPECT_EQ(c.type->kind, c.kind);
    EXPECT_EQ(c.type->plain, c.plain);
    EXPECT_EQ(c.type->name, c.name);
    if (!c.fullName.empty()) {
      EXPECT_EQ(c.type->fullName, c.fullName);
    }
    EXPECT_FALSE(c.type->fullName.empty());
  }
  // Descriptions are compared by address: a type has a single one, and const is dropped both on
  // the type and behind a pointer.
  EXPECT_EQ(TypeOf<std::vector<uint8_t>>().Elem(), &TypeOf<uint8_t>());
  EXPECT_EQ(TypeOf<std::vector<int>>().Elem()->kind, Kind::Int32);
  EXPECT_EQ(TypeOf<std::optional<int>>().Elem(), &TypeOf<int>());
  EXPECT_EQ(TypeOf<Inner*>().Elem(), &TypeOf<Inner>());
  EXPECT_EQ(TypeOf<const Inner*>().Elem(), &TypeOf<Inner>());
  EXPECT_EQ(&TypeOf<const int32_t>(), &TypeOf<int32_t>());
  EXPECT_TRUE(TypeOf<Inner>().Same(TypeOf<Inner>()));
  EXPECT_FALSE(TypeOf<Inner>().Same(TypeOf<Other>()));
}

TEST(DescribeTest, KindNames) {
  EXPECT_EQ(KindName(Kind::Uintptr), "uintptr");
  EXPECT_EQ(KindName(Kind::Struct), "struct");
  EXPECT_EQ(KindName(Kind::Ptr), "ptr");
  EXPECT_EQ(KindName(Kind::Other), "other");
}

TEST(DescribeTest, RecordFieldsInDescriptionOrder) {
  const TypeDesc& t = TypeOf<Outer>();
  // ASSERT rather than EXPECT, since the loop below indexes four fields.
  ASSERT_EQ(t.fields.size(), 4u);
  struct Want {
    std::string_view name;
    const TypeDesc* type;
    bool embedded;
    bool hasTag;
    std::string_view tag;
  };
  // A base class takes its place in the list like a member: it is embedded and named after its
  // type, whereas other carries its member name.
  const Want want[] = {
      {"Flag", &TypeOf<uint8_t>(), false, true, "1byte"},
      {"Inner", &TypeOf<Inner>(), true, false, ""},
      {"other", &TypeOf<Other>(), true, false, ""},
      {"Blob", &TypeOf<std::vector<uint8_t>>(), false, true, "blob,dynamic"},
  };
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.fields[i].name, want[i].name);
    EXPECT_EQ(t.fields[i].type, want[i].type);
    EXPECT_EQ(t.fields[i].embedded, want[i].embedded);
    EXPECT_EQ(t.fields[i].hasTag, want[i].hasTag);
    EXPECT_EQ(t.fields[i].tag, want[i].tag);
  }
  EXPECT_TRUE(TypeOf<Empty>().fields.empty());
  // A description without items is still a record, not kind Other.
  EXPECT_EQ(TypeOf<Empty>().kind, Kind::Struct);
  // A self-referencing record through a pointer.
  EXPECT_EQ(TypeOf<Node>().fields[0].type->Elem(), &TypeOf<Node>());
}

// Every item of a description becomes its field, in order, whatever the count.
TEST(DescribeTest, ItemCountsAroundRunsOfEight) {
  // record is a by-value copy, so Ref has an object it may write to, with the default values
  // intact. A failed ASSERT leaves only this lambda, so the other sizes still run.
  auto check = [](const TypeDesc& t, auto record, size_t n) {
    ASSERT_EQ(t.fields.size(), n);
    for (size_t i = 0; i < n; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t.fields[i].name.substr(0, 1), "A");
      // A16 splits into A and 16, which pins both the name and the position.
      EXPECT_EQ(t.fields[i].name.substr(1), std::to_string(i));
      EXPECT_EQ(Value::Ref(record).Field(i).Int(), static_cast<int64_t>(i));
    }
  };
  check(TypeOf<Wide8>(), Wide8{}, 8);
  // 9 is a head of one and a run of eight, 17 a head of one and two runs.
  check(TypeOf<Wide9>(), Wide9{}, 9);
  check(TypeOf<Wide17>(), Wide17{}, 17);
}

TEST(DescribeTest, FieldValuesByPositionAndThroughBases) {
  Outer o;
  o.Flag = 7;
  o.A = -3;
  o.other.B = 99;
  o.Blob = {1, 2};
  Value v = Value::Of(o);
  EXPECT_EQ(v.Field(0).Uint(), 7u);
  // Field 1 is the base class part of Outer; field 0 inside it is A, which o.A set.
  Value inner = v.Field(1);
  EXPECT_EQ(inner.kind(), Kind::Struct);
  EXPECT_EQ(inner.Field(0).Int(), -3);
  EXPECT_EQ(v.Field(2).Field(0).Int(), 99);
  EXPECT_TRUE(v.Field(3).IsBytes());
  EXPECT_EQ(v.Field(3).Bytes(), (std::vector<uint8_t>{1, 2}));
}

// path lists the field names from the outer record inward and stays empty where found is false.
struct LookupCase {
  const TypeDesc* type;
  std::string_view name;
  bool found;
  std::vector<std::string_view> path;
};

// A missing name and a tie look alike to the caller: both give no path. In Twice the Inner type is
// scanned once but counted twice, so its one A is ambiguous.
TEST(DescribeTest, LookupByNameShallowestWinsAndTiesAreNotFound) {
  const LookupCase cases[] = {
      {&TypeOf<Outer>(), "Flag", true, {"Flag"}},
      {&TypeOf<Outer>(), "A", true, {"Inner", "A"}},
      {&TypeOf<Outer>(), "B", true, {"other", "B"}},
      // The embedded field itself is a field of the record.
      {&TypeOf<Outer>(), "other", true, {"other"}},
      {&TypeOf<Outer>(), "Inner", true, {"Inner"}},
      // Inner.Shared and Other.Shared tie at depth 1.
      {&TypeOf<Outer>(), "Shared", false, {}},
      // A depth-0 field shadows the tie below it.
      {&TypeOf<Deep>(), "Shared", true, {"Shared"}},
      {&TypeOf<Deep>(), "A", true, {"outer", "Inner", "A"}},
      // One record type embedded twice: everything inside it is ambiguous.
      {&TypeOf<Twice>(), "A", false, {}},
      {&TypeOf<Twice>(), "Own", true, {"Own"}},
      {&TypeOf<Outer>(), "missing", false, {}},
      {&TypeOf<Outer>(), "flag", false, {}},  // case matters
      {&TypeOf<int>(), "A", false, {}},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(std::string(c.type->fullName) + "." + std::string(c.name));
    std::optional<FieldPath> p = LookupField(*c.type, c.name);
    // Stops the test at a mismatch, so past this line an empty p is an expected miss and is
    // skipped.
    ASSERT_EQ(p.has_value(), c.found);
    if (!p) continue;
    std::vector<std::string_view> names;
    for (const FieldDesc* f : p->steps) names.push_back(f->name);
    EXPECT_EQ(names, c.path);
  }
}

TEST(DescribeTest, LookupResolvesIntoTheRecord) {
  Deep d;
  d.outer.A = 41;
  d.outer.other.B = -8;
  Value v = Value::Of(d);
  // The path runs outer, Inner, A, so each step has to move the pointer to the right part of d.
  std::optional<Value> a = v.FieldByName("A");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Int(), 41);
  EXPECT_EQ(v.FieldByName("B")->Int(), -8);
  EXPECT_FALSE(v.FieldByName("nope").has_value());
}

TEST(DescribeTest, PayloadsByKind) {
  int8_t i8 = -1;
  int16_t i16 = -2;
  Int natInt = -5;
  uint16_t u16 = 0xFFFF;
  Uintptr up = 0x1234;
  Color c = Color::Blue;
  Level l = Low;
  // 1.5 and -2.25 are exact in binary, so the float widened to double still compares equal.
  float f = 1.5f;
  double d = -2.25;
  bool b = true;
  std::string s = "text";
  EXPECT_EQ(Value::Of(i8).Int(), -1);
  EXPECT_EQ(Value::Of(i16).Int(), -2);
  EXPECT_EQ(Value::Of(natInt).Int(), -5);
  EXPECT_EQ(Value::Of(u16).Uint(), 0xFFFFu);
  EXPECT_EQ(Value::Of(up).Uint(), 0x1234u);
  EXPECT_EQ(Value::Of(c).Uint(), 0xFFFFu);
  EXPECT_EQ(Value::Of(l).Int(), -1);
  EXPECT_EQ(Value::Of(f).Float(), 1.5);
  EXPECT_EQ(Value::Of(d).Float(), -2.25);
  EXPECT_TRUE(Value::Of(b).Bool());
  EXPECT_EQ(Value::Of(s).Str(), "text");
  EXPECT_FALSE(Value::Of(s).IsBytes());
}

TEST(DescribeTest, SetUintNeedsAReferenceAndAnUnsignedField) {
  Node n;
  // Reached directly: the write is refused.
  EXPECT_FALSE(Value::Of(n).Field(1).SetUint(5));
  EXPECT_EQ(n.Id, 0u);
  // Reached through a pointer: writable.
  Node* p = &n;
  // The Value for p itself has kind Ptr; the dereferenced one is the record, and it is writable
  // although p was passed with Of.
  Value viaPtr = Value::Of(p);
  EXPECT_EQ(viaPtr.kind(), Kind::Ptr);
  Value rec = viaPtr.Deref();
  ASSERT_TRUE(rec.Writable());
  EXPECT_TRUE(rec.Field(1).SetUint(0x100000005));
  EXPECT_EQ(n.Id, 5u);  // cut to the field's 32 bits
  EXPECT_TRUE(Value::Ref(n).Field(1).SetUint(6));
  EXPECT_EQ(n.Id, 6u);
  // Not an unsigned integer.
  Inner in;
  // A is an int32_t: SetUint refuses signed kinds even for a number that would fit.
  EXPECT_FALSE(Value::Ref(in).Field(0).SetUint(1));
  EXPECT_EQ(in.A, 0);
  // A null pointer dereferences to nothing.
  Node* null = nullptr;
  EXPECT_FALSE(Value::Of(null).Deref().Valid());
  // Deref of a non-pointer changes nothing.
  EXPECT_FALSE(Value::Of(n).Deref().Writable());
}

TEST(DescribeTest, UnsignedKindsOfEveryWidthAreWritable) {
  uint8_t a = 0;
  Uint b = 0;
  Uintptr c;
  Color e = Color::Red;
  // 300 - 256 = 44: the write succeeds with the low eight bits.
  EXPECT_TRUE(Value::Ref(a).SetUint(300));
  EXPECT_EQ(a, 44);
  // All 64 bits come back, so Uint is not narrower than uint64_t.
  EXPECT_TRUE(Value::Ref(b).SetUint(~0ull));
  EXPECT_EQ(b, ~0ull);
  EXPECT_TRUE(Value::Ref(c).SetUint(9));
  EXPECT_EQ(c.value, 9u);
  EXPECT_TRUE(Value::Ref(e).SetUint(1));  // an enum on an unsigned kind
  EXPECT_EQ(e, Color::Red);
}

}  // namespace
}  // namespace vexa
