// The vexa command-line tool: `vexa exec DBFILE SCRIPT` and `vexa dump DBFILE`.
// Each command returns the process exit code and writes only to the given streams.
#ifndef VEXA_TOOLS_VEXA_TOOL_H_
#define VEXA_TOOLS_VEXA_TOOL_H_

#include <istream>
#include <ostream>
#include <string>

namespace vexa::tool {

// Opens (or creates) the database with auto-commit off, runs the script's
// operations (one JSON object a line) and closes the database. A failing or
// malformed line is reported as "line N: <error>" on `err`; the database is then
// closed and the result is 1.
int Exec(const std::string& dbPath, std::istream& script, std::ostream& out, std::ostream& err);

// Prints the header record, the free list and every table's catalog record, master
// field list, schema versions and index catalog records, reading the file without
// changing it.
int Dump(const std::string& dbPath, std::ostream& out, std::ostream& err);

}  // namespace vexa::tool

#endif  // VEXA_TOOLS_VEXA_TOOL_H_
