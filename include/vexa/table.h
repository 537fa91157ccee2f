// Typed tables: a described record type bound to a stored table.
//
//   struct Record : vexa::BaseModel {
//     std::string Name;
//     int64_t Age;
//     int64_t Score;
//   };
//   VEXA_MODEL(Record, vexa::base<vexa::BaseModel>,
//              (Name, "32byte"), (Age, "8byte"), (Score, "8byte"));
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
// every active column of the model by the type the stored column has (integers cut
// to the column's width in two's complement, floating-point numbers truncated toward
// zero, bool as 1 or 0, text and bytes cut or zero-padded to fixed columns), and
// hands the values to the storage core. The columns, their record fields
// and their types are worked out once by UseTable; an insert converts into buffers
// that it reuses, so a handle is used by one thread at a time.
//
// Reading back: Get(key) returns the record stored under a key; Query() starts a
// query (Where, OrderBy, Limit, Offset, then All, First or Count; what matches and
// which way each query reads are in include/vexa/query.h); CreateIndex(field) declares a
// B-tree index over one column, indexing the rows already stored in the same
// operation, so that queries on that column read through it. Records come back with
// every field converted from its column; a column that a row does not hold reads
// back as zero. What the way in loses stays lost: text and byte sequences are cut to
// their column's width (a "dynamic" column keeps 12 bytes), integers to a narrower
// column, floating-point numbers are stored truncated toward zero as integers, and
// text reads back up to its first zero byte.
//
// Thread-safety: reads and inserts take the database's lock, but a handle converts
// through buffers of its own, so one handle is used by one thread at a time (copies
// are independent handles). A Table refers to the table owned by its DB and must not
// be used after the DB is closed.
#ifndef VEXA_TABLE_H_
#define VEXA_TABLE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <vexa/db.h>
#include <vexa/describe.h>
#include <vexa/error.h>
#include <vexa/query.h>

namespace vexa {

struct ModelInfo;
struct ColumnSource;
namespace core {
class Table;
}

// Where an untyped query puts its records: for each matching row, `next(ctx)` gives
// the record (of the model's type) to read the row into, or nullptr to stop.
struct RecordSink {
  void* ctx = nullptr;
  void* (*next)(void* ctx) = nullptr;
};

// The part of a typed table that does not depend on the record type. The lower-case
// members are the untyped halves of Table<T> and Query<T>, which give them records
// of the model's type through void*.
class TableBase {
 public:
  TableBase(const TableBase& other);
  TableBase& operator=(const TableBase& other);
  TableBase(TableBase&&) noexcept;
  TableBase& operator=(TableBase&&) noexcept;
  ~TableBase();

  // The stored table's name.
  const std::string& Name() const;
  // The key index's name: "pk_" followed by the table name.
  std::string pkIndexName() const { return "pk_" + Name(); }

  // For the library's own tools and tests (their headers are not installed): the
  // parsed model, the core table, the names of the columns active in the stored
  // table when the handle was made, and the columns that Insert hands over, in
  // table order.
  const ModelInfo& Model() const;
  core::Table& CoreTable() const;
  const std::unordered_set<std::string>& ActiveColumns() const;
  const std::vector<ColumnSource>& Columns() const;
  // Reloads ActiveColumns (and the insert plan built on it) from the stored table.
  void refreshActiveColumns();

  // Reads the record stored under `key` into `record`; false when there is none.
  [[nodiscard]] Result<bool> get(uint64_t key, void* record) const;
  // Reads the rows matching `q`, in order, into the records `sink` gives.
  [[nodiscard]] Result<void> query(const QuerySpec& q, RecordSink sink) const;
  // The number of rows matching the conditions of `q`.
  [[nodiscard]] Result<int64_t> count(const QuerySpec& q) const;
  // Declares a B-tree index over the column of `field` over the rows stored so far.
  [[nodiscard]] Result<void> createIndex(std::string_view field);

 protected:
  // The typed Insert, on a record of the model's type.
  [[nodiscard]] Result<void> insert(void* record);

 private:
  struct Impl;
  explicit TableBase(std::unique_ptr<Impl> impl);

  friend Result<TableBase> useTable(DB& db, const Result<std::shared_ptr<const ModelInfo>>& model,
                                    const TypeDesc& type, std::string_view name);

  std::unique_ptr<Impl> impl_;
};

template <class T>
class Query;

// The record type T bound to a stored table.
template <class T>
class Table : public TableBase {
 public:
  explicit Table(TableBase base) : TableBase(std::move(base)) {}

  // Inserts the record. When T embeds BaseModel or TimeSeriesModel and its key field
  // is 0, the record gets the key TotalRows + 1, written into the field. The
  // insert is in the cache until the next commit. Errors: "vexa: insert: %w" around
  // the storage error (for example a row longer than a data page, or
  // vexa::ErrClosed after Close).
  [[nodiscard]] Result<void> Insert(T& record) { return insert(&record); }

  // The record stored under `key`, or none. For a record type embedding BaseModel
  // the key is the row's primary key, which is the key Insert assigns: one descent
  // of the primary index and one data page, and the record's stored key must equal
  // `key` (a record inserted with a key of its own that differs from its row number
  // is not found by it). For a time-series record type the key is the time: the
  // first record stored at that time. Without a base model the key is the row
  // number. Error: "vexa: get: %w" around the storage error (a damaged page).
  [[nodiscard]] Result<std::optional<T>> Get(uint64_t key) const {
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
  // "字段未找到" (no such active column), "operation not supported by this index" (a
  // time-series table, whose rows cannot be fetched by primary key) or the storage
  // error.
  [[nodiscard]] Result<void> CreateIndex(std::string_view field) { return createIndex(field); }
};

// A query of a typed table: conditions, order, offset and limit (the fields of the
// query record), then All, First or Count; include/vexa/query.h says what matches and
// which way a query reads. The builder holds copies of the values it is given and
// refers to its table, which must outlive it. Errors of All, First and Count:
// "vexa: query: unknown field <name>", "vexa: query: unknown operator <op>", and
// read errors as "vexa: query: %w".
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
  [[nodiscard]] Result<std::vector<T>> All() const {
    std::vector<T> out;
    RecordSink sink{&out, [](void* ctx) -> void* {
                      return &static_cast<std::vector<T>*>(ctx)->emplace_back();
                    }};
    if (auto r = table->query(spec(), sink); !r) return Fail(r.error());
    return out;
  }
  // The first matching record (after the offset), or none.
  [[nodiscard]] Result<std::optional<T>> First() const {
    QuerySpec s = spec();
    s.limit = 1;
    std::optional<T> first;
    RecordSink sink{&first, [](void* ctx) -> void* {
                      auto* f = static_cast<std::optional<T>*>(ctx);
                      return f->has_value() ? nullptr : &f->emplace();
                    }};
    if (auto r = table->query(s, sink); !r) return Fail(r.error());
    return first;
  }
  // The number of matching records; order, offset and limit play no part.
  [[nodiscard]] Result<int64_t> Count() const { return table->count(spec()); }

  const Table<T>* table;
  std::vector<whereClause> wheres;
  std::vector<orderClause> orders;
  int64_t limit = -1;
  int64_t offset = 0;

 private:
  QuerySpec spec() const { return QuerySpec{wheres, orders, limit, offset}; }
};

// The untyped UseTable: `model` is the parsed model of `type` (or its error).
[[nodiscard]] Result<TableBase> useTable(DB& db,
                                         const Result<std::shared_ptr<const ModelInfo>>& model,
                                         const TypeDesc& type, std::string_view name);

// Parses the model of the record type `t` (or of a pointer to one).
[[nodiscard]] Result<std::shared_ptr<const ModelInfo>> parseSharedModel(const TypeDesc& t);

namespace detail {

// The parsed model of T, parsed once per type.
template <class T>
const Result<std::shared_ptr<const ModelInfo>>& CachedModel() {
  static const Result<std::shared_ptr<const ModelInfo>> model = parseSharedModel(TypeOf<T*>());
  return model;
}

}  // namespace detail

// Binds T to the table `name` (the default table name of T when empty: the type's
// name with its first letter lower-cased), creating the table and its key index
// "pk_<name>" on first use. For a table that exists, it adds the columns of T the
// table lacks and drops the columns that T no longer has (the key columns "_id" and
// "_ts" are never dropped, no column's type is changed), and declares the key index
// again if a crash left the table without it. The record type is parsed once.
// Errors: "vexa: parse model: %w" (a field of a type no column can hold: "unsupported
// type: <type>"), "vexa: create table <name>: %w", "vexa: create index for <name>: %w".
template <class T>
[[nodiscard]] Result<Table<T>> UseTable(DB& db, std::string_view name = {}) {
  Result<TableBase> base = useTable(db, detail::CachedModel<T>(), TypeOf<T>(), name);
  if (!base) return Fail(base.error());
  return Table<T>(std::move(*base));
}

}  // namespace vexa

#endif  // VEXA_TABLE_H_
