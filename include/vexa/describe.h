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
// Embedded records may appear at any position and any depth. VEXA_MODEL must stand at
// namespace scope in the namespace of the record type (it defines a function found by
// argument-dependent lookup); the type name may be qualified but must not contain a
// comma (use an alias for a template instance). Everything is checked by the compiler:
// a member that does not exist, a static or const member, an annotation that is not a
// string literal, a base that is not a described base class of the record, or a
// second description of the same type does not compile. What the description means to
// the model layer (unsupported field types, the key columns) is decided at run time
// when a model is parsed.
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
//   "other"                   everything else (long double, std::optional, undescribed
//                             classes, ...), printed by its C++ type name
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
  // ptr: the referred type; slice, array: the element type. Reached through a
  // function so that a record may refer to itself (struct Node { Node* Next; }).
  const TypeDesc& (*elem)() = nullptr;
  void* (*deref)(void* ptrObject) = nullptr;  // ptr: the object a pointer refers to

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

template <class T>
struct TypeNameHolder {
  static constexpr std::string_view raw = RawTypeName<T>();
  static constexpr auto buf = [] {
    std::array<char, raw.size() + 1> b{};
    for (size_t i = 0; i < raw.size(); i++) b[i] = raw[i];
    return b;
  }();
  static constexpr std::string_view value{buf.data(), raw.size()};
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
  static_assert(std::is_member_object_pointer_v<decltype(MP)>,
                "VEXA_MODEL: a field must be a non-static data member");
  using Member = typename MemberPointer<decltype(MP)>::Member;
  static_assert(std::is_base_of_v<typename MemberPointer<decltype(MP)>::Class, Self>,
                "VEXA_MODEL: the member does not belong to the record");
  static_assert(!std::is_const_v<Member>, "VEXA_MODEL: a field must not be const");
  return FieldDesc{name,     &TypeHolder<std::remove_cv_t<Member>>::desc,
                   embedded, hasTag,
                   tag,      &MemberAccess<Self, MP>};
}

template <class Self, auto MP, size_t N>
constexpr FieldDesc Field(const char (&name)[N]) {
  return MakeField<Self, MP>({name, N - 1}, false, false, {});
}
template <class Self, auto MP, size_t N, size_t M>
constexpr FieldDesc Field(const char (&name)[N], const char (&tag)[M]) {
  return MakeField<Self, MP>({name, N - 1}, false, true, {tag, M - 1});
}
template <class Self, auto MP, size_t N>
constexpr FieldDesc Field(const char (&name)[N], EmbeddedTag) {
  return MakeField<Self, MP>({name, N - 1}, true, false, {});
}
template <class Self, auto MP, size_t N, size_t M>
constexpr FieldDesc Field(const char (&name)[N], EmbeddedTag, const char (&tag)[M]) {
  return MakeField<Self, MP>({name, N - 1}, true, true, {tag, M - 1});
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

#define VEXA_PP_PARENS ()
#define VEXA_PP_EXPAND(...) \
  VEXA_PP_EXPAND4(VEXA_PP_EXPAND4(VEXA_PP_EXPAND4(VEXA_PP_EXPAND4(__VA_ARGS__))))
#define VEXA_PP_EXPAND4(...) \
  VEXA_PP_EXPAND3(VEXA_PP_EXPAND3(VEXA_PP_EXPAND3(VEXA_PP_EXPAND3(__VA_ARGS__))))
#define VEXA_PP_EXPAND3(...) \
  VEXA_PP_EXPAND2(VEXA_PP_EXPAND2(VEXA_PP_EXPAND2(VEXA_PP_EXPAND2(__VA_ARGS__))))
#define VEXA_PP_EXPAND2(...) \
  VEXA_PP_EXPAND1(VEXA_PP_EXPAND1(VEXA_PP_EXPAND1(VEXA_PP_EXPAND1(__VA_ARGS__))))
#define VEXA_PP_EXPAND1(...) __VA_ARGS__
// Applies `m` to every argument, separating the results with commas (up to 300 items).
#define VEXA_PP_FOR_EACH(m, ...) __VA_OPT__(VEXA_PP_EXPAND(VEXA_PP_FOR_EACH_STEP(m, __VA_ARGS__)))
#define VEXA_PP_FOR_EACH_STEP(m, a, ...) \
  m(a) __VA_OPT__(, VEXA_PP_FOR_EACH_AGAIN VEXA_PP_PARENS(m, __VA_ARGS__))
#define VEXA_PP_FOR_EACH_AGAIN() VEXA_PP_FOR_EACH_STEP

// One item of VEXA_MODEL: a parenthesised field, or an expression (vexa::base<B>).
#define VEXA_DETAIL_ITEM(x) VEXA_PP_IIF(VEXA_PP_IS_PAREN(x))(VEXA_DETAIL_FIELD x, x)
#define VEXA_DETAIL_FIELD(member, ...) \
  ::vexa::detail::Field<VexaSelf, &VexaSelf::member>(#member __VA_OPT__(, ) __VA_ARGS__)

// Describes a record type; see the top of this file.
#define VEXA_MODEL(Type, ...)                                           \
  [[maybe_unused]] constexpr auto VexaModel(const Type*) {              \
    using VexaSelf = Type;                                              \
    return ::vexa::detail::Describe<VexaSelf>(                          \
        VEXA_PP_FOR_EACH(VEXA_DETAIL_ITEM __VA_OPT__(, ) __VA_ARGS__)); \
  }                                                                     \
  static_assert(true, "")

#endif  // VEXA_DESCRIBE_H_
