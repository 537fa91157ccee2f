#include "src/index/primary_handler.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <vector>

#include "src/index/btree/primary.h"
#include "src/index/datapage/data_page.h"

namespace vexa::index {

namespace {

using datapage::DataPage;

// Stores the row `head` + `tail` (at most MaxRowLen bytes) in data page `lastDP`, the
// last one of the leaf its key routes to, when it fits there, else in a new data
// page. Returns the page. A `lastDP` that cannot be read or is damaged fails the
// insert, which then writes nothing: the file is damaged, and a write would only
// bury the damage under new pages.
Result<uint32_t> storeRow(const page::HandleDb& handle, uint32_t lastDP, ByteView head,
                          ByteView tail) {
  const uint32_t rowSize = static_cast<uint32_t>(head.size() + tail.size()) + 4;
  if (lastDP != 0) {
    auto dp = DataPage::Load(handle, lastDP);
    if (!dp) return Fail(Error::Wrap(util::Sprintf("data page %u", lastDP), dp.error()));
    if (!dp->IsFull(rowSize) && dp->AppendRow(head, tail)) {
      dp->Save();
      return lastDP;
    }
  }
  DataPage dp = DataPage::New(handle);
  (void)dp.AppendRow(head, tail);  // fits: the row is at most MaxRowLen bytes
  dp.Save();
  return dp.PageID();
}

// `pkID` as the 8 big-endian bytes of its tree key.
std::array<uint8_t, 8> keyBytes(uint64_t pkID) {
  std::array<uint8_t, 8> pk;
  util::StoreBE64(pk.data(), pkID);
  return pk;
}

// The data page the tree's entry for key `pk` names, loaded for a change; none when
// the tree has no entry of that key.
Result<std::optional<DataPage>> keyPage(const page::HandleDb& handle, uint32_t entryPage,
                                        std::span<const uint8_t> pk) {
  auto dp = btree::BTreePKFind(handle, entryPage, pk);
  if (!dp) return Fail(dp.error());
  if (!*dp) return std::nullopt;
  auto page = DataPage::Load(handle, **dp);
  if (!page) return Fail(page.error());
  return std::optional<DataPage>(std::move(*page));
}

// Stores the row `head` + `tail` and records it under `key`.
Result<uint32_t> insertRow(const page::HandleDb& handle, uint32_t& entryPage, ByteView key,
                           ByteView head, ByteView tail) {
  const uint64_t len = uint64_t{head.size()} + tail.size();
  if (len > datapage::MaxRowLen) return Fail(datapage::ErrRowTooLarge);
  auto pick = [&](uint32_t lastDP) { return storeRow(handle, lastDP, head, tail); };
  auto r = btree::BTreePKInsertRow(entryPage, key, handle, pick);
  if (!r) return Fail(r.error());
  if (r->found) return Fail(ErrPrimaryKeyExists);
  entryPage = r->root;
  return r->root;
}

}  // namespace

Result<uint32_t> PrimaryHandler::Insert(const page::HandleDb& handle, uint32_t& entryPage,
                                        ByteView /*indexKey*/, uint64_t pkID, ByteView rowData,
                                        int /*keyLen*/) {
  std::array<uint8_t, 8> pkBuf;
  util::StoreBE64(pkBuf.data(), pkID);
  return insertRow(handle, entryPage, pkBuf, pkBuf, rowData);
}

Result<void> PrimaryHandler::CheckInsert(const page::HandleDb&, uint32_t, ByteView,
                                         ByteView rowData, int) {
  if (!datapage::StoredRowFits(rowData.size())) return Fail(datapage::ErrRowTooLarge);
  return {};
}

Result<uint32_t> insertPrebuilt(const page::HandleDb& handle, uint32_t& entryPage,
                                ByteView indexKey, ByteView storeRowData) {
  return insertRow(handle, entryPage, indexKey, storeRowData, {});
}

namespace {

// A leaf entry's data page holds no row of the entry's key.
Error missingRow(const uint8_t* key, uint32_t dp) {
  return Error::Wrap(util::Sprintf("page %u has no row of key %llu", dp,
                                   static_cast<unsigned long long>(util::LoadBE64(key))),
                     datapage::ErrDamagedPage);
}

}  // namespace

Result<std::vector<uint32_t>> PrimaryHandler::GetDataPageIDs(const page::HandleDb& handle,
                                                             uint32_t entryPage) {
  std::vector<uint32_t> ids;
  std::unordered_set<uint32_t> seen;
  auto visit = [&](const uint8_t* e) {
    const uint32_t dp = util::LoadBE32(e + 8);
    if ((ids.empty() || ids.back() != dp) && seen.insert(dp).second) ids.push_back(dp);
    return true;
  };
  if (auto r = btree::BTreePKScan(handle, entryPage, {}, {}, true, true, false, visit); !r)
    return Fail(r.error());
  return ids;
}

Result<void> PrimaryHandler::RangeScan(const page::HandleDb& handle, uint32_t entryPage,
                                       ByteView low, ByteView high, bool includeLow,
                                       bool includeHigh, bool reverse, ScanFn fn) {
  std::optional<datapage::PageRows> page;
  std::optional<Error> err;
  auto visit = [&](const uint8_t* e) {
    const uint32_t dp = util::LoadBE32(e + 8);
    if (!page || page->PageID() != dp) {
      auto loaded = datapage::PageRows::Load(handle, dp);
      if (!loaded) {
        err = loaded.error();
        return false;
      }
      page.emplace(std::move(*loaded));
    }
    auto row = page->Find(e);
    if (!row) {
      if (page->HoldsDeleted(e)) return true;  // a deleted row: passed over
      err = missingRow(e, dp);
      return false;
    }
    return fn(*row);
  };
  auto r =
      btree::BTreePKScan(handle, entryPage, low, high, includeLow, includeHigh, reverse, visit);
  if (!r) return r;
  if (err) return Fail(*err);
  return {};
}

Result<std::vector<Bytes>> PrimaryHandler::ReadDataPageRows(const page::HandleDb& handle,
                                                            uint32_t pageID) {
  return datapage::ReadRows(handle, pageID);
}

Result<std::optional<Bytes>> PrimaryHandler::Search(const page::HandleDb& handle,
                                                    uint32_t entryPage, ByteView key,
                                                    int /*keyLen*/) {
  std::array<uint8_t, 8> k{};
  std::copy_n(key.begin(), std::min<size_t>(key.size(), 8), k.begin());
  auto dp = btree::BTreePKFind(handle, entryPage, k);
  if (!dp) return Fail(dp.error());
  if (!*dp) return std::nullopt;
  auto page = datapage::PageRows::Load(handle, **dp);
  if (!page) return Fail(page.error());
  auto row = page->Find(k.data());
  if (!row) {
    if (page->HoldsDeleted(k.data())) return std::nullopt;
    return Fail(missingRow(k.data(), **dp));
  }
  return Bytes(row->begin(), row->end());
}

Result<bool> PrimaryHandler::Delete(const page::HandleDb& handle, uint32_t entryPage,
                                    ByteView /*indexKey*/, uint64_t pkID, int /*keyLen*/) {
  const std::array<uint8_t, 8> pk = keyBytes(pkID);
  auto page = keyPage(handle, entryPage, pk);
  if (!page) return Fail(page.error());
  if (!*page) return false;
  auto marked = (*page)->MarkRow(pk.data());
  if (!marked || !*marked) return marked;
  if (auto r = freeIfDead(handle, entryPage, **page); !r) return Fail(r.error());
  return true;
}

Result<void> freeIfDead(const page::HandleDb& handle, uint32_t entryPage, DataPage& dp) {
  auto live = dp.HasLiveRow();
  if (!live) return Fail(live.error());
  if (*live) return {};
  // Every key of a slot whose entry still names this page leaves the tree (an
  // update that moved a row re-pointed its key already).
  std::vector<std::array<uint8_t, 8>> keys;
  auto collect = dp.VisitSlots([&](const DataPage::Slot& s) {
    if (s.row.size() >= 8) std::copy_n(s.row.begin(), 8, keys.emplace_back().begin());
    return true;
  });
  if (!collect) return Fail(collect.error());
  const uint32_t id = dp.PageID();
  for (const auto& k : keys) {
    if (auto r = btree::BTreePKRemove(handle, entryPage, k, id); !r) return Fail(r.error());
  }
  handle.FreePage(id);
  return {};
}

Result<bool> PrimaryHandler::Update(const page::HandleDb& handle, uint32_t& entryPage,
                                    uint64_t pkID, ByteView rowData) {
  if (!datapage::StoredRowFits(rowData.size())) return Fail(datapage::ErrRowTooLarge);
  const std::array<uint8_t, 8> pk = keyBytes(pkID);
  {
    auto page = keyPage(handle, entryPage, pk);
    if (!page) return Fail(page.error());
    if (!*page) return false;
    // A row of the old length takes the old slot.
    auto replaced = (*page)->ReplaceRow(pk.data(), pk, rowData);
    if (!replaced) return Fail(replaced.error());
    if (*replaced) return true;
    auto marked = (*page)->MarkRow(pk.data());
    if (!marked) return Fail(marked.error());
    if (!*marked) return false;
  }
  // Otherwise the old slot is marked and the row placed as an insert would place it.
  auto pick = [&](uint32_t lastDP) { return storeRow(handle, lastDP, pk, rowData); };
  auto moved = btree::BTreePKMoveRow(entryPage, pk, handle, pick);
  if (!moved) return Fail(moved.error());
  return *moved;
}

Result<std::optional<ByteView>> PrimaryRowReader::Find(uint64_t pk) {
  const std::array<uint8_t, 8> key = keyBytes(pk);
  auto dp = btree::BTreePKFind(handle_, entryPage_, key);
  if (!dp) return Fail(dp.error());
  if (!*dp) return std::nullopt;
  if (!page_ || page_->PageID() != **dp) {
    page_.reset();
    auto loaded = datapage::PageRows::Load(handle_, **dp);
    if (!loaded) return Fail(loaded.error());
    page_.emplace(std::move(*loaded));
  }
  auto row = page_->Find(key.data());
  if (!row) {
    if (page_->HoldsDeleted(key.data())) return std::nullopt;
    return Fail(missingRow(key.data(), **dp));
  }
  return *row;
}

void RegisterPrimaryHandler(ComposeType& c) {
  c.RegisterHandler(page::IndexTypePrimary, std::make_shared<PrimaryHandler>());
}

}  // namespace vexa::index
