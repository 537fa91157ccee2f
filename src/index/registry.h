// Index kinds and the handler registry.
//
// Every index of a table names an IndexType. The code that maintains an index of a
// kind is an IndexHandler; the time and composite handlers further delegate the
// page-level work on their entry pages to an entry kind (IEntry), which hands out a
// data-entry worker (IDateEntry). ComposeType maps an IndexType to its handler and
// to its entry kind; the process-wide instance is Compose().
//
// Handlers hold no state: one shared instance per kind serves every index of every
// database; all per-index state (the entry page) is passed in on each call.
//
// Thread-safety: Compose() is filled exactly once, on first use, by RegisterAll()
// (under the language's static-initialisation guarantee) and only read afterwards,
// so any number of threads may read it. Handlers touch pages only through the
// HandleDb they are given; callers hold the database lock.
#ifndef VEXA_INDEX_REGISTRY_H_
#define VEXA_INDEX_REGISTRY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "src/storage/page.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::index {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The kinds of index that store the table's rows (primary and time); every other
// kind holds keys only.
inline bool StoresRows(uint8_t indexType) {
  return indexType == page::IndexTypePrimary || indexType == page::IndexTypeTime;
}

// Returned by the read operations a handler does not offer.
using vexa::ErrNotSupported;

// Receives one record of a scan (a view valid only during the call) and returns
// true to go on, false to stop the scan.
using ScanFn = util::FunctionRef<bool(ByteView)>;

// The data-entry worker of an entry kind: stores rows for the time index, keeps
// sorted entries for the composite index.
class IDateEntry {
 public:
  virtual ~IDateEntry() = default;
  // Stores the first row of an empty index in a new data page; returns its id.
  virtual Result<uint32_t> CreateDataPage(const page::HandleDb& handle, ByteView key,
                                          ByteView rowData) = 0;
  // Stores a row (or entry) given the `count` entries of `entryLen` bytes in
  // `indexEntries`, followed by free room that the call may write into.
  virtual Result<void> Insert(const page::HandleDb& handle, std::span<uint8_t> indexEntries,
                              int entryLen, int count, ByteView key, uint64_t pkID,
                              ByteView rowData) = 0;
  // Stores a row as Insert does, for a caller that keeps the `count` entries of
  // `entryLen` bytes where they are (it only reads them): returns the id of the data
  // page the row opened (the index then needs an entry for it), or 0 when a data page
  // the entries name took it. Kinds that store no rows refuse it (ErrNotSupported).
  virtual Result<uint32_t> StoreRow(const page::HandleDb& handle, ByteView indexEntries,
                                    int entryLen, int count, ByteView key, uint64_t pkID,
                                    ByteView rowData);
};

// An entry kind. Only DataEntry is used by the storage core.
class IEntry {
 public:
  virtual ~IEntry() = default;
  virtual std::unique_ptr<IDateEntry> DataEntry() = 0;
  // One worker of this kind for every caller, made with DataEntry on first use:
  // workers keep nothing between calls, so an insert need not make one of its own.
  IDateEntry* SharedDataEntry();

 private:
  std::once_flag made_;
  std::unique_ptr<IDateEntry> shared_;
};

// The operations of an index kind. `entryPage` is the index's entry page (the root
// of a tree, the first page of a chain), 0 while the index is empty; Insert may
// replace it.
//
// The read operations never change a page. What a "record" is depends on the kind
// (each handler's header says): a stored row (its 8-byte prefix followed by the
// encoded row) for the kinds that hold rows, an entry (key followed by the 8-byte
// big-endian primary key) for the kinds that hold keys only. A damaged page met on
// the way ends a read with an error; a read that a kind does not offer fails with
// ErrNotSupported (the defaults below).
class IndexHandler {
 public:
  virtual ~IndexHandler() = default;

  // The data pages that hold the index's rows, each once, in the index's order.
  // Kinds without data pages return an empty list.
  virtual Result<std::vector<uint32_t>> GetDataPageIDs(const page::HandleDb& handle,
                                                       uint32_t entryPage);

  // Refuses, without writing anything, a row that Insert would refuse for what the
  // row or key is (a key of the wrong length or range, a row too long to store), as
  // opposed to damage met on the way. It may read the entry page. The index catalog
  // asks every index of a row before any of them stores it, so that a refused row
  // leaves no trace. The default accepts every row.
  virtual Result<void> CheckInsert(const page::HandleDb& handle, uint32_t entryPage,
                                   ByteView indexKey, ByteView rowData, int keyLen);

  // Stores the row (or its key) under `indexKey`. On success `entryPage` holds the
  // index's entry page after the insertion and the result is that page.
  virtual Result<uint32_t> Insert(const page::HandleDb& handle, uint32_t& entryPage,
                                  ByteView indexKey, uint64_t pkID, ByteView rowData,
                                  int keyLen) = 0;
  // Insert, also telling in `dataPage` the data page that now holds the row, for the
  // kinds that keep rows in data pages chosen by key (the time index); 0 when the
  // kind does not tell (the default, which calls Insert).
  virtual Result<uint32_t> InsertTellingPage(const page::HandleDb& handle, uint32_t& entryPage,
                                             ByteView indexKey, uint64_t pkID, ByteView rowData,
                                             int keyLen, uint32_t& dataPage);

  // Calls `fn` with every record whose key lies between `low` and `high`, in key
  // order (descending when `reverse`), until `fn` returns false. An empty bound
  // leaves that side open; `includeLow` / `includeHigh` say whether a key equal to
  // the bound belongs to the range.
  virtual Result<void> RangeScan(const page::HandleDb& handle, uint32_t entryPage, ByteView low,
                                 ByteView high, bool includeLow, bool includeHigh, bool reverse,
                                 ScanFn fn);

  // The stored rows of data page `pageID`, in slot order.
  virtual Result<std::vector<Bytes>> ReadDataPageRows(const page::HandleDb& handle,
                                                      uint32_t pageID);

  // The first record stored under `key` (of `keyLen` bytes), or none.
  virtual Result<std::optional<Bytes>> Search(const page::HandleDb& handle, uint32_t entryPage,
                                              ByteView key, int keyLen);

  // Removes what Insert stored for row `pkID` under `indexKey` (`keyLen` bytes): the
  // entry of a key index, the row of the primary index (which marks its slot deleted
  // and keeps its tree entry). False when the index holds none (nothing changes).
  // The entry page never changes: nodes and pages are not merged or freed. Kinds
  // that cannot remove by primary key refuse (ErrNotSupported, the default).
  virtual Result<bool> Delete(const page::HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                              uint64_t pkID, int keyLen);
  // Replaces the stored row of `pkID` with `rowData`, for the kinds that store rows by
  // primary key. False when there is no live row of `pkID` (nothing changes).
  // `entryPage` is in/out as for Insert. ErrNotSupported by default.
  virtual Result<bool> Update(const page::HandleDb& handle, uint32_t& entryPage, uint64_t pkID,
                              ByteView rowData);

 protected:
  // Search through RangeScan: `key` cut or zero-filled to `keyLen` bytes (not
  // negative), then the first record of the range [key, key].
  Result<std::optional<Bytes>> firstEqual(const page::HandleDb& handle, uint32_t entryPage,
                                          ByteView key, int keyLen);
};

// The registry record: entry kinds and handlers per IndexType.
class ComposeType {
 public:
  // Stores `handler` under `indexType`, replacing any earlier one.
  void RegisterHandler(uint8_t indexType, std::shared_ptr<IndexHandler> handler);
  // Stores `entry` under `indexType`, replacing any earlier one.
  void Register(uint8_t indexType, std::shared_ptr<IEntry> entry);
  // The handler registered for `t`, or nullptr when none is.
  IndexHandler* GetHandler(uint8_t t) const;
  // The entry kind registered for `t`, or nullptr when none is.
  IEntry* GetEntryHandler(uint8_t t) const;

  // Filled by Register and RegisterHandler only: GetHandler answers from handlers_.
  std::unordered_map<uint8_t, std::shared_ptr<IEntry>> IndexEntry;
  std::unordered_map<uint8_t, std::shared_ptr<IndexHandler>> IndexHandlers;

 private:
  // IndexHandlers by type, for the lookup every row insert makes per index.
  std::array<IndexHandler*, 256> handlers_{};
};

// The process-wide registry, filled by RegisterAll() on first use.
const ComposeType& Compose();

// The start-up routine: calls each handler's registration function (defined beside
// the handler) on `c`. Adding a handler touches only its own file and this routine.
void RegisterAll(ComposeType& c);

}  // namespace vexa::index

#endif  // VEXA_INDEX_REGISTRY_H_
