// vexa scan, vexa get and vexa tables: a table's rows and a file's tables, read
// through a read-only open (the rows' forms are in table_read.h).
#include <cinttypes>
#include <memory>
#include <ostream>
#include <string>

#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/db/database.h"
#include "src/storage/page.h"
#include "tools/vexa/open_file.h"
#include "tools/vexa/table_read.h"
#include "tools/vexa/tool.h"

namespace vexa::tool {

namespace {

using util::Sprintf;

// Runs `read` on table `table` of the database at `dbPath`, opened for reading, and
// closes it; a failure of either is reported against the file.
template <class Read>
int withTable(const std::string& dbPath, const std::string& table, std::ostream& err, Read read) {
  auto db = OpenForReading(dbPath);
  if (!db) return Report(err, dbPath, db.error());
  Result<void> r;
  if (auto t = FindTable(**db, table); !t) {
    r = Fail(t.error());
  } else {
    r = read(**t);
  }
  auto closed = (*db)->Close();
  if (!r) return Report(err, dbPath, r.error());
  if (!closed) return Report(err, dbPath, closed.error());
  return 0;
}

// The name of an index kind, for the listing.
const char* indexKind(uint8_t type) {
  switch (type) {
    case page::IndexTypeTime:
      return "time";
    case page::IndexTypePrimary:
      return "primary";
    case page::IndexTypeStr:
    case page::IndexTypeBTree:
      return "btree";
    case page::IndexTypeCompose:
      return "composite";
    default:
      return "unknown";
  }
}

std::string columnName(const core::Table& t, uint8_t position) {
  if (position >= t.Fields().size()) return Sprintf("#%u", unsigned(position));
  const std::string& stored = t.Fields()[position].FieldName;
  return stored.substr(0, stored.find('\0'));
}

void listTable(const core::Table& t, std::ostream& out) {
  out << "table " << t.Info().NameString() << ": " << t.TotalRows()
      << (t.TotalRows() == 1 ? " row\n" : " rows\n");
  for (uint8_t p : t.ActivePositions()) {
    out << "  column " << columnName(t, p) << ": " << TypeWord(t.Fields()[p].FieldType) << "\n";
  }
  for (const core::IndexMeta& m : t.IndexCatalog().Metas()) {
    out << "  index " << m.Name() << ": " << indexKind(m.IndexType) << " (type " << int(m.IndexType)
        << ") on ";
    for (int k = 0; k < m.FieldCnt && k < int(m.FieldIDs.size()); ++k) {
      out << (k ? ", " : "") << columnName(t, m.FieldIDs[k]);
    }
    out << "\n";
  }
}

}  // namespace

int Scan(const std::string& dbPath, const std::string& table, const ReadOptions& opts,
         std::ostream& out, std::ostream& err) {
  return withTable(dbPath, table, err,
                   [&](const core::Table& t) { return PrintRows(t, opts, out); });
}

int Get(const std::string& dbPath, const std::string& table, uint64_t key, const ReadOptions& opts,
        std::ostream& out, std::ostream& err) {
  return withTable(dbPath, table, err, [&](const core::Table& t) -> Result<void> {
    auto n = PrintRowsAt(t, key, opts, out);
    if (!n) return Fail(n.error());
    if (*n == 0 && !opts.count && opts.limit != 0) {
      return Fail(Error::Format("no row with key %" PRIu64 " in table \"%s\"%s", key, table.c_str(),
                                opts.where.empty() ? "" : " that matches"));
    }
    return {};
  });
}

int Tables(const std::string& dbPath, std::ostream& out, std::ostream& err) {
  auto db = OpenForReading(dbPath);
  if (!db) return Report(err, dbPath, db.error());
  for (const core::Table* t : (*db)->Tables()) listTable(*t, out);
  if (auto closed = (*db)->Close(); !closed) return Report(err, dbPath, closed.error());
  return 0;
}

}  // namespace vexa::tool
