// How the tool's commands reach a database file: the checks before an open and the
// read-only open of the read commands.
//
// Thread-safety: none of its own; each call opens its own handle.
#ifndef VEXA_TOOLS_VEXA_OPEN_FILE_H_
#define VEXA_TOOLS_VEXA_OPEN_FILE_H_

#include <memory>
#include <string>

#include "src/db/database.h"
#include "src/util/error.h"

namespace vexa::tool {

// Fails with "no such file" or "not a regular file" unless `path` names a regular
// file: the read commands never create one.
Result<void> ExistingFile(const std::string& path);

// Opens the existing database at `path` for reading only, with the auto-commit
// timer off: the file is never written (a pending log is recovered in memory).
Result<std::unique_ptr<core::DB>> OpenForReading(const std::string& path);

// The live table `name` of `db`, or the error "no table "NAME"".
Result<core::Table*> FindTable(core::DB& db, const std::string& name);

}  // namespace vexa::tool

#endif  // VEXA_TOOLS_VEXA_OPEN_FILE_H_
