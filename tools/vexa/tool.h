// The vexa command-line tool: its commands (exec, dump, scan, get, tables, verify,
// compact, backup, help, version) as functions. Each returns the process exit code (0 done, 1
// failed, 2 a usage error) and writes only to the given streams, so that tests and fuzz targets
// call them without a process.
//
// Every failure is one line on the error stream, `vexa: PATH: what went wrong`,
// where PATH is the file the command was working on (usage errors, which have none,
// are `vexa: what went wrong` followed by a line pointing to `vexa help`). An error
// of the library prints its text and, when a fixed error lies at its root, that
// error's English name in parentheses: `表已存在 (TableExists)`.
//
// The read commands (dump, scan, get, tables, verify, and backup for the file it
// copies) never write the file, whatever
// it holds: they open it read-only (a pending log is recovered in memory only), and
// a database open for writing locks them out.
//
// Thread-safety: the commands share no state; each opens the database it works on
// and closes it before it returns. The script's fill_factor operation sets the
// process-wide B+tree fill factor.
#ifndef VEXA_TOOLS_VEXA_TOOL_H_
#define VEXA_TOOLS_VEXA_TOOL_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "src/db/database.h"
#include "src/util/error.h"
#include "tools/vexa/table_read.h"

namespace vexa::tool {

// The whole command line (`args` without the program name): parses it, runs the
// command and returns its exit code. `in` is the script of `exec ... -`.
int Main(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err);

// An error as the tool prints it: the library's text without its leading "vexa: ",
// followed by the name of the fixed error at its root in parentheses when it has one
// ("create table t: 表已存在 (TableExists)").
std::string ErrorText(const Error& e);
// `bytes` for printing a name: control bytes as \xNN, backslashes doubled and, with
// `quotes`, double quotes escaped; Escaped("a\tb") is "a\\x09b".
std::string Escaped(std::string_view bytes, bool quotes = false);
// Prints `vexa: PATH: <ErrorText(e)>` on `err` and returns 1.
int Report(std::ostream& err, std::string_view path, const Error& e);

// Opens (or creates) the database with auto-commit off, runs the script's
// operations (one JSON object a line; exec_command.cc) and closes the database. A
// failing or malformed line is reported as `vexa: SCRIPT: line N: <error>` on `err`,
// where SCRIPT is `scriptName`; the database is then closed and the result is 1.
// `strict` (--strict) refuses a value its column cannot hold exactly instead of
// converting it.
int Exec(const std::string& dbPath, const std::string& scriptName, std::istream& script,
         std::ostream& out, std::ostream& err, bool strict = false);

// The size of the database file, for the script's file_size operation.
using FileSizeFn = std::function<Result<uint64_t>()>;
// Exec over a database that is already open (on any file, e.g. one in memory);
// closes it.
int ExecOn(std::unique_ptr<core::DB> db, FileSizeFn fileSize, const std::string& scriptName,
           std::istream& script, std::ostream& out, std::ostream& err, bool strict = false);

// Prints the header record (times also as UTC dates), the free list and every
// table's catalog record, master field list, schema versions and index catalog
// records, reading the file without changing it (under a shared lock: refused while
// the database is open for writing).
int Dump(const std::string& dbPath, std::ostream& out, std::ostream& err);

// Prints the rows of table `table` that match `opts` (table_read.h), or their
// number.
int Scan(const std::string& dbPath, const std::string& table, const ReadOptions& opts,
         std::ostream& out, std::ostream& err);

// The same for the rows under key `key`: the row of that primary key, or on a
// time-series table every row at time `key`. No matching row: an error, result 1
// (with `opts.count`, a count of 0).
int Get(const std::string& dbPath, const std::string& table, uint64_t key, const ReadOptions& opts,
        std::ostream& out, std::ostream& err);

// Prints each live table: its row count, its live columns (name and type word) and
// its indexes (name, kind, columns).
int Tables(const std::string& dbPath, std::ostream& out, std::ostream& err);

// Checks the file's integrity without changing it (core::VerifyFile): prints one
// line per problem and returns 1 when there is any, else prints a one-line summary
// and returns 0.
int Verify(const std::string& dbPath, std::ostream& out, std::ostream& err);

// Compacts the database (core::DB::Compact): opens it for writing, rewrites it into a
// fresh file of its live data put in its place, and prints the sizes before and after
// ("compacted shop.db: 187000000 bytes (187.0 MB) -> ..."). The one command besides
// exec that writes DBFILE.
int Compact(const std::string& dbPath, std::ostream& out, std::ostream& err);
// Writes a compacted copy of the database to `dest`, a new file (core::DB::Backup),
// reading DBFILE without changing it; refuses a `dest` that exists (FileExists).
// Prints the copy's size.
int Backup(const std::string& dbPath, const std::string& dest, std::ostream& out,
           std::ostream& err);

}  // namespace vexa::tool

#endif  // VEXA_TOOLS_VEXA_TOOL_H_
