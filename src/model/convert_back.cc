#include "src/model/convert_back.h"

#include "src/util/bytes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/model/convert.h"
#include "src/util/endian.h"

namespace vexa {

namespace {

// -1 for a NaN with the sign bit set, 1 for one without, 0 for a number.
int nanRank(double x) {
  if (!std::isnan(x)) return 0;
  return std::signbit(x) ? -1 : 1;
}

// The column's integer bits, sign- or zero-extended from its width. A byte-string
// column gives its first 8 bytes, big-endian (0 when it is shorter).
uint64_t columnBits(const types::Value& col, bool signExtend) {
  return std::visit(
      [signExtend](const auto& v) -> uint64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, uint8_t>) {
          return signExtend ? uint64_t(int64_t(int8_t(v))) : v;
        } else if constexpr (std::is_same_v<V, int16_t>) {
          return signExtend ? uint64_t(int64_t(v)) : uint16_t(v);
        } else if constexpr (std::is_same_v<V, int32_t>) {
          return signExtend ? uint64_t(int64_t(v)) : uint32_t(v);
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          return v;
        } else if constexpr (std::is_floating_point_v<V>) {
          return truncateToUint64(static_cast<double>(v));
        } else if constexpr (std::is_same_v<V, types::Null>) {
          return 0;  // a null reads as its column's zero where a value must be had
        } else {
          return v.size() >= 8 ? util::LoadBE64(v.data()) : 0;
        }
      },
      col);
}

const types::Bytes* columnBytes(const types::Value& col) { return std::get_if<types::Bytes>(&col); }

}  // namespace

FieldScalar scalarOf(const types::Value& col, Kind kind, types::FieldType ft) {
  if ((kind == Kind::String || kind == Kind::Slice) && types::IsLongValue(ft)) {
    const types::Bytes* b = columnBytes(col);
    if (kind == Kind::Slice) return b != nullptr ? *b : types::Bytes();
    return b != nullptr ? std::string(b->begin(), b->end()) : std::string();
  }
  if (IsSignedIntKind(kind)) return int64_t(columnBits(col, true));
  if (IsUnsignedIntKind(kind)) return columnBits(col, false);
  switch (kind) {
    case Kind::Bool:
      return uint64_t{columnBits(col, false) != 0};
    case Kind::Float32:
    case Kind::Float64:
      if (const auto* f = std::get_if<float>(&col)) return double(*f);
      if (const auto* d = std::get_if<double>(&col)) return *d;
      return double(int64_t(columnBits(col, true)));
    case Kind::String: {
      const types::Bytes* b = columnBytes(col);
      if (b == nullptr) return std::string();
      return util::BytesToString(*b);
    }
    case Kind::Slice: {
      const types::Bytes* b = columnBytes(col);
      if (b == nullptr) return types::Bytes();
      size_t n = b->size();
      while (n > 0 && (*b)[n - 1] == 0) --n;
      return types::Bytes(b->begin(), b->begin() + n);
    }
    default:
      return uint64_t{0};
  }
}

bool setField(const Value& field, const FieldScalar& s) {
  const Kind k = field.kind();
  if (const auto* u = std::get_if<uint64_t>(&s)) {
    return k == Kind::Bool ? field.SetBool(*u != 0) : field.SetUint(*u);
  }
  if (const auto* i = std::get_if<int64_t>(&s)) return field.SetInt(*i);
  if (const auto* d = std::get_if<double>(&s)) return field.SetFloat(*d);
  if (const auto* t = std::get_if<std::string>(&s)) return field.SetStr(*t);
  return field.SetBytes(std::get<types::Bytes>(s));
}

int compareScalars(const FieldScalar& a, const FieldScalar& b) {
  if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
  return std::visit(
      [&b](const auto& x) -> int {
        using V = std::decay_t<decltype(x)>;
        const V& y = std::get<V>(b);
        if constexpr (std::is_same_v<V, double>) {
          // NaN orders by its sign bit, below or above every number, as float index
          // keys lie; two NaNs of one sign are equal.
          if (std::isnan(x) || std::isnan(y)) return nanRank(x) - nanRank(y);
        }
        // Text compares by unsigned bytes (char_traits<char>), as byte sequences do.
        return x < y ? -1 : (y < x ? 1 : 0);
      },
      a);
}

}  // namespace vexa
