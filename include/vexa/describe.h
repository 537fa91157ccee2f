// Run-time descriptions of application record types.
//
// C++ has no run-time reflection, so a program describes every record type that it
// stores once, beside the type's definition, with VEXA_MODEL:
//
//   struct Record : vexa::BaseModel {
//     std::string Name;
//     int64_t Age;
//     int64_t Score;
//   };
//   VEXA_MODEL(Record, vexa::base<vexa::BaseModel>,
//              (Name, "32byte"), (Age, "8byte"), (Score, "8byte"));
//
// The first argument names the record type; the others list its fields in the order
// that counts as their declaration order (the order of the table's columns):
//
//   (Member)                              an ordinary field without annotation
//   (Member, "text")                      an ordinary field with its annotation: the text
//                                         under the key `vexa` ("32byte", "name,8byte", ...)
//   (Member, vexa::embedded)              an embedded member: a field declared "by type
//                                         alone", whose own fields belong to this record
//   (Member, vexa::embedded, "text")      the same with an annotation
//   vexa::base<B>                         an embedded base class B (a described record,
//                                         such as vexa::BaseModel or vexa::TimeSeriesModel)
//
// An annotation is an optional column name and a type word, separated by a comma
// ("name,8byte"). The type words: "1byte", "2byte", "4byte", "8byte" (integer
// columns), "16byte" ... "256byte", "dynamic" (text and bytes cut to the column),
// "float32", "float64" (IEEE-754 numbers), "text" and "blob" (text and bytes of any
// length up to 16 MiB, kept whole: (Body, "text"), (Photo, "photo,blob"); a first
// word "text" or "blob" followed by another type word still names the column).
// Without a type word the field's kind chooses the column when
// a table is created or a column added: bool, int8_t ... int64_t, uint8_t ...
// uint64_t and vexa::Int the integer column of their width, float a float32 and
// double a float64 column, text "256byte", bytes "dynamic". A column that the
// table's file holds already keeps its stored type (vexa/table.h says how values
// convert into it). A first word that is no type word names the column, even one
// that looks like a type word ("32bytes"); a database opened with
// vexa::Options::Strict refuses such words (vexa::ErrTypeWordUnknown) and a field
// whose type differs from its stored column's.
//
// Embedded records may appear at any position and any depth; a description lists at
// most 256 items. VEXA_MODEL must stand at namespace scope in the namespace of the
// record type (it defines a function found by argument-dependent lookup); the type
// name may be qualified but must not contain a comma (use an alias for a template
// instance). Everything is checked by the compiler, each mistake with one message
// that says what is wrong ("VEXA_MODEL: the record has no accessible data member
// named Agee"): a member that does not exist (or is private), a static or const
// member, an annotation that is not a string literal, a base that is not a described
// base class of the record, or a second description of the same type does not
// compile; nor does vexa::UseTable<T> of a type T without a description. What the
// description means to the model layer (unsupported field types, the key columns) is
// decided at run time when a model is parsed.
//
// Value kinds and the C++ types that stand for them:
//
//   "bool"                    bool
//   "int8" ... "int64"        int8_t, int16_t, int32_t, int64_t (and every other signed
//                             integer type of that width, such as char on this platform)
//   "uint8" ... "uint64"      uint8_t, uint16_t, uint32_t, uint64_t (and every other
//                             unsigned integer type of that width)
//   "int"                     vexa::Int = long long: the native-width signed integer,
//                             64-bit, a type of its own beside int64_t (which is long)
//   "uint"                    vexa::Uint = unsigned long long, likewise beside uint64_t
//   "uintptr"                 vexa::Uintptr: an address-sized unsigned integer; a small
//                             wrapper type, because std::uintptr_t is uint64_t itself
//   "float32", "float64"      float, double
//   "string"                  std::string (text)
//   "struct"                  a type described with VEXA_MODEL
//   "slice"                   std::vector<E>; std::vector<uint8_t> is the byte sequence
//   "ptr"                     T* (a reference to a T)
//   "array", "map", "func"    std::array<E, N> and E[N]; std::map and std::unordered_map;
//                             std::function and function pointers
//   "optional"                std::optional<E>: E or nothing; a field of it maps to a
//                             nullable column of E's column type (nothing is a null)
//   "other"                   everything else (long double, undescribed classes, ...),
//                             printed by its C++ type name
//
// An enumeration is a distinct type built on the kind of its underlying integer type:
// its kind is that integer kind and `plain` is false.
//
// Thread-safety: descriptions are constant data built by the compiler; any number of
// threads may read them. A Value is a view of an object that the caller keeps alive
// and synchronises.
#ifndef VEXA_DESCRIBE_H_
#define VEXA_DESCRIBE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <vexa/error.h>

namespace vexa {

// The value kinds that the model layer tells apart.
enum class Kind : uint8_t {
  Other,
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  String,
  Struct,
  Slice,
  Ptr,
  Array,
  Map,
  Func,
  Optional,
};

// The name printed for a kind ("int64", "struct", "ptr", ...).
constexpr std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Int8:
      return "int8";
    case Kind::Int16:
      return "int16";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Uint:
      return "uint";
    case Kind::Uint8:
      return "uint8";
    case Kind::Uint16:
      return "uint16";
    case Kind::Uint32:
      return "uint32";
    case Kind::Uint64:
      return "uint64";
    case Kind::Uintptr:
      return "uintptr";
    case Kind::Float32:
      return "float32";
    case Kind::Float64:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::Struct:
      return "struct";
    case Kind::Slice:
      return "slice";
    case Kind::Ptr:
      return "ptr";
    case Kind::Array:
      return "array";
    case Kind::Map:
      return "map";
    case Kind::Func:
      return "func";
    case Kind::Optional:
      return "optional";
    case Kind::Other:
      break;
  }
  return "other";
}

// Whether a kind is one of the signed integer kinds ("int", "int8" ... "int64"), or
// one of the unsigned ones ("uint", "uint8" ... "uint64", "uintptr").
constexpr bool IsSignedIntKind(Kind k) { return k >= Kind::Int && k <= Kind::Int64; }
constexpr bool IsUnsignedIntKind(Kind k) { return k >= Kind::Uint && k <= Kind::Uintptr; }

// The native-width integers: 64-bit types distinct from int64_t and uint64_t.
using Int = long long;
using Uint = unsigned long long;
static_assert(sizeof(Int) == 8 && !std::is_same_v<Int, int64_t> && !std::is_same_v<Uint, uint64_t>,
              "vexa::Int and vexa::Uint must be 64-bit types of their own");

// An address-sized unsigned integer ("uintptr"), convertible to and from
// std::uintptr_t.
struct Uintptr {
  std::uintptr_t value = 0;
  constexpr Uintptr() = default;
  constexpr Uintptr(std::uintptr_t v) : value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator std::uintptr_t() const { return value; }  // NOLINT
};

struct TypeDesc;

// One field of a record type.
struct FieldDesc {
  std::string_view name;  // declared name; an embedded base is named after its type
  const TypeDesc* type;   // the field's type
  bool embedded = false;  // declared by type alone: its fields belong to the record
  bool hasTag = false;    // whether an annotation under `vexa` was given
  std::string_view tag;   // the annotation text
  // The field's storage inside a record object of the described type.
  void* (*access)(void* record) = nullptr;
};

// One type.
struct TypeDesc {
  Kind kind = Kind::Other;
  // The plain type of its kind; false for distinct types built on a kind (enums,
  // and integer types other than the standard one of their width, such as char).
  bool plain = false;
  std::string_view name;              // simple name; empty for unnamed types (ptr, slice, ...)
  std::string_view fullName;          // printed name
  std::span<const FieldDesc> fields;  // struct: the fields in declaration order
  // ptr: the referred type; slice, array: the element type; optional: the held
  // type. Reached through a
  // function so that a record may refer to itself (struct Node { Node* Next; }).
  const TypeDesc& (*elem)() = nullptr;
  // ptr: the object a pointer refers to; optional: the held value, nullptr for none.
  void* (*deref)(void* ptrObject) = nullptr;
  // optional: makes the object hold a value (a default one when it held none) and
  // returns it; makes it hold none.
  void* (*emplace)(void* object) = nullptr;
  void (*reset)(void* object) = nullptr;

  // The referred or element type, or nullptr for other kinds.
  const TypeDesc* Elem() const { return elem ? &elem() : nullptr; }

  // Two descriptions denote the same type exactly when they are the same object.
  bool Same(const TypeDesc& o) const { return this == &o; }
};

template <class T>
constexpr const TypeDesc& TypeOf();

// A field found by name: the chain of fields from the record down to it (the
// embedded fields passed through, then the field itself).
struct FieldPath {
  std::vector<const FieldDesc*> steps;

  const FieldDesc& field() const { return *steps.back(); }
  // The field's storage inside `record`.
  void* Resolve(void* record) const {
    for (const FieldDesc* s : steps) record = s->access(record);
    return record;
  }
};

// The field named `name` of record type `rec`, looking into embedded records: the
// match at the shallowest depth wins; a name that occurs more than once at that
// depth is not found. Embedded records are entered when they are records themselves
// (not through pointers); a record type embedded twice at one depth makes every
// name inside it ambiguous.
std::optional<FieldPath> LookupField(const TypeDesc& rec, std::string_view name);

// A view of one object together with its type: a dynamically typed value. The
// object must outlive the view. `writable` says whether the object was reached
// through a reference (Ref, or Deref of a pointer); only then may SetUint write.
class Value {
 public:
  Value() = default;
  Value(const TypeDesc& type, void* object, bool writable)
      : type_(&type), ptr_(object), writable_(writable) {}

  // A read-only view of `v`.
  template <class T>
  static Value Of(const T& v) {
    return Value(TypeOf<T>(), const_cast<std::remove_const_t<T>*>(&v), false);
  }
  template <class T>
  static Value Of(const T&&) = delete;
  // A writable view of `v`, as if reached through a reference.
  template <class T>
  static Value Ref(T& v) {
    return Value(TypeOf<T>(), &v, true);
  }

  bool Valid() const { return type_ != nullptr; }
  const TypeDesc& Type() const { return *type_; }
  Kind kind() const { return type_->kind; }
  void* Ptr() const { return ptr_; }
  bool Writable() const { return writable_; }

  // For a ptr value: the object it refers to, writable; an empty Value for a null
  // pointer. Any other value is returned unchanged.
  Value Deref() const;
  // For an optional value: the value it holds (writable as this view is), or an
  // empty Value when it holds none. Any other value is returned unchanged.
  Value Held() const;
  // For a writable optional value: makes it hold a value (a default one when it held
  // none) and returns a writable view of it; an empty Value otherwise.
  Value Emplace() const;
  // For a writable optional value: makes it hold none. False otherwise.
  bool Reset() const;
  // Record values: the field at position i, and the field found by LookupField.
  Value Field(size_t i) const;
  std::optional<Value> FieldByName(std::string_view name) const;
  Value At(const FieldPath& path) const {
    return Value(*path.field().type, path.Resolve(ptr_), writable_);
  }

  // Payloads. Each may be called only for the kinds it names.
  bool Bool() const;                          // bool
  int64_t Int() const;                        // signed integers, sign-extended
  uint64_t Uint() const;                      // unsigned integers, zero-extended
  double Float() const;                       // float32, float64
  const std::string& Str() const;             // string
  const std::vector<uint8_t>& Bytes() const;  // the byte sequence std::vector<uint8_t>
  bool IsBytes() const;                       // whether this is that byte sequence

  // Writes `x` (cut to the field's width) into an unsigned integer value. Returns
  // false and writes nothing when the value is not writable or not unsigned.
  bool SetUint(uint64_t x) const;
  // The same for the other kinds, each for the kinds it names: a signed integer
  // (cut to its width), bool, float32 or float64 (converted), text, the byte
  // sequence.
  bool SetInt(int64_t x) const;
  bool SetBool(bool x) const;
  bool SetFloat(double x) const;
  bool SetStr(std::string x) const;
  bool SetBytes(std::vector<uint8_t> x) const;

 private:
  const TypeDesc* type_ = nullptr;
  void* ptr_ = nullptr;
  bool writable_ = false;
};

namespace detail {

// ---- type names, taken from the compiler's signature of a function template ----

template <class T>
constexpr std::string_view RawTypeName() {
  // GCC: "... RawTypeName() [with T = app::Record; std::string_view = ...]"
  // clang: "... RawTypeName() [T = app::Record]"
  std::string_view f = __PRETTY_FUNCTION__;
  size_t start = f.find("T = ") + 4;
  size_t end = f.find("; std::string_view", start);
  if (end == std::string_view::npos) end = f.rfind(']');
  return f.substr(start, end - start);
}

// Whether the space at raw[i] is one that only some compilers print: clang writes
// "Plain *" and "Plain &" where GCC writes "Plain*" and "Plain&".
constexpr bool DroppedSpace(std::string_view raw, size_t i) {
  return raw[i] == ' ' && i + 1 < raw.size() && (raw[i + 1] == '*' || raw[i + 1] == '&');
}

constexpr size_t PrintedSize(std::string_view raw) {
  size_t n = 0;
  for (size_t i = 0; i < raw.size(); i++) n += DroppedSpace(raw, i) ? 0 : 1;
  return n;
}

// The type's name spelt the same whichever compiler built the program.
template <class T>
struct TypeNameHolder {
  static constexpr std::string_view raw = RawTypeName<T>();
  static constexpr size_t size = PrintedSize(raw);
  static constexpr auto buf = [] {
    std::array<char, size + 1> b{};
    size_t n = 0;
    for (size_t i = 0; i < raw.size(); i++) {
      if (!DroppedSpace(raw, i)) b[n++] = raw[i];
    }
    return b;
  }();
  static constexpr std::string_view value{buf.data(), size};
};

// The printed name of T ("app::Record", "std::vector<int>").
template <class T>
constexpr std::string_view TypeName() {
  return TypeNameHolder<T>::value;
}

// The last component of a qualified name, ignoring "::" inside template arguments
// and parentheses: "app::Outer::Inner" gives "Inner".
constexpr std::string_view SimpleName(std::string_view full) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < full.size(); i++) {
    char c = full[i];
    if (c == '<' || c == '(') depth++;
    if (c == '>' || c == ')') depth--;
    if (depth == 0 && c == ':' && i + 1 < full.size() && full[i + 1] == ':') {
      start = i + 2;
      i++;
    }
  }
  return full.substr(start);
}

// ---- record descriptions produced by VEXA_MODEL ----

template <class T>
struct TypeHolder {
  static const TypeDesc desc;
};

template <class Self, size_t N>
struct RecordModel {
  using Type = Self;
  std::array<FieldDesc, N> fields;
};

struct EmbeddedTag {};
template <class B>
struct BaseItem {};

void VexaModel() = delete;  // anchors the unqualified name; records add overloads

template <class T>
concept Described = requires {
  VexaModel(static_cast<const T*>(nullptr));
}
&&std::is_same_v<typename decltype(VexaModel(static_cast<const T*>(nullptr)))::Type, T>;
// The same as a value, for a static_assert whose note then names the type.
template <class T>
inline constexpr bool kDescribedRecord = Described<T>;

template <class T>
struct RecordFields {
  static constexpr auto value = VexaModel(static_cast<const T*>(nullptr));
};

template <class M>
struct MemberPointer;
template <class M, class C>
struct MemberPointer<M C::*> {
  using Member = M;
  using Class = C;
};

template <class Self, auto MP>
void* MemberAccess(void* record) {
  return &(static_cast<Self*>(record)->*MP);
}

template <class Self, class B>
void* BaseAccess(void* record) {
  return static_cast<B*>(static_cast<Self*>(record));
}

template <class Self, auto MP>
constexpr FieldDesc MakeField(std::string_view name, bool embedded, bool hasTag,
                              std::string_view tag) {
  using Member = typename MemberPointer<decltype(MP)>::Member;
  static_assert(std::is_base_of_v<typename MemberPointer<decltype(MP)>::Class, Self>,
                "VEXA_MODEL: the member does not belong to the record");
  static_assert(!std::is_const_v<Member>, "VEXA_MODEL: a field must not be const");
  return FieldDesc{name,     &TypeHolder<std::remove_cv_t<Member>>::desc,
                   embedded, hasTag,
                   tag,      &MemberAccess<Self, MP>};
}

// What may follow a field's member name: nothing, "annotation", vexa::embedded, or
// vexa::embedded, "annotation". A string literal arrives as a reference to a char
// array.
template <class T>
inline constexpr bool kIsText = false;
template <size_t N>
inline constexpr bool kIsText<const char (&)[N]> = true;
template <class T>
inline constexpr bool kIsEmbedded = std::is_same_v<std::remove_cvref_t<T>, EmbeddedTag>;

template <class... A>
struct FieldItems {
  static constexpr bool valid = false;
};
template <>
struct FieldItems<> {
  static constexpr bool valid = true, embedded = false, hasTag = false;
};
template <class A>
struct FieldItems<A> {
  static constexpr bool valid = kIsText<A> || kIsEmbedded<A>;
  static constexpr bool embedded = kIsEmbedded<A>, hasTag = kIsText<A>;
};
template <class E, class A>
struct FieldItems<E, A> {
  static constexpr bool valid = kIsEmbedded<E> && kIsText<A>;
  static constexpr bool embedded = true, hasTag = true;
};

constexpr std::string_view TagOf() { return {}; }
constexpr std::string_view TagOf(EmbeddedTag) { return {}; }
template <size_t N>
constexpr std::string_view TagOf(const char (&tag)[N]) {
  return {tag, N - 1};
}
template <size_t N>
constexpr std::string_view TagOf(EmbeddedTag, const char (&tag)[N]) {
  return {tag, N - 1};
}

// One (Member, ...) item. `memberOf(static_cast<Self*>(nullptr))` is
// &Self::Member, or nothing (void) when Self has no such member: the lambda that
// VEXA_MODEL writes for the item has then said so in a static_assert naming the
// member, and the description stops here without further errors. Every other
// mistake is one static_assert that says what is wrong.
template <class Self, class MemberOf, size_t N, class... Rest>
constexpr FieldDesc Field(MemberOf memberOf, const char (&name)[N], Rest&&... rest) {
  using MP = decltype(memberOf(static_cast<Self*>(nullptr)));
  using Items = FieldItems<Rest&&...>;
  if constexpr (std::is_void_v<MP>) {
    return FieldDesc{};
  } else if constexpr (!std::is_member_object_pointer_v<MP>) {
    static_assert(std::is_member_object_pointer_v<MP>,
                  "VEXA_MODEL: a field must be a non-static data member of the record");
    return FieldDesc{};
  } else if constexpr (!Items::valid) {
    static_assert(Items::valid,
                  "VEXA_MODEL: a field's annotation must be a string literal such as \"8byte\", "
                  "optionally after vexa::embedded: (Member, \"8byte\")");
    return FieldDesc{};
  } else {
    return MakeField<Self, MemberOf{}(static_cast<Self*>(nullptr))>({name, N - 1}, Items::embedded,
                                                                    Items::hasTag, TagOf(rest...));
  }
}

template <class Self>
constexpr FieldDesc ToField(FieldDesc f) {
  return f;
}
template <class Self, class B>
constexpr FieldDesc ToField(BaseItem<B>) {
  static_assert(Described<B>, "VEXA_MODEL: an embedded base must be a described record");
  static_assert(std::is_base_of_v<B, Self> && !std::is_same_v<B, Self>,
                "VEXA_MODEL: vexa::base<B> names a type that is not a base class of the record");
  return FieldDesc{SimpleName(TypeName<B>()), &TypeHolder<B>::desc, true, false, {},
                   &BaseAccess<Self, B>};
}

template <class Self, class... Items>
constexpr auto Describe(Items... items) {
  return RecordModel<Self, sizeof...(Items)>{{ToField<Self>(items)...}};
}

// ---- kind classification ----

template <class T>
struct SliceOf : std::false_type {};
template <class E, class A>
struct SliceOf<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct ArrayOf : std::false_type {};
template <class E, size_t N>
struct ArrayOf<std::array<E, N>> : std::true_type {
  using Elem = E;
};
template <class E, size_t N>
struct ArrayOf<E[N]> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsFunction : std::false_type {};
template <class S>
struct IsFunction<std::function<S>> : std::true_type {};

template <class T>
struct OptionalOf : std::false_type {};
template <class E>
struct OptionalOf<std::optional<E>> : std::true_type {
  using Elem = E;
};
template <class E>
void* OptionalHeld(void* object) {
  auto* o = static_cast<std::optional<E>*>(object);
  return o->has_value() ? &**o : nullptr;
}
template <class E>
void* OptionalEmplace(void* object) {
  auto* o = static_cast<std::optional<E>*>(object);
  if (!o->has_value()) o->emplace();
  return &**o;
}
template <class E>
void OptionalReset(void* object) {
  static_cast<std::optional<E>*>(object)->reset();
}

template <class T>
constexpr Kind IntegralKind() {
  if constexpr (std::is_same_v<T, Int>)
    return Kind::Int;
  else if constexpr (std::is_same_v<T, Uint>)
    return Kind::Uint;
  else if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return Kind::Int8;
      case 2:
        return Kind::Int16;
      case 4:
        return Kind::Int32;
      case 8:
        return Kind::Int64;
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return Kind::Uint8;
      case 2:
        return Kind::Uint16;
      case 4:
        return Kind::Uint32;
      case 8:
        return Kind::Uint64;
    }
  }
  return Kind::Other;  // wider integers (__int128)
}

// The standard integer type of each integer kind: its plain type.
template <class T>
constexpr bool IsPlainIntegral() {
  return std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
         std::is_same_v<T, int64_t> || std::is_same_v<T, Int> || std::is_same_v<T, uint8_t> ||
         std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
         std::is_same_v<T, uint64_t> || std::is_same_v<T, Uint>;
}

constexpr TypeDesc Plain(Kind k) {
  TypeDesc d;
  d.kind = k;
  d.plain = true;
  d.name = KindName(k);
  d.fullName = KindName(k);
  return d;
}

template <class T>
constexpr TypeDesc Named(Kind k, bool unnamed = false) {
  TypeDesc d;
  d.kind = k;
  d.fullName = TypeName<T>();
  d.name = unnamed ? std::string_view() : SimpleName(d.fullName);
  return d;
}

// A link to T's description that is followed only at run time.
template <class T>
const TypeDesc& TypeRef() {
  return TypeHolder<T>::desc;
}

template <class P>
void* DerefPointer(void* ptrObject) {
  return const_cast<std::remove_cv_t<P>*>(*static_cast<P**>(ptrObject));
}

template <class T>
constexpr TypeDesc MakeTypeDesc() {
  if constexpr (std::is_same_v<T, bool>) {
    return Plain(Kind::Bool);
  } else if constexpr (std::is_same_v<T, Uintptr>) {
    return Plain(Kind::Uintptr);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (IsPlainIntegral<T>())
      return Plain(IntegralKind<T>());
    else
      return Named<T>(IntegralKind<T>());
  } else if constexpr (std::is_enum_v<T>) {
    return Named<T>(IntegralKind<std::underlying_type_t<T>>());
  } else if constexpr (std::is_same_v<T, float>) {
    return Plain(Kind::Float32);
  } else if constexpr (std::is_same_v<T, double>) {
    return Plain(Kind::Float64);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Plain(Kind::String);
  } else if constexpr (Described<T>) {
    TypeDesc d = Named<T>(Kind::Struct);
    d.fields = std::span<const FieldDesc>(RecordFields<T>::value.fields);
    return d;
  } else if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
    return Named<T>(Kind::Func, true);
  } else if constexpr (std::is_pointer_v<T>) {
    using P = std::remove_pointer_t<T>;
    TypeDesc d = Named<T>(Kind::Ptr, true);
    d.elem = &TypeRef<std::remove_cv_t<P>>;
    d.deref = &DerefPointer<P>;
    return d;
  } else if constexpr (SliceOf<T>::value) {
    TypeDesc d = Named<T>(Kind::Slice, true);
    d.elem = &TypeRef<std::remove_cv_t<typename SliceOf<T>::Elem>>;
    return d;
  } else if constexpr (ArrayOf<T>::value) {
    TypeDesc d = Named<T>(Kind::Array, true);
    d.elem = &TypeRef<std::remove_cv_t<typename ArrayOf<T>::Elem>>;
    return d;
  } else if constexpr (IsMap<T>::value) {
    return Named<T>(Kind::Map, true);
  } else if constexpr (OptionalOf<T>::value) {
    using E = typename OptionalOf<T>::Elem;
    TypeDesc d = Named<T>(Kind::Optional, true);
    d.elem = &TypeRef<E>;
    d.deref = &OptionalHeld<E>;
    d.emplace = &OptionalEmplace<E>;
    d.reset = &OptionalReset<E>;
    return d;
  } else if constexpr (IsFunction<T>::value) {
    return Named<T>(Kind::Func, true);
  } else {
    return Named<T>(Kind::Other);
  }
}

template <class T>
constinit const TypeDesc TypeHolder<T>::desc = MakeTypeDesc<T>();

}  // namespace detail

// The description of T (cv-qualifiers ignored).
template <class T>
constexpr const TypeDesc& TypeOf() {
  return detail::TypeHolder<std::remove_cv_t<T>>::desc;
}

// Marks a member as embedded in VEXA_MODEL: (Member, vexa::embedded).
inline constexpr detail::EmbeddedTag embedded{};
// Names an embedded base class in VEXA_MODEL: vexa::base<vexa::BaseModel>.
template <class B>
inline constexpr detail::BaseItem<B> base{};

}  // namespace vexa

// ---- preprocessor helpers for VEXA_MODEL ----

#define VEXA_PP_CAT(a, b) VEXA_PP_CAT_(a, b)
#define VEXA_PP_CAT_(a, b) a##b
#define VEXA_PP_SECOND(a, b, ...) b
#define VEXA_PP_IS_PAREN(x) VEXA_PP_IS_PAREN_CHECK(VEXA_PP_IS_PAREN_PROBE x)
#define VEXA_PP_IS_PAREN_PROBE(...) ~, 1
#define VEXA_PP_IS_PAREN_CHECK(...) VEXA_PP_SECOND(__VA_ARGS__, 0, ~)
#define VEXA_PP_IIF(c) VEXA_PP_CAT(VEXA_PP_IIF_, c)
#define VEXA_PP_IIF_0(t, f) f
#define VEXA_PP_IIF_1(t, f) t

// Applies `m` to every argument (1 to 256 of them), separating the results with
// commas. The arguments go in runs of eight behind the first N % 8, so that a
// compiler message about one of them passes through few macro levels.
#define VEXA_PP_FOR_EACH(m, ...)                        \
  VEXA_PP_CAT(VEXA_PP_HEAD_, VEXA_PP_MOD8(__VA_ARGS__)) \
  (m, VEXA_PP_DIV8(__VA_ARGS__), __VA_ARGS__)
// N % 8 and N / 8 of the number N of arguments, read off two lists counted down from 256.
#define VEXA_PP_MOD8(...)                                                                       \
  VEXA_PP_ARG257_(                                                                              \
      __VA_ARGS__, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN,      \
      VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, \
      VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, \
      VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, \
      VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, \
      VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, \
      VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, VEXA_PP_MOD8_RUN, ~)
#define VEXA_PP_DIV8(...)                                                                     \
  VEXA_PP_ARG257_(                                                                            \
      __VA_ARGS__, 32, VEXA_PP_DIV8_RUN(31), VEXA_PP_DIV8_RUN(30), VEXA_PP_DIV8_RUN(29),      \
      VEXA_PP_DIV8_RUN(28), VEXA_PP_DIV8_RUN(27), VEXA_PP_DIV8_RUN(26), VEXA_PP_DIV8_RUN(25), \
      VEXA_PP_DIV8_RUN(24), VEXA_PP_DIV8_RUN(23), VEXA_PP_DIV8_RUN(22), VEXA_PP_DIV8_RUN(21), \
      VEXA_PP_DIV8_RUN(20), VEXA_PP_DIV8_RUN(19), VEXA_PP_DIV8_RUN(18), VEXA_PP_DIV8_RUN(17), \
      VEXA_PP_DIV8_RUN(16), VEXA_PP_DIV8_RUN(15), VEXA_PP_DIV8_RUN(14), VEXA_PP_DIV8_RUN(13), \
      VEXA_PP_DIV8_RUN(12), VEXA_PP_DIV8_RUN(11), VEXA_PP_DIV8_RUN(10), VEXA_PP_DIV8_RUN(9),  \
      VEXA_PP_DIV8_RUN(8), VEXA_PP_DIV8_RUN(7), VEXA_PP_DIV8_RUN(6), VEXA_PP_DIV8_RUN(5),     \
      VEXA_PP_DIV8_RUN(4), VEXA_PP_DIV8_RUN(3), VEXA_PP_DIV8_RUN(2), VEXA_PP_DIV8_RUN(1),     \
      VEXA_PP_DIV8_RUN(0), ~)
#define VEXA_PP_MOD8_RUN 0, 7, 6, 5, 4, 3, 2, 1
#define VEXA_PP_DIV8_RUN(q) q, q, q, q, q, q, q, q
#define VEXA_PP_ARG257_(...) VEXA_PP_ARG257(__VA_ARGS__)
#define VEXA_PP_ARG257(                                                                            \
    _1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20,     \
    _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, \
    _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54, _55, _56, _57, _58, \
    _59, _60, _61, _62, _63, _64, _65, _66, _67, _68, _69, _70, _71, _72, _73, _74, _75, _76, _77, \
    _78, _79, _80, _81, _82, _83, _84, _85, _86, _87, _88, _89, _90, _91, _92, _93, _94, _95, _96, \
    _97, _98, _99, _100, _101, _102, _103, _104, _105, _106, _107, _108, _109, _110, _111, _112,   \
    _113, _114, _115, _116, _117, _118, _119, _120, _121, _122, _123, _124, _125, _126, _127,      \
    _128, _129, _130, _131, _132, _133, _134, _135, _136, _137, _138, _139, _140, _141, _142,      \
    _143, _144, _145, _146, _147, _148, _149, _150, _151, _152, _153, _154, _155, _156, _157,      \
    _158, _159, _160, _161, _162, _163, _164, _165, _166, _167, _168, _169, _170, _171, _172,      \
    _173, _174, _175, _176, _177, _178, _179, _180, _181, _182, _183, _184, _185, _186, _187,      \
    _188, _189, _190, _191, _192, _193, _194, _195, _196, _197, _198, _199, _200, _201, _202,      \
    _203, _204, _205, _206, _207, _208, _209, _210, _211, _212, _213, _214, _215, _216, _217,      \
    _218, _219, _220, _221, _222, _223, _224, _225, _226, _227, _228, _229, _230, _231, _232,      \
    _233, _234, _235, _236, _237, _238, _239, _240, _241, _242, _243, _244, _245, _246, _247,      \
    _248, _249, _250, _251, _252, _253, _254, _255, _256, x, ...)                                  \
  x
// The first N % 8 arguments, then N / 8 runs of eight.
#define VEXA_PP_HEAD_0(m, q, ...) VEXA_PP_CAT(VEXA_PP_RUN_, q)(m, __VA_ARGS__)
#define VEXA_PP_HEAD_1(m, q, a1, ...) \
  m(a1) __VA_OPT__(, VEXA_PP_CAT(VEXA_PP_RUN_, q)(m, __VA_ARGS__))
#define VEXA_PP_HEAD_2(m, q, a1, a2, ...) \
  m(a1), m(a2) __VA_OPT__(, VEXA_PP_CAT(VEXA_PP_RUN_, q)(m, __VA_ARGS__))
#define VEXA_PP_HEAD_3(m, q, a1, a2, a3, ...) \
  m(a1), m(a2), m(a3) __VA_OPT__(, VEXA_PP_CAT(VEXA_PP_RUN_, q)(m, __VA_ARGS__))
#define VEXA_PP_HEAD_4(m, q, a1, a2, a3, a4, ...) \
  m(a1), m(a2), m(a3), m(a4) __VA_OPT__(, VEXA_PP_CAT(VEXA_PP_RUN_, q)(m, __VA_ARGS__))
#define VEXA_PP_HEAD_5(m, q, a1, a2, a3, a4, a5, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5) __VA_OPT__(, VEXA_PP_CAT(VEXA_PP_RUN_, q)(m, __VA_ARGS__))
#define VEXA_PP_HEAD_6(m, q, a1, a2, a3, a4, a5, a6, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5),                      \
      m(a6) __VA_OPT__(, VEXA_PP_CAT(VEXA_PP_RUN_, q)(m, __VA_ARGS__))
#define VEXA_PP_HEAD_7(m, q, a1, a2, a3, a4, a5, a6, a7, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6),                   \
      m(a7) __VA_OPT__(, VEXA_PP_CAT(VEXA_PP_RUN_, q)(m, __VA_ARGS__))
#define VEXA_PP_RUN_1(m, a1, a2, a3, a4, a5, a6, a7, a8) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8)
#define VEXA_PP_RUN_2(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_1(m, __VA_ARGS__)
#define VEXA_PP_RUN_3(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_2(m, __VA_ARGS__)
#define VEXA_PP_RUN_4(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_3(m, __VA_ARGS__)
#define VEXA_PP_RUN_5(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_4(m, __VA_ARGS__)
#define VEXA_PP_RUN_6(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_5(m, __VA_ARGS__)
#define VEXA_PP_RUN_7(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_6(m, __VA_ARGS__)
#define VEXA_PP_RUN_8(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_7(m, __VA_ARGS__)
#define VEXA_PP_RUN_9(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_8(m, __VA_ARGS__)
#define VEXA_PP_RUN_10(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_9(m, __VA_ARGS__)
#define VEXA_PP_RUN_11(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_10(m, __VA_ARGS__)
#define VEXA_PP_RUN_12(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_11(m, __VA_ARGS__)
#define VEXA_PP_RUN_13(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_12(m, __VA_ARGS__)
#define VEXA_PP_RUN_14(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_13(m, __VA_ARGS__)
#define VEXA_PP_RUN_15(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_14(m, __VA_ARGS__)
#define VEXA_PP_RUN_16(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_15(m, __VA_ARGS__)
#define VEXA_PP_RUN_17(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_16(m, __VA_ARGS__)
#define VEXA_PP_RUN_18(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_17(m, __VA_ARGS__)
#define VEXA_PP_RUN_19(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_18(m, __VA_ARGS__)
#define VEXA_PP_RUN_20(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_19(m, __VA_ARGS__)
#define VEXA_PP_RUN_21(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_20(m, __VA_ARGS__)
#define VEXA_PP_RUN_22(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_21(m, __VA_ARGS__)
#define VEXA_PP_RUN_23(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_22(m, __VA_ARGS__)
#define VEXA_PP_RUN_24(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_23(m, __VA_ARGS__)
#define VEXA_PP_RUN_25(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_24(m, __VA_ARGS__)
#define VEXA_PP_RUN_26(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_25(m, __VA_ARGS__)
#define VEXA_PP_RUN_27(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_26(m, __VA_ARGS__)
#define VEXA_PP_RUN_28(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_27(m, __VA_ARGS__)
#define VEXA_PP_RUN_29(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_28(m, __VA_ARGS__)
#define VEXA_PP_RUN_30(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_29(m, __VA_ARGS__)
#define VEXA_PP_RUN_31(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_30(m, __VA_ARGS__)
#define VEXA_PP_RUN_32(m, a1, a2, a3, a4, a5, a6, a7, a8, ...) \
  m(a1), m(a2), m(a3), m(a4), m(a5), m(a6), m(a7), m(a8), VEXA_PP_RUN_31(m, __VA_ARGS__)

// One item of VEXA_MODEL: a parenthesised field, or an expression (vexa::base<B>).
#define VEXA_DETAIL_ITEM(x) VEXA_PP_IIF(VEXA_PP_IS_PAREN(x))(VEXA_DETAIL_FIELD x, x)
#define VEXA_DETAIL_FIELD(member, ...)                                               \
  ::vexa::detail::Field<VexaSelf>(                                                   \
      []<class VexaRecord>(VexaRecord*) {                                            \
        static_assert(                                                               \
            requires { &VexaRecord::member; },                                       \
            "VEXA_MODEL: the record has no accessible data member named " #member);  \
        if constexpr (requires { &VexaRecord::member; }) return &VexaRecord::member; \
      },                                                                             \
      #member __VA_OPT__(, ) __VA_ARGS__)

// Describes a record type; see the top of this file.
#define VEXA_MODEL(Type, ...)                                         \
  [[maybe_unused]] constexpr auto VexaModel(const Type*) {            \
    using VexaSelf = Type;                                            \
    return ::vexa::detail::Describe<VexaSelf>(                        \
        __VA_OPT__(VEXA_PP_FOR_EACH(VEXA_DETAIL_ITEM, __VA_ARGS__))); \
  }                                                                   \
  static_assert(true, "")

#endif  // VEXA_DESCRIBE_H_
