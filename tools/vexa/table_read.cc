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

// A value of the text and CSV forms: a number in decimal, text as `quote` writes it,
// other bytes as 0x and hexadecimal.
std::string valueText(const types::Value& v, std::string (*quote)(std::string_view)) {
  if (auto n = numberText(v)) return *n;
  const types::Bytes& b = std::get<types::Bytes>(v);
  if (auto text = slotText(b)) return quote(*text);
  return "0x" + hex(b);
}

nlohmann::ordered_json jsonValue(const types::Value& v) {
  if (const auto* x = std::get_if<uint8_t>(&v)) return *x;
  if (const auto* x = std::get_if<int16_t>(&v)) return *x;
  if (const auto* x = std::get_if<int32_t>(&v)) return *x;
  if (const auto* x = std::get_if<uint64_t>(&v)) return *x;
  if (std::holds_alternative<float>(v) || std::holds_alternative<double>(v)) {
    return jsonFloat(*numberText(v));
  }
  const types::Bytes& b = std::get<types::Bytes>(v);
  if (auto text = slotText(b)) return std::string(*text);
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
      line += c.Value ? valueText(*c.Value, quotedText) : "?";
    }
    out_ << line << '\n';
  }

  // The value of live column `p` as the model layer reads it: zero when the row does
  // not hold the column; none when the row holds it undecodable.
  std::optional<types::Value> liveValue(const core::Row& row, uint8_t p) const {
    const core::ColumnValue* c = row.Column(p);
    if (c == nullptr) return zeroValue(t_.Fields()[p].FieldType);
    return c->Value;
  }

  void printCsv(const core::Row& row) {
    std::string line;
    for (size_t i = 0; i < live_.size(); ++i) {
      if (i > 0) line += ',';
      if (auto v = liveValue(row, live_[i])) line += valueText(*v, csvField);
    }
    out_ << line << '\n';
  }

  void printJson(const core::Row& row) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (uint8_t p : live_) {
      auto v = liveValue(row, p);
      obj[std::string(shownName(t_.Fields()[p].FieldName))] = v ? jsonValue(*v) : nullptr;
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

}  // namespace

std::optional<Format> ParseFormat(std::string_view word) {
  if (word == "text") return Format::Text;
  if (word == "csv") return Format::Csv;
  if (word == "json") return Format::Json;
  return std::nullopt;
}

bool IsOperator(std::string_view op) {
  static constexpr std::string_view kOps[] = {"=", "!=", "<", "<=", ">", ">="};
  return std::find(std::begin(kOps), std::end(kOps), op) != std::end(kOps);
}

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
      return Kind::String;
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
