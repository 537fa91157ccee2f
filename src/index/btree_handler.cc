/*
 * Maps the index interface onto a secondary B+tree whose entries have one fixed length. Insert and
 * Delete build their entry through the same helper, so a delete asks for exactly the bytes an
 * insert stored. Scans pass to the tree unchanged, while Search goes through firstEqual. The
 * caller carries the root between calls: Insert updates it through entryPage, the other methods
 * take it by value.
 */
#include "src/index/btree_handler.h"

#include <algorithm>
#include <array>

#include "src/index/btree/node.h"
#include "src/index/btree/secondary.h"

namespace vexa::index {

namespace {

// The tree entry of `pkID` under `indexKey`: its first keyLen bytes, zero-filled,
// then pkID big-endian. ErrEntryLenRange for a keyLen the tree cannot take.
using Entry = std::array<uint8_t, btree::MaxEntryLen>;
Result<ByteView> makeEntry(Entry& entry, ByteView indexKey, uint64_t pkID, int keyLen) {
  // The sign is tested first because the cast would hide it: -1 becomes 4294967295, and adding 8
  // wraps to 7, which looks like a short entry.
  if (keyLen < 0 || static_cast<uint32_t>(keyLen) + 8 > btree::MaxEntryLen)
    return Fail(btree::ErrEntryLenRange);
  const size_t kl = static_cast<size_t>(keyLen);
  // Callers pass an uninitialised buffer, so without the fill the gap after a short key would hold
  // stray bytes and equal keys would give different entries.
  entry.fill(0);
  std::copy_n(indexKey.begin(), std::min(kl, indexKey.size()), entry.begin());
  util::StoreBE64(entry.data() + kl, pkID);
  // The view points into the caller's buffer, which must outlive it.
  return ByteView(entry.data(), kl + 8);
}

}  // namespace

Result<uint32_t> BTreeHandler::Insert(const page::HandleDb& handle, uint32_t& entryPage,
                                      ByteView indexKey, uint64_t pkID, ByteView /*rowData*/,
                                      int keyLen) {
  Entry buf;
  auto entry = makeEntry(buf, indexKey, pkID, keyLen);
  if (!entry) return Fail(entry.error());
  auto root = btree::SBTInsert(entryPage, *entry, handle);
  if (!root) return Fail(root.error());
  entryPage = *root;
  return *root;
}

Result<void> BTreeHandler::CheckInsert(const page::HandleDb& handle, uint32_t entryPage, ByteView,
                                       ByteView, int keyLen) {
  // Adding 8 to a converted -1 would wrap to 7; the upper limit is left to the tree's check.
  if (keyLen < 0) return Fail(btree::ErrEntryLenRange);
  return btree::SBTCheckEntryLen(handle, entryPage, size_t(keyLen) + 8);
}

Result<std::vector<uint32_t>> BTreeHandler::GetDataPageIDs(const page::HandleDb&, uint32_t) {
  return std::vector<uint32_t>{};
}

Result<void> BTreeHandler::RangeScan(const page::HandleDb& handle, uint32_t entryPage, ByteView low,
                                     ByteView high, bool includeLow, bool includeHigh, bool reverse,
                                     ScanFn fn) {
  return btree::SBTScan(handle, entryPage, low, high, includeLow, includeHigh, reverse, fn);
}

Result<std::optional<Bytes>> BTreeHandler::Search(const page::HandleDb& handle, uint32_t entryPage,
                                                  ByteView key, int keyLen) {
  if (keyLen < 0 || static_cast<uint32_t>(keyLen) + 8 > btree::MaxEntryLen)
    return Fail(btree::ErrEntryLenRange);
  return firstEqual(handle, entryPage, key, keyLen);
}

Result<bool> BTreeHandler::Delete(const page::HandleDb& handle, uint32_t entryPage,
                                  ByteView indexKey, uint64_t pkID, int keyLen) {
  Entry buf;
  auto entry = makeEntry(buf, indexKey, pkID, keyLen);
  if (!entry) return Fail(entry.error());
  // The number is part of the entry handed over, so rows sharing a key stay distinguishable.
  return btree::SBTRemove(entryPage, *entry, handle);
}

void RegisterBTreeHandler(ComposeType& c) {
  auto h = std::make_shared<BTreeHandler>();
  c.RegisterHandler(page::IndexTypeStr, h);
  c.RegisterHandler(page::IndexTypeBTree, h);
}

}  // namespace vexa::index
