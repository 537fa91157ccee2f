// Errors and Result<T>: how every operation of vexa reports a failure.
//
// vexa never throws across its API: every operation that can fail returns a
// Result<T> (std::expected<T, Error>), and every such function is [[nodiscard]].
// An Error is one of
//   - a fixed error: one of the constants below (vexa::ErrTableExists, ...), with a
//     fixed text and a stable English name. Two fixed errors are the same error
//     exactly when they are the same constant;
//   - a message error: a text built at the point of failure;
//   - a wrapped error: a text of its own plus the error it wraps (its cause).
//     Its full text is "outer: inner", and Is() looks through the cause chain.
//
// An application prints Text() and tells one failure from the others with Is():
//
//   auto t = vexa::UseTable<Person>(*db);
//   if (!t && t.error().Is(vexa::ErrTableNameTooLong)) ...
//
// Name() gives the name of the fixed error at the root of the chain ("TableExists"
// for vexa::ErrTableExists), for logs and tools; the texts are the library's own and
// stay as they are.
//
// This header is the first that every public header of vexa includes: it stops a
// compilation for a language older than C++23 with one message.
//
// Thread-safety: errors are small immutable values (a pointer and a shared
// string/cause), cheap to copy and safe to share between threads.
#ifndef VEXA_ERROR_H_
#define VEXA_ERROR_H_

#include <version>

#if __cplusplus <= 202002L || !defined(__cpp_lib_expected)
#error "vexa needs C++23 (std::expected): compile with -std=c++23 (CMake: link vexa::vexa)"
// Ends the compilation here, so that the message above is the only one.
#include <vexa: compilation stopped>
#endif

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vexa {

// A fixed error: a constant with a stable name and a fixed text, defined once at
// namespace scope.
struct ErrorDef {
  constexpr ErrorDef(const char* name, const char* text) : name(name), text(text) {}
  ErrorDef(const ErrorDef&) = delete;  // compared by identity: never copied
  ErrorDef& operator=(const ErrorDef&) = delete;

  const char* name;  // stable English name: "TableExists"
  const char* text;  // the text Error::Text() prints
};

class Error {
 public:
  // A fixed error. Implicit so that `return Fail(ErrTableExists);` reads naturally.
  Error(const ErrorDef& def) : def_(&def) {}  // NOLINT(google-explicit-constructor)

  // A new error with its own text and no cause.
  [[nodiscard]] static Error Msg(std::string text);
  // printf-style Msg.
  [[nodiscard]] static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // Wraps `cause`: the text becomes "outer: <cause text>".
  [[nodiscard]] static Error Wrap(std::string outer, Error cause);
  // An operating-system failure: "<op> <path>: <strerror(errnum)>".
  [[nodiscard]] static Error Errno(std::string_view op, std::string_view path, int errnum);

  // The full text, including the causes' texts for wrapped errors.
  [[nodiscard]] std::string Text() const;
  // True when this error or any error in its cause chain is the fixed error `def`.
  [[nodiscard]] bool Is(const ErrorDef& def) const;
  // The name of the fixed error at the root of the cause chain ("TableExists"), or
  // "" when the chain ends in a message error.
  [[nodiscard]] std::string_view Name() const;
  // The wrapped error, or nullptr.
  [[nodiscard]] const Error* Cause() const { return cause_.get(); }
  // The fixed error this value is, or nullptr for message and wrapped errors.
  [[nodiscard]] const ErrorDef* Def() const { return def_; }
  // The errno of an Errno() error anywhere in the chain, or 0.
  [[nodiscard]] int ErrnoValue() const;

 private:
  Error() = default;
  const ErrorDef* def_ = nullptr;
  std::shared_ptr<const std::string> text_;  // own text for message/wrapped errors
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
[[nodiscard]] inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// ---- the fixed errors an operation of vexa can return ----
// Most reach an application wrapped ("vexa: insert: 表已存在"); Is() finds them.

// The database and its file.
// The database (or a table of it) was closed, or destroyed, before the operation.
inline constexpr ErrorDef ErrClosed{"Closed", "file already closed"};
// The file ends before a page or record that it should hold (a truncated file).
inline constexpr ErrorDef ErrEOF{"EOF", "unexpected end of file"};
// An argument outside what the operation takes.
inline constexpr ErrorDef ErrInvalid{"Invalid", "invalid argument"};
// Open: the path names a directory or another thing that is not a regular file.
inline constexpr ErrorDef ErrNotAFile{"NotAFile", "not a regular file"};
// Backup: the destination path names a file (or anything else) already; nothing is
// written.
inline constexpr ErrorDef ErrFileExists{"FileExists", "file already exists"};
// A query condition whose value does not fit its field: text for a number field, a
// number for a text or byte field, a negative number for an unsigned field, a
// fraction for an integer field, or NaN.
inline constexpr ErrorDef ErrConditionValue{"ConditionValue",
                                            "condition value does not fit the field"};
// The last page of a catalog chain has a used size outside the page (damaged).
inline constexpr ErrorDef ErrChainPageDamaged{"ChainPageDamaged", "目录页已损坏"};
// Open: the file is not a vexa database (no vexa header: magic, format version and
// page size; and not a file whose creation never completed). The file is left as
// it was.
inline constexpr ErrorDef ErrNotDatabase{"NotDatabase", "not a vexa database"};
// Open: the file is a vexa database, but what it holds contradicts itself (a
// catalog page missing or beyond the end of the file, a committed log that cannot be
// read whole, a header whose next page lies below the pages in use). The file is
// left as it was, for `vexa verify` and `vexa dump` to show.
inline constexpr ErrorDef ErrDamaged{"Damaged", "database file is damaged"};
// Open: another open of the file holds a lock that excludes this one. A database is
// open for writing once at a time (in this process or another), and not while it is
// open for reading.
inline constexpr ErrorDef ErrLocked{"Locked", "database is locked"};
// A write to a database that was opened for reading only.
inline constexpr ErrorDef ErrReadOnly{"ReadOnly", "database is open for reading only"};
// Page allocation found no page id left (a file of 2^32 pages, or a damaged header):
// no commit writes anything afterwards.
inline constexpr ErrorDef ErrNoPageLeft{"NoPageLeft",
                                        "no page left to allocate in the database file"};

// Transactions.
// Begin on a thread that already has a transaction open, or Commit of the database
// on that thread (the transaction's own Commit makes its work durable).
inline constexpr ErrorDef ErrTxnOpen{"TxnOpen", "a transaction is already open on this thread"};
// TryBegin while another thread has a transaction open.
inline constexpr ErrorDef ErrTxnBusy{"TxnBusy", "another thread has a transaction open"};
// An operation of a transaction that has changed more pages than its limit allows;
// the transaction stays open and can be rolled back.
inline constexpr ErrorDef ErrTxnTooLarge{"TxnTooLarge", "transaction too large"};
// Commit or Rollback of a transaction that has already ended.
inline constexpr ErrorDef ErrTxnDone{"TxnDone", "transaction already ended"};

// Tables and their columns.
// A table name longer than 24 bytes.
inline constexpr ErrorDef ErrTableNameTooLong{"TableNameTooLong", "表名过长"};
inline constexpr ErrorDef ErrTableExists{"TableExists", "表已存在"};
// No live table of that name (DB::DropTable).
inline constexpr ErrorDef ErrTableNotFound{"TableNotFound", "table not found"};
// The table was dropped after the handle was made: its handles reach nothing.
inline constexpr ErrorDef ErrTableDropped{"TableDropped", "table was dropped"};
// A new table without columns or with more than 254.
inline constexpr ErrorDef ErrInvalidFieldCount{"InvalidFieldCount", "字段数量非法"};
// A new table whose column names together are too long for its catalog page.
inline constexpr ErrorDef ErrFieldAllocateTooLarge{"FieldAllocateTooLarge", "字段分配空间过大"};
inline constexpr ErrorDef ErrFieldExists{"FieldExists", "字段已存在"};
// No active column of that name (CreateIndex of a field the table does not hold).
inline constexpr ErrorDef ErrFieldNotFound{"FieldNotFound", "字段未找到"};
// DropField of a column that an index uses: the index would get no key from the
// rows that follow.
inline constexpr ErrorDef ErrFieldIndexed{"FieldIndexed", "column is used by an index"};
// A schema change past the schema's limits: more than 255 columns or versions, a
// column name over 255 bytes, a schema larger than its two pages.
inline constexpr ErrorDef ErrSchemaLimit{"SchemaLimit", "表结构超出限制"};
// A column type code that is not one of the ten field types.
inline constexpr ErrorDef ErrUnknownFieldType{"UnknownFieldType", "字段类型未知"};
// A table's schema lies outside its pages (a damaged catalog record).
inline constexpr ErrorDef ErrSchemaAreaInvalid{"SchemaAreaInvalid", "表结构区域无效"};

// Strict mode (vexa::Options::Strict).
// A value that its column cannot hold exactly (text or bytes longer than the column, a
// dynamic value longer than the 12 bytes it keeps, a fraction, NaN or infinity into
// an integer column, an integer outside the column's range, a number that a float32
// column would round): the text names the field, the column type and the value's size
// or kind. Nothing is written.
inline constexpr ErrorDef ErrValueDoesNotFit{"ValueDoesNotFit",
                                             "value does not fit its column exactly"};
// UseTable of a record type whose field asks for another column type than the stored
// column has: the text names the field and both types. Nothing is changed.
inline constexpr ErrorDef ErrColumnTypeDiffers{"ColumnTypeDiffers",
                                               "field type differs from the stored column"};
// An annotation word that looks like a type word but is none ("32bytes", "8 byte"),
// which the default mode takes for a column name or passes over.
inline constexpr ErrorDef ErrTypeWordUnknown{"TypeWordUnknown", "not a type word"};

// Rows.
// A value of the wrong kind for an integer column.
inline constexpr ErrorDef ErrFieldValueKind{"FieldValueKind", "字段值类型不匹配"};
// A read of a column that the row holds under another type: a column dropped and
// added again with another type, read in a row written before the drop (or an
// update that would have to carry such a value over). The value stays stored.
inline constexpr ErrorDef ErrValueUndecodable{"ValueUndecodable",
                                              "value stored under another column type"};
// A stored row too short to hold its version (a damaged row).
inline constexpr ErrorDef ErrRowDamaged{"RowDamaged", "行数据损坏"};
// A stored row names a schema version the table does not have (a damaged row).
inline constexpr ErrorDef ErrRowVersionUnknown{"RowVersionUnknown", "行版本不存在"};
// An insert into a table without an index that stores rows (a primary or time
// index): the row would be stored nowhere.
inline constexpr ErrorDef ErrNoKeyIndex{"NoKeyIndex", "table has no index that stores rows"};
// An insert whose row lacks the column of an index that stores rows (a file from
// before dropping an indexed column was refused): the row would be stored nowhere.
inline constexpr ErrorDef ErrKeyColumnMissing{"KeyColumnMissing",
                                              "row lacks the key index's column"};
// The primary key of an insert is one the key index already holds (a damaged row
// count): a second row under it could never be read.
inline constexpr ErrorDef ErrPrimaryKeyExists{"PrimaryKeyExists", "primary key already stored"};
// A typed insert of a record whose key is set, and already given to a row of the
// table (deleted rows included: a key is never given twice).
inline constexpr ErrorDef ErrKeyExists{"KeyExists", "record key already given to a row"};
// A typed insert of a record whose key is set, beyond the key the table gives next
// (its row count plus 1): the row would be stored under another key than its own.
inline constexpr ErrorDef ErrKeyNotNext{"KeyNotNext", "record key is not the table's next key"};
// A row whose key a unique index already holds (an insert, an update, or a unique
// index declared over rows that share a key).
inline constexpr ErrorDef ErrDuplicateKey{"DuplicateKey", "duplicate key in a unique index"};
// A delete or update of a key that names no live row (never given, or deleted).
inline constexpr ErrorDef ErrRowNotFound{"RowNotFound", "no row of that key"};
// A row longer than a data page holds.
inline constexpr ErrorDef ErrRowTooLarge{"RowTooLarge", "row too large for a data page"};
// A data page whose rows do not lie within it (a damaged page).
inline constexpr ErrorDef ErrDamagedPage{"DamagedPage", "data page damaged"};

// Indexes.
inline constexpr ErrorDef ErrIndexExists{"IndexExists", "索引已存在"};
// An index over no column or over more than 16.
inline constexpr ErrorDef ErrIndexFieldCount{"IndexFieldCount", "索引字段数量必须在 1-16 之间"};
// An index type without a handler: the index would never get a row.
inline constexpr ErrorDef ErrUnknownIndexType{"UnknownIndexType", "unknown index type"};
// An index over a field position that is not a live column of the table.
inline constexpr ErrorDef ErrIndexFieldPosition{"IndexFieldPosition",
                                                "index field is not a column of the table"};
// A primary or time index declared on a table that has rows: it would not hold them.
inline constexpr ErrorDef ErrKeyIndexAfterRows{"KeyIndexAfterRows",
                                               "key index declared on a table with rows"};
// No index that can answer the read (no key index, or none of that name or kind).
inline constexpr ErrorDef ErrIndexNotFound{"IndexNotFound", "索引未找到"};
// The index offers no such operation (CreateIndex on a time-series table, whose
// rows cannot be fetched by key).
inline constexpr ErrorDef ErrNotSupported{"NotSupported", "operation not supported by this index"};
// A stored row whose key column was written with another width than the column
// has now (dropped and added again with another type).
inline constexpr ErrorDef ErrIndexKeyWidth{"IndexKeyWidth", "索引键宽度不一致"};
// A time of 2^63 or more for a time-series record.
inline constexpr ErrorDef ErrTimeKeyRange{"TimeKeyRange", "time index key of 2^63 or more"};
// A time index over a column narrower than the 8 bytes of a time.
inline constexpr ErrorDef ErrTimeKeyShort{"TimeKeyShort", "time index key shorter than 8 bytes"};
// A composite key of another length than the index's entries.
inline constexpr ErrorDef ErrComposeKeyLen{"ComposeKeyLen",
                                           "composite key length differs from the index's entries"};
// A B-tree key of another length than its entries, or of a length out of range.
inline constexpr ErrorDef ErrEntryLenMismatch{"EntryLenMismatch",
                                              "index entries have another length than the key"};
inline constexpr ErrorDef ErrEntryLenRange{"EntryLenRange", "index entry length out of range"};
// An index entry that is empty or longer than an index page holds.
inline constexpr ErrorDef ErrIndexEntrySize{"IndexEntrySize",
                                            "index entry does not fit an index page"};
// An index type without the entry kind it needs (a damaged index record).
inline constexpr ErrorDef ErrNoEntryKind{"NoEntryKind",
                                         "no entry kind registered for the index type"};
// Index pages whose entries do not fit them, or whose chain loops (damaged pages).
inline constexpr ErrorDef ErrIndexPageDamaged{"IndexPageDamaged", "damaged index page"};
inline constexpr ErrorDef ErrIndexChainCycle{"IndexChainCycle",
                                             "index page chain loops back on itself"};

}  // namespace vexa

#endif  // VEXA_ERROR_H_
