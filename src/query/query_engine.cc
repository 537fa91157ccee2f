#include "src/query/query_engine.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "src/catalog/index_meta_page.h"
#include "src/index/registry.h"
#include "src/model/convert.h"
#include "src/model/convert_back.h"
#include "src/query/time_order.h"
#include "src/util/endian.h"

namespace vexa {

namespace {

enum class Op { Eq, Ne, Lt, Le, Gt, Ge };

Result<Op> parseOp(const std::string& op) {
  if (op == "=") return Op::Eq;
  if (op == "!=") return Op::Ne;
  if (op == "<") return Op::Lt;
  if (op == "<=") return Op::Le;
  if (op == ">") return Op::Gt;
  if (op == ">=") return Op::Ge;
  return Fail(Error::Format("vexa: query: unknown operator %s", op.c_str()));
}

bool holds(Op op, int c) {
  switch (op) {
    case Op::Eq:
      return c == 0;
    case Op::Ne:
      return c != 0;
    case Op::Lt:
      return c < 0;
    case Op::Le:
      return c <= 0;
    case Op::Gt:
      return c > 0;
    case Op::Ge:
      return c >= 0;
  }
  return false;
}

// A model column as the stored table holds it.
struct Column {
  const FieldDef* def = nullptr;
  int position = -1;                // master position, -1 when the table has none
  types::FieldType storedType = 0;  // the stored column's type (the model's when none)
  Kind kind = Kind::Other;          // the record field's kind
};

// The column of `def` at master position `position` (-1: the table has none), read
// by a field of `kind`.
Column columnAt(const core::Table& t, const FieldDef& def, int position, Kind kind) {
  Column c;
  c.def = &def;
  c.position = position;
  c.storedType = position >= 0 ? (t.Fields()[position].FieldType & 0x7F) : def.FieldType;
  c.kind = kind;
  return c;
}

Column columnOf(const core::Table& t, const FieldDef& def) {
  return columnAt(t, def, t.findFieldIndex(def.ColName), def.ValueKind);
}

// The condition value as the error names it: text quoted, numbers as written.
std::string describeValue(const Value& v) {
  const Kind k = v.kind();
  if (k == Kind::String) return "\"" + v.Str() + "\"";
  if (v.IsBytes()) return util::Sprintf("%zu bytes", v.Bytes().size());
  if (k == Kind::Bool) return v.Bool() ? "true" : "false";
  if (IsSignedIntKind(k)) return util::Sprintf("%lld", static_cast<long long>(v.Int()));
  if (IsUnsignedIntKind(k)) return util::Sprintf("%llu", static_cast<unsigned long long>(v.Uint()));
  if (k == Kind::Float32 || k == Kind::Float64) return util::Sprintf("%.17g", v.Float());
  return std::string(KindName(k));
}

bool isNumberKind(Kind k) {
  return IsSignedIntKind(k) || IsUnsignedIntKind(k) || k == Kind::Bool || k == Kind::Float32 ||
         k == Kind::Float64;
}

// Why a condition value cannot stand for a value of a field of kind `field`, or
// nothing when it can: numbers for number fields (no NaN; no negative number for an
// unsigned field; no fraction for an integer field), text or bytes for text and
// byte fields.
const char* misfit(const Value& v, Kind field) {
  const Kind k = v.kind();
  const bool isFloat = k == Kind::Float32 || k == Kind::Float64;
  if (field == Kind::String || field == Kind::Slice)
    return k == Kind::String || v.IsBytes() ? nullptr : "not text";
  if (!isNumberKind(k)) return "not a number";
  if (isFloat && std::isnan(v.Float())) return "not a number";
  if (field == Kind::Float32 || field == Kind::Float64) return nullptr;
  if (isFloat && v.Float() != std::trunc(v.Float())) return "not a whole number";
  const bool negative = (IsSignedIntKind(k) && v.Int() < 0) || (isFloat && v.Float() < 0);
  if (negative && (IsUnsignedIntKind(field) || field == Kind::Bool)) return "negative";
  return nullptr;
}

Result<void> checkValue(const whereClause& w, Kind field) {
  const char* why = misfit(w.value, field);
  if (why == nullptr) return {};
  return Fail(Error::Wrap(util::Sprintf("vexa: query: field %s: value %s is %s", w.field.c_str(),
                                        describeValue(w.value).c_str(), why),
                          ErrConditionValue));
}

Result<Column> resolve(const core::Table& t, const ModelInfo& m, const std::string& field) {
  if (const FieldDef* d = findModelField(m, field)) return columnOf(t, *d);
  return Fail(Error::Format("vexa: query: unknown field %s", field.c_str()));
}

// Every kind reads a zero integer as its zero (0, 0.0, empty text or bytes), as it
// reads the zero value of any column type.
FieldScalar zeroScalar(const Column& c) { return scalarOf(types::Value{uint64_t{0}}, c.kind); }

// What the row's column reads back as; zero when the row does not hold it.
FieldScalar rowScalar(const core::Row& row, const Column& c) {
  if (c.position < 0) return zeroScalar(c);
  const core::ColumnValue* v = row.Column(uint8_t(c.position));
  if (v == nullptr || !v->Value) return zeroScalar(c);
  return scalarOf(*v->Value, c.kind);
}

struct Cond {
  Column col;
  Op op;
  FieldScalar value;
};

// Whether a row's value `v` meets condition `c`. A stored NaN is unordered: it
// differs from every value and is neither below nor above any (a condition's value
// is never NaN).
bool meets(const FieldScalar& v, const Cond& c) {
  if (const double* d = std::get_if<double>(&v); d != nullptr && std::isnan(*d)) {
    return c.op == Op::Ne;
  }
  return holds(c.op, compareScalars(v, c.value));
}

// True when the row holds the column but cannot decode it (row.h): such a value
// meets no condition.
bool undecodable(const core::Row& row, const Column& c) {
  const core::ColumnValue* v = c.position >= 0 ? row.Column(uint8_t(c.position)) : nullptr;
  return v != nullptr && !v->Value;
}

bool matches(const core::Row& row, const std::vector<Cond>& conds) {
  for (const Cond& c : conds) {
    if (undecodable(row, c.col) || !meets(rowScalar(row, c.col), c)) return false;
  }
  return true;
}

// The values of one column that all conditions on it allow.
struct Bound {
  std::optional<FieldScalar> v;
  bool inclusive = true;
};
struct Interval {
  Bound lo, hi;
  bool empty = false;
};

void raiseLow(Interval& iv, const FieldScalar& v, bool inclusive) {
  const int c = iv.lo.v ? compareScalars(v, *iv.lo.v) : 1;
  if (c > 0 || (c == 0 && !inclusive)) iv.lo = {v, inclusive};
}

void lowerHigh(Interval& iv, const FieldScalar& v, bool inclusive) {
  const int c = iv.hi.v ? compareScalars(v, *iv.hi.v) : -1;
  if (c < 0 || (c == 0 && !inclusive)) iv.hi = {v, inclusive};
}

// The interval of the conditions on master position `position`; none when no
// condition narrows it.
std::optional<Interval> intervalOf(const std::vector<Cond>& conds, int position) {
  Interval iv;
  bool narrowed = false;
  for (const Cond& c : conds) {
    if (c.col.position != position || c.op == Op::Ne) continue;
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
        break;
    }
  }
  if (!narrowed) return std::nullopt;
  if (iv.lo.v && iv.hi.v) {
    const int c = compareScalars(*iv.lo.v, *iv.hi.v);
    iv.empty = c > 0 || (c == 0 && !(iv.lo.inclusive && iv.hi.inclusive));
  }
  return iv;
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
  uint8_t be[8];
  util::StoreBE64(be, x);
  return types::Bytes(be + 8 - width, be + 8);
}

// The index key ranges (slot bytes, bounds inclusive) that hold every row whose
// column reads back into `iv`; none when the column's field and stored type are not
// of one family (so the slot order does not follow the field's order).
std::optional<std::vector<core::KeyRange>> keyRanges(const Column& c, const Interval& iv) {
  std::vector<core::KeyRange> out;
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
    const int64_t a = iv.lo.v ? std::max(std::get<int64_t>(*iv.lo.v), smin) : smin;
    const int64_t b = iv.hi.v ? std::min(std::get<int64_t>(*iv.hi.v), smax) : smax;
    if (a > b) return out;
    auto range = [&](int64_t x, int64_t y) {
      out.push_back({intSlot(uint64_t(x), width), intSlot(uint64_t(y), width), true, true, false});
    };
    if (a >= 0 || b < 0) {
      range(a, b);
    } else {
      range(0, b);
      range(a, -1);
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

// How a query reads.
struct Plan {
  QueryPath path = QueryPath::Scan;
  std::vector<Cond> conds;
  core::KeyRange range;                    // KeyRange and TimeRange
  const core::IndexMeta* index = nullptr;  // Index
  std::vector<core::KeyRange> indexRanges;
  bool none = false;  // the conditions allow no value
  // The rows come in the wanted order (natural, or the key order of `keyDesc`).
  bool streams = false;
  bool keyDesc = false;
  // They come in time order from the time index, newest first when `keyDesc`.
  bool byTimeOrder = false;
};

// The key column "_id" of a BaseModel table under its primary index, or -1.
int keyColumn(const core::Table& t, const ModelInfo& m) {
  const core::IndexMeta* key = t.KeyIndex();
  if (key == nullptr || key->IndexType != page::IndexTypePrimary || !m.PKInStruct ||
      m.PKField != "_id")
    return -1;
  const int pos = t.findFieldIndex(m.PKField);
  return pos >= 0 && pos == key->FieldIDs[0] ? pos : -1;
}

// The conditions of `q`, each value converted as an insert into its column would
// store it and read back as its field's kind.
Result<std::vector<Cond>> conditions(const core::Table& t, const ModelInfo& m, const QuerySpec& q) {
  std::vector<Cond> conds;
  for (const whereClause& w : q.wheres) {
    auto col = resolve(t, m, w.field);
    if (!col) return Fail(col.error());
    auto op = parseOp(w.op);
    if (!op) return Fail(op.error());
    if (auto ok = checkValue(w, col->kind); !ok) return Fail(ok.error());
    FieldScalar v = scalarOf(normalizeValue(w.value, col->storedType), col->kind);
    conds.push_back({*col, *op, std::move(v)});
  }
  return conds;
}

Result<Plan> plan(const core::Table& t, const ModelInfo& m, const QuerySpec& q, bool ordered) {
  Plan p;
  auto conds = conditions(t, m, q);
  if (!conds) return Fail(conds.error());
  p.conds = std::move(*conds);

  const core::IndexMeta* key = t.KeyIndex();
  const int keyCol = keyColumn(t, m);
  // Ordered only by the key column: the primary index gives that order. A
  // time-series table reads in storage order, so its rows are sorted by time.
  const bool byTime = key != nullptr && key->IndexType == page::IndexTypeTime;
  if (!ordered || (q.orders.empty() && !byTime)) {
    p.streams = true;
    p.keyDesc = ordered && q.reverse;
  } else if (q.orders.size() == 1 && keyCol >= 0) {
    auto col = resolve(t, m, q.orders[0].field);
    if (!col) return Fail(col.error());
    if (col->position == keyCol) {
      p.streams = true;
      p.keyDesc = q.orders[0].desc != q.reverse;
    }
  }
  if (ordered && byTime) {
    auto newestFirst = timeOrderOf(t, m, q);
    if (!newestFirst) return Fail(newestFirst.error());
    if (*newestFirst) {
      p.streams = p.byTimeOrder = true;
      p.keyDesc = **newestFirst;
    }
  }

  auto unsignedRange = [](const Interval& iv) {
    core::KeyRange r;
    if (iv.lo.v) r.Low = core::PKBytes(std::get<uint64_t>(*iv.lo.v));
    if (iv.hi.v) r.High = core::PKBytes(std::get<uint64_t>(*iv.hi.v));
    r.IncludeLow = iv.lo.inclusive;
    r.IncludeHigh = iv.hi.inclusive;
    return r;
  };

  // The key column of a primary table, or the time column of a time-series one.
  if (key != nullptr) {
    const int rowKey = key->IndexType == page::IndexTypePrimary ? keyCol : key->FieldIDs[0];
    const Column* c = nullptr;
    for (const Cond& cond : p.conds) {
      if (rowKey >= 0 && cond.col.position == rowKey) c = &cond.col;
    }
    if (c != nullptr && c->storedType == types::FieldType_8byte && IsUnsignedIntKind(c->kind)) {
      if (auto iv = intervalOf(p.conds, rowKey)) {
        p.path =
            key->IndexType == page::IndexTypePrimary ? QueryPath::KeyRange : QueryPath::TimeRange;
        p.none = iv->empty;
        p.range = unsignedRange(*iv);
        return p;
      }
    }
  }

  // A secondary index, on a table whose rows can be fetched by primary key or (a
  // time-series table) by record id.
  if (key != nullptr) {
    static constexpr uint8_t kIndexKinds[] = {page::IndexTypeBTree, page::IndexTypeStr,
                                              page::IndexTypeCompose};
    const Cond* best = nullptr;
    for (const Cond& cond : p.conds) {
      if (cond.op == Op::Ne || cond.col.position < 0) continue;
      if (t.IndexOn(uint8_t(cond.col.position), kIndexKinds) == nullptr) continue;
      if (best == nullptr || (cond.op == Op::Eq && best->op != Op::Eq)) best = &cond;
    }
    if (best != nullptr) {
      auto iv = intervalOf(p.conds, best->col.position);
      auto ranges = keyRanges(best->col, *iv);
      if (ranges) {
        p.path = QueryPath::Index;
        p.index = t.IndexOn(uint8_t(best->col.position), kIndexKinds);
        p.indexRanges = std::move(*ranges);
        p.none = p.indexRanges.empty();
        return p;
      }
    }
  }
  return p;
}

Error wrap(const Error& e) { return Error::Wrap("vexa: query", e); }

// The column a time index keys its rows by, read as an unsigned time.
Column timeColumn(const core::Table& t) {
  Column c;
  const core::IndexMeta* key = t.KeyIndex();
  c.position = key != nullptr ? key->FieldIDs[0] : -1;
  c.storedType = c.position >= 0 && size_t(c.position) < t.Fields().size()
                     ? (t.Fields()[c.position].FieldType & 0x7F)
                     : types::FieldType_8byte;
  c.kind = Kind::Uint64;
  return c;
}

// Reads a plan that streams in time order: every row of its time range (all rows on
// a scan) after `after`, matching or not.
Result<void> readByTime(const core::Table& t, const Plan& p,
                        const std::optional<index::TimeOrderKey>& after,
                        util::FunctionRef<bool(const core::Row&, const index::TimeOrderKey&)> fn) {
  std::optional<index::TimeOrderedScan> scan =
      p.path == QueryPath::TimeRange ? timeScanOf(p.range) : index::TimeOrderedScan{};
  if (!scan) return {};
  scan->reverse = p.keyDesc;
  scan->after = after;
  return readInTimeOrder(t, *scan, fn);
}

// Calls `fn` with every row the plan reads that matches its conditions, in the
// plan's order (the natural one unless it streams in key order).
Result<void> readMatches(const core::Table& t, const Plan& p,
                         util::FunctionRef<bool(const core::Row&)> fn) {
  if (p.none) return {};
  auto filtered = [&](const core::Row& row) { return !matches(row, p.conds) || fn(row); };
  if (p.byTimeOrder)
    return readByTime(t, p, std::nullopt,
                      [&](const core::Row& row, const auto&) { return filtered(row); });
  Result<void> r;
  switch (p.path) {
    case QueryPath::Scan: {
      core::KeyRange all;
      all.Reverse = p.keyDesc;
      r = t.ScanRows(all, filtered);
      break;
    }
    case QueryPath::KeyRange:
    case QueryPath::TimeRange: {
      core::KeyRange range = p.range;
      range.Reverse = p.keyDesc;
      r = t.ScanRows(range, filtered);
      break;
    }
    case QueryPath::Index: {
      std::vector<uint64_t> pks;
      for (const core::KeyRange& range : p.indexRanges) {
        r = t.ScanIndex(*p.index, range, [&](std::span<const uint8_t>, uint64_t pk) {
          pks.push_back(pk);
          return true;
        });
        if (!r) return Fail(wrap(r.error()));
      }
      std::sort(pks.begin(), pks.end());
      pks.erase(std::unique(pks.begin(), pks.end()), pks.end());
      if (t.KeyIndex()->IndexType == page::IndexTypeTime) {
        r = t.RowsByRecordIDs(pks, filtered);
        break;
      }
      if (p.keyDesc) std::reverse(pks.begin(), pks.end());
      for (uint64_t pk : pks) {
        auto row = t.GetRow(pk);
        if (!row) return Fail(wrap(row.error()));
        // An entry whose row was never stored (its insert failed later) names nothing.
        if (*row && !filtered(**row)) break;
      }
      break;
    }
  }
  if (!r) return Fail(wrap(r.error()));
  return {};
}

}  // namespace

Result<void> runQuery(const core::Table& t, const ModelInfo& m, const QuerySpec& q,
                      util::FunctionRef<bool(const core::Row&)> fn, QueryPath* path) {
  auto p = plan(t, m, q, true);
  if (!p) return Fail(p.error());
  if (path != nullptr) *path = p->path;
  const uint64_t offset = q.offset > 0 ? uint64_t(q.offset) : 0;
  const uint64_t limit = q.limit >= 0 ? uint64_t(q.limit) : UINT64_MAX;
  if (limit == 0) return {};

  uint64_t seen = 0, handed = 0;
  auto emit = [&](const core::Row& row) {
    if (seen++ < offset) return true;
    ++handed;
    return fn(row) && handed < limit;
  };
  if (p->streams) return readMatches(t, *p, emit);

  // Collect, then sort by the orders (by time on a time-series table that names
  // none); ties keep the natural order, which on a time-series table is the order
  // the rows were stored in (the time index hands data pages over in its own order).
  std::vector<Column> orderCols;
  std::vector<bool> desc;
  for (const orderClause& o : q.orders) {
    auto col = resolve(t, m, o.field);
    if (!col) return Fail(col.error());
    orderCols.push_back(*col);
    desc.push_back(o.desc);
  }
  if (orderCols.empty()) {
    orderCols.push_back(timeColumn(t));
    desc.push_back(false);
  }
  struct Keyed {
    std::vector<FieldScalar> keys;
    core::Row row;
  };
  std::vector<Keyed> rows;
  const core::IndexMeta* key = t.KeyIndex();
  const bool byTime = key != nullptr && key->IndexType == page::IndexTypeTime;
  auto collect = [&](const core::Row& row) {
    Keyed k;
    for (const Column& c : orderCols) k.keys.push_back(rowScalar(row, c));
    k.row = row;
    rows.push_back(std::move(k));
    return true;
  };
  if (auto r = readMatches(t, *p, collect); !r) return r;
  std::stable_sort(rows.begin(), rows.end(), [&](const Keyed& a, const Keyed& b) {
    for (size_t i = 0; i < orderCols.size(); ++i) {
      const int c = compareScalars(a.keys[i], b.keys[i]);
      if (c != 0) return desc[i] ? c > 0 : c < 0;
    }
    return byTime && core::TimeRowKey(a.row) < core::TimeRowKey(b.row);
  });
  if (q.reverse) std::reverse(rows.begin(), rows.end());
  for (const Keyed& k : rows) {
    if (!emit(k.row)) break;
  }
  return {};
}

Result<int64_t> countQuery(const core::Table& t, const ModelInfo& m, const QuerySpec& q,
                           QueryPath* path) {
  auto p = plan(t, m, q, false);
  if (!p) return Fail(p.error());
  if (path != nullptr) *path = p->path;
  // Without conditions every live row counts: the table's counts give the number.
  if (q.wheres.empty()) {
    auto live = t.LiveRows();
    if (!live) return Fail(wrap(live.error()));
    return static_cast<int64_t>(*live);
  }
  // Only conditions on the time column: its range is the answer, counted without
  // decoding rows.
  if (p->path == QueryPath::TimeRange &&
      std::all_of(p->conds.begin(), p->conds.end(), [&](const Cond& c) {
        return c.op != Op::Ne && c.col.position == t.KeyIndex()->FieldIDs[0];
      })) {
    auto scan = p->none ? std::nullopt : timeScanOf(p->range);
    if (!scan) return int64_t{0};
    auto n = t.CountTimeRange(scan->low, scan->high);
    if (!n) return Fail(wrap(n.error()));
    return static_cast<int64_t>(*n);
  }
  int64_t n = 0;
  auto count = [&](const core::Row&) {
    ++n;
    return true;
  };
  if (auto r = readMatches(t, *p, count); !r) return Fail(r.error());
  return n;
}

Result<std::function<bool(const core::Row&)>> rowMatcher(const core::Table& t, const ModelInfo& m,
                                                         const QuerySpec& q) {
  auto conds = conditions(t, m, q);
  if (!conds) return Fail(conds.error());
  return [conds = std::move(*conds)](const core::Row& row) { return matches(row, conds); };
}

// ---------------------------------------------------------------------------
// Batches

struct QueryStream::State {
  State(const core::Table& table, const ModelInfo& model, QuerySpec spec)
      : t(table), m(model), q(std::move(spec)) {}

  const core::Table& t;
  const ModelInfo& m;
  QuerySpec q;
  std::optional<Plan> plan;
  enum class Mode { ByKey, ByIndex, ByTime, Held } mode = Mode::Held;
  size_t batchRows = 1;
  bool done = false;
  uint64_t seen = 0, handed = 0;                // matches skipped or handed over (offset, limit)
  std::optional<uint64_t> lastKey;              // ByKey: the key of the last row read
  std::optional<index::TimeOrderKey> lastTime;  // ByTime: the place of the last row read
  std::vector<uint64_t> keys;                   // ByIndex: the keys to fetch, from `next` on
  std::vector<core::Row> held;                  // Held: the sorted matches, from `next` on
  size_t next = 0;

  // Offset and limit: whether a matching row is handed over; `done` once the limit
  // is reached.
  bool take() {
    const uint64_t offset = q.offset > 0 ? uint64_t(q.offset) : 0;
    const uint64_t limit = q.limit >= 0 ? uint64_t(q.limit) : UINT64_MAX;
    if (seen++ < offset) return false;
    if (++handed >= limit) done = true;
    return true;
  }
  Result<void> start();
  Result<void> readByKey(std::vector<core::Row>& out);
  Result<void> readByTime(std::vector<core::Row>& out);
  Result<void> readByIndex(std::vector<core::Row>& out);
};

Result<void> QueryStream::State::start() {
  auto p = vexa::plan(t, m, q, true);
  if (!p) return Fail(p.error());
  plan = std::move(*p);
  const int rowBytes = t.calcRowDataSize() + 8;
  batchRows = std::max<size_t>(1, page::PageSize / size_t(rowBytes));
  if (q.limit == 0 || plan->none) {
    done = true;
    return {};
  }
  if (plan->byTimeOrder) {
    mode = Mode::ByTime;
    return {};
  }
  if (plan->streams && plan->path != QueryPath::Index) {
    mode = Mode::ByKey;
    return {};
  }
  if (plan->streams) {
    mode = Mode::ByIndex;
    for (const core::KeyRange& range : plan->indexRanges) {
      auto r = t.ScanIndex(*plan->index, range, [&](std::span<const uint8_t>, uint64_t pk) {
        keys.push_back(pk);
        return true;
      });
      if (!r) return Fail(wrap(r.error()));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (plan->keyDesc) std::reverse(keys.begin(), keys.end());
    return {};
  }
  mode = Mode::Held;
  return runQuery(t, m, q, [&](const core::Row& row) {
    held.push_back(row);
    return true;
  });
}

Result<void> QueryStream::State::readByKey(std::vector<core::Row>& out) {
  core::KeyRange range = plan->path == QueryPath::Scan ? core::KeyRange::All() : plan->range;
  range.Reverse = plan->keyDesc;
  if (lastKey) {
    if (range.Reverse) {
      range.High = core::PKBytes(*lastKey);
      range.IncludeHigh = false;
    } else {
      range.Low = core::PKBytes(*lastKey);
      range.IncludeLow = false;
    }
  }
  size_t read = 0;
  bool full = false;
  auto r = t.ScanRows(range, [&](const core::Row& row) {
    lastKey = row.PK;
    if (matches(row, plan->conds) && take()) out.push_back(row);
    full = ++read >= batchRows;
    return !full && !done;
  });
  if (!r) return Fail(wrap(r.error()));
  if (!full) done = true;
  return {};
}

Result<void> QueryStream::State::readByTime(std::vector<core::Row>& out) {
  size_t read = 0;
  bool full = false;
  auto r = vexa::readByTime(t, *plan, lastTime,
                            [&](const core::Row& row, const index::TimeOrderKey& at) {
                              lastTime = at;
                              if (matches(row, plan->conds) && take()) out.push_back(row);
                              full = ++read >= batchRows;
                              return !full && !done;
                            });
  if (!r) return r;
  if (!full) done = true;
  return {};
}

Result<void> QueryStream::State::readByIndex(std::vector<core::Row>& out) {
  const size_t end = std::min(keys.size(), next + batchRows);
  for (; next < end && !done; ++next) {
    auto row = t.GetRow(keys[next]);
    if (!row) return Fail(wrap(row.error()));
    if (*row && matches(**row, plan->conds) && take()) out.push_back(std::move(**row));
  }
  if (next == keys.size()) done = true;
  return {};
}

QueryStream::QueryStream(const core::Table& t, const ModelInfo& m, QuerySpec q)
    : s_(std::make_unique<State>(t, m, std::move(q))) {}
QueryStream::~QueryStream() = default;

Result<void> QueryStream::Next(std::vector<core::Row>& out) {
  out.clear();
  State& s = *s_;
  if (!s.plan) {
    if (auto r = s.start(); !r) {
      s.done = true;
      return r;
    }
  }
  if (s.mode == State::Mode::Held) {
    const size_t end = std::min(s.held.size(), s.next + s.batchRows);
    for (; s.next < end; ++s.next) out.push_back(std::move(s.held[s.next]));
    return {};
  }
  while (out.empty() && !s.done) {
    auto r = s.mode == State::Mode::ByKey    ? s.readByKey(out)
             : s.mode == State::Mode::ByTime ? s.readByTime(out)
                                             : s.readByIndex(out);
    if (!r) {
      s.done = true;
      return r;
    }
  }
  return {};
}

const FieldDef* findModelField(const ModelInfo& m, std::string_view field) {
  for (const FieldDef& d : m.AllFields) {
    if (d.Name == field) return &d;
  }
  for (const FieldDef& d : m.AllFields) {
    if (d.ColName == field) return &d;
  }
  return nullptr;
}

std::vector<int> columnPositions(const core::Table& t, const ModelInfo& m) {
  std::vector<int> pos;
  pos.reserve(m.AllFields.size());
  for (const FieldDef& d : m.AllFields) pos.push_back(t.findFieldIndex(d.ColName));
  return pos;
}

void rowToRecord(const core::Table& t, const ModelInfo& m, std::span<const int> positions,
                 std::span<const std::optional<FieldPath>> fields, const core::Row& row,
                 void* record) {
  for (size_t i = 0; i < m.AllFields.size() && i < fields.size(); ++i) {
    if (!fields[i]) continue;
    const Value field(*fields[i]->field().type, fields[i]->Resolve(record), true);
    setField(field, rowScalar(row, columnAt(t, m.AllFields[i], positions[i], field.kind())));
  }
}

}  // namespace vexa
