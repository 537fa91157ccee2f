// The integrity check of a database file (`vexa verify`).
//
// VerifyFile opens a database file read-only (under a shared lock: util::ErrLocked
// while the database is open for writing) and walks every structure in it the way
// the engine would reach it, reporting each inconsistency it finds as one line of
// text. It never changes the file. When the header names a pending write-ahead log,
// recovery is run against an in-memory overlay of the file, and the check covers the
// file as the next open would leave it; a committed log that recovery refuses as
// damaged is a problem.
//
// What is checked:
//   - the header: magic, version, page size, NextFreePage (at least 2, above every
//     page in use, and not further beyond the end of the file than the pages a
//     cache can hold between commits), the catalog page, the free-list fields and
//     the log pointers; a file in which no commit ever began and whose catalog page
//     is missing is noted (the next open formats it), not a problem;
//   - every page in use lies within the file;
//   - the free list: acyclic, exactly FreePageCount pages, each a free-page image
//     below NextFreePage; a list that the allocator would drop at its next
//     allocation (a crash can leave one) is a note, not a problem (see
//     CheckFreeList);
//   - every page is used by at most one structure (the free list included), and
//     every page in use lies below NextFreePage and has its own id in its header;
//   - the table catalog chain, each table's schema and index catalog chain, their
//     record counts and sizes;
//   - every index can serve its rows: a type that has a handler, key fields that are
//     live columns; a table holding rows has an index that stores them (primary or
//     time), and where two indexes store the rows, each row that both hold is the
//     same in both (a digest of each row is kept only for such tables);
//   - every B+tree: node headers, keys sorted within nodes and across leaves,
//     separators bounding their subtrees, all leaves at one depth, consistent leaf
//     links, and entries that name pages of the right kind; leaves may be under-full
//     or empty (entries are removed without merging), inner nodes may not be empty;
//   - every data page: slots (live or marked deleted) that parse exactly up to the
//     data end, the slot count, the key bounds over every slot, zeros past the data
//     end, and rows of a known schema version with the length that version gives;
//   - time and composite index chains: entry sizes, order, and the pages they name
//     (a composite page may be emptied by deletes);
//   - every primary key from 1 to TotalRows present at most once in the primary
//     index, its row live or marked deleted in the page the tree names; a key whose
//     page holds only a marked slot of it is a deleted row, and so is a key the index
//     does not hold, up to the table's DeletedRows (its data page was freed, or a
//     compaction left it out); the deleted rows of a table must number its
//     DeletedRows (for a time index: the record ids that only marked slots hold or
//     that no slot holds; a marked slot beside a slot of its id is a reading an
//     update stored again).
//   - (VerifyFile, once the structures above are sound) every B-tree and composite
//     index agrees with the rows: an entry for each live row under the row's key,
//     none for anything else, no duplicate in a unique index (verify_entries.h).
// The summary counts the deleted rows and the dead bytes (marked slots with their
// length words) when there are any.
// Pages that no structure uses and that are not free are counted as unused (a
// crash or a failed commit can leak pages; leaking is never a fault). A dropped
// table (deletion bit of its catalog record's Flag) whose record still names its
// pages (files written before drops freed them, or a table whose pages could not be
// walked at its drop) keeps them: they are walked and checked like a live table's,
// and counted as the dropped table's, neither in use nor unused; its rows and
// indexes are not counted. A dropped table whose record names no page (its pages
// were freed) is counted and not walked.
//
// Problems are phrased as "<where>: <what>", for example
//   table "t", index "pk_t": page 12: leaf keys out of order
// At most `maxProblems` are kept; the walk ends once that many were found.
//
// Thread-safety: a Verifier is used by one thread. VerifyFile may run while no
// other process writes the file.
#ifndef VEXA_CHECK_VERIFY_H_
#define VEXA_CHECK_VERIFY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/storage/header_page.h"
#include "src/storage/os_file.h"
#include "src/util/error.h"

namespace vexa::core {

struct IndexMeta;

inline constexpr size_t DefaultMaxProblems = 100;

// What a check found.
struct VerifyReport {
  std::vector<std::string> problems;  // one line each, in the order found
  std::vector<std::string> notes;     // harmless findings, shown in the summary
  bool truncated = false;             // the walk stopped at maxProblems
  uint32_t pages = 0;                 // pages ever allocated (NextFreePage - 2)
  uint32_t usedPages = 0;             // pages some structure uses
  uint32_t freePages = 0;             // pages on the free list
  uint32_t droppedTables = 0;         // tables dropped (DB::DropTable)
  uint32_t droppedPages = 0;          // pages that dropped tables still hold
  uint32_t tables = 0;                // live tables
  uint32_t indexes = 0;               // live indexes
  uint64_t rows = 0;                  // rows of all tables (their TotalRows)
  uint64_t deletedRows = 0;           // rows deleted (the tables' DeletedRows)
  uint64_t deadBytes = 0;             // bytes of slots marked deleted
  bool pendingLog = false;            // the header named a log (checked as recovered)

  bool ok() const { return problems.empty(); }
  // One line: "ok: ..." or "<n> problems: ..." with the counts above.
  std::string Summary() const;
};

// Checks the database file at `path` without changing it. Fails only when the file
// cannot be opened; everything found inside it is reported as problems.
Result<VerifyReport> VerifyFile(const std::string& path, size_t maxProblems = DefaultMaxProblems);
// The same over an open file (only read, never written).
Result<VerifyReport> VerifyOsFile(OsFile& os, size_t maxProblems = DefaultMaxProblems);

// What the row checks of a table know: for each schema version number, the length
// of an encoded row of that version (-1: no such version), and the active version.
// The rows one index that stores rows (primary or time) holds: each row's primary
// key with a digest of its encoded bytes, so that the copies two such indexes keep
// of one row can be compared.
using RowDigests = std::vector<std::pair<uint64_t, size_t>>;

struct RowShape {
  std::array<int32_t, 256> rowLen;
  // Per version, where its text and blob slots lie in the encoded row: rows of such
  // a version may be longer than rowLen (their tails), and each live row's values
  // are checked, their overflow chains claimed for the table.
  std::array<std::vector<uint16_t>, 256> longSlots;
  uint8_t activeVersion = 0;
  uint64_t totalRows = 0;
  // The table's DeletedRows: keys of deleted rows that the key index no longer holds
  // (a compaction leaves them out, deletes that free a data page take them out)
  // count among them.
  uint64_t deletedRows = 0;
  bool sound = true;  // false when the schema is damaged: rows are then not checked

  RowShape() { rowLen.fill(-1); }
};

// The pages that the table whose catalog record lies at `off` of table catalog page
// `pageID` (image `catalogPage`) holds, as the check walks them: its schema overflow,
// heap and first data pages, its index catalog and every page of its indexes. None
// when the walk finds a problem: the pages of a damaged table are not handed out
// again. `read` reads pages as the database sees them.
std::optional<std::vector<uint32_t>> TablePages(PageReader read, uint32_t nextFreePage,
                                                std::span<const uint8_t> catalogPage,
                                                uint32_t pageID, uint32_t off);

// The structure-level checks behind VerifyFile, usable on any page store (tests run
// them over in-memory pages). Every check claims the pages it reaches for one owner
// (a text such as `table "t", index "pk_t"`); a page claimed twice is a problem.
class Verifier {
 public:
  // `read` fills a page image; `nextFreePage` bounds the pages in use.
  Verifier(PageReader read, uint32_t nextFreePage, size_t maxProblems = DefaultMaxProblems);

  // Records a problem "<where>: <what>" (dropped once maxProblems are recorded).
  void Problem(const std::string& where, const std::string& what);
  // True once maxProblems problems were recorded; the walk should end.
  bool Full() const { return report_.problems.size() >= maxProblems_; }

  // Claims `pageID` for `owner`. False (and a problem) when the page is 0 or 1, lies
  // at or beyond NextFreePage, or was claimed before (by another owner, or by the
  // same one: a cycle).
  bool Claim(uint32_t pageID, const std::string& owner);
  // Reads `pageID` into `buf`; false (and a problem under `where`) on failure.
  bool Read(uint32_t pageID, std::span<uint8_t> buf, const std::string& where);

  // The free list from the header's FreePageStart and FreePageCount, walked as the
  // allocator takes it: a list the allocator would drop is noted, not a problem.
  void CheckFreeList(const HeaderPage& h);
  // A primary-key tree and the data pages its leaves name; checks that every key
  // from 1 to shape.totalRows is present once and its row (live or marked deleted)
  // lies in the page the tree names. Returns the deleted keys: those whose page holds
  // no live row of theirs but a marked one, and the keys the tree does not hold when
  // they number no more than shape.deletedRows leaves for them (deleted rows a
  // compaction left out); more absent keys are reported missing.
  // With `digests`, the live rows of its data pages are added there.
  uint64_t CheckPrimaryTree(uint32_t root, const RowShape& shape, const std::string& owner,
                            RowDigests* digests = nullptr);
  // A secondary tree (index types 3 and 5): EntryLen from its root; keys ordered
  // with equal keys allowed; primary keys within 1..totalRows + 1.
  void CheckSecondaryTree(uint32_t root, uint64_t totalRows, const std::string& owner);
  // A composite index chain (index type 4): entry sizes and order, primary keys
  // within 1..totalRows + 1.
  void CheckComposeChain(uint32_t entryPage, uint64_t totalRows, const std::string& owner);
  // A time index chain (index type 1) and the data pages its entries name; checks
  // that the rows' primary keys cover 1..shape.totalRows once (the first row of the
  // index carries a copy of its own first bytes instead of its key), live or marked.
  // Returns the deleted rows: the record ids that only marked slots hold (a marked
  // slot whose id another slot holds, or the first row's when id 1 is held, was
  // replaced by an update that stored the reading again), and absent ids as for
  // CheckPrimaryTree.
  // With `digests`, the live rows that carry their key are added there.
  uint64_t CheckTimeChain(uint32_t entryPage, const RowShape& shape, const std::string& owner,
                          RowDigests* digests = nullptr);

  // What a data page holds: the keys of its live rows and of its marked (deleted)
  // slots in slot order, and the slots whose 8-byte prefix is a copy of their own
  // first bytes (or zeros) instead of a key.
  struct DataRows {
    std::vector<uint64_t> keys;
    std::vector<uint64_t> deletedKeys;
    uint32_t copiedPrefixes = 0;
    uint32_t copiedDeleted = 0;  // marked slots among them
    uint32_t deleted = 0;        // marked slots
    bool usable = false;         // the page was read and its rows parsed
  };
  // A data page holding stored rows that begin with an 8-byte key and then an
  // encoded row of `shape` (no row check when `shape` is null). Empty when the page
  // is damaged. With `digests`, every live row that carries its key is added there.
  DataRows CheckDataPage(uint32_t pageID, const RowShape* shape, const std::string& owner,
                         RowDigests* digests = nullptr);
  // The text and blob values of a live encoded row of version `v`: a tail value must
  // lie in the row after its slots, a chained one is walked (long_value.h) and its
  // pages claimed for `owner`'s value chains. Problems name `where`.
  void CheckLongValues(std::span<const uint8_t> row, const RowShape& shape, uint8_t v,
                       const std::string& owner, const std::string& where);

  // The table catalog chain starting at `tablePage`, every table in it (live or
  // dropped) with its schema, heap and data pages, index catalog and indexes.
  void CheckCatalog(uint32_t tablePage);

  // The counts gathered so far and the problems; usedPages and freePages filled.
  VerifyReport Finish();
  VerifyReport& Report() { return report_; }
  // The pages claimed so far, in ascending order.
  std::vector<uint32_t> Claimed() const;
  // One table record of a catalog page (CheckCatalog checks each this way).
  void CheckTable(const uint8_t* catalogPage, uint32_t pageID, uint32_t off) {
    checkTable(catalogPage, pageID, off);
  }

 private:
  struct TreeWalk;
  struct TableCheck;
  void walkTree(TreeWalk& w, uint32_t pid, int depth, const uint8_t* lo, const uint8_t* hi);
  // Walks an entry chain (composite and time indexes), calling onEntry for every
  // entry of every sound page. `minLen` is the shortest acceptable EntryLen; entries
  // are ordered by compareComposeKey over EntryLen - 8 bytes (`composeOrder`) or as
  // bytes over EntryLen - 4 bytes (time entries).
  void walkChain(uint32_t entryPage, const std::string& owner, uint16_t minLen, bool composeOrder,
                 const std::function<void(const uint8_t*, uint16_t)>& onEntry);
  void checkTable(const uint8_t* catalogPage, uint32_t pageID, uint32_t off);
  // One live index record; `digests` collects the rows of an index that stores
  // them (null when the table has only one such index: nothing to compare).
  void checkIndex(TableCheck& t, const IndexMeta& m, RowDigests* digests);
  // The key fields of an index must be live columns of the table.
  void checkKeyFields(const TableCheck& t, const IndexMeta& m, const std::string& owner);
  // Every row that two indexes of the table store must be stored alike by both.
  void compareStoredRows(const TableCheck& t,
                         std::vector<std::pair<std::string, RowDigests>>& stored);
  // Checks that `keys` and `keyless` rows hold every key from 1 to totalRows once;
  // up to `absentAllowed` keys held by none count as deleted rows (left out by a
  // compaction, or whose data pages deletes freed) and are returned (more are
  // reported missing, and 0 returned).
  uint64_t checkCoverage(const std::string& owner, std::vector<uint64_t>& keys, uint64_t totalRows,
                         uint32_t keyless, uint64_t absentAllowed);
  // A problem when a table's DeletedRows differs from the deleted rows found.
  void checkDeleted(const TableCheck& t, uint64_t found);

  PageReader read_;
  uint32_t nextFreePage_;
  size_t maxProblems_;
  VerifyReport report_;
  std::vector<std::string> owners_;                     // owner texts, by owner id
  std::unordered_map<std::string, uint32_t> ownerIDs_;  // owner text -> owner id
  std::unordered_map<uint32_t, uint32_t> claims_;       // page -> owner id
  uint32_t freeOwner_ = UINT32_MAX;                     // the free list's owner id
  std::set<std::string> tableNames_;                    // live table names seen
};

}  // namespace vexa::core

#endif  // VEXA_CHECK_VERIFY_H_
