/*
 * Narrows the conditions on one column to an interval and turns that interval into ranges of index
 * key bytes. intervalOf() keeps the tightest bound on each side, valueKeyRanges() encodes the
 * bounds by the column's stored type, and keyRanges() adds the presence byte of nullable columns.
 * These ranges may hold more than the interval, as exclusive bounds become inclusive ones, so each
 * row read still has to be tested against the conditions. unsignedKeyRange() differs in that it
 * keeps exclusive bounds exclusive.
 */
#include "src/query/key_bounds.h"

#include <algorithm>

#include "src/util/endian.h"

namespace vexa {

namespace {

// An open side counts as lower than the new bound, so the first one is taken. At equal values the
// exclusive bound wins in either order: ">= 5" and "> 5" leave 5 exclusive.
void raiseLow(Interval& iv, const FieldScalar& v, bool inclusive) {
  const int c = iv.lo.v ? compareScalars(v, *iv.lo.v) : 1;
  if (c > 0 || (c == 0 && !inclusive)) iv.lo = {v, inclusive};
}

void lowerHigh(Interval& iv, const FieldScalar& v, bool inclusive) {
  const int c = iv.hi.v ? compareScalars(v, *iv.hi.v) : -1;
  if (c < 0 || (c == 0 && !inclusive)) iv.hi = {v, inclusive};
}

bool isIntColumn(types::FieldType ft) {
  return ft >= types::FieldType_1byte && ft <= types::FieldType_8byte;
}
bool isFloatColumn(types::FieldType ft) { return types::IsFloat(ft); }
bool isByteColumn(types::FieldType ft) {
  return ft >= types::FieldType_16byte && ft <= types::FieldType_Dynamicbyte;
}

// The low `width` bytes of x, big-endian: an integer column's slot.
types::Bytes intSlot(uint64_t x, size_t width) {
  // The value sits at the end of the eight bytes: 258 in width 2 gives 01 02, and -1 in width 1
  // gives FF.
  uint8_t be[8];
  util::StoreBE64(be, x);
  return types::Bytes(be + 8 - width, be + 8);
}

}  // namespace

std::optional<Interval> intervalOf(const std::vector<Cond>& conds, int position) {
  Interval iv;
  bool narrowed = false;
  for (const Cond& c : conds) {
    // "!=" cuts a hole rather than setting an end, and the null tests compare no value; a column
    // with just these gives none, not an open interval.
    if (c.col.position != position || c.op == Op::Ne || c.op == Op::IsNull || c.op == Op::IsNotNull)
      continue;
    narrowed = true;
    switch (c.op) {
      case Op::Eq:
        raiseLow(iv, c.value, true);
        lowerHigh(iv, c.value, true);
        break;
      case Op::Lt:
        lowerHigh(iv, c.value, false);
        break;
      case Op::Le:
        lowerHigh(iv, c.value, true);
        break;
      case Op::Gt:
        raiseLow(iv, c.value, false);
        break;
      case Op::Ge:
        raiseLow(iv, c.value, true);
        break;
      case Op::Ne:
      case Op::IsNull:
      case Op::IsNotNull:
        break;
    }
  }
  if (!narrowed) return std::nullopt;
  if (iv.lo.v && iv.hi.v) {
    const int c = compareScalars(*iv.lo.v, *iv.hi.v);
    // "> 5" with "< 5" meets at 5 but excludes it, so it is empty; "> 5" with "< 6" is not marked
    // empty, even on integers.
    iv.empty = c > 0 || (c == 0 && !(iv.lo.inclusive && iv.hi.inclusive));
  }
  return iv;
}

namespace {

std::optional<std::vector<core::KeyRange>> valueKeyRanges(const Column& c, const Interval& iv);

}  // namespace

std::optional<std::vector<core::KeyRange>> keyRanges(const Column& c, const Interval& iv) {
  auto ranges = valueKeyRanges(c, iv);
  if (!ranges || !c.nullable) return ranges;
  // A nullable column's keys start with the presence byte: values follow a 1 (an
  // open low bound starts there: bounds are as long as the keys), nulls are the
  // all-zero key, which no comparison matches. The whole index (no bound: an
  // ordered walk) reads the nulls first, as a range of their own.
  const size_t width = types::getFieldSize(c.storedType) + 1;
  for (core::KeyRange& r : *ranges) {
    if (r.Low) {
      r.Low->insert(r.Low->begin(), uint8_t{1});
    } else {
      r.Low = types::Bytes(width, 0);
      (*r.Low)[0] = 1;
    }
    if (r.High) r.High->insert(r.High->begin(), uint8_t{1});
  }
  if (!iv.lo.v && !iv.hi.v && !iv.empty)
    ranges->insert(ranges->begin(), core::KeyRange::Equal(types::Bytes(width, 0)));
  return ranges;
}

namespace {

std::optional<std::vector<core::KeyRange>> valueKeyRanges(const Column& c, const Interval& iv) {
  std::vector<core::KeyRange> out;
  // Tested before the types are, so an empty interval gives an empty list (no row can match) even
  // where the types would give none (no usable slot order).
  if (iv.empty) return out;
  const size_t width = types::getFieldSize(c.storedType);
  const bool isUnsigned = IsUnsignedIntKind(c.kind) || c.kind == Kind::Bool;
  if (isIntColumn(c.storedType) && isUnsigned) {
    core::KeyRange r;
    if (iv.lo.v) r.Low = intSlot(std::get<uint64_t>(*iv.lo.v), width);
    if (iv.hi.v) r.High = intSlot(std::get<uint64_t>(*iv.hi.v), width);
    out.push_back(std::move(r));
    return out;
  }
  if (isIntColumn(c.storedType) && IsSignedIntKind(c.kind)) {
    // Two's complement slots order the non-negative values before the negative ones.
    const int bits = int(width) * 8;
    const int64_t smin = bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1));
    const int64_t smax = bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
    // Limits outside the column's width are clamped, since intSlot() would cut off their high
    // bytes: in width 1, "> -1000" starts at -128, and "> 200" leaves 200 above 127 and so no
    // range.
    const int64_t a = iv.lo.v ? std::max(std::get<int64_t>(*iv.lo.v), smin) : smin;
    const int64_t b = iv.hi.v ? std::min(std::get<int64_t>(*iv.hi.v), smax) : smax;
    if (a > b) return out;
    auto range = [&](int64_t x, int64_t y) {
      out.push_back({intSlot(uint64_t(x), width), intSlot(uint64_t(y), width), true, true, false});
    };
    // From -3 to 5 in width 1 the slots are FD to FF and 00 to 05: two runs, the negative one
    // first to keep value order.
    if (a >= 0 || b < 0) {
      range(a, b);
    } else {
      range(a, -1);
      range(0, b);
    }
    return out;
  }
  if (isFloatColumn(c.storedType) && (c.kind == Kind::Float32 || c.kind == Kind::Float64)) {
    // Slots order numbers as numbers, -0.0 just before +0.0: a bound at zero takes
    // both zeros (the conditions are checked on every row anyway).
    auto slot = [&](double x, bool low) {
      if (x == 0) x = low ? -0.0 : 0.0;
      types::Bytes b(width);
      if (width == 4) {
        util::StoreOrderedF32(b.data(), static_cast<float>(x));
      } else {
        util::StoreOrderedF64(b.data(), x);
      }
      return b;
    };
    core::KeyRange r;
    if (iv.lo.v) r.Low = slot(std::get<double>(*iv.lo.v), true);
    if (iv.hi.v) r.High = slot(std::get<double>(*iv.hi.v), false);
    out.push_back(std::move(r));
    return out;
  }
  if (isByteColumn(c.storedType) && (c.kind == Kind::String || c.kind == Kind::Slice)) {
    auto bytesOf = [&](const FieldScalar& s) {
      if (const auto* t = std::get_if<std::string>(&s)) return types::Bytes(t->begin(), t->end());
      return std::get<types::Bytes>(s);
    };
    core::KeyRange r;
    if (iv.lo.v) {
      types::Bytes lo = bytesOf(*iv.lo.v);
      lo.resize(width, 0);
      r.Low = std::move(lo);
    }
    if (iv.hi.v) {
      types::Bytes hi = bytesOf(*iv.hi.v);
      // Text reads back up to its first zero byte: every slot that starts with the
      // text and a zero byte reads back as the text.
      if (c.kind == Kind::String && hi.size() < width) {
        // For "ab" in width 4 the range runs from 61 62 00 00 to 61 62 00 FF.
        hi.push_back(0);
        hi.resize(width, 0xFF);
      } else {
        hi.resize(width, 0);
      }
      r.High = std::move(hi);
    }
    out.push_back(std::move(r));
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool indexKeepsValueOrder(const Column& c) {
  // Signed fields qualify although negative slots sort above the others: keyRanges() lists the
  // negative run first, so a walk range by range follows the values.
  if (isIntColumn(c.storedType)) return IsSignedIntKind(c.kind) || IsUnsignedIntKind(c.kind);
  return isByteColumn(c.storedType) && (c.kind == Kind::String || c.kind == Kind::Slice);
}

// Needs uint64_t scalars, or std::get throws, and a non-empty interval: iv.empty is not looked at,
// so "> 9" with "< 3" would give Low 9 and High 3.
core::KeyRange unsignedKeyRange(const Interval& iv) {
  core::KeyRange r;
  if (iv.lo.v) r.Low = core::PKBytes(std::get<uint64_t>(*iv.lo.v));
  if (iv.hi.v) r.High = core::PKBytes(std::get<uint64_t>(*iv.hi.v));
  r.IncludeLow = iv.lo.inclusive;
  r.IncludeHigh = iv.hi.inclusive;
  return r;
}

std::string intervalText(const Interval& iv) {
  if (iv.empty) return "empty";
  if (iv.lo.v && iv.hi.v && iv.lo.inclusive && iv.hi.inclusive &&
      compareScalars(*iv.lo.v, *iv.hi.v) == 0)
    return "= " + scalarText(*iv.lo.v);
  // An open end is written as ".." with a round bracket, although its `inclusive` is true by
  // default: ">= 30" gives "[30, ..)".
  std::string s = iv.lo.inclusive && iv.lo.v ? "[" : "(";
  s += iv.lo.v ? scalarText(*iv.lo.v) : "..";
  s += ", ";
  s += iv.hi.v ? scalarText(*iv.hi.v) : "..";
  s += iv.hi.inclusive && iv.hi.v ? "]" : ")";
  return s;
}

}  // namespace vexa
