// What the public handles of the model layer hold behind their opaque pointers: the
// database a DB shares with its tables and queries, the stored table and model that
// the handles of one table share, and each handle's own insert plan.
//
// Lifetimes: a DB, its tables and their queries all hold the DBState, so the core
// database (and with it every core::Table that a TableState points to) stays in
// memory while any of them is left. Closing (or destroying) the DB closes the core
// database and marks the state closed; the handles check that mark first and the
// core refuses page operations after Close, so an operation through a handle left
// behind returns ErrClosed and never reads freed memory.
//
// Thread-safety: `closed` is atomic; a TableState is read-only after UseTable except
// for its read positions, worked out once under a once_flag; an InsertState belongs
// to one handle and is used by one thread at a time.
#ifndef VEXA_MODEL_TABLE_STATE_H_
#define VEXA_MODEL_TABLE_STATE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <vexa/describe.h>
#include <vexa/model.h>
#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/db/database.h"
#include "src/model/convert.h"
#include "src/model/model_info.h"
#include "src/util/error.h"

namespace vexa::detail {

struct DBState {
  explicit DBState(std::unique_ptr<core::DB> c) : core(std::move(c)) {}

  std::unique_ptr<core::DB> core;  // never null; closed once `closed` is set
  std::atomic<bool> closed{false};
  Options options;  // as DB::Open was given them

  // ErrClosed, wrapped as "<op>: %w", once the database was closed or destroyed.
  Result<void> CheckOpen(std::string_view op) const;
};

// The stored table and the model, shared by the handles of one table (copies
// included) and by their queries.
struct TableState {
  std::shared_ptr<DBState> db;
  core::Table* coreTable = nullptr;  // owned by db->core
  std::shared_ptr<const ModelInfo> model;
  std::string name;
  // The record field of each model column (AllFields order), none where the record
  // has no such field.
  std::vector<std::optional<FieldPath>> fields;
  std::optional<FieldPath> pkField;  // the record's key field, when it has one
  NumberReader readKey = nullptr;    // reads pkField as an integer (set with it)
  // The record's embedded TimeSeriesModel, for a time-series record.
  std::optional<FieldPath> seriesBase;
  int timePosition = -1;  // master position of a time-series table's time column

  // The TimeSeriesModel inside a time-series record.
  TimeSeriesModel& Series(void* record) const {
    return *static_cast<TimeSeriesModel*>(seriesBase->Resolve(record));
  }

  // In strict mode, ErrValueDoesNotFit (naming the field) when a column of `plan`
  // cannot hold the record's value exactly; success otherwise.
  Result<void> CheckStrict(std::span<const ColumnSource> plan, void* record) const;
  // How a change names a reading of a time-series table (for a row of a keyed
  // table: recordId is its key).
  struct ReadingName {
    int64_t time = 0;
    uint64_t recordId = 0;
  };
  // The name of a reading read from a time-series table; none when the row does not
  // hold the time column.
  std::optional<ReadingName> NameOf(const core::Row& row) const;
  // Writes the columns of `row` into the record (and, for a time-series record, the
  // reading's record id into its RecordID). ErrValueUndecodable (wrapped with the
  // row's key and the field) when the row holds a column the record reads under
  // another type (row.h); the record is then left as it was.
  Result<void> ReadRow(const core::Row& row, void* record) const;

 private:
  // Where each model column is read from in a row; worked out by the first read and
  // again when the master list has grown since (a column of this model dropped and
  // revived through another handle has a new position). `readFor_` is the length of
  // the master list they were worked out for.
  mutable std::mutex readMu_;
  mutable std::atomic<size_t> readFor_{SIZE_MAX};
  mutable std::vector<int> readPositions_;
};

// One handle's insert plan: the columns active in the stored table when the plan
// was made, and the buffers an insert converts into.
struct InsertState {
  std::unordered_set<std::string> activeColumns;
  std::vector<ColumnSource> plan;         // the columns Insert hands over, in table order
  int keyColumn = -1;                     // the key column's place in `plan`, or -1
  std::vector<types::FieldValue> values;  // reused by every insert
};

// Makes `plan` again from the columns now active in the stored table.
void RefreshInsertPlan(const TableState& table, InsertState& plan);

}  // namespace vexa::detail

#endif  // VEXA_MODEL_TABLE_STATE_H_
