// IndexMetaPage: a table's index catalog. It loads and extends the chain of index
// catalog pages that describes the table's indexes, and on every row insert cuts
// each index's key out of the encoded row and hands key, primary key and row to the
// handler registered for the index's IndexType.
//
// File format. Index catalog page (page type IndexMetaIndex = 4):
//   0   20      PageHdr: NextPage = next page of this table's index catalog or 0,
//               UseSize = end of the last record
//   20  60 * k  k IndexMeta records back to back (at most 272 per page)
//
// IndexMeta, 60 bytes, integers little-endian:
//   0   24  IndexName   first 24 bytes of the name, zero-padded (no terminator when
//                       all 24 are used)
//   24  u8  IndexType   selects the handler
//   25  u8  FieldCnt    number of key fields, 1..16
//   26  16  FieldIDs    positions in the master field list; unused ones zero
//   42  2   reserved    zero
//   44  u32 EntryPage   entry page of the index structure, 0 until one exists
//   48  u32 PrevMetaID  0
//   52  u32 NextMetaID  0
//   56  u8  Flag        bit 0 set = unique index (a key index only: B-tree or
//                       composite); bit 7 set = index deleted (never set by this
//                       system); the other bits zero
//   57  3   reserved    zero
// Index names compare as their stored form: the 24 stored bytes up to the first
// zero byte. CreateIndex refuses a name whose stored form equals a live index's, so
// that saveMeta can always tell a table's indexes apart.
//
// Loading never reads outside a page whatever UseSize and links hold, and stops at
// a link that leads back into the chain.
//
// Not thread-safe: one IndexMetaPage belongs to one Table; callers hold the
// database lock.
#ifndef VEXA_CATALOG_INDEX_META_PAGE_H_
#define VEXA_CATALOG_INDEX_META_PAGE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/catalog/field_types.h"
#include "src/catalog/stored_table.h"
#include "src/index/registry.h"
#include "src/storage/page.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::core {

inline constexpr uint32_t IndexMetaSize = 60;
inline constexpr uint32_t IndexNameSize = TableNameSize;
inline constexpr uint32_t MaxIndexFields = 16;
// Bits of IndexMeta::Flag.
inline constexpr uint8_t IndexFlagUnique = 0x01;
inline constexpr uint8_t IndexFlagDeleted = 0x80;

// Whether an index of `indexType` can be declared unique: the kinds that hold keys
// only (B-tree and composite). The key indexes need no such flag (a primary key
// names one row by itself; many rows share a time).
bool UniqueAllowed(uint8_t indexType);
// index::ErrNotSupported for a unique index of a kind that cannot be one.
Result<void> CheckUniqueKind(uint8_t indexType, bool unique);

struct IndexMeta {
  std::array<uint8_t, IndexNameSize> IndexName{};
  uint8_t IndexType = 0;
  uint8_t FieldCnt = 0;
  std::array<uint8_t, MaxIndexFields> FieldIDs{};
  uint32_t EntryPage = 0;
  uint32_t PrevMetaID = 0;
  uint32_t NextMetaID = 0;
  uint8_t Flag = 0;

  static IndexMeta Decode(const uint8_t* p);
  // Writes the 60 bytes at `p`, reserved bytes zero.
  void Encode(uint8_t* p) const;
  // The stored name up to its first zero byte.
  std::string Name() const;
  bool Deleted() const { return (Flag & IndexFlagDeleted) != 0; }
  bool Unique() const { return (Flag & IndexFlagUnique) != 0; }
};

// An index catalog's state in memory, for undoing a change (SaveState).
struct IndexCatalogSnapshot {
  page::PageHdr hdr;
  std::vector<IndexMeta> metas;
  uint32_t lastPageID = 0;
};

class IndexMetaPage {
 public:
  // `registry` selects the handlers (the process-wide Compose() when null); it must
  // outlive this object.
  explicit IndexMetaPage(page::HandleDb handle, const index::ComposeType* registry = nullptr);

  IndexMetaPage(const IndexMetaPage&) = delete;
  IndexMetaPage& operator=(const IndexMetaPage&) = delete;

  // Writes page `pageID` as a fresh empty index catalog page (UseSize 20).
  Result<void> InitHeader(uint32_t pageID);
  // Forgets the loaded records and loads the chain starting at `pageID` (none if 0).
  // A page that cannot be read ends the loading; what was loaded stays.
  void Init(uint32_t pageID);

  // Declares an index, `unique` for one that refuses a second row of a key.
  // Errors: ErrIndexFieldCount (0 or more than 16 positions), ErrIndexExists (a live
  // index has the same stored name), ErrUnknownIndexType (no handler is registered
  // for `itype`: such an index would never receive a row), index::ErrNotSupported (a
  // unique index of a kind that cannot be one, see UniqueAllowed), or the page
  // handle's read or save error. A refused call writes nothing. The positions are
  // checked against the table's columns by Table::CreateIndex.
  Result<IndexMeta> CreateIndex(std::string_view indexName, uint8_t itype,
                                std::span<const uint8_t> fieldIDs, bool unique = false);

  // Sets the entry page of the live index whose stored name equals the stored form
  // of `name`, in memory and in its record (saveMeta): for an index structure built
  // apart from the handlers (compaction). ErrIndexNotFound when there is none.
  Result<void> SetEntryPage(std::string_view name, uint32_t entryPage);
  // Rewrites the stored record whose stored name equals m's. Nothing is written when
  // no record matches; a page that cannot be read or saved is an error.
  Result<void> saveMeta(const IndexMeta& m);

  // The slot of master position `position` in an encoded row, laid out by the row's
  // own version (its byte 0); for a revived column in a row older than its revival,
  // the slot of the entry it revived when that has the same type (row.h). Empty when
  // the row is empty, the version is unknown or the slot passes the row's end. A
  // version that does not hold the column (or holds it under another type) gives its
  // zero slot (ZeroSlot, index_key.h) with `zeroWhenAbsent`, none otherwise. The
  // result views `rowData` or static storage.
  static std::optional<index::ByteView> fieldSlot(index::ByteView rowData, uint8_t position,
                                                  std::span<const types::FieldInfo> fields,
                                                  std::span<const SchemaVersion> versions,
                                                  bool zeroWhenAbsent);
  // The key of `meta` in an encoded row: fieldSlot of the index's first field. A row
  // that does not hold the column gives none to an index that stores rows (primary
  // or time) and the column's zero to the others, as reads take it (index_key.h).
  // `activeVer` is not used.
  static std::optional<index::ByteView> extractIndexKey(index::ByteView rowData,
                                                        const IndexMeta& meta,
                                                        std::span<const types::FieldInfo> fields,
                                                        uint8_t activeVer,
                                                        std::span<const SchemaVersion> versions);

  // CheckRow, then InsertCheckedRow.
  Result<void> InsertRow(std::span<const types::FieldInfo> fields, uint64_t pkID,
                         index::ByteView rowData, uint8_t activeVer,
                         std::span<const SchemaVersion> versions);
  // Asks every live index that has a registered handler whether it takes the row
  // (IndexHandler::CheckInsert), before any of them stores it, so that a refused row
  // leaves no trace. Reads pages, writes nothing. An index that stores rows (primary
  // or time) must find its key column in the row (ErrKeyColumnMissing); a secondary
  // index whose column the row's version does not hold is passed over. A unique
  // index that holds the row's key already refuses it (ErrDuplicateKey, wrapped with
  // the index's name).
  Result<void> CheckRow(std::span<const types::FieldInfo> fields, index::ByteView rowData,
                        std::span<const SchemaVersion> versions) const;
  // ErrDuplicateKey (wrapped with the index's name) when unique index `m` holds,
  // for a row other than primary key `self`, a key that is one key with the encoded
  // row `row`'s (index_key.h: -0.0 as +0.0, byte strings up to their first zero
  // byte), in every column of the index; nothing for an index that is not unique.
  // The rows of an index over several columns that share the first are read from the
  // key index (by primary key; on a time index, every row). Reads, writes nothing.
  Result<void> CheckUnique(const IndexMeta& m, std::span<const types::FieldInfo> fields,
                           std::span<const SchemaVersion> versions, index::ByteView row,
                           uint64_t self) const;
  // Hands a row that CheckRow accepted to every live index that has a registered
  // handler and a key in the row, in catalog order; a changed entry page is saved
  // into the index's record. The first handler error is returned at once (earlier
  // indexes keep the row): only damage met on the way fails here. `keyDataPage`,
  // when given, receives the data page in which the first index that stores rows put
  // the row (IndexHandler::InsertTellingPage; 0 when its kind does not tell).
  Result<void> InsertCheckedRow(std::span<const types::FieldInfo> fields, uint64_t pkID,
                                index::ByteView rowData, uint8_t activeVer,
                                std::span<const SchemaVersion> versions,
                                uint32_t* keyDataPage = nullptr);

  // Hands one row with its key to the live index whose stored name is `indexName`
  // alone, as InsertRow does for each index; ErrIndexNotFound when there is none.
  // Nothing is done when the index has no registered handler.
  Result<void> InsertKeyInto(std::string_view indexName, index::ByteView key, uint64_t pkID,
                             index::ByteView rowData);

  // What an update of row `pkID` from `oldRow` to `newRow` (encoded rows) would be
  // refused for, checked before anything is written: an index that refuses the new
  // row for what it is (IndexHandler::CheckInsert, as CheckRow), and a unique index
  // that holds the new key for another row when one of its columns changes
  // (CheckUnique; ErrDuplicateKey). An index whose columns keep their bytes is asked
  // nothing. An insert is an update from no row (`pkID` 0). Reads pages, writes
  // nothing.
  Result<void> CheckUpdate(std::span<const types::FieldInfo> fields, index::ByteView oldRow,
                           index::ByteView newRow, std::span<const SchemaVersion> versions,
                           uint64_t pkID = 0) const;
  // Moves row `pkID` in every live index that holds keys only (B-tree, composite)
  // from its key in `oldRow` to its key in `newRow`: an entry whose key changed (or
  // that `newRow` no longer has) is removed, the new key inserted. An empty `newRow`
  // removes the row from those indexes (a delete). Indexes that store rows are left
  // to ChangeStoredRow. The first handler error is returned at once.
  Result<void> ReindexRow(std::span<const types::FieldInfo> fields, uint64_t pkID,
                          index::ByteView oldRow, index::ByteView newRow,
                          std::span<const SchemaVersion> versions);
  // Replaces (IndexHandler::Update) or, with an empty `newRow`, deletes
  // (IndexHandler::Delete) the stored row of `pkID` in key index `key`, and saves a
  // changed entry page. False when the index holds no live row of `pkID`.
  Result<bool> ChangeStoredRow(const IndexMeta& key, uint64_t pkID, index::ByteView newRow);
  // Records `entryPage` as the entry page of the live index `m` names, saving its
  // record when it changes; ErrIndexNotFound when there is no such index.
  Result<void> SetEntryPage(const IndexMeta& m, uint32_t entryPage);
  // Whether a live index holds keys only (B-tree, composite): deleted rows must
  // leave it through ReindexRow.
  bool HasKeyOnlyIndex() const;

  // Copies the loaded records and the chain's ends into `s` / puts them back.
  void SaveState(IndexCatalogSnapshot& s) const;
  void RestoreState(const IndexCatalogSnapshot& s);

  // The registry that selects the handlers.
  const index::ComposeType& Registry() const { return *registry_; }
  uint32_t HdrSize() const { return hdrSize_; }
  // The first page of the chain (0 while there is none).
  uint32_t PageID() const { return hdr_.PageID; }
  uint32_t LastPageID() const { return lastPageID_; }
  // The live records, in chain order, then in order of creation.
  const std::vector<IndexMeta>& Metas() const { return metas_; }

 private:
  // The live record whose stored name equals m's.
  IndexMeta* find(const IndexMeta& m);
  // Whether encoded rows `a` and `b` hold, in every column of `m`, one key
  // (CanonicalKey) / the same bytes.
  static bool sameKeys(const IndexMeta& m, std::span<const types::FieldInfo> fields,
                       std::span<const SchemaVersion> versions, index::ByteView a,
                       index::ByteView b);
  static bool sameBytes(const IndexMeta& m, std::span<const types::FieldInfo> fields,
                        std::span<const SchemaVersion> versions, index::ByteView a,
                        index::ByteView b);
  // Whether `pred` accepts the encoded row of one of `pks` that the key index holds.
  Result<bool> anyStoredRow(std::span<const uint64_t> pks,
                            util::FunctionRef<bool(index::ByteView)> pred) const;
  // Hands key and row to index `m`'s handler and saves a changed entry page; the data
  // page that took the row goes to `dataPage` when given.
  Result<void> insertInto(IndexMeta& m, index::ByteView key, uint64_t pkID, index::ByteView rowData,
                          uint32_t* dataPage = nullptr);

  page::PageHdr hdr_;
  std::vector<IndexMeta> metas_;
  page::HandleDb handle_;
  const index::ComposeType* registry_;
  uint32_t hdrSize_ = page::PageHdrSize;
  uint32_t metaSize_ = IndexMetaSize;
  uint32_t lastPageID_ = 0;
};

}  // namespace vexa::core

#endif  // VEXA_CATALOG_INDEX_META_PAGE_H_
