// The vexa command-line tool: `vexa exec DBFILE SCRIPT`, `vexa dump DBFILE`,
// `vexa scan DBFILE TABLE [--limit N]`, `vexa get DBFILE TABLE KEY` and
// `vexa verify DBFILE`. Each command returns the process exit code and writes only
// to the given streams, so that tests and fuzz targets call them without a process.
#ifndef VEXA_TOOLS_VEXA_TOOL_H_
#define VEXA_TOOLS_VEXA_TOOL_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "src/db/database.h"
#include "src/util/error.h"

namespace vexa::tool {

// An error as the tool prints it: its text, followed by the name of the fixed error
// at its root in brackets when it has one ("表已存在 [TableExists]").
inline std::string ErrorText(const Error& e) {
  std::string text = e.Text();
  if (std::string_view name = e.Name(); !name.empty()) {
    text += " [";
    text += name;
    text += ']';
  }
  return text;
}

// Opens (or creates) the database with auto-commit off, runs the script's
// operations (one JSON object a line) and closes the database. A failing or
// malformed line is reported as "line N: <error>" on `err`; the database is then
// closed and the result is 1.
int Exec(const std::string& dbPath, std::istream& script, std::ostream& out, std::ostream& err);

// The size of the database file, for the script's file_size operation.
using FileSizeFn = std::function<Result<uint64_t>()>;
// Exec over a database that is already open (on any file, e.g. one in memory);
// closes it.
int ExecOn(std::unique_ptr<core::DB> db, FileSizeFn fileSize, std::istream& script,
           std::ostream& out, std::ostream& err);

// Prints the header record, the free list and every table's catalog record, master
// field list, schema versions and index catalog records, reading the file without
// changing it (under a shared lock: refused while the database is open for
// writing).
int Dump(const std::string& dbPath, std::ostream& out, std::ostream& err);

// Prints the rows of table `table` one a line (format in read_commands.cc),
// through its key index: in primary-key order, or in storage order for a
// time-series table; at most `limit` rows when it is not negative. Opens the
// database for reading only (core::DB::OpenReadOnly): a pending log is recovered
// in memory, nothing is written, and the file must not be open for writing.
int Scan(const std::string& dbPath, const std::string& table, int64_t limit, std::ostream& out,
         std::ostream& err);

// Prints the row of primary key `key` (for a time-series table, every row at time
// `key`). No such row: an error, result 1.
int Get(const std::string& dbPath, const std::string& table, uint64_t key, std::ostream& out,
        std::ostream& err);

// Checks the file's integrity without changing it (core::VerifyFile): prints one
// line per problem and returns 1 when there is any, else prints a one-line summary
// and returns 0. A file that cannot be opened is reported on `err` (result 1).
int Verify(const std::string& dbPath, std::ostream& out, std::ostream& err);

}  // namespace vexa::tool

#endif  // VEXA_TOOLS_VEXA_TOOL_H_
