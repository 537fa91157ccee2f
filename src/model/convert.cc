/*
 * Converts record fields into column values, where the column type decides which alternative of
 * types::Value is written. Values can go one at a time through normalizeInto, which picks the
 * conversion on each call. For inserts, planColumns builds a ColumnConverter per column and
 * fillFieldValues runs them over a raw record address, so the record must have the type the plan
 * was made for. Integer columns meet in IntegerInto on both routes; byte columns refill the buffer
 * that the output already holds.
 */
#include "src/model/convert.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "src/util/endian.h"

namespace vexa {

namespace {

// Both powers of two are exact as doubles, so the range tests in truncateToUint64 are exact too.
// The largest int64_t is not: it would round up to 2^63.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr uint64_t kTopBit = uint64_t{1} << 63;

// The object of an integer, floating-point or bool kind at `p`, read as `I` (its
// standard type of that width, which an enum or char field is stored as).
template <class I>
I LoadAs(const void* p) {
  return util::detail::LoadRaw<I>(static_cast<const uint8_t*>(p));
}

// Integers zero- or sign-extended.
template <class I>
uint64_t ReadInteger(const void* p) {
  if constexpr (std::is_signed_v<I>) {
    // An int8_t of -1 becomes 2^64-1, whose low 16 or 32 bits are again -1 for a wider signed
    // column.
    return static_cast<uint64_t>(static_cast<int64_t>(LoadAs<I>(p)));
  } else {
    return static_cast<uint64_t>(LoadAs<I>(p));
  }
}

template <class F>
uint64_t ReadFloat(const void* p) {
  return truncateToUint64(static_cast<double>(LoadAs<F>(p)));
}

uint64_t ReadBool(const void* p) { return LoadAs<bool>(p) ? 1 : 0; }
// Gives kinds without a rule a real function that leaves the pointer alone. numberReader therefore
// never returns null, and a null number_ in ColumnConverter can mean that the column is not an
// integer column.
uint64_t ReadNothing(const void*) { return 0; }

uint8_t Low8(uint64_t x) { return static_cast<uint8_t>(x); }
// Keeps the bits rather than the number: 40000 comes out as -25536.
int16_t Low16(uint64_t x) { return static_cast<int16_t>(static_cast<uint16_t>(x)); }
int32_t Low32(uint64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x)); }

bool IsIntegerColumn(types::FieldType ft) {
  return ft >= types::FieldType_1byte && ft <= types::FieldType_8byte;
}

// The value of an integer column (IsIntegerColumn) for the integer `x`: its low 8,
// 16, 32 or 64 bits.
void IntegerInto(types::FieldType ft, uint64_t x, types::Value& out) {
  // The type of the assigned expression selects the alternative in `out`. The default branch is
  // meant for the 8-byte column, which is why callers check IsIntegerColumn first.
  switch (ft) {
    case types::FieldType_1byte:
      out = Low8(x);
      return;
    case types::FieldType_2byte:
      out = Low16(x);
      return;
    case types::FieldType_4byte:
      out = Low32(x);
      return;
    default:
      out = x;
      return;
  }
}

bool IsPlainText(const Value& v) { return v.kind() == Kind::String && v.Type().plain; }

// The bytes that text or the plain byte sequence carries, or none.
std::optional<std::span<const uint8_t>> ByteContent(const Value& v) {
  // The span owns nothing, so fixedBytesInto and bytesInto copy from it at once.
  if (IsPlainText(v)) {
    const std::string& s = v.Str();
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  if (v.IsBytes()) return std::span<const uint8_t>(v.Bytes());
  return std::nullopt;
}

// The byte buffer held by `out`, made empty; its capacity is kept.
types::Bytes& ResetBytes(types::Value& out) {
  types::Bytes* b = std::get_if<types::Bytes>(&out);
  // Reached when `out` holds a number or Null. Writing Null for an empty optional drops the
  // buffer, so the next byte value has to allocate again.
  if (b == nullptr) b = &out.emplace<types::Bytes>();
  b->clear();
  return *b;
}

void fixedBytesInto(const Value& v, size_t width, types::Bytes& out) {
  // Zeroing first supplies the padding and also the result for values that match no branch below.
  // With width 16, a 3-byte text keeps 13 zeros after it and a 20-byte text loses its last 4
  // bytes.
  out.assign(width, 0);
  if (auto content = ByteContent(v)) {
    std::copy_n(content->begin(), std::min(content->size(), width), out.begin());
  } else if (width >= 8 && IsUnsignedIntKind(v.kind())) {
    util::StoreBE64(out.data(), v.Uint());
  } else if (width >= 8 && IsSignedIntKind(v.kind())) {
    util::StoreBE64(out.data(), static_cast<uint64_t>(v.Int()));
  }
}

void bytesInto(const Value& v, types::Bytes& out) {
  out.clear();
  if (auto content = ByteContent(v)) out.assign(content->begin(), content->end());
}

// Byte width of the fixed byte-string type `ft` (5..9), or 0 for any other code.
size_t FixedWidth(types::FieldType ft) {
  // 0 doubles as "not a fixed type", which lets normalizeInto use the width itself as its
  // condition.
  return ft >= types::FieldType_16byte && ft <= types::FieldType_256byte ? types::GetSize(ft) : 0;
}

}  // namespace

uint64_t truncateToUint64(double x) {
  // Casting a double outside the target's range is undefined, so each cast stands behind its range
  // test. -1.5 becomes -1 and then 2^64-1; 2^63 takes the second branch. NaN fails every
  // comparison and falls through, as does -2^63, whose bits equal kTopBit anyway.
  if (x > -kTwo63 && x < kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(x));
  if (x >= kTwo63 && x < kTwo64) return static_cast<uint64_t>(x);
  return kTopBit;  // NaN, the infinities, everything else
}

// The returned function carries no type information, so it may only be given addresses of objects
// of type `t`.
NumberReader numberReader(const TypeDesc& t) {
  switch (t.kind) {
    case Kind::Uint8:
      return ReadInteger<uint8_t>;
    case Kind::Uint16:
      return ReadInteger<uint16_t>;
    case Kind::Uint32:
      return ReadInteger<uint32_t>;
    case Kind::Uintptr:
      return ReadInteger<std::uintptr_t>;
    case Kind::Uint:
    case Kind::Uint64:
      return ReadInteger<uint64_t>;
    case Kind::Int8:
      return ReadInteger<int8_t>;
    case Kind::Int16:
      return ReadInteger<int16_t>;
    case Kind::Int32:
      return ReadInteger<int32_t>;
    case Kind::Int:
    case Kind::Int64:
      return ReadInteger<int64_t>;
    case Kind::Float32:
      return t.plain ? ReadFloat<float> : ReadNothing;
    case Kind::Float64:
      return t.plain ? ReadFloat<double> : ReadNothing;
    case Kind::Bool:
      return ReadBool;
    default:
      return ReadNothing;
  }
}

uint64_t toUint64(const Value& v) { return numberReader(v.Type())(v.Ptr()); }

double toDouble(const Value& v) {
  const Kind k = v.kind();
  if ((k == Kind::Float32 || k == Kind::Float64) && v.Type().plain) return v.Float();
  if (IsUnsignedIntKind(k)) return static_cast<double>(v.Uint());
  if (IsSignedIntKind(k)) return static_cast<double>(v.Int());
  if (k == Kind::Bool) return v.Bool() ? 1.0 : 0.0;
  return 0.0;
}

// The result is unsigned, so -1 gives 255.
uint8_t toInt8(const Value& v) { return Low8(toUint64(v)); }
int16_t toInt16(const Value& v) { return Low16(toUint64(v)); }
int32_t toInt32(const Value& v) { return Low32(toUint64(v)); }

types::Bytes toFixedBytes(const Value& v, size_t width) {
  types::Bytes out;
  fixedBytesInto(v, width, out);
  return out;
}

types::Bytes toBytes(const Value& v) {
  types::Bytes out;
  bytesInto(v, out);
  return out;
}

void normalizeInto(const Value& v, types::FieldType ft, types::Value& out) {
  // Tested before the column type, so an empty optional becomes Null whatever `ft` is. The
  // recursion strips one level per call.
  if (v.kind() == Kind::Optional) {
    const Value held = v.Held();
    if (held.Valid()) {
      normalizeInto(held, ft, out);
    } else {
      out = types::Null{};
    }
  } else if (IsIntegerColumn(ft)) {
    IntegerInto(ft, toUint64(v), out);
  } else if (ft == types::FieldType_Float32) {
    out = static_cast<float>(toDouble(v));
  } else if (ft == types::FieldType_Float64) {
    out = toDouble(v);
  } else if (ft == types::FieldType_Dynamicbyte || types::IsLongValue(ft)) {
    bytesInto(v, ResetBytes(out));
  } else if (size_t width = FixedWidth(ft)) {
    fixedBytesInto(v, width, ResetBytes(out));
  } else {
    zeroInto(ft, out);  // a code outside the registry
  }
}

types::Value normalizeValue(const Value& v, types::FieldType ft) {
  types::Value out;
  normalizeInto(v, ft, out);
  return out;
}

void zeroInto(types::FieldType ft, types::Value& out) {
  switch (ft) {
    case types::FieldType_1byte:
      // The typed zeros must select the same alternatives as IntegerInto, or a column's kind would
      // depend on whether the record has the field.
      out = uint8_t{0};
      return;
    case types::FieldType_2byte:
      out = int16_t{0};
      return;
    case types::FieldType_4byte:
      out = int32_t{0};
      return;
    case types::FieldType_8byte:
      out = uint64_t{0};
      return;
    case types::FieldType_Float32:
      out = 0.0f;
      return;
    case types::FieldType_Float64:
      out = 0.0;
      return;
    case types::FieldType_Text:
    case types::FieldType_Blob:
      ResetBytes(out).clear();  // the empty value
      return;
    default:
      break;
  }
  uint16_t size = types::GetSize(ft);
  // A type whose size is reported as 0 gets a whole slot of DynamicSlotSize zero bytes.
  ResetBytes(out).assign(size != 0 ? size : types::DynamicSlotSize, 0);
}

types::Value zeroValue(types::FieldType ft) {
  types::Value out;
  zeroInto(ft, out);
  return out;
}

std::optional<FieldPath> findField(const TypeDesc& t, std::string_view name) {
  if (std::optional<FieldPath> p = LookupField(t, name)) return p;
  for (const FieldDesc& f : t.fields) {
    if (!f.embedded || f.type->kind != Kind::Struct) continue;
    // Types are compared by address, which relies on each base model having a single descriptor.
    // These two get only the by-name lookup, without the one-by-one search of their embedded
    // records.
    bool baseModel = f.type == &baseModelType() || f.type == &timeSeriesModelType();
    std::optional<FieldPath> inner =
        baseModel ? LookupField(*f.type, name) : findField(*f.type, name);
    if (inner) {
      // The inner path starts at the embedded record. Putting `f` in front makes it start at `t`,
      // so a path [x] found inside f becomes [f, x].
      inner->steps.insert(inner->steps.begin(), &f);
      return inner;
    }
  }
  return std::nullopt;
}

namespace {

// The record's key field, found by the key column's field name.
std::optional<Value> KeyField(const Value& rec, const ModelInfo& m) {
  // Must come before PKIndex is used as an index into AllFields.
  if (!m.PKInStruct) return std::nullopt;
  Value r = rec.Deref();
  if (!r.Valid() || r.kind() != Kind::Struct) return std::nullopt;
  std::optional<FieldPath> p = findField(r.Type(), m.AllFields[m.PKIndex].Name);
  if (!p) return std::nullopt;
  return r.At(*p);
}

}  // namespace

uint64_t getPKValue(const Value& rec, const ModelInfo& m) {
  std::optional<Value> f = KeyField(rec, m);
  // A result of 0 can mean a missing key field or a key that is 0.
  return f ? toUint64(*f) : 0;
}

void setPKValue(const Value& rec, const ModelInfo& m, uint64_t key) {
  if (std::optional<Value> f = KeyField(rec, m)) f->SetUint(key);
}

// number_ is computed from *type_, so type_ must stay declared before it in the class. Only
// pointers to the descriptors are kept, so these must outlive the converter.
ColumnConverter::ColumnConverter(const TypeDesc& type, types::FieldType ft)
    : type_(type.kind == Kind::Optional ? type.Elem() : &type),
      optional_(type.kind == Kind::Optional ? &type : nullptr),
      ft_(ft),
      number_(IsIntegerColumn(ft) ? numberReader(*type_) : nullptr) {}

void ColumnConverter::Into(void* object, types::Value& out) const {
  if (optional_ != nullptr) {
    object = optional_->deref(object);
    if (object == nullptr) {
      out = types::Null{};
      return;
    }
  }
  if (number_ != nullptr) {
    IntegerInto(ft_, number_(object), out);
  } else {
    // Unlike integer columns, these go through the type checks of normalizeInto again for every
    // record.
    normalizeInto(Value(*type_, object, false), ft_, out);
  }
}

void ColumnSource::Fill(void* record, types::Value& out) const {
  // Without a field, Convert is default-constructed and its type_ is null, so Into must not be
  // called.
  if (Field) {
    Convert.Into(Field->Resolve(record), out);
  } else {
    zeroInto(FieldType, out);
  }
}

std::vector<ColumnSource> planColumns(
    const ModelInfo& m, const TypeDesc& record, const std::unordered_set<std::string>* active,
    const std::unordered_map<std::string, types::FieldType>* storedTypes) {
  std::vector<ColumnSource> plan;
  plan.reserve(m.AllFields.size());
  for (const FieldDef& d : m.AllFields) {
    // Skipped columns leave no entry, so a position in the plan is not a position in AllFields.
    if (active != nullptr && !active->contains(d.ColName)) continue;
    ColumnSource c{d.ColName, d.FieldType, findField(record, d.Name), {}};
    if (storedTypes != nullptr) {
      if (auto it = storedTypes->find(d.ColName); it != storedTypes->end())
        c.FieldType = it->second;
    }
    // Built only after a stored type has replaced the model's, because the converter fixes its
    // choices from FieldType.
    if (c.Field) c.Convert = ColumnConverter(*c.Field->field().type, c.FieldType);
    plan.push_back(std::move(c));
  }
  return plan;
}

void fillFieldValues(std::span<const ColumnSource> plan, void* record,
                     std::vector<types::FieldValue>& out) {
  // Names are written only when the size changes, so a reused `out` must stay with the same plan;
  // another plan of equal length would keep the old names.
  if (out.size() != plan.size()) {
    out.resize(plan.size());
    for (size_t i = 0; i < plan.size(); i++) out[i].FieldName = plan[i].ColName;
  }
  for (size_t i = 0; i < plan.size(); i++) plan[i].Fill(record, out[i].Value);
}

Result<std::vector<types::FieldValue>> structToFieldValues(
    const Value& rec, const ModelInfo& m, const std::unordered_set<std::string>* active) {
  Value r = rec.Deref();
  if (!r.Valid() || r.kind() != Kind::Struct) {
    std::string_view kind = r.Valid() ? KindName(r.kind()) : "invalid";
    // The length is passed explicitly because a string_view need not end in a zero byte.
    return Fail(Error::Format("vexa: expected struct, got %.*s", static_cast<int>(kind.size()),
                              kind.data()));
  }
  // Planned from the record's own type, so the paths fit the address passed to fillFieldValues
  // below.
  std::vector<ColumnSource> plan = planColumns(m, r.Type(), active, nullptr);
  std::vector<types::FieldValue> out;
  fillFieldValues(plan, r.Ptr(), out);
  return out;
}

}  // namespace vexa
