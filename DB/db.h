// The model-layer database: the face of vexa for applications.
//
//   auto db = vexa::DB::Open("app.db");            // Result<std::unique_ptr<vexa::DB>>
//   auto people = vexa::UseTable<Person>(**db);     // Result<vexa::Table<Person>>
//   Person p{...};
//   people->Insert(p);                              // assigns p.ID when it is 0
//   (*db)->Close();
//
// A DB wraps and owns the storage core's database handle. UseTable (DB/table.h)
// binds a described record type to a stored table: it creates the table with its
// key index on first use and, for an existing table, brings its columns in line
// with the record type (syncSchema).
//
// Thread-safety: as the core handle's. An application writes from one thread; the
// auto-commit timer, when its delay is positive, commits on a thread of its own.
#ifndef VEXA_DB_DB_H_
#define VEXA_DB_DB_H_

#include <chrono>
#include <memory>
#include <string>

#include "DB/core/db.h"
#include "DB/core/util/error.h"
#include "DB/types.h"

namespace vexa {

class DB {
 public:
  // Opens or creates the database file at `path`.
  // Error: "vexa: open <path>: <core error>".
  static Result<std::unique_ptr<DB>> Open(const std::string& path);

  // Closes the database if Close was not called (its error is lost).
  ~DB() = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Stops the auto-commit timer, commits, and closes the file; the core's result.
  // The DB and its tables must not be used afterwards.
  Result<void> Close();
  // The delay after the last write at which the timer commits; 0 or less: never.
  void SetAutoCommitDelay(std::chrono::nanoseconds d);
  // The number of dirty cached pages at which a commit runs; 0 or less: never.
  void SetDirtyThreshold(int threshold);
  // Commits the core database now.
  Result<void> Commit();

  // The core database handle.
  core::DB& Core() { return *coreDB_; }

 private:
  explicit DB(std::unique_ptr<core::DB> coreDB);

  std::unique_ptr<core::DB> coreDB_;
};

// Brings the stored table's active columns in line with the model's own columns
// (Fields): adds the model columns the table lacks, in model order, then drops the
// table's columns that the model no longer has, in stored order. The key columns
// "_id" and "_ts" are never dropped; no column's type is changed. Every failure of
// a single addition or drop is ignored.
void syncSchema(core::Table& coreTbl, const ModelInfo& model);

}  // namespace vexa

#endif  // VEXA_DB_DB_H_
