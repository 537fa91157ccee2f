#include "src/query/aggregate.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "src/catalog/index_meta_page.h"
#include "src/model/convert_back.h"
#include "src/query/conditions.h"
#include "src/query/query_engine.h"

namespace vexa {

namespace {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

// How a column's values are added: by the alternative its kind reads back as.
enum class Family { Signed, Unsigned, Float };

std::optional<Family> familyOf(Kind k) {
  if (IsSignedIntKind(k)) return Family::Signed;
  if (IsUnsignedIntKind(k) || k == Kind::Bool) return Family::Unsigned;
  if (k == Kind::Float32 || k == Kind::Float64) return Family::Float;
  return std::nullopt;
}

// A column the aggregates read: its master position (-1 when the table has none) and
// the kind it reads back as.
struct Source {
  int position = -1;
  Kind kind = Kind::Other;
  bool nullable = false;  // the column may hold a null, which the aggregates skip
};

// What the row's column reads back as; zero when the row does not hold it, as a
// query compares it.
FieldScalar valueIn(const core::Row& row, const Source& s) {
  const core::ColumnValue* c = s.position >= 0 ? row.Column(uint8_t(s.position)) : nullptr;
  const bool value = c != nullptr && c->Value && !types::IsNull(*c->Value);
  return scalarOf(value ? *c->Value : types::Value{uint64_t{0}}, s.kind);
}

Number numberOf(const FieldScalar& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::get<uint64_t>(v);
}

GroupKey groupKeyOf(const FieldScalar& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<types::Bytes>(&v)) return std::string(b->begin(), b->end());
  return std::visit([](const auto& n) -> GroupKey { return n; }, numberOf(v));
}

// The count, sum, min, max, first and last of one column's values.
class Accumulator {
 public:
  explicit Accumulator(Family f) : family_(f) {}

  void Add(const Number& n) {
    ++count_;
    if (count_ == 1) first_ = n;
    last_ = n;
    switch (family_) {
      case Family::Signed:
        isum_ += std::get<int64_t>(n);
        break;
      case Family::Unsigned:
        usum_ += std::get<uint64_t>(n);
        break;
      case Family::Float:
        fsum_ += std::get<double>(n);
        if (std::isnan(std::get<double>(n))) return;  // Min and Max skip NaNs
        break;
    }
    if (!min_ || n < *min_) min_ = n;
    if (!max_ || *max_ < n) max_ = n;
  }

  FieldStats Stats() const {
    FieldStats s;
    s.Count = count_;
    s.Sum = sum();
    if (count_ > 0) s.Avg = total() / double(count_);
    s.Min = min_;
    s.Max = max_;
    s.First = first_;
    s.Last = last_;
    return s;
  }

 private:
  // The sum in the field's type, or the nearest double when it does not fit.
  Number sum() const {
    switch (family_) {
      case Family::Signed:
        if (isum_ >= std::numeric_limits<int64_t>::min() &&
            isum_ <= std::numeric_limits<int64_t>::max())
          return int64_t(isum_);
        return double(isum_);
      case Family::Unsigned:
        if (usum_ <= std::numeric_limits<uint64_t>::max()) return uint64_t(usum_);
        return double(usum_);
      case Family::Float:
        return fsum_;
    }
    return fsum_;
  }
  double total() const {
    return family_ == Family::Signed     ? double(isum_)
           : family_ == Family::Unsigned ? double(usum_)
                                         : fsum_;
  }

  Family family_;
  int64_t count_ = 0;
  // |int64| <= 2^63 and fewer than 2^63 rows: the totals cannot overflow.
  Int128 isum_ = 0;
  Uint128 usum_ = 0;
  double fsum_ = 0;
  std::optional<Number> min_, max_, first_, last_;
};

struct ScalarLess {
  bool operator()(const FieldScalar& a, const FieldScalar& b) const {
    return compareScalars(a, b) < 0;
  }
};

struct Group {
  int64_t count = 0;
  std::vector<Accumulator> acc;
  core::Row first, last;
};

// Folds rows into their groups.
class Grouper {
 public:
  Grouper(std::vector<Source> fields, std::vector<Family> families, std::optional<Source> key,
          uint64_t bucket, bool keepRows)
      : fields_(std::move(fields)),
        families_(std::move(families)),
        key_(key),
        bucket_(bucket),
        keepRows_(keepRows) {}

  void Add(const core::Row& row) {
    Group& g = groupOf(row);
    ++g.count;
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Source& s = fields_[i];
      if (!rowIsNull(row, s.position, s.nullable)) g.acc[i].Add(numberOf(valueIn(row, s)));
    }
    if (!keepRows_) return;
    if (g.count == 1) g.first = row;
    g.last = row;
  }

  // The groups in key order; one (perhaps empty) group when ungrouped.
  std::vector<AggregateGroup> Finish() {
    if (!key_ && groups_.empty()) groupOf(core::Row{});
    std::vector<AggregateGroup> out;
    out.reserve(groups_.size());
    for (auto& [key, g] : groups_) {
      AggregateGroup a;
      a.key = groupKeyOf(key);
      a.count = g.count;
      for (const Accumulator& acc : g.acc) a.stats.push_back(acc.Stats());
      a.first = std::move(g.first);
      a.last = std::move(g.last);
      out.push_back(std::move(a));
    }
    return out;
  }

 private:
  FieldScalar keyOf(const core::Row& row) const {
    if (!key_) return uint64_t{0};
    FieldScalar v = valueIn(row, *key_);
    if (bucket_ != 0) return bucketStart(std::get<uint64_t>(v), bucket_);
    return v;
  }

  // Rows of one group mostly come together (a time bucket always does): the group of
  // the row before is tried first.
  Group& groupOf(const core::Row& row) {
    FieldScalar key = keyOf(row);
    if (current_ != nullptr && compareScalars(key, currentKey_) == 0) return *current_;
    auto it = groups_.find(key);
    if (it == groups_.end()) {
      Group g;
      for (Family f : families_) g.acc.emplace_back(f);
      it = groups_.emplace(key, std::move(g)).first;
    }
    current_ = &it->second;
    currentKey_ = std::move(key);
    return *current_;
  }

  std::vector<Source> fields_;
  std::vector<Family> families_;
  std::optional<Source> key_;
  uint64_t bucket_;
  bool keepRows_;
  std::map<FieldScalar, Group, ScalarLess> groups_;  // nodes stay where they are
  Group* current_ = nullptr;
  FieldScalar currentKey_;
};

Result<Source> sourceOf(const core::Table& t, const ModelInfo& m, const std::string& field) {
  const FieldDef* d = findModelField(m, field);
  if (d == nullptr) return Fail(Error::Format("vexa: query: unknown field %s", field.c_str()));
  const int position = t.findFieldIndex(d->ColName);
  return Source{position, d->ValueKind, position >= 0 && t.Fields()[position].Nullable};
}

// The time column of a time-series table, read as an unsigned time.
Result<Source> timeSource(const core::Table& t) {
  const core::IndexMeta* key = t.KeyIndex();
  if (key == nullptr || key->IndexType != page::IndexTypeTime || key->FieldIDs.empty()) {
    return Fail(
        Error::Wrap("vexa: query: group by time: the table has no time index", ErrNotSupported));
  }
  return Source{key->FieldIDs[0], Kind::Uint64, false};
}

Result<Grouper> grouper(const core::Table& t, const ModelInfo& m, const AggregateRequest& a) {
  std::vector<Source> fields;
  std::vector<Family> families;
  for (const std::string& f : a.fields) {
    auto s = sourceOf(t, m, f);
    if (!s) return Fail(s.error());
    auto family = familyOf(s->kind);
    if (!family) {
      return Fail(Error::Wrap(util::Sprintf("vexa: query: field %s is not a number", f.c_str()),
                              ErrFieldValueKind));
    }
    fields.push_back(*s);
    families.push_back(*family);
  }
  std::optional<Source> key;
  if (a.timeBucket != 0) {
    auto s = timeSource(t);
    if (!s) return Fail(s.error());
    key = *s;
  } else if (!a.groupBy.empty()) {
    auto s = sourceOf(t, m, a.groupBy);
    if (!s) return Fail(s.error());
    key = *s;
  }
  return Grouper(std::move(fields), std::move(families), key, a.timeBucket, a.keepRows);
}

}  // namespace

Result<std::vector<AggregateGroup>> aggregateQuery(const core::Table& t, const ModelInfo& m,
                                                   const QuerySpec& q, const AggregateRequest& a) {
  auto g = grouper(t, m, a);
  if (!g) return Fail(g.error());
  auto r = runQuery(t, m, q, [&](const core::Row& row) {
    g->Add(row);
    return true;
  });
  if (!r) return Fail(r.error());
  return g->Finish();
}

}  // namespace vexa
