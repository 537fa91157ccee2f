// vexa scan and vexa get: print a table's rows, decoded by their own schema
// versions, one a line.
//
// A line is the row's columns in its slot order, `name=value` separated by blanks:
// integer columns in decimal (1-byte and 8-byte columns unsigned, 2- and 4-byte ones
// signed), byte-string columns as text in double quotes when their bytes up to the
// first zero byte are printable UTF-8 and only zero bytes follow (quotes and
// backslashes escaped), otherwise as hex (0x...); a column that cannot be decoded
// in that row (it was revived with another width) prints as `?`.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "src/catalog/index_meta_page.h"
#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/db/database.h"
#include "tools/vexa/tool.h"

namespace vexa::tool {

namespace {

using util::Sprintf;

// True when `b` is valid UTF-8 without control characters.
bool printableUTF8(std::span<const uint8_t> b) {
  for (size_t i = 0; i < b.size();) {
    const uint8_t c = b[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > b.size()) return false;
    if (n == 1 && (c < 0x20 || c == 0x7F)) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::string bytesText(const types::Bytes& b) {
  size_t end = 0;
  while (end < b.size() && b[end] != 0) ++end;
  bool zerosAfter = true;
  for (size_t i = end; i < b.size(); ++i) zerosAfter = zerosAfter && b[i] == 0;
  const std::span<const uint8_t> text(b.data(), end);
  if (zerosAfter && printableUTF8(text)) {
    std::string out = "\"";
    for (uint8_t c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += char(c);
    }
    return out + "\"";
  }
  std::string out = "0x";
  for (uint8_t c : b) out += Sprintf("%02x", c);
  return out;
}

std::string valueText(const types::Value& v) {
  if (const auto* x = std::get_if<uint8_t>(&v)) return Sprintf("%u", unsigned(*x));
  if (const auto* x = std::get_if<int16_t>(&v)) return Sprintf("%d", int(*x));
  if (const auto* x = std::get_if<int32_t>(&v)) return Sprintf("%" PRId32, *x);
  if (const auto* x = std::get_if<uint64_t>(&v)) return Sprintf("%" PRIu64, *x);
  return bytesText(std::get<types::Bytes>(v));
}

void printRow(const core::Table& t, const core::Row& row, std::ostream& out) {
  std::string line;
  for (const core::ColumnValue& c : row.Columns) {
    if (!line.empty()) line += ' ';
    const std::string& name = t.Fields()[c.Position].FieldName;
    line.append(name, 0, name.find('\0'));
    line += '=';
    line += c.Value ? valueText(*c.Value) : "?";
  }
  out << line << '\n';
}

// Opens the database for reading only (a pending log is recovered in memory, the file
// is never written) and finds the table.
struct Opened {
  std::unique_ptr<core::DB> db;
  core::Table* table = nullptr;
};

Result<Opened> open(const std::string& dbPath, const std::string& tableName) {
  // Reading never creates a database.
  std::error_code ec;
  if (!std::filesystem::exists(dbPath, ec))
    return Fail(Error::Format("no database file %s", dbPath.c_str()));
  auto db = core::DB::OpenReadOnly(dbPath);
  if (!db) return Fail(db.error());
  Opened o{std::move(*db), nullptr};
  o.db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  o.table = o.db->FindTable(tableName);
  if (o.table == nullptr) {
    (void)o.db->Close();
    return Fail(Error::Format("no table %s", tableName.c_str()));
  }
  return o;
}

// Closes the database; a read that failed keeps its error.
int finish(Opened& o, const Result<void>& r, std::ostream& err) {
  auto closed = o.db->Close();
  if (!r) {
    err << "vexa: " << ErrorText(r.error()) << "\n";
    return 1;
  }
  if (!closed) {
    err << "vexa: " << ErrorText(closed.error()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int Scan(const std::string& dbPath, const std::string& tableName, int64_t limit, std::ostream& out,
         std::ostream& err) {
  auto o = open(dbPath, tableName);
  if (!o) {
    err << "vexa: " << ErrorText(o.error()) << "\n";
    return 1;
  }
  int64_t printed = 0;
  Result<void> r;
  if (limit != 0) {
    r = o->table->ScanRows(core::KeyRange::All(), [&](const core::Row& row) {
      printRow(*o->table, row, out);
      return limit < 0 || ++printed < limit;
    });
  }
  return finish(*o, r, err);
}

int Get(const std::string& dbPath, const std::string& tableName, uint64_t key, std::ostream& out,
        std::ostream& err) {
  auto o = open(dbPath, tableName);
  if (!o) {
    err << "vexa: " << ErrorText(o.error()) << "\n";
    return 1;
  }
  const core::IndexMeta* idx = o->table->KeyIndex();
  bool found = false;
  Result<void> r;
  if (idx != nullptr && idx->IndexType == page::IndexTypeTime) {
    // A time-series table: the rows at that time.
    r = o->table->ScanRows(core::KeyRange::Equal(core::PKBytes(key)), [&](const core::Row& row) {
      printRow(*o->table, row, out);
      found = true;
      return true;
    });
  } else {
    auto row = o->table->GetRow(key);
    if (!row) {
      r = Fail(row.error());
    } else if (*row) {
      printRow(*o->table, **row, out);
      found = true;
    }
  }
  if (r && !found) r = Fail(Error::Format("no row with key %" PRIu64, key));
  return finish(*o, r, err);
}

}  // namespace vexa::tool
