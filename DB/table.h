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
// Reading back: Get(key) returns the record stored under a key; Query() starts a
// query (Where, OrderBy, Limit, Offset, then All, First or Count; the engine and its
// rules are in DB/query.h); CreateIndex(field) declares a B-tree index over one
// column, indexing the rows already stored in the same operation, so that queries on
// that column read through it. Records come back with every field converted from its
// column (DB/convert_back.h, which lists what the way in loses); a column that a row
// does not hold reads back as zero.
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
#include "DB/query.h"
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

  // The untyped parts of the reads of Table<T> and Query<T>; `record` points to a
  // record of the model's type.
  // Writes the columns of `row` into the record.
  void readRow(const core::Row& row, void* record) const;
  // Reads the record stored under `key` into `record`; false when there is none.
  Result<bool> get(uint64_t key, void* record) const;
  // Declares a B-tree index over the column of `field` over the rows stored so far.
  Result<void> createIndex(std::string_view field);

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
  // Where each model column is read from in a row, and into which record field;
  // worked out by the first read.
  mutable std::vector<int> readPositions_;
  mutable std::vector<std::optional<FieldPath>> readFields_;
};

template <class T>
class Query;

// The record type T bound to a stored table.
template <class T>
class Table : public TableBase {
 public:
  explicit Table(TableBase base) : TableBase(std::move(base)) {}

  // Inserts the record; may write its key field.
  // Error: "vexa: insert: <core error>".
  Result<void> Insert(T& record) { return insert(&record); }

  // The record stored under `key`, or none. For a record type embedding BaseModel
  // the key is the row's primary key, which is the key Insert assigns: one descent
  // of the primary index and one data page, and the record's stored key must equal
  // `key` (a record inserted with a key of its own that differs from its row number
  // is not found by it; see DB/query.h). For a time-series record type the key is
  // the time: the first record stored at that time. Without a base model the key is
  // the row number. Error: "vexa: get: <core error>".
  Result<std::optional<T>> Get(uint64_t key) const {
    T record{};
    Result<bool> found = get(key, &record);
    if (!found) return Fail(found.error());
    if (!*found) return std::nullopt;
    return record;
  }

  // A query over this table.
  vexa::Query<T> Query() const { return vexa::Query<T>(*this); }

  // Declares a B-tree index over the column of `field` (a field or column name) and
  // indexes the rows stored so far, as one operation; nothing to do when the column
  // has such an index already. Errors: "vexa: create index <field>: %w" around
  // core::ErrFieldNotFound (no such active column), index::ErrNotSupported (a
  // time-series table, whose rows cannot be fetched by primary key) or the core's
  // error.
  Result<void> CreateIndex(std::string_view field) { return createIndex(field); }
};

// A query of a typed table: conditions, order, offset and limit (the fields of the
// query record), then All, First or Count. The builder holds copies of the values it
// is given and refers to its table, which must outlive it.
template <class T>
class Query {
 public:
  explicit Query(const Table<T>& table) : table(&table) {}

  // Adds a condition: the field (or column) `field` compared by `op` ("=", "!=",
  // "<", "<=", ">", ">=") with `value`, converted as an insert would convert it.
  template <class V>
  Query& Where(std::string field, std::string op, V value) {
    wheres.push_back(whereClause::Make(std::move(field), std::move(op), std::move(value)));
    return *this;
  }
  // Orders by `field`, descending when `desc`; later orders break ties of earlier ones.
  Query& OrderBy(std::string field, bool desc = false) {
    orders.push_back({std::move(field), desc});
    return *this;
  }
  // At most `n` records (negative: no limit).
  Query& Limit(int64_t n) {
    limit = n;
    return *this;
  }
  // Skips the first `n` records.
  Query& Offset(int64_t n) {
    offset = n;
    return *this;
  }

  // The matching records in order, after the offset and up to the limit.
  Result<std::vector<T>> All() const {
    std::vector<T> out;
    auto r = runQuery(table->CoreTable(), table->Model(), spec(), [&](const core::Row& row) {
      T record{};
      table->readRow(row, &record);
      out.push_back(std::move(record));
      return true;
    });
    if (!r) return Fail(r.error());
    return out;
  }
  // The first matching record (after the offset), or none.
  Result<std::optional<T>> First() const {
    QuerySpec s = spec();
    s.limit = 1;
    std::optional<T> first;
    auto r = runQuery(table->CoreTable(), table->Model(), s, [&](const core::Row& row) {
      first.emplace();
      table->readRow(row, &*first);
      return false;
    });
    if (!r) return Fail(r.error());
    return first;
  }
  // The number of matching records; order, offset and limit play no part.
  Result<int64_t> Count() const { return countQuery(table->CoreTable(), table->Model(), spec()); }

  const Table<T>* table;
  std::vector<whereClause> wheres;
  std::vector<orderClause> orders;
  int64_t limit = -1;
  int64_t offset = 0;

 private:
  QuerySpec spec() const { return QuerySpec{wheres, orders, limit, offset}; }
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
