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
  auto never = [] { return false; };
  return ScanRows(handle, entryPage, low, high, includeLow, includeHigh, reverse, never, fn);
}

Result<void> PrimaryHandler::ScanRows(const page::HandleDb& handle, uint32_t entryPage,
                                      ByteView low, ByteView high, bool includeLow,
                                      bool includeHigh, bool reverse,
                                      util::FunctionRef<bool()> pause, ScanFn fn) {
  std::optional<datapage::PageRows> page;
  std::optional<Error> err;
  auto visit = [&](const uint8_t* e) {
    const uint32_t dp = util::LoadBE32(e + 8);
    if (!page || page->PageID() != dp) {
      if (page && pause()) return false;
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
  PrimaryRowReader reader(handle, entryPage);
  auto row = reader.Find(util::LoadBE64(k.data()));
  if (!row) return Fail(row.error());
  if (!*row) return std::nullopt;
  return Bytes((*row)->begin(), (*row)->end());
}

Result<bool> PrimaryHandler::Delete(const page::HandleDb& handle, uint32_t entryPage,
                                    ByteView /*indexKey*/, uint64_t pkID, int /*keyLen*/) {
  auto at = FindKeyRow(handle, entryPage, pkID);
  if (!at) return Fail(at.error());
  if (!*at) return false;
  if (auto r = DeleteKeyRow(handle, entryPage, std::move(**at)); !r) return Fail(r.error());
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
  auto at = FindKeyRow(handle, entryPage, pkID);
  if (!at) return Fail(at.error());
  if (!*at) return false;
  return ReplaceKeyRow(handle, entryPage, std::move(**at), rowData);
}

Result<std::optional<KeyRow>> FindKeyRow(const page::HandleDb& handle, uint32_t entryPage,
                                         uint64_t pkID) {
  const std::array<uint8_t, 8> pk = keyBytes(pkID);
  auto page = keyPage(handle, entryPage, pk);
  if (!page) return Fail(page.error());
  if (!*page) return std::nullopt;
  DataPage& dp = **page;
  const uint32_t id = dp.PageID();
  if (dp.Image()[0] != page::DataIndex)
    return Fail(Error::Wrap(util::Sprintf("page %u", id), datapage::ErrDamagedPage));
  auto slot = dp.LiveSlot(pk.data());
  if (!slot) return Fail(Error::Wrap(util::Sprintf("page %u", id), slot.error()));
  if (*slot) return KeyRow{std::move(dp), **slot};
  // No live row: a deleted one, or a page that lost the key.
  bool deleted = false;
  auto walked = dp.VisitSlots([&](const DataPage::Slot& s) {
    deleted = s.deleted && s.row.size() >= 8 && std::equal(pk.begin(), pk.end(), s.row.begin());
    return !deleted;
  });
  if (!walked) return Fail(walked.error());
  if (deleted) return std::nullopt;
  return Fail(missingRow(pk.data(), id));
}

Result<bool> ReplaceKeyRow(const page::HandleDb& handle, uint32_t entryPage, KeyRow at,
                           ByteView rowData) {
  if (!datapage::StoredRowFits(rowData.size())) return Fail(datapage::ErrRowTooLarge);
  std::array<uint8_t, 8> pk;
  std::copy_n(at.Stored().begin(), 8, pk.begin());
  // A row of the old length takes the old slot.
  if (at.page.ReplaceSlot(at.slot, pk, rowData)) return true;
  // Otherwise the old slot is marked and the row placed as an insert would place it.
  at.page.MarkSlot(at.slot);
  auto pick = [&](uint32_t lastDP) { return storeRow(handle, lastDP, pk, rowData); };
  return btree::BTreePKMoveRow(entryPage, pk, handle, pick);
}

Result<void> DeleteKeyRow(const page::HandleDb& handle, uint32_t entryPage, KeyRow at) {
  at.page.MarkSlot(at.slot);
  return freeIfDead(handle, entryPage, at.page);
}

Result<std::optional<ByteView>> PrimaryRowReader::Find(uint64_t pk) {
  const std::array<uint8_t, 8> key = keyBytes(pk);
  auto dp = finder_.Find(key);
  if (!dp) return Fail(dp.error());
  if (!*dp) return std::nullopt;
  const uint32_t id = **dp;
  auto damaged = [id] {
    return Error::Wrap(util::Sprintf("page %u", id), datapage::ErrDamagedPage);
  };
  if (page_ && page_->PageID() == id) {
    // A second row of the page: list its rows once.
    auto listed = datapage::PageRows::Of(std::move(*page_));
    page_.reset();
    if (!listed) return Fail(listed.error());
    rows_.emplace(std::move(*listed));
  }
  if (rows_ && rows_->PageID() == id) {
    if (auto row = rows_->Find(key.data())) return *row;
    if (rows_->HoldsDeleted(key.data())) return std::nullopt;
    return Fail(missingRow(key.data(), id));
  }
  rows_.reset();
  page_.reset();
  auto loaded = DataPage::Load(handle_, id);
  if (!loaded) return Fail(loaded.error());
  if (loaded->Image()[0] != page::DataIndex) return Fail(damaged());
  auto found = loaded->FindRow(key.data());
  if (!found) return Fail(damaged());
  page_.emplace(std::move(*loaded));
  if (found->row) return *found->row;
  if (found->deleted) return std::nullopt;
  return Fail(missingRow(key.data(), id));
}

void RegisterPrimaryHandler(ComposeType& c) {
  c.RegisterHandler(page::IndexTypePrimary, std::make_shared<PrimaryHandler>());
}

}  // namespace vexa::index
