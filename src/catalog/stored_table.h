// Table: one open table of a database, with its catalog record (TableInfo), its
// master field list, its versioned schema and its index catalog.
//
// File formats.
//
// TableInfo, 80 bytes inside a table catalog page, integers little-endian:
//   0   24  Name               zero-padded; a 24-byte name has no terminator
//   24  u8  Flag               bit 7 set = table dropped (DB::DropTable); the record
//                                  and its schema area stay, the pages are freed and
//                                  the page fields zeroed (ForgetPages)
//   25  u8  FieldCount         entries of the master field list, dropped ones included
//   26  u8  ActiveFieldCount   entries not dropped
//   27  u8  reserved           zero
//   28  u32 DeletedRows        rows deleted (never rows replaced by an update): live
//                              rows are TotalRows - DeletedRows; zero in a table that
//                              never deleted a row
//   32  u64 TotalRows          rows inserted; the next row's primary key is TotalRows+1
//                              (deleting never lowers it: a key is never given twice)
//   40  u32 FirstHeap, 44 u32 LastHeap    the heap page taken at creation
//   48  u32 FirstData, 52 u32 LastData    the data page taken at creation
//   56  u16 RowSize            CalcRowSize of the creation field list
//   58  u16 FieldAllocateSize  size of the schema area that follows the record
//   60  u8  IndexCount         0
//   61  3   reserved           zero
//   64  u32 FirstIndexID       first page of the table's index catalog
//   68  u32 LastIndexID        the same page
//   72  u32 FirstOverflow      schema overflow page, 0 if none
//   76  u32 LastOverflow       the same page
//
// Schema record (every count and length one byte):
//   active version number; number of master entries; per master entry its type
//   byte (bit 7 = dropped, bit 6 = nullable: FieldInfo::Nullable), name length and
//   name; number of versions; per version
//   its number, its number of positions and the positions (indexes into the master
//   list, in row-layout order).
// It is stored in at most two chunks of FieldAllocateSize - 6 bytes, each followed
// by a 6-byte link (u32 page of the next chunk or 0, u16 offset of the next chunk,
// always 20, little-endian). The first chunk starts right after the TableInfo in
// the catalog page; the second lives at offset 20 of a schema overflow page (page
// type DataOverflowPage), whose UseSize is 20 + FieldAllocateSize so that the commit
// log carries the chunk and its link.
//
// Encoded row: the schema version byte, then one slot per position of that version,
// back to back, each types::SlotWidth of its column wide: getFieldSize of its type,
// and for a nullable column one presence byte in front (1: a value follows, 0: null,
// the whole slot zero). Integers are
// big-endian; float32 and float64 values are stored in their ordered form
// (util::StoreOrderedF32/F64: slots sort as unsigned bytes in numeric order); byte
// strings are cut to the slot and zero-padded; a slot without a value holds its
// column's zero (zero bytes; the ordered form of +0.0 in a float slot). The primary
// key is not part of the row.
//
// Thread-safety: a Table belongs to its database's table catalog. Every operation
// that reads or changes pages (CreateIndex, AddField, DropField, InsertRow and the
// row and index reads) passes through the gate that the database installs (OpGate:
// the database-wide lock), so they may be called from any thread; the rest reads
// memory that only those operations change, and must not run at the same time as
// them.
#ifndef VEXA_CATALOG_STORED_TABLE_H_
#define VEXA_CATALOG_STORED_TABLE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/catalog/field_types.h"
#include "src/catalog/row.h"
#include "src/index/time_ordered_read.h"
#include "src/storage/page.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::index {
struct KeyRow;
}  // namespace vexa::index

namespace vexa::core {

class IndexMetaPage;
struct IndexMeta;

// The bounds of a key-ordered read. An absent bound leaves that side open.
struct KeyRange {
  std::optional<types::Bytes> Low;
  std::optional<types::Bytes> High;
  bool IncludeLow = true;
  bool IncludeHigh = true;
  bool Reverse = false;  // descending order, where the index offers it

  // Every key.
  static KeyRange All() { return {}; }
  // The keys equal to `key`.
  static KeyRange Equal(types::Bytes key) { return {key, key, true, true, false}; }
};

// The record id of a time index's first row, which is stored without one
// (timedatapage::HasRecordID): a time index is declared before any row
// (ErrKeyIndexAfterRows) and a failed insert is undone whole, so that row is the
// table's first, and the first key a table gives is 1. Secondary indexes hold it
// under this id.
inline constexpr uint64_t TimeIndexFirstRowID = 1;

// The primary key of a row a time index stores, from its decoded row: its record id
// (Row::PK), or TimeIndexFirstRowID for the row stored without one (whose prefix is a
// copy of its own first bytes, 2^56 or more, or zero). Rows were stored in this order.
uint64_t TimeRowKey(const Row& row);

// `pk` as the 8 big-endian bytes of a primary-index key.
types::Bytes PKBytes(uint64_t pk);

// Receives one decoded row; returns true to go on, false to stop.
using RowFn = util::FunctionRef<bool(const Row&)>;
// Receives the key and the primary key of one index entry; true to go on.
using EntryFn = util::FunctionRef<bool(std::span<const uint8_t>, uint64_t)>;
// Receives one stored row (the 8-byte key prefix, then the encoded row) as a view
// valid only during the call; true to go on.
using StoredFn = util::FunctionRef<bool(std::span<const uint8_t>)>;
// Receives the key of one index entry and the stored row it names; true to go on.
using IndexRowFn = util::FunctionRef<bool(std::span<const uint8_t>, std::span<const uint8_t>)>;

inline constexpr uint32_t TableInfoSize = 80;
inline constexpr uint32_t TableNameSize = 24;
inline constexpr uint32_t MinFieldAllocateSize = 256;
inline constexpr uint32_t SchemaLinkSize = 6;
// The limits of the schema record's one-byte counts and lengths.
inline constexpr size_t MaxSchemaFields = 255;
inline constexpr size_t MaxFieldNameSize = 255;
inline constexpr size_t MaxSchemaVersions = 255;

struct TableInfo {
  std::array<uint8_t, TableNameSize> Name{};
  uint8_t Flag = 0;
  uint8_t FieldCount = 0;
  uint8_t ActiveFieldCount = 0;
  uint32_t DeletedRows = 0;
  uint64_t TotalRows = 0;
  uint32_t FirstHeap = 0;
  uint32_t LastHeap = 0;
  uint32_t FirstData = 0;
  uint32_t LastData = 0;
  uint16_t RowSize = 0;
  uint16_t FieldAllocateSize = 0;
  uint8_t IndexCount = 0;
  uint32_t FirstIndexID = 0;
  uint32_t LastIndexID = 0;
  uint32_t FirstOverflow = 0;
  uint32_t LastOverflow = 0;

  static TableInfo Decode(const uint8_t* p);
  // Writes the 80 bytes at `p`, reserved bytes zero.
  void Encode(uint8_t* p) const;
  // Writes only the fields a table changes after its creation (the column counts,
  // DeletedRows, TotalRows, the overflow chain) into the record at `p`, leaving
  // the others.
  void EncodeChanging(uint8_t* p) const;
  // The stored name up to its first zero byte.
  std::string NameString() const;
  bool Deleted() const { return (Flag & 0x80) != 0; }
  // A dropped table whose pages were freed names none (Table::ForgetPages).
  bool PagesFreed() const {
    return Deleted() && FirstHeap == 0 && FirstData == 0 && FirstIndexID == 0 && FirstOverflow == 0;
  }
};

// The stored form of a table or index name: its first 24 bytes, up to the first
// zero byte. Stored names are compared in this form.
std::string StoredName(std::string_view name);

// A numbered list of master-list positions: the columns of rows of that version.
struct SchemaVersion {
  uint8_t Version = 0;
  std::vector<uint8_t> FieldIndices;

  bool operator==(const SchemaVersion&) const = default;
};

// Where the schema's last chunk lies. Kept up to date; read by nothing.
struct FieldOffset {
  uint32_t PageID = 0;
  uint16_t StartOffset = 0;
  uint16_t EndOffset = 0;

  bool operator==(const FieldOffset&) const = default;
};

// What readSchema decodes.
struct SchemaRead {
  uint8_t ActiveVersion = 0;
  std::vector<types::FieldInfo> Fields;
  std::vector<SchemaVersion> Versions;
  FieldOffset Offset;  // (last page read, offset of its link, 0)
  // True when the gathered bytes held every entry and version their counts announce
  // (false for a record cut short, which decodes to shorter lists).
  bool Complete = false;
};

// Reads the schema record whose first chunk starts at `startOff` of page `pageID`
// and follows its links. Never fails and never reads outside a page: damaged or
// short data gives shorter lists, an unreadable first page reads as zeros, and a
// link back to a page already read ends the gathering.
SchemaRead readSchema(const page::HandleDb& handle, uint32_t pageID, uint16_t startOff,
                      uint16_t allocSize);

// Brackets every Table operation that reads or changes pages. The database handle
// installs one that holds the database-wide lock for the whole operation and, before
// releasing it, runs a commit that fell due during the operation. Reads (GetRow,
// ScanRows, ScanIndex, LookupPKs) use Enter and Leave; Enter refuses (returns false,
// and Leave is not called) once the database is closed: the operation then fails
// with util::ErrClosed and touches nothing. Changes (CreateIndex, AddField,
// DropField, InsertRow, IndexExistingRows, CreateIndexOverRows, DeleteRow, UpdateRow,
// DeleteRowsBefore, DeleteReading, UpdateReading) use EnterChange and LeaveChange: a
// change that fails is undone whole, its pages and the table's memory, before the lock
// is released, so no commit ever holds part of it.
class OpGate {
 public:
  virtual ~OpGate() = default;
  virtual bool Enter() = 0;
  virtual void Leave() = 0;
  // Enters for a change of `t` and keeps what undoing it needs; the refusal's error
  // otherwise (util::ErrClosed, or the gate's own), and LeaveChange is not called.
  virtual Result<void> EnterChange(Table& /*t*/) {
    if (Enter()) return {};
    return Fail(util::ErrClosed);
  }
  // Whether a change that returned success may stand; its error otherwise (the
  // change then counts as failed and is undone).
  virtual Result<void> CheckChange() { return {}; }
  // Ends the change; `ok` false undoes it.
  virtual void LeaveChange(Table& /*t*/, bool /*ok*/) { Leave(); }
};

// Holds a gate (if any) for the life of one read.
class GateScope {
 public:
  explicit GateScope(OpGate* gate) : gate_(gate) {
    if (gate_ != nullptr && !gate_->Enter()) {
      gate_ = nullptr;
      refused_ = true;
    }
  }
  ~GateScope() {
    if (gate_ != nullptr) gate_->Leave();
  }
  GateScope(const GateScope&) = delete;
  GateScope& operator=(const GateScope&) = delete;

  // False when the gate refused the operation (a closed database).
  bool Open() const { return !refused_; }

 private:
  OpGate* gate_;
  bool refused_ = false;
};

// Holds a gate (if any) for the life of one change of a table. The change counts as
// failed, and is undone, unless its result passes through Finish with a value. A
// change drops the table's time ranges (Table::ForgetTimeRanges) unless it is a row
// insert (`insert`), which keeps them current itself.
class ChangeScope {
 public:
  ChangeScope(OpGate* gate, Table& t, bool insert = false);
  ~ChangeScope() {
    if (gate_ != nullptr) gate_->LeaveChange(table_, ok_);
  }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;

  // The gate's refusal, or success.
  const Result<void>& Entered() const { return entered_; }
  // Notes the change's outcome and passes its result on.
  template <class T>
  Result<T> Finish(Result<T> r) {
    ok_ = r.has_value();
    if (ok_ && gate_ != nullptr) {
      if (Result<void> c = gate_->CheckChange(); !c) {
        ok_ = false;
        return Fail(c.error());
      }
    }
    return r;
  }

 private:
  OpGate* gate_;
  Table& table_;
  Result<void> entered_;
  bool ok_ = false;
};

// What undoing a change of a table puts back in memory (table_snapshot.h).
struct TableSnapshot;

class Table {
 public:
  Table(TableInfo info, std::vector<types::FieldInfo> fields, page::HandleDb handle,
        std::unique_ptr<IndexMetaPage> indexMeta, uint32_t tablePageID, uint32_t tableStartOffset,
        FieldOffset curOffset, uint8_t activeVersion, std::vector<SchemaVersion> versions);
  ~Table();

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // --- records and accessors ---

  // Installs the callback run after every successful row insert.
  void SetOnWrite(std::function<void()> onWrite) { onWrite_ = std::move(onWrite); }
  bool HasOnWrite() const { return static_cast<bool>(onWrite_); }
  // Installs the gate around page operations (none: the caller serialises them).
  void SetOpGate(OpGate* gate) { gate_ = gate; }
  // Copies the table's state in memory (record, columns, versions, index catalog)
  // into `s` / puts it back: the undo of a failed change. Columns and versions are
  // copied only when they changed since `s` last took them.
  void SaveState(TableSnapshot& s) const;
  void RestoreState(const TableSnapshot& s);
  uint64_t TotalRows() const { return info_.TotalRows; }
  // Rows deleted so far; TotalRows() - DeletedRows() rows are live.
  uint64_t DeletedRows() const { return info_.DeletedRows; }
  // The first version numbered `number`, or nullptr.
  const SchemaVersion* getVersion(uint8_t number) const;

  uint16_t GetFieldAllocateSize() const { return info_.FieldAllocateSize; }
  uint32_t GetFirstData() const { return info_.FirstData; }
  uint32_t GetFirstOverflow() const { return info_.FirstOverflow; }
  uint32_t GetLastOverflow() const { return info_.LastOverflow; }
  uint32_t TablePageID() const { return tablePageID_; }
  uint32_t TableStartOffset() const { return tableStartOffset_; }

  const TableInfo& Info() const { return info_; }
  // The master field list: every column the table has had, in order of addition.
  const std::vector<types::FieldInfo>& Fields() const { return fields_; }
  // The handle on the database's pages (for reads of text and blob values that lie
  // in overflow pages).
  const page::HandleDb& Pages() const { return handle_; }
  // An overflow chain of a text or blob value that a change (an update, a delete)
  // stopped naming: its first page and the value's length.
  struct ReleasedChain {
    uint32_t first = 0;
    uint32_t length = 0;
  };
  // Hands over the chains released since the last call. The database frees their
  // pages once a commit has made the changes that released them durable: freeing
  // writes a page at once, and before that commit the file's rows still name it.
  // An undone change takes its releases back (RestoreState).
  std::vector<ReleasedChain> TakeReleasedChains();
  // For a copy of encoded row `row` into another database (compaction, backup):
  // false when the row names no overflow chain (it copies as it is); otherwise true,
  // with `out` the row whose chained values were written anew through `to`.
  // ErrLongValueDamaged for a chain that does not read whole, ErrNoPageLeft.
  Result<bool> CarryChains(std::span<const uint8_t> row, const page::HandleDb& to,
                           types::Bytes& out) const;
  uint8_t ActiveVersion() const { return activeVersion_; }
  const std::vector<SchemaVersion>& Versions() const { return versions_; }
  const FieldOffset& CurOffset() const { return curOffset_; }
  void SetCurOffset(FieldOffset o) { curOffset_ = o; }
  // Takes over the stored state of `fresh`, the same table loaded from another file
  // (a compaction's): its record, columns, versions, index catalog and page handle,
  // so that handles naming this object go on with the new file. The write callback,
  // the gate and the keys given so far stay. Called under the database lock.
  void MoveStorageFrom(Table& fresh);
  IndexMetaPage& IndexCatalog() { return *indexMeta_; }
  const IndexMetaPage& IndexCatalog() const { return *indexMeta_; }

  // --- schema ---

  // Adds a column as a new master entry and a new active version; a dropped column
  // of the same name (up to its first zero byte) is revived this way too, its old
  // entry staying dropped with the type older rows hold (row.h says how they read).
  // Errors: ErrUnknownFieldType (a type code other than 1 to 14), ErrFieldExists,
  // ErrSchemaLimit (refused before anything changes), or a storage error (the
  // database's gate then undoes the change whole; without a gate it stays in memory
  // and the stored schema may keep its old state).
  Result<void> AddField(types::FieldInfo newField);
  // Marks the live column named exactly `fieldName` dropped, as a new active version.
  // Errors: ErrFieldNotFound, ErrFieldIndexed (a live index's key fields include the
  // column), ErrSchemaLimit, or a storage error as for AddField.
  Result<void> DropField(std::string_view fieldName);
  // Master positions of the active version's columns that are not dropped, in that
  // version's order; empty when the active version does not exist.
  std::vector<uint8_t> ActivePositions() const;
  // Their names, in the same order.
  std::vector<std::string> GetActiveFieldNames() const;
  // The live master entry whose name up to its first zero byte equals `name`, else
  // the first dropped one; nullptr if none.
  const types::FieldInfo* findFieldByName(std::string_view name) const;
  // Declares an index over master positions `fields` (see IndexMetaPage::CreateIndex
  // for its errors). Refused before anything is written: a position that is not a
  // live column (ErrIndexFieldPosition), and a primary or time index on a table that
  // has rows (ErrKeyIndexAfterRows), which it would not hold. A `unique` index
  // declared on a table that has rows indexes them in the same operation, as
  // CreateIndexOverRows does, so that it can refuse their duplicates.
  Result<IndexMeta> CreateIndex(std::string_view idxName, uint8_t typ,
                                std::span<const uint8_t> fields, bool unique = false);

  // The schema record of the current state.
  types::Bytes serializeSchema() const;
  // Rewrites the schema record from the start of the schema area, spilling into the
  // overflow page when it passes the first chunk. Does not save the TableInfo.
  Result<void> writeSchema();
  // Writes FirstOverflow, LastOverflow, FieldCount, ActiveFieldCount, DeletedRows and
  // TotalRows into the table's catalog record; the rest of the page stays as stored.
  Result<void> saveTableInfo();
  // Sets the deletion bit of the catalog record's Flag (in memory and in the page).
  // From then on every page operation of the table fails with ErrTableDropped.
  // Called by the table catalog with the database lock held.
  Result<void> MarkDropped();
  // For a dropped table whose pages are freed: clears every page id of its record
  // (heap, first data, index catalog, schema overflow and the schema's link to it),
  // so that nothing reaches those pages through the record again.
  Result<void> ForgetPages();
  bool Dropped() const { return info_.Deleted(); }

  // --- rows ---

  // 1 + the slot widths of the active version (1 when it does not exist).
  int calcRowDataSize() const;
  // The encoded row of the active version. A value of the wrong kind for a numeric
  // column gives ErrFieldValueKind, wrapped with the column and the kind it takes
  // ("column "Age" takes an 8-byte integer: 字段值类型不匹配"); nothing else fails.
  Result<types::Bytes> serializeRow(std::span<const types::FieldValue> values) const;
  // Position of the live master entry named exactly `name`, else of the first
  // dropped one; -1 when there is none.
  int findFieldIndex(std::string_view name) const;
  // Encodes the row with primary key TotalRows + 1, hands it to every index, counts
  // it and runs the write callback. Returns the primary key. Refused before any index
  // stores anything, with the row counter unchanged: a table without a key index
  // (one that stores rows; ErrNoKeyIndex), and a row that an index refuses for what
  // it is (IndexMetaPage::CheckRow; e.g. datapage::ErrRowTooLarge for a row too long
  // for any data page). An error after the first index was handed the row (damage
  // met on the way, an unreadable page) is undone whole by the database's gate, row
  // counter included; without a gate the counter still advances, so that no later
  // row reuses a key an index may already hold.
  Result<uint64_t> InsertRow(std::span<const types::FieldValue> values);
  // The same for a caller whose row holds its own primary key: `assignKey(pk)` runs
  // with the key the row gets, under the same lock and before the row is encoded, so
  // that it can write the key into `values` (which the caller owns) without racing
  // other inserts. It does not run when the table is closed.
  Result<uint64_t> InsertRow(std::span<const types::FieldValue> values,
                             util::FunctionRef<void(uint64_t)> assignKey);
  // InsertRow for a row that carries its own primary key `key` (not 0): refused,
  // before anything is written, unless `key` is the key the row gets. A key at most
  // TotalRows was given before (ErrKeyExists: keys are never given twice, also when
  // their row was deleted); a greater one is not the next (ErrKeyNotNext).
  Result<uint64_t> InsertRowWithKey(std::span<const types::FieldValue> values, uint64_t key);
  // The same, also taking a key above the counter that an earlier insert was given
  // and that was undone since (the insert was rolled back with its transaction, or
  // failed): such a key is free, and the row takes the next key, handed to
  // `assignKey` as InsertRow hands it (called with `key` itself when that is the
  // next). Keys given are remembered in memory from the table's load on; a key above
  // every one of them is ErrKeyNotNext, one at most TotalRows ErrKeyExists.
  Result<uint64_t> InsertRowWithKey(std::span<const types::FieldValue> values, uint64_t key,
                                    util::FunctionRef<void(uint64_t)> assignKey);

  // --- changes ---
  // A delete or an update is one operation (one hold of the gate: a threshold commit
  // never falls inside it, and the database's gate undoes one that fails halfway)
  // and runs the write callback as an insert does. Both work
  // on tables whose key index is a primary index (index::ErrNotSupported for a
  // time-series table, ErrNoKeyIndex without a key index), and refuse a key without
  // a live row (ErrRowNotFound, wrapped with the key) before anything is written.
  // A table whose rows a second index (primary or time) also stores is not changed
  // (index::ErrNotSupported): only the key index's copy would change.

  // Deletes the row of primary key `pk`: its slot is marked deleted, its entries
  // leave every secondary and composite index, the primary index keeps its entry
  // (naming the page of the marked slot), and DeletedRows grows by one.
  Result<void> DeleteRow(uint64_t pk);
  // Replaces the row of primary key `pk` with the row encoded from `values` (as
  // InsertRow encodes it: columns not given hold their zero). Refused before anything is
  // written when an index refuses the new row (IndexMetaPage::CheckUpdate; a unique
  // index holding another row's key gives ErrDuplicateKey). Entries whose key
  // changed are removed and inserted again; the row itself is replaced as
  // index::PrimaryHandler::Update describes.
  Result<void> UpdateRow(uint64_t pk, std::span<const types::FieldValue> values);
  // Marks deleted every row of a time-series table whose key-index time (the first 8
  // bytes of its key, signed big-endian) is before `time`, and returns how many. The
  // time index keeps its entries; rows keep their record ids; every marked row leaves
  // the secondary and composite indexes (the row stored without a record id under
  // TimeIndexFirstRowID, the key those indexes hold it by). index::ErrNotSupported for a
  // table whose key index is not a time index or whose rows a primary index also
  // stores. Every data page is read and checked before any is changed.
  Result<uint64_t> DeleteRowsBefore(int64_t time);

  // --- readings of a time-series table ---
  // A reading is a row of a table whose key index is a time index. It is named by its
  // time (the first 8 bytes of its key-index column, signed big-endian) and its
  // record id: the key InsertRow gave it (timedatapage::RecordIDOfPrefix; the first
  // row of an index carries 1). Both changes are one operation as DeleteRow and
  // UpdateRow are, read only the data pages that can hold the time, keep secondary
  // and composite entries right, and refuse a reading that is not there
  // (ErrRowNotFound, wrapped with the time and the id) before anything is written;
  // index::ErrNotSupported for a table whose key index is not a time index.

  // Deletes the reading: its slot is marked deleted, its secondary entries are
  // removed, DeletedRows grows by one.
  Result<void> DeleteReading(int64_t time, uint64_t recordId);
  // Replaces the reading with the row encoded from `values` (as InsertRow encodes
  // it), whose time must be `time` (ErrInvalid otherwise: the time names the reading;
  // to move it, delete it and insert it again). The row is overwritten in place when
  // it keeps its length and carries its record id; otherwise the old slot is marked
  // and the row stored again under its record id where its time puts it. Refused
  // before anything is written when an index refuses the new row (ErrDuplicateKey
  // for a unique index).
  Result<void> UpdateReading(int64_t time, uint64_t recordId,
                             std::span<const types::FieldValue> values);

  // --- reads ---
  // Reads go through the page handle, so they see the rows of operations not yet
  // committed. They hold the database's gate, and the callbacks run while the read
  // is in progress: they must not call into the same database.

  // The table's key index: the first live index of a kind that holds rows (primary
  // or time) with a registered handler; nullptr when there is none.
  const IndexMeta* KeyIndex() const;
  // The live index whose stored name equals the stored form of `name`, or nullptr.
  const IndexMeta* FindIndex(std::string_view name) const;
  // The first live index of one of `types` whose first key field is master
  // position `position`, or nullptr.
  const IndexMeta* IndexOn(uint8_t position, std::span<const uint8_t> types) const;

  // The row of primary key `pk`, or none: one descent of the primary index and one
  // data page. ErrIndexNotFound when the table has no key index,
  // index::ErrNotSupported when its key index is a time index.
  Result<std::optional<Row>> GetRow(uint64_t pk) const;
  // The rows inserted and not deleted (TotalRows - DeletedRows), from the counts
  // alone: no page is read.
  Result<uint64_t> LiveRows() const;
  // Calls `fn` with the rows whose key-index key lies in `range`, until it returns
  // false. With a primary index the keys are primary keys (8 bytes, big-endian) and
  // rows come in key order (descending when `range.Reverse`); each data page is read
  // once. With a time index the keys are the indexed column's slot bytes and rows
  // come in storage order (`Reverse` is not offered); only the data pages that can
  // hold rows of the range are read. ErrIndexNotFound without a key index.
  Result<void> ScanRows(const KeyRange& range, RowFn fn) const;
  // Calls `fn` with the key and primary key of every entry of secondary index `idx`
  // (B-tree or composite) whose key lies in `range`: in key order for a B-tree
  // index (equal keys in insertion order), page by page for a composite one.
  // index::ErrNotSupported for other kinds.
  Result<void> ScanIndex(const IndexMeta& idx, const KeyRange& range, EntryFn fn) const;
  // Calls `fn` with the stored rows (8-byte prefix, then the encoded row) of a
  // time-series table whose time lies in the scan's range, in time order, newest
  // first when `scan.reverse`, rows of equal time in insertion order (reversed
  // backwards), until it returns false (index/time_ordered_read.h says how: a few
  // data pages at a time, only those that can hold the range, stopping as soon as
  // `fn` does). A row's time is the first 8 bytes of its time column, unsigned; rows
  // without a readable time are passed over. The first such read (or count) after
  // the table is opened, and after a change other than an insert, reads every data
  // page once to learn each page's time range (TimePageRanges); later ones read only
  // what they hand over. ErrIndexNotFound without a key index,
  // index::ErrNotSupported when it is not a time index; a page's read or damage
  // error.
  Result<void> ScanTimeOrdered(const index::TimeOrderedScan& scan, index::TimeRowFn fn) const;
  // The number of rows whose time lies in [low, high]: pages wholly inside the range
  // are counted from the time ranges, only the pages across a bound are read, and no
  // row is decoded beyond its time. Errors as for ScanTimeOrdered.
  Result<uint64_t> CountTimeRange(uint64_t low, uint64_t high) const;
  // Drops the time ranges that time-ordered reads keep in memory; the next one reads
  // them from the pages again. Every change but an insert calls it (ChangeScope), and
  // so does undoing a change (RestoreState).
  void ForgetTimeRanges() { timeRanges_.reset(); }
  // ScanRows without decoding: `fn` gets each stored row (see StoredFn), so that a
  // caller can test a row's slots before it decodes any.
  Result<void> ScanStored(const KeyRange& range, StoredFn fn) const;
  // The same, asking `pause` before another data page of a primary index is read:
  // true stops the scan there (a read taken up again after its last key then reads
  // each page once).
  Result<void> ScanStored(const KeyRange& range, StoredFn fn,
                          util::FunctionRef<bool()> pause) const;
  // The stored rows of primary keys `pks`, in the order given, under one hold of the
  // gate; keys without a live row are passed over. Keys in ascending order read each
  // data page once while their rows share it. ErrIndexNotFound without a key index,
  // index::ErrNotSupported when it is not a primary index.
  Result<void> FetchStored(std::span<const uint64_t> pks, StoredFn fn) const;
  // Walks B-tree index `idx` over `range` in key order (descending with
  // `range.Reverse`) and hands each entry's key with the stored row it names, until
  // `fn` returns false. Entries of equal keys come in ascending primary-key order in
  // both directions: each run of equal keys is gathered (8 bytes an entry) and
  // sorted when the tree holds it in another order (an updated row's entry moves to
  // the end of its run). Entries whose row is not stored are passed over.
  // index::ErrNotSupported for a composite index (not in key order across its pages)
  // or a table whose key index is not a primary index.
  Result<void> ScanIndexRows(const IndexMeta& idx, const KeyRange& range, IndexRowFn fn) const;
  // Calls `fn` with the live rows of a time-series table whose record ids are in
  // `ids` (ascending, without repeats), until it returns false: the rows a secondary
  // index names, fetched without a scan of every row. Nothing maps a record id to its
  // data page, but each data page keeps the smallest and largest row key it holds,
  // and a time-series row's key is its record id: the data pages are visited in the
  // time index's order, each pinned once, and only the rows of pages whose key bounds
  // hold a wanted id are looked at and only those of a wanted id decoded. Rows come
  // in storage order, not by id. The time index's first row carries no record id of
  // its own; its id is TimeIndexFirstRowID. index::ErrNotSupported when the key
  // index is not a time index, ErrIndexNotFound without a key index,
  // datapage::ErrDamagedPage for a page that is not a data page or whose slots are
  // damaged.
  Result<void> RowsByRecordIDs(std::span<const uint64_t> ids, RowFn fn) const;
  // The same without decoding: `fn` gets each stored row (see StoredFn).
  Result<void> StoredByRecordIDs(std::span<const uint64_t> ids, StoredFn fn) const;
  // The primary keys that secondary index `idx` holds under `key`.
  Result<std::vector<uint64_t>> LookupPKs(const IndexMeta& idx, std::span<const uint8_t> key) const;
  // `v` encoded as the row encoder writes the slot of master position `position`:
  // the form in which index keys and key bounds are given. ErrFieldNotFound for a
  // position outside the master list; ErrFieldValueKind as for serializeRow.
  Result<types::Bytes> EncodeKey(uint8_t position, const types::Value& v) const;
  // Calls `fn` with every live row the key index holds (the encoded row, without
  // its 8-byte prefix) and its primary key, in the key index's order, until it
  // returns false. The row a time index stores without a record id (its first row)
  // gets TimeIndexFirstRowID. ErrIndexNotFound without a key index, ErrRowDamaged for a
  // stored row shorter than 9 bytes.
  Result<void> ScanStoredRows(util::FunctionRef<bool(std::span<const uint8_t>, uint64_t)> fn) const;
  // The key that index entries give row `row` (encoded) in the column of master
  // position `position`: its slot by the row's own layout, or the column's zero slot
  // (ZeroSlot, index_key.h) when the row does not hold the column, as reads take it;
  // none when the row holds the column undecodable (revived with another type: no
  // condition matches it, so no index holds it). Views `row` or static storage.
  std::optional<std::span<const uint8_t>> RowKey(const RowDecoder& decoder,
                                                 std::span<const uint8_t> row,
                                                 uint8_t position) const;
  // The row's keys in columns `positions`, each in its CanonicalKey form, back to
  // back: equal for two rows that a unique index over those columns refuses to hold
  // together. None when the row holds a column undecodable or null (it collides with
  // no row).
  std::optional<std::string> UniqueTuple(const RowDecoder& decoder, std::span<const uint8_t> row,
                                         std::span<const uint8_t> positions) const;
  // Hands every row the key index holds to index `indexName` (which was declared
  // after rows were stored), as InsertRow would have. ErrIndexNotFound when there
  // is no such index or no key index.
  Result<void> IndexExistingRows(std::string_view indexName);
  // CreateIndex, then IndexExistingRows for the new index, as one operation (one
  // hold of the gate, so a commit never falls between them). An error while indexing
  // undoes the declaration with the database's gate; without one the index stays
  // declared with the rows indexed so far. A `unique` index over rows that share a
  // key is refused (ErrDuplicateKey) before anything is written.
  Result<IndexMeta> CreateIndexOverRows(std::string_view idxName, uint8_t typ,
                                        std::span<const uint8_t> fields, bool unique = false);

 private:
  // The key index when it is of `kind` and the only index that stores the rows:
  // ErrNoKeyIndex without a key index, index::ErrNotSupported otherwise.
  Result<const IndexMeta*> soleKeyIndex(uint8_t kind) const;
  // The key index when it is a primary index: ErrIndexNotFound without a key index,
  // index::ErrNotSupported for another kind.
  Result<const IndexMeta*> primaryKeyIndex() const;
  // Runs `read` with a callback that decodes each stored row it is handed and passes
  // it to `fn`; a row that cannot be decoded ends the read with its error.
  Result<void> decodeEach(util::FunctionRef<Result<void>(StoredFn)> read, RowFn fn) const;
  // DeleteRow, UpdateRow and DeleteRowsBefore with the gate held.
  Result<void> deleteRow(uint64_t pk);
  Result<void> updateRow(uint64_t pk, std::span<const types::FieldValue> values);
  Result<uint64_t> deleteRowsBefore(int64_t time);
  // DeleteReading and UpdateReading with the gate held.
  Result<void> deleteReading(int64_t time, uint64_t recordId);
  Result<void> updateReading(int64_t time, uint64_t recordId,
                             std::span<const types::FieldValue> values);
  // A live reading: the data page holding it and its stored row (prefix first).
  struct Reading {
    uint32_t page = 0;
    types::Bytes stored;
  };
  // The live reading of `recordId` at `time` in time index `key`, or ErrRowNotFound.
  Result<Reading> findReading(const IndexMeta& key, int64_t time, uint64_t recordId) const;
  // The live row of `pk`, found for a change (its page pinned), or ErrRowNotFound.
  Result<index::KeyRow> liveRow(const IndexMeta& primary, uint64_t pk) const;
  // Counts `n` more deleted rows and saves the catalog record.
  Result<void> countDeleted(uint64_t n);
  // Whether a page operation may run: util::ErrClosed when the gate refused it,
  // ErrTableDropped once the table was dropped.
  Result<void> admit(const GateScope& scope) const;
  // The same for a change: the gate's refusal, or ErrTableDropped.
  Result<void> admit(const ChangeScope& scope) const;
  // IndexExistingRows with the gate held.
  Result<void> indexRows(std::string_view indexName);
  // CreateIndexOverRows with the gate held.
  Result<IndexMeta> declareOverRows(std::string_view idxName, uint8_t typ,
                                    std::span<const uint8_t> fields, bool unique);
  // ErrDuplicateKey when two rows the key index holds are one key (index_key.h) in
  // every column of master positions `positions`.
  Result<void> checkDistinctKeys(std::span<const uint8_t> positions) const;
  // ScanStoredRows with the gate held.
  Result<void> scanStoredRows(util::FunctionRef<bool(std::span<const uint8_t>, uint64_t)> fn) const;
  // ErrSchemaLimit when a schema of `fields` and `versions` would not fit the
  // record's format or two chunks of the schema area.
  Result<void> checkSchemaLimits(std::span<const types::FieldInfo> fields,
                                 std::span<const SchemaVersion> versions) const;
  // Makes `fields` the master list and `positions` the next active version, with
  // ActiveFieldCount moved by `activeDelta`, and stores the schema; refused with
  // ErrSchemaLimit, before anything changes, when the result would not fit.
  // AddField and DropField with the gate held.
  Result<void> addField(types::FieldInfo newField);
  Result<void> dropField(std::string_view fieldName);
  Result<void> commitSchemaChange(std::vector<types::FieldInfo> fields,
                                  std::vector<uint8_t> positions, int activeDelta);
  // The checks of CreateIndex and CreateIndexOverRows on the table's columns and rows.
  Result<void> checkIndexDeclaration(uint8_t typ, std::span<const uint8_t> fields,
                                     bool unique) const;
  // One slot of the active version's rows: its master position, type byte, width.
  struct RowSlot {
    uint8_t position;
    uint8_t type;
    uint16_t width;  // the presence byte of a nullable column included
    bool nullable;
  };
  // Resolves the active version's slots, the row size and whether column names are
  // unique; run whenever the schema changes.
  void resolveRowLayout();
  // findFieldIndex for value i of a row, trying `hints` (the positions of the
  // previous row's values, updated) first; none: findFieldIndex.
  int positionOf(size_t i, std::string_view name, std::vector<int>* hints) const;
  // serializeRow into `row` (its storage reused).
  Result<void> encodeRow(std::span<const types::FieldValue> values, types::Bytes& row,
                         std::vector<int>* hints) const;
  // Calls `fn` with the offset in encoded row `row` of each text or blob slot that
  // names an overflow chain, and the chain (its first page, the value's length).
  void eachChainSlot(std::span<const uint8_t> row,
                     util::FunctionRef<void(size_t, ReleasedChain)> fn) const;
  // Notes the overflow chains that encoded row `row` names as released.
  void releaseChains(std::span<const uint8_t> row);
  // A text or blob value into the slot at `off` of `row` (long_value.h): inline, in
  // the row's tail, or in a new overflow chain. ErrFieldValueKind for a number,
  // ErrLongValueTooLarge past MaxLongValueSize, ErrNoPageLeft.
  Result<void> encodeLongValue(const types::Value& v, types::Bytes& row, size_t off) const;
  // The time ranges of the key index's data pages, read on first use (under the
  // gate); ErrIndexNotFound / index::ErrNotSupported as ScanTimeOrdered.
  Result<const index::TimePageRanges*> timeRanges() const;
  // Runs `read` with the time ranges and a reader of rows' times, under the gate: the
  // body of ScanTimeOrdered and CountTimeRange.
  Result<void> readByTime(
      util::FunctionRef<Result<void>(const index::TimePageRanges&, index::RowTimeFn)> read) const;
  // Keeps the time ranges current after encoded row `row` went into data page
  // `dataPage` of the key index (0: not known, which drops them).
  void noteInsertedRow(index::ByteView row, uint32_t dataPage);
  // InsertRow, with the key callback when there is one, and the row's own key when it
  // carries one (`ownKey`, 0: none).
  Result<uint64_t> insertRow(std::span<const types::FieldValue> values,
                             const util::FunctionRef<void(uint64_t)>* assignKey,
                             uint64_t ownKey = 0);

  TableInfo info_;
  std::vector<types::FieldInfo> fields_;
  page::HandleDb handle_;
  std::unique_ptr<IndexMetaPage> indexMeta_;
  uint32_t tablePageID_;
  uint32_t tableStartOffset_;
  FieldOffset curOffset_;
  uint8_t activeVersion_;
  std::vector<SchemaVersion> versions_;
  std::function<void()> onWrite_;
  OpGate* gate_ = nullptr;
  // Generation of fields_ and versions_: a new number for every schema change.
  uint64_t schemaGen_ = 1;
  uint64_t lastGen_ = 1;
  // The active version's row layout (resolveRowLayout).
  std::vector<RowSlot> slots_;
  size_t rowSize_ = 1;
  // Whether any master entry (dropped ones included) is a text or blob column.
  bool longColumns_ = false;
  // Chains released by changes since the database last took them.
  std::vector<ReleasedChain> released_;
  bool namesUnique_ = false;
  // The highest primary key handed to an insert since the table was loaded. Not part
  // of the state an undo restores: keys above TotalRows and at most this were given
  // to inserts that were undone.
  uint64_t keysGiven_ = 0;
  // The row being inserted and the positions its values' names had (insertRow,
  // under the gate).
  types::Bytes rowBuf_;
  std::vector<int> valueHints_;
  // The time ranges of a time-series table's data pages (ScanTimeOrdered), built by
  // the first time-ordered read under the gate; none until then.
  mutable std::unique_ptr<index::TimePageRanges> timeRanges_;
};

}  // namespace vexa::core

#endif  // VEXA_CATALOG_STORED_TABLE_H_
