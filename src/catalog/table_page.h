// TablePage: the table catalog of a database. It owns the chain of catalog pages
// that records every table and the open Table objects built from it; it loads the
// chain (Init), looks tables up by name (Find) and creates tables (Create).
//
// File format. Catalog page (page type TableIndex = 1):
//   0   20   PageHdr: NextPage = next catalog page or 0, UseSize = end of the last
//            record (header included)
//   20  ...  table records back to back: an 80-byte TableInfo (stored_table.h)
//            followed at once by the table's schema area of FieldAllocateSize bytes.
//            Records never straddle pages; bytes after UseSize are zero.
//
// Dropping a table sets bit 7 of its record's Flag; loading skips such records.
//
// Creating a table allocates, in this order: possibly a first or next catalog page,
// then one data page, one heap page and one index catalog page; the catalog page is
// saved last. Loading never reads outside a page whatever UseSize, sizes and links
// hold, and stops at a link that leads back into the chain.
//
// Not thread-safe: used under the database lock. Table pointers stay valid for the
// life of the TablePage.
#ifndef VEXA_CATALOG_TABLE_PAGE_H_
#define VEXA_CATALOG_TABLE_PAGE_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "src/catalog/field_types.h"
#include "src/catalog/stored_table.h"
#include "src/index/registry.h"
#include "src/storage/page.h"
#include "src/util/error.h"

namespace vexa::core {

// Most columns a table can be created with.
inline constexpr size_t MaxCreateFields = 254;

// The catalog's state in memory, for undoing a change (TablePage::SaveState).
struct CatalogSnapshot {
  std::vector<Table*> tables;  // the live tables, in order
  size_t dropped = 0;          // the dropped tables kept in memory
  page::PageHdr hdr;
  uint32_t lastPageID = 0;
};

class TablePage {
 public:
  // `registry` selects the index handlers of every table (the process-wide
  // Compose() when null); it must outlive this object.
  explicit TablePage(page::HandleDb handle, const index::ComposeType* registry = nullptr);

  TablePage(const TablePage&) = delete;
  TablePage& operator=(const TablePage&) = delete;

  // Writes page `pageID` as a fresh empty catalog page (UseSize 20).
  Result<void> InitHeader(uint32_t pageID);
  // Forgets every table and loads the chain starting at `pageID` (none if 0). A page
  // that cannot be read ends the loading; the tables loaded so far stay.
  void Init(uint32_t pageID);
  // Creates a table. Checks, in this order, before any page is touched:
  // ErrTableNameTooLong (over 24 bytes), ErrTableExists (a live table has the same
  // stored name), ErrInvalidFieldCount (0 or over 254 fields),
  // ErrFieldAllocateTooLarge (the schema area would not fit a catalog page beside
  // the page header and the record), ErrSchemaLimit (a field name over 255 bytes),
  // ErrUnknownFieldType (a type code other than 1 to 12, a dropped mark included).
  // Storage errors of the page handle are returned as they come.
  Result<Table*> Create(std::string_view name, std::vector<types::FieldInfo> fields);
  // Creates a table that copies `src` (of another database) for a compaction: its
  // name, master field list, schema versions, active version, row counts, row size
  // and schema area size, with pages of its own (as Create allocates them) and no
  // index. ErrTableExists when a live table has its name; storage errors as Create.
  Result<Table*> CreateCopy(const Table& src);
  // The first live table whose stored name equals `name`, or nullptr.
  Table* Find(std::string_view name) const;
  // Drops the live table named `name`: sets the deletion bit of its record's Flag
  // and takes it out of Tables(). Its pages stay allocated (the integrity check
  // counts them as a dropped table's) and the Table object stays in memory, where
  // its handles get ErrTableDropped. ErrTableNotFound when no live table has the
  // name; the page handle's error when the catalog page cannot be changed.
  Result<void> Drop(std::string_view name);

  // After Init loaded a compaction's copy of `old`'s tables: each table object of
  // `old` takes over the state of the loaded table of its name
  // (Table::MoveStorageFrom) and takes its place here, so that pointers to it stay
  // valid; `old`'s dropped tables are kept here too. `old` is left empty.
  void TakeOverTables(TablePage& old);
  // Copies the catalog's state into `s` / puts it back: tables dropped since `s` was
  // taken are live again (in their places; their own state is the caller's to put
  // back), and the tables created since leave the catalog and are returned (their
  // pointers stay valid as long as the caller keeps them).
  void SaveState(CatalogSnapshot& s) const;
  std::vector<std::unique_ptr<Table>> RestoreState(const CatalogSnapshot& s);

  uint32_t PageID() const { return hdr_.PageID; }
  uint32_t LastPageID() const { return lastPageID_; }
  // Every live table, in chain order, then in order of creation.
  const std::vector<std::unique_ptr<Table>>& Tables() const { return tables_; }

 private:
  // Stores the record `info` (its page ids filled in here) with the schema of
  // `fields`, `versions` and `activeVersion` in a new slot of the chain, and makes
  // the table: Create and CreateCopy once their checks have passed.
  Result<Table*> place(TableInfo info, std::vector<types::FieldInfo> fields,
                       std::vector<SchemaVersion> versions, uint8_t activeVersion);

  page::PageHdr hdr_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<std::unique_ptr<Table>> dropped_;  // kept for the handles still naming them
  page::HandleDb handle_;
  const index::ComposeType* registry_;
  uint32_t hdrSize_ = page::PageHdrSize;
  uint32_t tableInfoSize_ = TableInfoSize;
  uint32_t lastPageID_ = 0;
};

}  // namespace vexa::core

#endif  // VEXA_CATALOG_TABLE_PAGE_H_
