// vexa scan, vexa get and vexa tables: a table's rows and a file's tables, read
// through a read-only open (the rows' forms are in table_read.h).
#include <cinttypes>
#include <memory>
#include <ostream>
#include <string>

#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/db/database.h"
#include "src/model/internal_access.h"
#include "tools/vexa/open_file.h"
#include "tools/vexa/table_read.h"
#include "tools/vexa/tool.h"

namespace vexa::tool {

namespace {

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

// Names are printed escaped (Escaped): a control byte in a name prints visibly.
void listTable(const TableListing& t, std::ostream& out) {
  out << "table " << Escaped(t.Name) << ": " << t.Rows << (t.Rows == 1 ? " row" : " rows") << " ("
      << t.Inserted << " inserted, " << t.Deleted << " deleted)\n";
  for (const ColumnListing& c : t.Columns)
    out << "  column " << Escaped(c.Name) << ": " << c.Type << "\n";
  for (const IndexListing& i : t.Indexes) {
    out << "  index " << Escaped(i.Name) << ": " << (i.Unique ? "unique " : "") << i.Kind << " on ";
    for (size_t k = 0; k < i.Columns.size(); ++k) out << (k ? ", " : "") << Escaped(i.Columns[k]);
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
  auto listed =
      (*db)->VisitTables([&](const core::Table& t) { listTable(internal::ListTable(t), out); });
  auto closed = (*db)->Close();
  if (!listed) return Report(err, dbPath, listed.error());
  if (!closed) return Report(err, dbPath, closed.error());
  return 0;
}

}  // namespace vexa::tool
