/*
 * Gives index kinds their fallback behaviour and keeps the table leading from an index type to its
 * handler and entry kind. Most operations a handler does not override are refused, while
 * firstEqual builds a lookup on the handler's own RangeScan. Compose fills one table through
 * RegisterAll on first use and returns that same table from then on.
 */
#include "src/index/registry.h"

#include <algorithm>

namespace vexa::index {

IDateEntry* IEntry::SharedDataEntry() {
  // The flag is spent even when DataEntry returns null, so later calls then return null as well.
  // The entry keeps ownership of the worker.
  std::call_once(made_, [this] { shared_ = DataEntry(); });
  return shared_.get();
}

Result<uint32_t> IDateEntry::StoreRow(const page::HandleDb&, ByteView, int, int, ByteView, uint64_t,
                                      ByteView) {
  return Fail(ErrNotSupported);
}

Result<void> IndexHandler::CheckInsert(const page::HandleDb&, uint32_t, ByteView, ByteView, int) {
  return {};
}

Result<uint32_t> IndexHandler::InsertTellingPage(const page::HandleDb& handle, uint32_t& entryPage,
                                                 ByteView indexKey, uint64_t pkID, ByteView rowData,
                                                 int keyLen, uint32_t& dataPage) {
  dataPage = 0;
  return Insert(handle, entryPage, indexKey, pkID, rowData, keyLen);
}

Result<std::vector<uint32_t>> IndexHandler::GetDataPageIDs(const page::HandleDb&, uint32_t) {
  return Fail(ErrNotSupported);
}

Result<void> IndexHandler::RangeScan(const page::HandleDb&, uint32_t, ByteView, ByteView, bool,
                                     bool, bool, ScanFn) {
  return Fail(ErrNotSupported);
}

Result<std::vector<Bytes>> IndexHandler::ReadDataPageRows(const page::HandleDb&, uint32_t) {
  return Fail(ErrNotSupported);
}

Result<std::optional<Bytes>> IndexHandler::Search(const page::HandleDb&, uint32_t, ByteView, int) {
  return Fail(ErrNotSupported);
}

Result<bool> IndexHandler::Delete(const page::HandleDb&, uint32_t, ByteView, uint64_t, int) {
  return Fail(ErrNotSupported);
}

Result<bool> IndexHandler::Update(const page::HandleDb&, uint32_t&, uint64_t, ByteView) {
  return Fail(ErrNotSupported);
}

Result<std::optional<Bytes>> IndexHandler::firstEqual(const page::HandleDb& handle,
                                                      uint32_t entryPage, ByteView key,
                                                      int keyLen) {
  // With keyLen 4 a key of bytes 12 34 is searched as 12 34 00 00, and with keyLen 1 as 12.
  Bytes k(static_cast<size_t>(keyLen), 0);
  std::copy_n(key.begin(), std::min(k.size(), key.size()), k.begin());
  std::optional<Bytes> found;
  auto first = [&](ByteView e) {
    // Copied because the view ends with the callback; returning false then stops the scan at this
    // first match.
    found.emplace(e.begin(), e.end());
    return false;
  };
  if (auto r = RangeScan(handle, entryPage, k, k, true, true, false, first); !r)
    return Fail(r.error());
  return found;
}

void ComposeType::RegisterHandler(uint8_t indexType, std::shared_ptr<IndexHandler> handler) {
  // The raw pointer must be taken before the move below empties handler; the map then keeps the
  // object alive for it.
  handlers_[indexType] = handler.get();
  IndexHandlers[indexType] = std::move(handler);
}

void ComposeType::Register(uint8_t indexType, std::shared_ptr<IEntry> entry) {
  IndexEntry[indexType] = std::move(entry);
}

IndexHandler* ComposeType::GetHandler(uint8_t t) const { return handlers_[t]; }

IEntry* ComposeType::GetEntryHandler(uint8_t t) const {
  auto it = IndexEntry.find(t);
  return it == IndexEntry.end() ? nullptr : it->second.get();
}

const ComposeType& Compose() {
  static const ComposeType* registry = [] {
    // Never deleted, so handler pointers stay valid until the process ends. RegisterAll must not
    // call Compose, whose initialisation is still running here.
    auto* c = new ComposeType();
    RegisterAll(*c);
    return c;
  }();
  return *registry;
}

}  // namespace vexa::index
