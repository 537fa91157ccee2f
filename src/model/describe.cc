/*
 * Finds record fields by name and reads or writes values through a type description, a raw pointer
 * and a writable flag. LookupField searches the embedded records and returns a path, which
 * FieldByName follows from the value at hand. Field, Held and Deref step to another object and
 * decide whether it may be written. The number and text getters trust the caller to have checked
 * the kind; the setters check kind and flag themselves and return false without writing.
 */
#include <vexa/describe.h>

#include <unordered_set>

namespace vexa {

namespace {

// Copies the bytes instead of casting the pointer, so an enum can be read as its underlying
// integer without breaking the aliasing rules.
template <class I>
I Load(const void* p) {
  I v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class I>
void Store(void* p, I v) {
  std::memcpy(p, &v, sizeof v);
}

std::vector<const FieldDesc*> Append(const std::vector<const FieldDesc*>& path,
                                     const FieldDesc* f) {
  std::vector<const FieldDesc*> out;
  out.reserve(path.size() + 1);
  out.assign(path.begin(), path.end());
  out.push_back(f);
  return out;
}

}  // namespace

// Returns nothing both for a missing name and for a tie. The shallowest match wins: a name in two
// records at depth 1 is a tie, but the same name at depth 0 is returned before they are searched.
std::optional<FieldPath> LookupField(const TypeDesc& rec, std::string_view name) {
  if (rec.kind != Kind::Struct) return std::nullopt;
  // Breadth-first over the embedded records, one depth at a time. `count` says how
  // often a record type occurs at the current depth: a match inside a type that
  // occurs twice is as ambiguous as two matches.
  struct Scan {
    const TypeDesc* type;
    std::vector<const FieldDesc*> path;
  };
  std::vector<Scan> current;
  std::vector<Scan> next{{&rec, {}}};
  std::unordered_map<const TypeDesc*, int> count;
  std::unordered_map<const TypeDesc*, int> nextCount;
  std::unordered_set<const TypeDesc*> visited;
  while (!next.empty()) {
    current.swap(next);
    next.clear();
    count.swap(nextCount);
    nextCount.clear();
    std::optional<FieldPath> result;
    for (const Scan& scan : current) {
      const TypeDesc* t = scan.type;
      // A type seen at a shallower depth was searched there already.
      if (!visited.insert(t).second) continue;
      int multiplicity = count.contains(t) ? count[t] : 0;
      for (const FieldDesc& f : t->fields) {
        if (f.name == name) {
          // A second match at this depth, or one inside a type occurring twice here, ends the
          // search; deeper matches do not count.
          if (multiplicity > 1 || result) return std::nullopt;
          result = FieldPath{Append(scan.path, &f)};
          continue;
        }
        // With a match in hand nothing deeper is needed, yet the remaining fields are still
        // compared by name to catch a tie.
        if (result || !f.embedded || f.type->kind != Kind::Struct) continue;
        auto [it, fresh] = nextCount.try_emplace(f.type, 1);
        if (!fresh) {
          // One scan of the type is enough, as the count of 2 makes a match in it ambiguous.
          it->second = 2;
          continue;
        }
        // What sits inside a type that occurs twice occurs twice as well.
        if (multiplicity > 1) it->second = 2;
        next.push_back({f.type, Append(scan.path, &f)});
      }
    }
    if (result) return result;
  }
  return std::nullopt;
}

Value Value::Deref() const {
  if (type_ == nullptr || type_->kind != Kind::Ptr) return *this;
  void* obj = type_->deref(ptr_);
  if (obj == nullptr) return Value();
  // Writable even when the pointer itself is not; an optional's content in Held keeps the flag of
  // its holder.
  return Value(type_->elem(), obj, true);
}

Value Value::Held() const {
  if (type_ == nullptr || type_->kind != Kind::Optional) return *this;
  void* obj = type_->deref(ptr_);
  if (obj == nullptr) return Value();
  return Value(type_->elem(), obj, writable_);
}

Value Value::Emplace() const {
  if (type_ == nullptr || type_->kind != Kind::Optional || !writable_) return Value();
  return Value(type_->elem(), type_->emplace(ptr_), true);
}

bool Value::Reset() const {
  if (type_ == nullptr || type_->kind != Kind::Optional || !writable_) return false;
  type_->reset(ptr_);
  return true;
}

// Needs a record value and i below the field count; neither is checked. The field inherits the
// record's write access.
Value Value::Field(size_t i) const {
  const FieldDesc& f = type_->fields[i];
  return Value(*f.type, f.access(ptr_), writable_);
}

std::optional<Value> Value::FieldByName(std::string_view name) const {
  std::optional<FieldPath> path = LookupField(*type_, name);
  if (!path) return std::nullopt;
  return At(*path);
}

bool Value::Bool() const { return Load<bool>(ptr_); }

// Widens with the sign, so an int8_t of -1 gives -1. Other kinds fall into the eight-byte load, so
// the caller must hold a signed kind.
int64_t Value::Int() const {
  switch (type_->kind) {
    case Kind::Int8:
      return Load<int8_t>(ptr_);
    case Kind::Int16:
      return Load<int16_t>(ptr_);
    case Kind::Int32:
      return Load<int32_t>(ptr_);
    default:
      return Load<int64_t>(ptr_);
  }
}

uint64_t Value::Uint() const {
  switch (type_->kind) {
    case Kind::Uint8:
      return Load<uint8_t>(ptr_);
    case Kind::Uint16:
      return Load<uint16_t>(ptr_);
    case Kind::Uint32:
      return Load<uint32_t>(ptr_);
    case Kind::Uintptr:
      return Load<std::uintptr_t>(ptr_);
    default:
      return Load<uint64_t>(ptr_);
  }
}

double Value::Float() const {
  return type_->kind == Kind::Float32 ? Load<float>(ptr_) : Load<double>(ptr_);
}

const std::string& Value::Str() const { return *static_cast<const std::string*>(ptr_); }

const std::vector<uint8_t>& Value::Bytes() const {
  return *static_cast<const std::vector<uint8_t>*>(ptr_);
}

// Compares description addresses, so a vector of std::byte is not accepted.
bool Value::IsBytes() const { return type_ == &TypeOf<std::vector<uint8_t>>(); }

// A number too large for the field is cut to its low bits and still counts as written: 300 into a
// uint8_t stores 44.
bool Value::SetUint(uint64_t x) const {
  if (!writable_ || type_ == nullptr) return false;
  switch (type_->kind) {
    case Kind::Uint8:
      Store(ptr_, static_cast<uint8_t>(x));
      return true;
    case Kind::Uint16:
      Store(ptr_, static_cast<uint16_t>(x));
      return true;
    case Kind::Uint32:
      Store(ptr_, static_cast<uint32_t>(x));
      return true;
    case Kind::Uintptr:
      Store(ptr_, static_cast<std::uintptr_t>(x));
      return true;
    case Kind::Uint:
    case Kind::Uint64:
      Store(ptr_, x);
      return true;
    default:
      return false;
  }
}

bool Value::SetInt(int64_t x) const {
  if (!writable_ || type_ == nullptr) return false;
  switch (type_->kind) {
    case Kind::Int8:
      Store(ptr_, static_cast<int8_t>(x));
      return true;
    case Kind::Int16:
      Store(ptr_, static_cast<int16_t>(x));
      return true;
    case Kind::Int32:
      Store(ptr_, static_cast<int32_t>(x));
      return true;
    case Kind::Int:
    case Kind::Int64:
      Store(ptr_, x);
      return true;
    default:
      return false;
  }
}

bool Value::SetBool(bool x) const {
  if (!writable_ || type_ == nullptr || type_->kind != Kind::Bool) return false;
  Store(ptr_, x);
  return true;
}

bool Value::SetFloat(double x) const {
  if (!writable_ || type_ == nullptr) return false;
  if (type_->kind == Kind::Float32) {
    Store(ptr_, static_cast<float>(x));
    return true;
  }
  if (type_->kind == Kind::Float64) {
    Store(ptr_, x);
    return true;
  }
  return false;
}

bool Value::SetStr(std::string x) const {
  // plain is needed besides the kind, because the cast below is valid only for a real std::string.
  if (!writable_ || type_ == nullptr || type_->kind != Kind::String || !type_->plain) return false;
  *static_cast<std::string*>(ptr_) = std::move(x);
  return true;
}

bool Value::SetBytes(std::vector<uint8_t> x) const {
  if (!writable_ || !IsBytes()) return false;
  *static_cast<std::vector<uint8_t>*>(ptr_) = std::move(x);
  return true;
}

}  // namespace vexa
