// Typed tables: a described record type bound to a stored table.
//
//   struct Record : vexa::BaseModel {
//     std::string Name;
//     int64_t Age;
//     int64_t Score;
//   };
//   VEXA_MODEL(Record, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Age, "8byte"), (Score,
//   "8byte"));
//
//   auto tbl = vexa::UseTable<Record>(db, "test");   // Result<vexa::Table<Record>>
//   Record r{};
//   r.Name = "Ann";
//   auto ok = tbl->Insert(r);                        // r.ID is now the row's key
//
// UseTable parses the record type once per type (the parsed model is shared by
// every handle of that type), finds the table (named after the type when no name is
// given: "Record" gives "record") and synchronises its columns, or creates it with
// its key index "pk_<name>" over the key column. A table found without its key
// index (a crash between creating the table and its index) gets the index declared
// again.
//
// Insert gives the record the key TotalRows + 1 when its key field is 0, converts
// every active column of the model (DB/convert.h), by the type the stored column
// has, and hands the values to the core table. The columns, their record fields
// and their types are worked out once by UseTable; an insert converts into buffers
// that it reuses, so a handle is used by one thread at a time.
//
// A Table refers to the core table owned by its DB and must not be used after the
// DB is closed.
#ifndef VEXA_DB_TABLE_H_
#define VEXA_DB_TABLE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "DB/convert.h"
#include "DB/core/table.h"
#include "DB/db.h"
#include "DB/describe.h"
#include "DB/types.h"

namespace vexa {

// The part of a typed table that does not depend on the record type.
class TableBase {
 public:
  const std::string& Name() const { return name_; }
  const ModelInfo& Model() const { return *model_; }
  core::Table& CoreTable() const { return *coreTable_; }
  // Names of the columns active in the stored table when the handle was made.
  const std::unordered_set<std::string>& ActiveColumns() const { return activeColumns_; }
  // The columns that Insert hands over, in table order.
  const std::vector<ColumnSource>& Columns() const { return plan_; }
  // The key index's name: "pk_" followed by the table name.
  std::string pkIndexName() const { return "pk_" + name_; }

  // Reloads ActiveColumns (and the insert plan built on it) from the stored table.
  void refreshActiveColumns();

 protected:
  TableBase() = default;

  // The typed Insert, on a record of the model's type.
  Result<void> insert(void* record);

  friend Result<TableBase> useTable(DB& db, const Result<std::shared_ptr<const ModelInfo>>& model,
                                    const TypeDesc& type, std::string_view name);

 private:
  core::Table* coreTable_ = nullptr;
  std::shared_ptr<const ModelInfo> model_;
  std::string name_;
  std::unordered_set<std::string> activeColumns_;
  std::vector<ColumnSource> plan_;
  std::optional<FieldPath> pkField_;       // the record's key field, when it has one
  std::vector<types::FieldValue> values_;  // reused by every insert
};

// The record type T bound to a stored table.
template <class T>
class Table : public TableBase {
 public:
  explicit Table(TableBase base) : TableBase(std::move(base)) {}

  // Inserts the record; may write its key field.
  // Error: "vexa: insert: <core error>".
  Result<void> Insert(T& record) { return insert(&record); }
};

// The untyped UseTable: `model` is the parsed model of `type` (or its error).
Result<TableBase> useTable(DB& db, const Result<std::shared_ptr<const ModelInfo>>& model,
                           const TypeDesc& type, std::string_view name);

namespace detail {

// The parsed model of T, parsed once per type.
template <class T>
const Result<std::shared_ptr<const ModelInfo>>& CachedModel() {
  static const Result<std::shared_ptr<const ModelInfo>> model =
      []() -> Result<std::shared_ptr<const ModelInfo>> {
    Result<ModelInfo> m = ParseModel(TypeOf<T*>());
    if (!m) return Fail(m.error());
    return std::make_shared<const ModelInfo>(std::move(*m));
  }();
  return model;
}

}  // namespace detail

// Binds T to the table `name` (the default table name of T when empty), creating
// the table and its key index on first use, synchronising its columns otherwise.
// Errors: "vexa: parse model: %w", "vexa: create table <name>: %w",
// "vexa: create index for <name>: %w".
template <class T>
Result<Table<T>> UseTable(DB& db, std::string_view name = {}) {
  Result<TableBase> base = useTable(db, detail::CachedModel<T>(), TypeOf<T>(), name);
  if (!base) return Fail(base.error());
  return Table<T>(std::move(*base));
}

}  // namespace vexa

#endif  // VEXA_DB_TABLE_H_
