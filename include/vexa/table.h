// Typed tables and their queries: a described record type bound to a stored table.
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
//   auto adults = tbl->Query().Where("Age", ">=", 18).OrderBy("Age").All();
//
// UseTable parses the record type once per type (the parsed model is shared by
// every handle of that type), finds the table (named after the type when no name is
// given: "Record" gives "record") and synchronises its columns, or creates it with
// its key index "pk_<name>" over the key column. A table found without its key
// index (a crash between creating the table and its index) gets the index declared
// again. A record type without a VEXA_MODEL description does not compile.
//
// Insert gives the record the key TotalRows + 1 when its key field is 0 (a record
// of a BaseModel type whose key is set must carry exactly that key), converts
// every active column of the model by the type the stored column has (integers cut
// to the column's width in two's complement, numbers into a float32 or float64
// column as the nearest value of its width, floating-point numbers into an integer
// column truncated toward zero, bool as 1 or 0, text and bytes cut or zero-padded to
// fixed columns), and
// hands the values to the storage core. The columns, their record fields
// and their types are worked out once by UseTable; an insert converts into buffers
// that it reuses, so a handle is used by one thread at a time.
//
// Changing records: Update(record) replaces the stored record of the record's ID,
// converting as Insert does; Delete(key) and Query().Where(...).Delete() delete
// records, DeleteBefore(time) the records of a time-series table before a time. A
// deleted record is no longer found, scanned or counted, and its key is never given
// again. A data page left without a live record is freed with its index entries
// (DeleteBefore frees the pages wholly before its time without touching their
// records), and later inserts take freed pages before the file grows.
// A reading of a time-series table is named by its TS and its RecordID (not a
// column: the key the insert gave it, which Insert, Get and queries write into the
// record): Update(record) replaces it in place, Delete(time, recordId) deletes it.
//
// Strict mode (vexa::Options::Strict): Insert and Update refuse, with
// vexa::ErrValueDoesNotFit and before anything is written, a value that the stored
// column cannot hold exactly (longer text or bytes, a fraction, NaN or infinity for
// an integer column, an integer out of its range, a number that float32 rounds), and
// UseTable refuses a field whose type differs from the stored column's.
//
// Reading back: Get(key) returns the record stored under a key; Query() starts a
// query (Where, OrderBy, Limit, Offset, then All, First, Last or Count; see "Queries"
// below; or aggregates: Stats, Sum, Min, Max, Avg, and per group GroupBy(field) or
// GroupByTime(interval) then Stats or Records; see "Aggregates" at Query<T>); CreateIndex(field)
// declares a B-tree index over one column, indexing the rows already stored in the same operation,
// so that queries on that column read through it; CreateIndex(field, true) declares one that
// refuses a second record of a value. Records come back with every field converted from its column;
// a column that a row does not hold reads back as zero. A field dropped from the record type and
// added back later reads its old value in rows written before, when it has its old type word; with
// another one those rows fail to read (vexa::ErrValueUndecodable, naming the row and the field)
// until an Update writes the field. What the way in loses stays lost: text and
// byte sequences are cut to their column's width (a "dynamic" column keeps 12 bytes), integers to a
// narrower column, a double in a float32 column is rounded to float, floating-point numbers in an
// integer column (tables made before float columns, or an integer type word) are stored truncated
// toward zero, and text reads back up to its first zero byte. A "text" or "blob" column keeps
// text and bytes whole, zero bytes included, up to 16 MiB (vexa::ErrLongValueTooLarge beyond;
// a value whose stored bytes are damaged fails its read with vexa::ErrLongValueDamaged, never
// reading back cut short); no index may include one. float and double fields without a
// type word get float32 and float64 columns, which keep every value bit for bit (-0.0, the
// infinities and NaN included); a table that exists keeps the column types its file
// gives it.
//
// Queries. A condition names a record field (by its declared name or its column
// name), an operator ("=", "!=", "<", "<=", ">", ">=") and a value. The value must
// fit the field: a number for a number field (bool counts as one; no NaN, no
// negative number for an unsigned or bool field, no fraction for an integer field),
// text or a byte sequence for a text or byte field; any other value is an error of
// the query naming the field and the value (vexa::ErrConditionValue). The
// value is converted as an insert would convert it into the column, then both it and
// each row's column value are read back in the field's terms and compared there:
// signed fields as signed numbers, unsigned ones and bool as unsigned,
// floating-point ones as numbers (-0.0 equal to 0.0; a stored NaN matches "!=" and
// no other operator), text and byte sequences as unsigned bytes. So a
// condition matches exactly the records whose field, stored and read back, equals
// (or orders against) the value stored the same way: a 40-byte text compared with a
// 32-byte column is compared by its first 32 bytes, 3.9 with a floating-point field
// stored as an integer by 3. A row that does not hold the column (written before it
// was added) compares as zero; one that holds it undecodable (a column dropped and
// added again with another type, in a row written before) matches no condition on it,
// and reading such a row into a record fails with vexa::ErrValueUndecodable.
//
// Which way a query reads (Query<T>::Explain names it), the first that applies:
//   time        a time-series table: its time index. A condition other than != on
//               the time column reads a time range. A query read in time order (no
//               order, or only the time column's; see Order) reads only the data
//               pages whose rows' times meet the range (each data page's range of
//               times is kept in memory) and no condition index. A query that sorts
//               reads the range through the index, only the data pages that can
//               hold rows of it: a data page's time bounds its rows only from
//               below, and the pages named by the index's first page (its first 1362
//               data pages) can hold rows of any time, so a range reads all of those;
//               of the later ones it skips the pages whose time is after the range's
//               end; without a range, a condition index (below) when one applies,
//               else every row.
//   key range   a condition other than != on the key column "_id" of a table whose
//               record embeds BaseModel: the primary index between the bounds of all
//               such conditions. The primary index keys rows by row number, which is
//               the key an insert assigns (an insert refuses a record whose own key
//               is another); the condition on the stored key is checked on every
//               row all the same.
//   index walk  an order on one column with a B-tree index (the first column of
//               none other: composite indexes do not keep key order across their
//               pages) whose keys order its values (integer fields over integer
//               columns, text or byte fields over byte columns), when the query has
//               a limit (First included) or a condition on that column: the index
//               in the asked direction, from the conditions' bound on that column,
//               each row fetched by its primary key as its entry comes, and the read
//               stops once offset and limit are served. Other conditions are checked
//               on the rows it fetches.
//   index       a condition other than != on a column with a B-tree (or composite)
//               index, "=" preferred: the index between the bounds of all
//               conditions on that column, its entries' keys gathered (8 bytes
//               each), then the rows fetched in primary-key order (consecutive keys
//               on one data page read it once) or, on a time-series table, by their
//               record ids: nothing maps a record id to its data page, so the data
//               pages are visited in the time index's order, each once, those whose
//               record-id bounds (in the page header) cannot hold a wanted row
//               skipped. Integer, float32/float64 and text or byte columns read by a
//               field of the same family qualify (float keys are stored so that byte
//               order is numeric order; a floating-point field over an integer
//               column is not looked up through its index).
//   scan        every row, through the key index.
// So when the order column and a condition column differ, a query with a limit
// walks the order's index and filters, one without a limit reads the condition's
// index and sorts. Every condition is checked on every row a path reads, on the
// row's stored bytes before the row is converted, so the paths differ only in what
// they read; only the rows handed over are converted.
//
// Order: without an order, rows come in primary-key order (ascending row numbers) on
// tables with a primary index and in time order on time-series tables. A query
// ordered only by the key column "_id" reads in that order (backwards for desc) and
// stops once the limit is reached; an index walk gives its column's order in the
// same way. Rows of equal values come in primary-key order in both directions, on
// every path. Any other order reads the matching rows and sorts them (stable, ties
// in the order the rows were read: primary-key order, storage order on a
// time-series table; a NaN sorts after every number, or before them all when its
// sign bit is set, as float index keys lie); with a limit it holds only the first
// offset + limit of them while it reads.
// A query of a time-series table without an order, or ordered only by its time
// column (descending: newest first), reads in time order from the time index,
// without sorting: the data pages in the order of their time ranges, rows merged
// only where pages' ranges overlap, its conditions checked on the stored bytes, so
// it holds a few data pages whatever the table's size and stops once its offset and
// limit are served (the newest 100 readings read the last page or two). A time
// range bounds it; a condition index is not used then (the time range is). Rows of
// equal time come in insertion order, newest first in the reverse. The pages' time
// ranges are kept in memory: the first time-ordered read (or time-range Count)
// after the database is opened reads every data page once to learn them, inserts
// keep them current, and any other change of the table (a delete, DeleteBefore, an
// update, a rolled-back transaction, a schema change) makes the next read learn them
// again. A Count whose only conditions are on the time column counts whole pages
// from those ranges and reads only the pages across its bounds. Other orders on a
// time-series table read its time range (or condition index, or every row) and
// sort. Offset and limit apply after ordering; a negative limit means none. Count
// counts the matching records and ignores order, offset and limit. Last reads the
// reverse order from its end when the query has no limit (the newest record of a
// time-series table is one page read); with a limit it reads the query forward.
//
// Explain's text: the path, then how the order is had, then offset and limit:
//   scan | key range I | index NAME range I | index NAME all | time range I
//        | time | time scan
//   [ order asc|desc]           the path gives the asked order ("time order" and
//                               "time range I order": read in time order)
//   [ sort F asc|desc, ...]     the rows are sorted (fields as the query named them;
//                               "time" for a time-series table's time)
//   [ offset N] [ limit N]
// where an interval I is "[30, 40]", "(30, ..)" (".." an open side; round brackets
// exclude the bound), "= 7", or "empty" when the conditions allow no value (nothing
// is read). For example: "index ix_Age range [30, 40] order asc limit 20",
// "scan sort Score desc limit 10", "key range [100, 200)", "time order asc",
// "time range [1000, ..) order desc limit 100", "time scan sort Value desc".
//
// Lifetimes: a Table and a Query share what they read with each other and with the
// DB's other handles, so either may outlive the other, and both may outlive the DB:
// once the DB is closed or destroyed, their operations return vexa::ErrClosed
// (wrapped as "vexa: insert: ...", "vexa: query: ...", and so on).
//
// Thread-safety: reads and inserts take the database's lock, but a handle converts
// through buffers of its own, so one handle is used by one thread at a time (copies
// are independent handles). A Query is used on one thread at a time; it holds copies
// of the values it was given.
#ifndef VEXA_TABLE_H_
#define VEXA_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <vexa/db.h>
#include <vexa/describe.h>
#include <vexa/error.h>

namespace vexa {

template <class T>
class Table;
template <class T>
class Query;
struct QuerySpec;  // a query's conditions, order, offset and limit (the library's own)
template <class T>
[[nodiscard]] Result<Table<T>> UseTable(DB& db, std::string_view name = {});

// A number an aggregate gives, in the terms of its field: int64_t for a signed
// integer field, uint64_t for an unsigned integer or bool field, double for a
// floating-point one (and for an integer sum beyond 64 bits; see FieldStats).
using Number = std::variant<int64_t, uint64_t, double>;

// The number as a double (the nearest one for an integer beyond 2^53).
inline double AsDouble(const Number& n) {
  return std::visit([](auto x) { return static_cast<double>(x); }, n);
}

// The aggregates of one number field over the records of a query (or of a group):
//   Count  the records; of a std::optional field, those that hold a value (every
//          aggregate skips the nulls; a group's record count is GroupStats's);
//   Sum    their values added: an integer field's exactly (added in 128 bits, so no
//          overflow while adding), given as the field's Number type when the total
//          fits it and otherwise as the double nearest the total (check with
//          std::holds_alternative<double>); a floating-point field's added as
//          double in the records' order. 0 of the field's type for no record;
//   Avg    Sum / Count as a double (from the exact integer total); none for no record;
//   Min, Max  the least and greatest value; none for no record;
//   First, Last  the value of the first and the last record in the query's order
//          (time order on a time-series table, key order otherwise, the OrderBy
//          order when one is given); none for no record.
// A stored NaN counts as a record and makes Sum and Avg NaN, as adding it does; Min
// and Max skip NaNs (as std::fmin and std::fmax do: none when every value is NaN);
// First and Last give it as stored. -0.0 and 0.0 are equal to Min and Max (the first
// seen is kept).
struct FieldStats {
  int64_t Count = 0;
  Number Sum = int64_t{0};
  std::optional<double> Avg;
  std::optional<Number> Min, Max;
  std::optional<Number> First, Last;
};

// What a group is formed by: the grouping field's value (int64_t for a signed
// integer field, uint64_t for an unsigned integer or bool one, double for a
// floating-point one, std::string for text and byte fields: text up to its first
// zero byte, bytes without the zero bytes that end them), or the start of a time
// bucket (uint64_t).
using GroupKey = std::variant<int64_t, uint64_t, double, std::string>;

// A group's key and the aggregates of a field over its records (Stats.Count is the
// number of records in the group).
struct GroupStats {
  GroupKey Key;
  FieldStats Stats;
};

// A group's key, its number of records, and its first and last record in the
// query's order (GroupedQuery<T>::Records).
template <class T>
struct GroupRecords {
  GroupKey Key;
  int64_t Count = 0;
  T First{};
  T Last{};
};

template <class T>
class GroupedQuery;

namespace detail {

class TableHandle;

struct TableState;   // the stored table and the model, shared by handles and queries
struct InsertState;  // one handle's insert plan and buffers

// Where an untyped read puts its records: for each matching row, `next(ctx)` gives
// the record (of the model's type) to read the row into, or nullptr to stop.
struct RecordSink {
  void* ctx = nullptr;
  void* (*next)(void* ctx) = nullptr;
};

// A value that a condition compares with: a view of a copy that `hold` keeps alive
// (a string literal is held as text).
struct HeldValue {
  Value value;
  std::shared_ptr<const void> hold;
};
template <class V>
HeldValue Hold(V v) {
  using Held = std::conditional_t<std::is_convertible_v<V, std::string_view> &&
                                      !std::is_same_v<std::decay_t<V>, std::string>,
                                  std::string, V>;
  auto held = std::make_shared<const Held>(std::move(v));
  return HeldValue{Value::Of(*held), held};
}

// The untyped UseTable: `recordRef` describes a pointer to the record type.
[[nodiscard]] Result<TableHandle> OpenTable(DB& db, const TypeDesc& recordRef,
                                            std::string_view name);

// The untyped half of Table<T>: records of the model's type travel as void*.
class TableHandle {
 public:
  TableHandle(const TableHandle& other);
  TableHandle& operator=(const TableHandle& other);
  TableHandle(TableHandle&&) noexcept;
  TableHandle& operator=(TableHandle&&) noexcept;
  ~TableHandle();

 private:
  template <class T>
  friend class vexa::Table;
  friend class QueryHandle;
  friend struct vexa::internal::Access;
  friend Result<TableHandle> OpenTable(DB& db, const TypeDesc& recordRef, std::string_view name);

  TableHandle(std::shared_ptr<const TableState> state, std::unique_ptr<InsertState> insert);

  const std::string& Name() const;
  [[nodiscard]] Result<void> Insert(void* record);
  // Reads the record stored under `key` into `record`; false when there is none.
  [[nodiscard]] Result<bool> Get(uint64_t key, void* record) const;
  [[nodiscard]] Result<void> CreateIndex(std::string_view field, bool unique);
  // Replaces the stored record of the key held in `record` (read, not changed).
  [[nodiscard]] Result<void> Update(void* record);
  [[nodiscard]] Result<void> Delete(uint64_t key);
  [[nodiscard]] Result<void> DeleteReading(uint64_t time, uint64_t recordId);
  [[nodiscard]] Result<int64_t> DeleteBefore(uint64_t time);

  std::shared_ptr<const TableState> state_;
  std::unique_ptr<InsertState> insert_;
};

struct CursorState;  // a query read in batches (the library's own)

// The untyped half of Query<T>::ForEach and Rows: a query read one batch at a time.
class QueryCursor {
 public:
  QueryCursor(QueryCursor&&) noexcept;
  QueryCursor& operator=(QueryCursor&&) noexcept;
  ~QueryCursor();

  // Reads the next batch of matching records (about one data page's worth) into
  // the records `sink` gives; false, with no record read, once the query is over.
  [[nodiscard]] Result<bool> Next(RecordSink sink);

 private:
  friend class QueryHandle;
  QueryCursor(std::shared_ptr<const TableState> table, std::unique_ptr<CursorState> state);

  std::shared_ptr<const TableState> table_;
  std::unique_ptr<CursorState> state_;
};

// How GroupedQuery<T> groups a query's records: by the value of `field`, or with
// `byTime` by time buckets `interval` wide.
struct GroupSpec {
  std::string field;
  bool byTime = false;
  uint64_t interval = 0;
};

// Where GroupedQuery<T>::Records puts its groups: for each group, `next(ctx, key,
// count, &first, &last)` sets the records to read the group's first and last record
// into.
struct GroupSink {
  void* ctx = nullptr;
  void (*next)(void* ctx, GroupKey key, int64_t count, void** first, void** last) = nullptr;
};

// A RecordSink that appends to a std::vector<T>.
template <class T>
RecordSink VectorSink(std::vector<T>& out) {
  return RecordSink{
      &out, [](void* ctx) -> void* { return &static_cast<std::vector<T>*>(ctx)->emplace_back(); }};
}

// A RecordSink that fills a std::optional<T> once.
template <class T>
RecordSink OptionalSink(std::optional<T>& out) {
  return RecordSink{&out, [](void* ctx) -> void* {
                      auto* o = static_cast<std::optional<T>*>(ctx);
                      return o->has_value() ? nullptr : &o->emplace();
                    }};
}

// The untyped half of Query<T>.
class QueryHandle {
 public:
  QueryHandle(const QueryHandle& other);
  QueryHandle& operator=(const QueryHandle& other);
  QueryHandle(QueryHandle&&) noexcept;
  QueryHandle& operator=(QueryHandle&&) noexcept;
  ~QueryHandle();

 private:
  template <class T>
  friend class vexa::Query;
  template <class T>
  friend class vexa::GroupedQuery;

  explicit QueryHandle(const TableHandle& table);

  void Where(std::string field, std::string op, HeldValue value);
  void OrderBy(std::string field, bool desc);
  void Limit(int64_t n);
  void Offset(int64_t n);
  // Reads the matching records, in order, into the records `sink` gives; only the
  // first one when `firstOnly`.
  [[nodiscard]] Result<void> Read(RecordSink sink, bool firstOnly) const;
  // Reads the last matching record in order (Query<T>::Last) into the record `sink`
  // gives, if there is one.
  [[nodiscard]] Result<void> ReadLast(RecordSink sink) const;
  [[nodiscard]] Result<int64_t> Count() const;
  [[nodiscard]] Result<std::string> Explain() const;
  // Deletes the matching records (after the offset, up to the limit); how many.
  [[nodiscard]] Result<int64_t> Delete() const;
  // The query read in batches.
  QueryCursor Stream() const;
  // The aggregates of `field` (with no field, only the counts) over the records
  // All would return: one group, or the groups of `group` when it is given.
  [[nodiscard]] Result<std::vector<GroupStats>> Aggregate(const GroupSpec* group,
                                                          const std::string& field) const;
  // Each group's key, count, and first and last record, into `sink`.
  [[nodiscard]] Result<void> GroupRecords(const GroupSpec& group, GroupSink sink) const;

  std::shared_ptr<const TableState> table_;
  std::unique_ptr<QuerySpec> spec_;
};

}  // namespace detail

// The record type T bound to a stored table. Copies are independent handles of the
// same table.
template <class T>
class Table {
 public:
  // Inserts the record. When T embeds BaseModel or TimeSeriesModel and its key field
  // is 0, the record gets the key TotalRows + 1, written into the field. A BaseModel
  // record whose ID is set is inserted only when its ID is that key: an ID given
  // before (the same record inserted twice, or one of a deleted record) is refused
  // with vexa::ErrKeyExists, a greater one with vexa::ErrKeyNotNext, and nothing is
  // written. The insert is in the cache until the next commit. Errors: "vexa:
  // insert: %w" around those, vexa::ErrDuplicateKey (a unique index holds the
  // record's value), or the storage error (for example a row longer than a data
  // page, vexa::ErrRowTooLarge, or vexa::ErrClosed once the database was closed).
  // A failed insert leaves the record as it was passed (its key too).
  //
  // Rolled-back transactions: records inserted in a transaction that is rolled back
  // keep the keys they were given, though their rows are gone and the table gives
  // those keys again. Such a record can be inserted again as it is, in any order: a
  // key above the table's counter that an insert was given, in this open of the
  // database, is taken as free and the record gets the next key (written into it).
  // Once another record took its key it is refused with vexa::ErrKeyExists; set its
  // ID to 0 to insert it as a new record.
  //
  //   Order o{...};
  //   (void)db.Update([&]() -> vexa::Result<void> {
  //     if (auto r = orders.Insert(o); !r) return r;   // o.ID is 8
  //     return vexa::Fail(vexa::ErrInvalid);           // rolled back: o.ID stays 8
  //   });
  //   orders.Insert(o);                                // stored, o.ID is the next key
  [[nodiscard]] Result<void> Insert(T& record) { return handle_.Insert(&record); }

  // The record stored under `key`, or none. For a record type embedding BaseModel
  // the key is the row's primary key, which is the key Insert assigns: one descent
  // of the primary index and one data page, and the record's stored key must equal
  // `key` (a record inserted with a key of its own that differs from its row number
  // is not found by it). For a time-series record type the key is the time: the
  // first record stored at that time. Without a base model the key is the row
  // number. Error: "vexa: get: %w" around vexa::ErrValueUndecodable (the row holds a
  // field of the record under another column type: see "Reading back" above) or the
  // storage error (a damaged page, or vexa::ErrClosed).
  [[nodiscard]] Result<std::optional<T>> Get(uint64_t key) const {
    T record{};
    Result<bool> found = handle_.Get(key, &record);
    if (!found) return Fail(found.error());
    if (!*found) return std::nullopt;
    return record;
  }

  // A query over this table; it may outlive the handle.
  vexa::Query<T> Query() const { return vexa::Query<T>(handle_); }

  // Replaces the stored record of `record`'s key with `record`, every column
  // converted as Insert converts it; indexes whose key changed follow. The key is the
  // record's ID when T embeds BaseModel, and its TS and RecordID (the reading, as
  // Insert, Get and queries fill them in) when T embeds TimeSeriesModel: a reading
  // keeps its time (to move it, Delete it and Insert it again).
  //   auto r = readings.Query().Where("Celsius", ">", 1000.0).First();  // a bad reading
  //   (*r)->Celsius = 21.5;
  //   readings.Update(**r);
  // One operation: refused before anything is written when no live record has the
  // key (vexa::ErrRowNotFound, also for the ID or RecordID 0), when a unique index
  // holds a changed value for another record (vexa::ErrDuplicateKey), or for a record
  // type without a key of its own (vexa::ErrNotSupported). Errors: "vexa: update: %w"
  // around those, vexa::ErrValueDoesNotFit (strict mode), vexa::ErrClosed or the
  // storage error.
  [[nodiscard]] Result<void> Update(const T& record) {
    return handle_.Update(const_cast<T*>(&record));
  }
  // Deletes the record of `key`: it is no longer found, scanned or counted, its key
  // is never given again. One operation. Errors: "vexa: delete: %w" around
  // vexa::ErrRowNotFound (no live record of the key), vexa::ErrNotSupported (a
  // time-series table: see the next Delete and DeleteBefore), vexa::ErrClosed or the
  // storage error.
  [[nodiscard]] Result<void> Delete(uint64_t key) { return handle_.Delete(key); }
  // Deletes one reading of a time-series table (T embeds TimeSeriesModel): the one
  // of record id `recordId` at `time` (a record's RecordID and TS), as one operation;
  // it reads only the data pages that can hold the time. Errors: "vexa: delete: %w"
  // around vexa::ErrRowNotFound (no live reading of that time and id),
  // vexa::ErrNotSupported (a table keyed by ID), vexa::ErrClosed or the storage error.
  //   readings.Delete(bad.TS, bad.RecordID);
  [[nodiscard]] Result<void> Delete(uint64_t time, uint64_t recordId) {
    return handle_.DeleteReading(time, recordId);
  }
  // Deletes every record of a time-series table (T embeds TimeSeriesModel) whose TS
  // is before `time`, as one operation, and returns how many (retention). The rows
  // leave scans, queries and counts; the others keep their TS and record ids. The
  // data pages whose records all lie before `time` go to the free list with the next
  // commit, for later inserts:
  //   auto gone = readings.DeleteBefore(now - kDayMs);
  // Errors: "vexa: delete before: %w" around vexa::ErrNotSupported (a table keyed by
  // ID), vexa::ErrClosed or the storage error.
  [[nodiscard]] Result<int64_t> DeleteBefore(uint64_t time) { return handle_.DeleteBefore(time); }

  // Declares a B-tree index over the column of `field` (a field or column name) and
  // indexes the rows stored so far, as one operation; nothing to do when the column
  // has such an index already. A `unique` index refuses an insert or update that
  // would give a second record the column's value (vexa::ErrDuplicateKey), values
  // being one value when a Where(field, "=", ...) matches both: -0.0 is 0.0, text
  // is its bytes up to the first zero byte (other values: their stored bytes).
  // Records stored before the column was added hold its zero, in the index as in
  // every read. On a time-series table the index names each record by its record
  // id, and DeleteBefore takes the deleted records' entries out:
  //   auto ok = readings.CreateIndex("Sensor");
  //   auto sensor3 = readings.Query().Where("Sensor", "=", 3).All();  // time order
  // Errors:
  // "vexa: create index <field>: %w" around vexa::ErrFieldNotFound (no such active
  // column), vexa::ErrDuplicateKey (a unique index over records that share a
  // value; nothing is declared), vexa::ErrIndexExists (the column's index is unique
  // and `unique` is false, or the other way round), vexa::ErrClosed or the storage
  // error.
  [[nodiscard]] Result<void> CreateIndex(std::string_view field, bool unique = false) {
    return handle_.CreateIndex(field, unique);
  }

  // The stored table's name.
  const std::string& Name() const { return handle_.Name(); }

 private:
  template <class U>
  friend Result<Table<U>> UseTable(DB& db, std::string_view name);
  friend struct internal::Access;

  explicit Table(detail::TableHandle handle) : handle_(std::move(handle)) {}

  detail::TableHandle handle_;
};

// A query of a typed table: conditions, order, offset and limit, then All, First, Last or
// Count (what matches and which way a query reads: "Queries" at the top of this
// file). Errors of All, First and Count: "vexa: query: unknown field <name>", "vexa:
// query: unknown operator <op>", and read errors as "vexa: query: %w" (vexa::ErrClosed
// once the database was closed).
template <class T>
class Query {
 public:
  // Adds a condition: the field (or column) `field` compared by `op` ("=", "!=",
  // "<", "<=", ">", ">=") with `value`, converted as an insert would convert it.
  template <class V>
  Query& Where(std::string field, std::string op, V value) {
    query_.Where(std::move(field), std::move(op), detail::Hold(std::move(value)));
    return *this;
  }
  // Adds a null test on a std::optional field (a nullable column): `op` "is null"
  // or "is not null". A comparison above never matches a null; a column that is not
  // nullable is never null.
  //   auto unknown = people.Query().Where("Age", "is null").Count();
  Query& Where(std::string field, std::string op) {
    query_.Where(std::move(field), std::move(op), detail::Hold(uint64_t{0}));
    return *this;
  }
  // Orders by `field`, descending when `desc`; later orders break ties of earlier ones.
  Query& OrderBy(std::string field, bool desc = false) {
    query_.OrderBy(std::move(field), desc);
    return *this;
  }
  // At most `n` records (negative: no limit).
  Query& Limit(int64_t n) {
    query_.Limit(n);
    return *this;
  }
  // Skips the first `n` records.
  Query& Offset(int64_t n) {
    query_.Offset(n);
    return *this;
  }

  // The matching records in order, after the offset and up to the limit.
  [[nodiscard]] Result<std::vector<T>> All() const {
    std::vector<T> out;
    if (auto r = query_.Read(detail::VectorSink(out), false); !r) return Fail(r.error());
    return out;
  }

  // Calls `fn(const T&)` with the matching records in order, as All would return
  // them, until it returns false (when it returns bool). The records are read one
  // batch at a time, about one data page's worth, and `fn` runs between reads,
  // without the database's lock: it may use the database, and memory stays flat
  // however many records match. Queries that sort (an order no path gives, or
  // other than the time column on a time-series table) still read and sort the
  // matches first (at most offset + limit of them with a limit) and only hand them
  // out in batches; a condition-index read first gathers the matching keys; an index
  // walk, a key order and a time order read on from where the last batch ended.
  // Records inserted while the read goes on may be seen. Errors as for All.
  template <class F>
  [[nodiscard]] Result<void> ForEach(F&& fn) const {
    detail::QueryCursor cursor = query_.Stream();
    std::vector<T> batch;
    for (;;) {
      batch.clear();
      Result<bool> more = cursor.Next(detail::VectorSink(batch));
      if (!more) return Fail(more.error());
      if (!*more) return {};
      for (const T& record : batch) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, const T&>>) {
          fn(record);
        } else if (!fn(record)) {
          return {};
        }
      }
    }
  }

  // The matching records as a range read as ForEach reads them:
  //   auto rows = query.Rows();
  //   for (const T& r : rows) ...
  //   if (!rows.Status()) ... the error that ended the loop early
  // (`for (const T& r : query.Rows())` alone works too, but hides the error.)
  class RowRange;
  RowRange Rows() const { return RowRange(query_.Stream()); }
  // The first matching record (after the offset), or none.
  [[nodiscard]] Result<std::optional<T>> First() const {
    std::optional<T> first;
    if (auto r = query_.Read(detail::OptionalSink(first), true); !r) return Fail(r.error());
    return first;
  }
  // The last matching record in the query's order: the one All would return last
  // (after the offset, within the limit), or none.
  //   auto newest = readings.Query().Where("Sensor", "=", 3).Last();
  // Without a limit the query is read backwards and stops at its first record where
  // the order allows it (key order, time order: the newest reading reads one data
  // page or two); with a limit it is read forwards, up to the limit. Errors as for
  // All.
  [[nodiscard]] Result<std::optional<T>> Last() const {
    std::optional<T> last;
    if (auto r = query_.ReadLast(detail::OptionalSink(last)); !r) return Fail(r.error());
    return last;
  }
  // The number of matching records; order, offset and limit play no part.
  [[nodiscard]] Result<int64_t> Count() const { return query_.Count(); }
  // The way All would read, as one line ("Explain's text" at the top of this file),
  // for example "index ix_Age range [30, 40] order asc limit 20". Reads nothing.
  // Errors as for All (an unknown field or operator, a value that does not fit).
  [[nodiscard]] Result<std::string> Explain() const { return query_.Explain(); }
  // Deletes the matching records (after the offset, up to the limit; order plays no
  // part in which) and returns how many. The matches are read first; each delete is
  // then an operation of its own (on a time-series table, of the reading's time and
  // record id), so a commit may fall between them. Errors as for All, and "vexa:
  // delete: %w" as Table::Delete's.
  [[nodiscard]] Result<int64_t> Delete() const { return query_.Delete(); }

  // Aggregates. Each reads the records All would return (order, offset and limit
  // apply) once and folds each row in as it comes, one accumulator per group: the
  // aggregates hold no record themselves (Records holds two per group), though a
  // query that sorts (as ForEach says) still gathers its matches first. `field` names a number
  // field (integer, bool or floating-point) by its declared or column name; FieldStats says what
  // each value is (exact integer sums, NaN, an empty match). Errors as for All, and
  // vexa::ErrFieldValueKind for a field that is not a number.

  // Every aggregate of `field` at once, in one read:
  //   auto s = readings->Query().Where("Sensor", "=", 3).Stats("Celsius");
  //   if (s && s->Avg) printf("%lld readings, mean %.2f\n", (long long)s->Count, *s->Avg);
  [[nodiscard]] Result<FieldStats> Stats(const std::string& field) const {
    auto groups = query_.Aggregate(nullptr, field);
    if (!groups) return Fail(groups.error());
    return std::move(groups->front().Stats);
  }
  // The sum of `field` (0 for no record): shop->Query().Sum("Price").
  [[nodiscard]] Result<Number> Sum(const std::string& field) const {
    return pick(field, &FieldStats::Sum);
  }
  // The least value of `field`, none for no record: readings->Query().Min("Celsius").
  [[nodiscard]] Result<std::optional<Number>> Min(const std::string& field) const {
    return pick(field, &FieldStats::Min);
  }
  // The greatest value of `field`, none for no record.
  [[nodiscard]] Result<std::optional<Number>> Max(const std::string& field) const {
    return pick(field, &FieldStats::Max);
  }
  // The mean of `field`, none for no record.
  [[nodiscard]] Result<std::optional<double>> Avg(const std::string& field) const {
    return pick(field, &FieldStats::Avg);
  }

  // The records grouped by the value of `field` (any field: numbers, text, bytes):
  //   auto perSensor = readings->Query().GroupBy("Sensor").Stats("Celsius");
  //   auto latest = readings->Query().GroupBy("Sensor").Records();  // g.Last: newest
  // See GroupedQuery. An unknown field is an error of its Stats or Records.
  GroupedQuery<T> GroupBy(std::string field) const {
    return GroupedQuery<T>(query_, detail::GroupSpec{std::move(field), false, 0});
  }
  // The records of a time-series table grouped by time bucket: the bucket of a
  // record at time TS starts at TS - TS % interval (buckets are aligned to
  // multiples of `interval`, in the time column's unit; times are unsigned, and the
  // time index holds times below 2^63):
  //   auto perMinute = readings->Query().Where("TS", ">=", from).Where("TS", "<", to)
  //                        .GroupByTime(60).Stats("Celsius");
  // Errors of its Stats and Records: vexa::ErrInvalid for an interval of 0,
  // vexa::ErrNotSupported on a table without a time index.
  GroupedQuery<T> GroupByTime(uint64_t interval) const {
    return GroupedQuery<T>(query_, detail::GroupSpec{{}, true, interval});
  }

 private:
  friend class Table<T>;

  template <class M>
  Result<M> pick(const std::string& field, M FieldStats::*member) const {
    auto s = Stats(field);
    if (!s) return Fail(s.error());
    return std::move((*s).*member);
  }

  explicit Query(const detail::TableHandle& table) : query_(table) {}

  detail::QueryHandle query_;
};

// The records of a query, one batch at a time (Query<T>::Rows). An input range: it
// is iterated once.
template <class T>
class Query<T>::RowRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const T& operator*() const { return range_->batch_[range_->pos_]; }
    const T* operator->() const { return &range_->batch_[range_->pos_]; }
    iterator& operator++() {
      range_->advance();
      return *this;
    }
    void operator++(int) { range_->advance(); }
    bool operator==(std::default_sentinel_t) const { return range_->batch_.empty(); }

   private:
    friend class RowRange;
    explicit iterator(RowRange* range) : range_(range) {}
    RowRange* range_;
  };

  // Reads the first batch (once).
  iterator begin() {
    if (!started_) {
      started_ = true;
      fill();
    }
    return iterator(this);
  }
  std::default_sentinel_t end() const { return {}; }
  // The error that ended the iteration, or success.
  const Result<void>& Status() const { return status_; }

 private:
  friend class Query<T>;
  explicit RowRange(detail::QueryCursor cursor) : cursor_(std::move(cursor)) {}

  void fill() {
    batch_.clear();
    pos_ = 0;
    Result<bool> more = cursor_.Next(detail::VectorSink(batch_));
    if (!more) status_ = Fail(more.error());
  }
  void advance() {
    if (++pos_ >= batch_.size()) fill();
  }

  detail::QueryCursor cursor_;
  std::vector<T> batch_;
  size_t pos_ = 0;
  bool started_ = false;
  Result<void> status_;
};

// A query's records in groups (Query<T>::GroupBy, GroupByTime): one group per value
// of the grouping field, or per time bucket, that has records, in ascending key
// order (numbers as numbers, text as bytes; -0.0 and 0.0 are one group, and NaNs one
// group of each sign, after or before every number as a query sorts them). Each
// call reads the records All would return once and keeps one accumulator per
// group, not the records (a query that sorts still gathers its matches first). Errors as for
// Query<T>::Stats, and those GroupBy and GroupByTime name. Thread-safety as for Query.
template <class T>
class GroupedQuery {
 public:
  // Each group's key and the aggregates of `field` over its records (FieldStats),
  // or with no field only each group's record count (Stats.Count):
  //   for (const vexa::GroupStats& g : *tbl->Query().GroupByTime(60).Stats("Celsius"))
  //     printf("%llu: max %.1f\n", (unsigned long long)std::get<uint64_t>(g.Key),
  //            vexa::AsDouble(*g.Stats.Max));
  [[nodiscard]] Result<std::vector<GroupStats>> Stats(const std::string& field = {}) const {
    return query_.Aggregate(&group_, field);
  }
  // Each group's key, record count, and first and last record in the query's order
  // (time order on a time-series table): the latest reading of each sensor is
  //   auto latest = readings->Query().GroupBy("Sensor").Records();   // (*latest)[i].Last
  // Holds two records per group.
  [[nodiscard]] Result<std::vector<GroupRecords<T>>> Records() const {
    std::vector<GroupRecords<T>> out;
    detail::GroupSink sink{
        &out, [](void* ctx, GroupKey key, int64_t count, void** first, void** last) {
          auto& g = static_cast<std::vector<GroupRecords<T>>*>(ctx)->emplace_back();
          g.Key = std::move(key);
          g.Count = count;
          *first = &g.First;
          *last = &g.Last;
        }};
    if (auto r = query_.GroupRecords(group_, sink); !r) return Fail(r.error());
    return out;
  }

 private:
  friend class Query<T>;
  GroupedQuery(detail::QueryHandle query, detail::GroupSpec group)
      : query_(std::move(query)), group_(std::move(group)) {}

  detail::QueryHandle query_;
  detail::GroupSpec group_;
};

// Binds T to the table `name` (the default table name of T when empty: the type's
// name with its first letter lower-cased), creating the table and its key index
// "pk_<name>" on first use. For a table that exists, it adds the columns of T the
// table lacks and drops the columns that T no longer has (the key columns "_id" and
// "_ts" are never dropped, no column's type is changed), and declares the key index
// again if a crash left the table without it. The record type is parsed once.
// Errors: "vexa: parse model: %w" (a field of a type no column can hold: "unsupported
// type: <type>"), in strict mode "vexa: use table <name>: %w" around
// vexa::ErrColumnTypeDiffers or vexa::ErrTypeWordUnknown (nothing changed),
// "vexa: create table <name>: %w" (vexa::ErrTableNameTooLong for a
// name over 24 bytes; vexa::ErrClosed once the database was closed), "vexa: create
// index for <name>: %w", and for a table whose key index was declared under another
// name (by another program or the vexa tool) "vexa: table <name>: its key index is
// named \"<index>\", not \"pk_<name>\" as the model layer names it".
template <class T>
Result<Table<T>> UseTable(DB& db, std::string_view name) {
  static_assert(detail::kDescribedRecord<T>,
                "vexa::UseTable<T>: the record type T has no description; describe it "
                "once, beside its definition, with VEXA_MODEL(T, ...)");
  Result<detail::TableHandle> handle = detail::OpenTable(db, TypeOf<T*>(), name);
  if (!handle) return Fail(handle.error());
  return Table<T>(std::move(*handle));
}

}  // namespace vexa

#endif  // VEXA_TABLE_H_
