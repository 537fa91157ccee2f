#include "tools/vexa/table_read.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>

#include "src/catalog/index_meta_page.h"
#include "src/catalog/row.h"
#include "src/model/convert.h"
#include "src/model/model_info.h"
#include "src/query/aggregate.h"
#include "src/query/query_engine.h"
#include "src/query/query_spec.h"
#include "src/util/bytes.h"

namespace vexa::tool {

namespace {

using util::Sprintf;

// A stored name up to its first zero byte.
std::string_view shownName(const std::string& stored) {
  return std::string_view(stored).substr(0, stored.find('\0'));
}

// The length of the UTF-8 sequence at the start of `b`, 0 when it is not a valid
// one: no overlong form, no surrogate (U+D800 to U+DFFF), nothing past U+10FFFF.
size_t utf8Sequence(std::span<const uint8_t> b) {
  const uint8_t c = b[0];
  if (c < 0x80) return 1;
  // The first continuation byte's range depends on the lead byte; the others are
  // 0x80 to 0xBF.
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (b.size() < n || b[1] < lo || b[1] > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((b[k] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// True when `b` is valid UTF-8 without control characters.
bool printableUTF8(std::span<const uint8_t> b) {
  for (size_t i = 0; i < b.size();) {
    const size_t n = utf8Sequence(b.subspan(i));
    if (n == 0 || (n == 1 && (b[i] < 0x20 || b[i] == 0x7F))) return false;
    i += n;
  }
  return true;
}

// The text a byte-string slot holds: its bytes up to the first zero byte, when they
// are printable UTF-8 and only zero bytes follow; none otherwise.
std::optional<std::string_view> slotText(const types::Bytes& b) {
  const size_t end = std::find(b.begin(), b.end(), uint8_t{0}) - b.begin();
  if (!std::all_of(b.begin() + end, b.end(), [](uint8_t c) { return c == 0; })) return std::nullopt;
  const std::span<const uint8_t> text(b.data(), end);
  if (!printableUTF8(text)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b.data()), end);
}

// The text a column of type `ft` holds as text: a byte-string slot's (slotText); a
// text column's whole value when it is valid UTF-8 without control characters; a
// blob column's never (blobs print in hexadecimal).
std::optional<std::string_view> columnText(const types::Bytes& b, types::FieldType ft) {
  switch (ft & 0x7F) {
    case types::FieldType_Blob:
      return std::nullopt;
    case types::FieldType_Text:
      if (!printableUTF8(b)) return std::nullopt;
      return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    default:
      return slotText(b);
  }
}

std::string hex(const types::Bytes& b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) out += Sprintf("%02x", c);
  return out;
}

// The shortest decimal that reads back as the same number ("0.75", "-0", "1e+300",
// "inf", "-inf", "nan").
template <class F>
std::string decimalText(F x) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  return ec == std::errc() ? std::string(buf, end) : "?";
}

// A number column value in decimal; none for a byte string.
std::optional<std::string> numberText(const types::Value& v) {
  if (const auto* x = std::get_if<uint8_t>(&v)) return Sprintf("%u", unsigned(*x));
  if (const auto* x = std::get_if<int16_t>(&v)) return Sprintf("%d", int(*x));
  if (const auto* x = std::get_if<int32_t>(&v)) return Sprintf("%" PRId32, *x);
  if (const auto* x = std::get_if<uint64_t>(&v)) return Sprintf("%" PRIu64, *x);
  if (const auto* x = std::get_if<float>(&v)) return decimalText(*x);
  if (const auto* x = std::get_if<double>(&v)) return decimalText(*x);
  return std::nullopt;
}

// A floating-point value as JSON: a finite number as the number its shortest decimal
// writes (so a float32 prints 0.1, not the double nearest it), infinities and NaN,
// which JSON has no numbers for, as the strings "inf", "-inf" and "nan" that a
// script's f32 and f64 values take.
nlohmann::ordered_json jsonFloat(const std::string& decimal) {
  const double d = std::strtod(decimal.c_str(), nullptr);
  if (std::isfinite(d)) return d;
  return decimal;
}

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A field of a CSV record, quoted when it must be.
std::string csvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A value of a column of type `ft` in the text and CSV forms: a number in decimal,
// text as `quote` writes it, other bytes as 0x and hexadecimal; a null as null.
std::string valueText(const types::Value& v, types::FieldType ft,
                      std::string (*quote)(std::string_view)) {
  if (types::IsNull(v)) return "null";
  if (auto n = numberText(v)) return *n;
  const types::Bytes& b = std::get<types::Bytes>(v);
  if (auto text = columnText(b, ft)) return quote(*text);
  return "0x" + hex(b);
}

nlohmann::ordered_json jsonValue(const types::Value& v, types::FieldType ft) {
  if (types::IsNull(v)) return nullptr;
  if (const auto* x = std::get_if<uint8_t>(&v)) return *x;
  if (const auto* x = std::get_if<int16_t>(&v)) return *x;
  if (const auto* x = std::get_if<int32_t>(&v)) return *x;
  if (const auto* x = std::get_if<uint64_t>(&v)) return *x;
  if (std::holds_alternative<float>(v) || std::holds_alternative<double>(v)) {
    return jsonFloat(*numberText(v));
  }
  const types::Bytes& b = std::get<types::Bytes>(v);
  if (auto text = columnText(b, ft)) return std::string(*text);
  return {{"bytes_hex", hex(b)}};
}

// Prints rows of one table in one form.
class RowPrinter {
 public:
  RowPrinter(const core::Table& t, Format format, std::ostream& out)
      : t_(t), format_(format), out_(out), live_(t.ActivePositions()) {}

  void Header() {
    if (format_ != Format::Csv) return;
    std::string line;
    for (uint8_t p : live_) {
      if (!line.empty()) line += ',';
      line += csvField(shownName(t_.Fields()[p].FieldName));
    }
    out_ << line << '\n';
  }

  void Print(const core::Row& row) {
    switch (format_) {
      case Format::Text:
        return printText(row);
      case Format::Csv:
        return printCsv(row);
      case Format::Json:
        return printJson(row);
    }
  }

 private:
  void printText(const core::Row& row) {
    std::string line;
    for (const core::ColumnValue& c : row.Columns) {
      if (!line.empty()) line += ' ';
      line += shownName(t_.Fields()[c.Position].FieldName);
      line += '=';
      line += c.Value ? valueText(*c.Value, c.Type, quotedText) : "?";
    }
    out_ << line << '\n';
  }

  // The value of live column `p` as the model layer reads it: zero (null in a
  // nullable column) when the row does not hold the column; none when the row holds
  // it undecodable.
  std::optional<types::Value> liveValue(const core::Row& row, uint8_t p) const {
    const core::ColumnValue* c = row.Column(p);
    if (c == nullptr && t_.Fields()[p].Nullable) return types::Null{};
    if (c == nullptr) return zeroValue(t_.Fields()[p].FieldType);
    return c->Value;
  }

  void printCsv(const core::Row& row) {
    std::string line;
    for (size_t i = 0; i < live_.size(); ++i) {
      if (i > 0) line += ',';
      // A null is an empty field.
      if (auto v = liveValue(row, live_[i]); v && !types::IsNull(*v))
        line += valueText(*v, t_.Fields()[live_[i]].FieldType, csvField);
    }
    out_ << line << '\n';
  }

  void printJson(const core::Row& row) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (uint8_t p : live_) {
      auto v = liveValue(row, p);
      const types::FieldInfo& f = t_.Fields()[p];
      obj[std::string(shownName(f.FieldName))] = v ? jsonValue(*v, f.FieldType) : nullptr;
    }
    out_ << obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  }

  const core::Table& t_;
  Format format_;
  std::ostream& out_;
  std::vector<uint8_t> live_;
};

// The table's live columns as a model for the query engine: each column read by
// ColumnKind of its type, the key index's column as the key.
ModelInfo tableModel(const core::Table& t) {
  ModelInfo m;
  for (uint8_t p : t.ActivePositions()) {
    const types::FieldInfo& f = t.Fields()[p];
    FieldDef d;
    d.Name = std::string(shownName(f.FieldName));
    d.ColName = f.FieldName;
    d.FieldType = f.FieldType;
    d.ValueKind = ColumnKind(f.FieldType);
    d.Index = int64_t(m.AllFields.size());
    m.AllFields.push_back(std::move(d));
  }
  m.Fields = m.AllFields;
  if (const core::IndexMeta* key = t.KeyIndex();
      key != nullptr && !key->FieldIDs.empty() && key->FieldIDs[0] < t.Fields().size()) {
    m.PKField = t.Fields()[key->FieldIDs[0]].FieldName;
    m.PKInStruct = true;
    m.IsTimeSeries = key->IndexType == page::IndexTypeTime;
  }
  return m;
}

// A whole decimal number in [lo, hi].
template <class T>
std::optional<T> wholeNumber(const std::string& s, T lo, T hi) {
  if (s.empty() || s.find_first_of(" \t") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  T v;
  if constexpr (std::is_signed_v<T>) {
    v = std::strtoll(s.c_str(), &end, 10);
  } else {
    if (s[0] == '-') return std::nullopt;
    v = std::strtoull(s.c_str(), &end, 10);
  }
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

// A decimal number ("0.5", "-1e3", "inf", "-inf"); none for anything else and for
// NaN, which compares with nothing.
std::optional<double> decimalNumber(const std::string& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || std::isnan(v)) {
    return std::nullopt;
  }
  return v;
}

// A condition of the query engine: its value read by the column's kind.
Result<whereClause> condition(const core::Table& t, const ModelInfo& m, const Condition& c) {
  const FieldDef* d = findModelField(m, c.field);
  if (d == nullptr) {
    return Fail(Error::Format("no column \"%s\" in table \"%s\"", c.field.c_str(),
                              t.Info().NameString().c_str()));
  }
  if (!IsOperator(c.op)) {
    return Fail(Error::Format("unknown operator \"%s\" (use = != < <= > >=)", c.op.c_str()));
  }
  if (IsNullTest(c.op)) return whereClause::Make(c.field, c.op, uint64_t{0});  // no value
  const size_t width = types::getFieldSize(d->FieldType);
  if (IsUnsignedIntKind(d->ValueKind)) {
    if (auto n = wholeNumber<uint64_t>(c.value, 0, UnsignedMax(width))) {
      return whereClause::Make(c.field, c.op, *n);
    }
    return Fail(Error::Format("%s holds whole numbers from 0 to %" PRIu64 ", not \"%s\"",
                              d->Name.c_str(), UnsignedMax(width), c.value.c_str()));
  }
  if (IsSignedIntKind(d->ValueKind)) {
    const int64_t max = SignedMax(width);
    if (auto n = wholeNumber<int64_t>(c.value, -max - 1, max)) {
      return whereClause::Make(c.field, c.op, *n);
    }
    return Fail(Error::Format("%s holds whole numbers from %" PRId64 " to %" PRId64 ", not \"%s\"",
                              d->Name.c_str(), -max - 1, max, c.value.c_str()));
  }
  if (d->ValueKind == Kind::Float32 || d->ValueKind == Kind::Float64) {
    if (auto x = decimalNumber(c.value)) return whereClause::Make(c.field, c.op, *x);
    return Fail(
        Error::Format("%s holds decimal numbers, not \"%s\"", d->Name.c_str(), c.value.c_str()));
  }
  return whereClause::Make(c.field, c.op, c.value);
}

// The query of `opts` over the table's model.
Result<QuerySpec> querySpec(const core::Table& t, const ModelInfo& m, const ReadOptions& opts) {
  QuerySpec q;
  for (const Condition& c : opts.where) {
    auto w = condition(t, m, c);
    if (!w) return Fail(w.error());
    q.wheres.push_back(std::move(*w));
  }
  q.limit = opts.limit;
  return q;
}

// A cell of an aggregate line: a group's key or an aggregate's value; none for an
// aggregate of no row.
using Cell = std::optional<GroupKey>;

Cell cellOf(const std::optional<Number>& n) {
  if (!n) return std::nullopt;
  return std::visit([](auto x) -> Cell { return GroupKey(x); }, *n);
}

// The value of aggregate `a` of a group; `stats` is its field's.
Cell aggregateCell(const Aggregate& a, const AggregateGroup& g, const FieldStats* stats) {
  if (stats == nullptr) return GroupKey(g.count);
  if (a.func == "sum") return cellOf(stats->Sum);
  if (a.func == "avg") return stats->Avg ? Cell(GroupKey(*stats->Avg)) : std::nullopt;
  if (a.func == "min") return cellOf(stats->Min);
  if (a.func == "max") return cellOf(stats->Max);
  if (a.func == "first") return cellOf(stats->First);
  return cellOf(stats->Last);
}

// A cell as text (`quote` writes text), or `none` for no value.
std::string cellText(const Cell& c, std::string (*quote)(std::string_view), const char* none) {
  if (!c) return none;
  if (const auto* s = std::get_if<std::string>(&*c)) return quote(*s);
  if (const auto* d = std::get_if<double>(&*c)) return decimalText(*d);
  if (const auto* i = std::get_if<int64_t>(&*c)) return Sprintf("%" PRId64, *i);
  return Sprintf("%" PRIu64, std::get<uint64_t>(*c));
}

nlohmann::ordered_json cellJson(const Cell& c) {
  if (!c) return nullptr;
  if (const auto* s = std::get_if<std::string>(&*c)) return *s;
  if (const auto* d = std::get_if<double>(&*c)) return jsonFloat(decimalText(*d));
  if (const auto* i = std::get_if<int64_t>(&*c)) return *i;
  return std::get<uint64_t>(*c);
}

// Prints one line of labelled cells in `format`.
void printCells(Format format, std::span<const std::string> labels, std::span<const Cell> cells,
                std::ostream& out) {
  std::string line;
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (size_t i = 0; i < cells.size(); ++i) {
    if (format == Format::Json) {
      obj[labels[i]] = cellJson(cells[i]);
      continue;
    }
    if (i > 0) line += format == Format::Csv ? "," : " ";
    if (format == Format::Text) line += labels[i] + "=" + cellText(cells[i], quotedText, "none");
    if (format == Format::Csv) line += cellText(cells[i], csvField, "");
  }
  if (format == Format::Json) {
    line = obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  out << line << '\n';
}

// The aggregates of `opts` over the rows of `q`: one line a group.
Result<void> printAggregates(const core::Table& t, const ModelInfo& m, const QuerySpec& q,
                             const ReadOptions& opts, std::ostream& out) {
  AggregateRequest a;
  a.groupBy = opts.groupBy;
  a.timeBucket = opts.groupByTime;
  const std::vector<Aggregate> aggs =
      opts.aggs.empty() ? std::vector<Aggregate>{{"count", ""}} : opts.aggs;
  std::vector<std::string> labels;
  if (opts.groupByTime != 0) {
    const core::IndexMeta* key = t.KeyIndex();
    const bool timed = key != nullptr && key->IndexType == page::IndexTypeTime;
    labels.emplace_back(timed ? shownName(t.Fields()[key->FieldIDs[0]].FieldName) : "time");
  } else if (!opts.groupBy.empty()) {
    labels.push_back(opts.groupBy);
  }
  const bool grouped = !labels.empty();
  std::vector<int> fieldOf;  // each aggregate's field in a.fields; -1 for count
  for (const Aggregate& g : aggs) {
    labels.push_back(g.field.empty() ? g.func : g.func + ":" + g.field);
    if (g.field.empty()) {
      fieldOf.push_back(-1);
      continue;
    }
    auto it = std::find(a.fields.begin(), a.fields.end(), g.field);
    fieldOf.push_back(int(it - a.fields.begin()));
    if (it == a.fields.end()) a.fields.push_back(g.field);
  }
  auto groups = aggregateQuery(t, m, q, a);
  if (!groups) return Fail(groups.error());
  if (opts.format == Format::Csv) {
    std::vector<Cell> header(labels.begin(), labels.end());
    printCells(Format::Csv, labels, header, out);
  }
  std::vector<Cell> cells;
  for (const AggregateGroup& g : *groups) {
    cells.clear();
    if (grouped) cells.push_back(g.key);
    for (size_t i = 0; i < aggs.size(); ++i) {
      cells.push_back(aggregateCell(aggs[i], g, fieldOf[i] < 0 ? nullptr : &g.stats[fieldOf[i]]));
    }
    printCells(opts.format, labels, cells, out);
  }
  return {};
}

}  // namespace

bool Aggregating(const ReadOptions& opts) {
  return !opts.aggs.empty() || !opts.groupBy.empty() || opts.groupByTime != 0;
}

std::optional<std::string> ParseAggregates(std::string_view list, std::vector<Aggregate>& out) {
  static constexpr std::string_view kFuncs[] = {"count", "sum",   "min", "max",
                                                "avg",   "first", "last"};
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string_view item = list.substr(start, end - start);
    const size_t colon = item.find(':');
    Aggregate a{std::string(item.substr(0, colon)),
                colon == std::string_view::npos ? "" : std::string(item.substr(colon + 1))};
    if (std::find(std::begin(kFuncs), std::end(kFuncs), a.func) == std::end(kFuncs)) {
      return "unknown aggregate \"" + std::string(item) +
             "\" (use count, or sum, min, max, avg, first or last with :FIELD)";
    }
    if (a.func == "count") a.field.clear();
    if (a.func != "count" && a.field.empty())
      return a.func + " needs a column: " + a.func + ":FIELD";
    out.push_back(std::move(a));
    if (end == list.size()) return std::nullopt;
    start = end + 1;
  }
}

std::optional<uint64_t> ParseDuration(std::string_view text, std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},          {"us", 1000},         {"ms", 1000000},      {"s", 1000000000},
      {"m", 60000000000}, {"h", 3600000000000}, {"d", 86400000000000}};
  auto nsOf = [&](std::string_view name) -> std::optional<uint64_t> {
    for (const Unit& u : kUnits) {
      if (u.name == name) return u.ns;
    }
    return std::nullopt;
  };
  const auto columnUnit = nsOf(unit);
  if (!columnUnit || *columnUnit > 1000000000) return std::nullopt;
  const size_t digits = text.find_first_not_of("0123456789");
  uint64_t n = 0;
  const char* end = text.data() + std::min(digits, text.size());
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || p != end || n == 0) return std::nullopt;
  if (digits == std::string_view::npos) return n;
  const auto suffix = nsOf(text.substr(digits));
  if (!suffix) return std::nullopt;
  // n * suffix / columnUnit, when it is whole and fits.
  __extension__ typedef unsigned __int128 Wide;
  const Wide ns = Wide(n) * *suffix;
  if (ns % *columnUnit != 0 || ns / *columnUnit > UINT64_MAX) return std::nullopt;
  return uint64_t(ns / *columnUnit);
}

std::optional<Format> ParseFormat(std::string_view word) {
  if (word == "text") return Format::Text;
  if (word == "csv") return Format::Csv;
  if (word == "json") return Format::Json;
  return std::nullopt;
}

bool IsOperator(std::string_view op) {
  static constexpr std::string_view kOps[] = {"=", "!=", "<", "<=", ">", ">="};
  return IsNullTest(op) || std::find(std::begin(kOps), std::end(kOps), op) != std::end(kOps);
}

bool IsNullTest(std::string_view op) { return op == "is null" || op == "is not null"; }

int64_t SignedMax(size_t width) { return int64_t((uint64_t{1} << (width * 8 - 1)) - 1); }

uint64_t UnsignedMax(size_t width) {
  return width >= 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (width * 8)) - 1;
}

Kind ColumnKind(types::FieldType ft) {
  switch (ft & 0x7F) {
    case types::FieldType_1byte:
      return Kind::Uint8;
    case types::FieldType_2byte:
      return Kind::Int16;
    case types::FieldType_4byte:
      return Kind::Int32;
    case types::FieldType_8byte:
      return Kind::Uint64;
    case types::FieldType_16byte:
    case types::FieldType_32byte:
    case types::FieldType_64byte:
    case types::FieldType_128byte:
    case types::FieldType_256byte:
    case types::FieldType_Dynamicbyte:
    case types::FieldType_Text:
      return Kind::String;
    case types::FieldType_Blob:
      return Kind::Slice;
    case types::FieldType_Float32:
      return Kind::Float32;
    case types::FieldType_Float64:
      return Kind::Float64;
    default:
      return Kind::Other;
  }
}

Result<void> PrintRows(const core::Table& t, const ReadOptions& opts, std::ostream& out) {
  const ModelInfo m = tableModel(t);
  auto q = querySpec(t, m, opts);
  if (!q) return Fail(q.error());
  if (opts.explain) {
    auto text = explainQuery(t, m, *q);
    if (!text) return Fail(text.error());
    out << *text << '\n';
    return {};
  }
  if (Aggregating(opts)) return printAggregates(t, m, *q, opts, out);
  if (opts.count) {
    auto n = countQuery(t, m, *q);
    if (!n) return Fail(n.error());
    out << *n << '\n';
    return {};
  }
  RowPrinter printer(t, opts.format, out);
  printer.Header();
  return runQuery(t, m, *q, [&](const core::Row& row) {
    printer.Print(row);
    return true;
  });
}

Result<int64_t> PrintRowsAt(const core::Table& t, uint64_t key, const ReadOptions& opts,
                            std::ostream& out) {
  const ModelInfo m = tableModel(t);
  auto q = querySpec(t, m, opts);
  if (!q) return Fail(q.error());
  auto match = rowMatcher(t, m, *q);
  if (!match) return Fail(match.error());
  RowPrinter printer(t, opts.format, out);
  if (!opts.count) printer.Header();
  int64_t n = 0;
  auto visit = [&](const core::Row& row) {
    if (!(*match)(row)) return true;
    if (opts.limit >= 0 && n >= opts.limit) return false;
    if (!opts.count) printer.Print(row);
    ++n;
    return true;
  };
  const core::IndexMeta* idx = t.KeyIndex();
  if (idx != nullptr && idx->IndexType == page::IndexTypeTime) {
    // The time index hands the rows over page by page: they print in the order they
    // were stored.
    std::vector<core::Row> rows;
    auto r = t.ScanRows(core::KeyRange::Equal(core::PKBytes(key)), [&](const core::Row& row) {
      rows.push_back(row);
      return true;
    });
    if (!r) return Fail(r.error());
    std::ranges::stable_sort(rows, {}, core::TimeRowKey);
    for (const core::Row& row : rows) {
      if (!visit(row)) break;
    }
  } else {
    auto row = t.GetRow(key);
    if (!row) return Fail(row.error());
    if (*row) visit(**row);
  }
  if (opts.count) out << n << '\n';
  return n;
}

}  // namespace vexa::tool
