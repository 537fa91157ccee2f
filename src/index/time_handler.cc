#include "src/index/time_handler.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "src/index/datapage/data_page.h"
#include "src/index/entry_chain.h"
#include "src/index/timedatapage/time_data_page.h"

namespace vexa::index {

using page::IndexHeadSize;
using page::PageSize;

namespace {

// A chain page held (pinned) during an insert.
struct ChainPage {
  uint32_t id = 0;
  page::IndexHead hdr;
  page::PageRef page;
};

// An entry of `len` bytes: the start of `key` (zero-filled when shorter) with its
// last 4 bytes replaced by the page id bytes `pid`.
Bytes makeEntry(ByteView key, size_t len, const uint8_t* pid) {
  Bytes entry(len, 0);
  std::copy_n(key.begin(), std::min(key.size(), len - 4), entry.begin());
  std::memcpy(entry.data() + len - 4, pid, 4);
  return entry;
}

// Inserts `entry` into the page in place; refused before the page is made writable.
Result<void> insertAndSave(ChainPage& p, const Bytes& entry) {
  if (auto r = checkEntryInsert(p.hdr, entry); !r) return r;
  p.page.MakeWritable();
  return insertEntrySorted(std::span<uint8_t>(p.page.mut(), PageSize), p.hdr, entry);
}

// An index page whose entries cannot hold a time and a page id.
Error shortEntries(uint32_t id, const page::IndexHead& hdr) {
  return Error::Wrap(util::Sprintf("index page %u: %u-byte time entries", id, hdr.EntryLen),
                     ErrIndexPageDamaged);
}

// The key checks of an insert: a key shorter than 8 bytes, a time of 2^63 or more,
// an entry too long for an index page.
Result<void> checkTimeKey(ByteView indexKey, int keyLen) {
  if (keyLen < 8 || indexKey.size() < 8) return Fail(timedatapage::ErrTimeKeyShort);
  if (util::LoadBE64(indexKey.data()) >> 63) return Fail(ErrTimeKeyRange);
  if (uint64_t(keyLen) + 4 > IndexEntryArea) return Fail(ErrIndexEntrySize);
  return {};
}

}  // namespace

std::unique_ptr<IDateEntry> IndexTimeEntry::DataEntry() {
  return std::make_unique<timedatapage::TimeDataPage>();
}

Result<std::unique_ptr<IDateEntry>> TimeIndexHandler::getDataEntry() {
  return dataEntryFor(page::IndexTypeTime);
}

Result<uint32_t> TimeIndexHandler::Insert(const page::HandleDb& handle, uint32_t& entryPage,
                                          ByteView indexKey, uint64_t pkID, ByteView rowData,
                                          int keyLen) {
  uint32_t dataPage = 0;
  return InsertTellingPage(handle, entryPage, indexKey, pkID, rowData, keyLen, dataPage);
}

Result<uint32_t> TimeIndexHandler::InsertTellingPage(const page::HandleDb& handle,
                                                     uint32_t& entryPage, ByteView indexKey,
                                                     uint64_t pkID, ByteView rowData, int keyLen,
                                                     uint32_t& dataPage) {
  dataPage = 0;
  if (auto r = checkTimeKey(indexKey, keyLen); !r) return Fail(r.error());
  const int64_t t = int64_t(util::LoadBE64(indexKey.data()));
  auto worker = sharedDataEntryFor(page::IndexTypeTime);
  if (!worker) return Fail(worker.error());

  // Read the whole chain: `chosen` ends as the page whose entries pick the data page,
  // `scan` holds the last page read when that is not the chosen one.
  ChainPage chosen, scan;
  uint32_t lastID = 0;
  bool lastIsChosen = true;
  ChainGuard guard(entryPage);
  for (uint32_t cur = entryPage; cur != 0;) {
    ChainPage& into = chosen.id == 0 ? chosen : scan;
    auto hdr = readIndexPage(handle, cur, into.page);
    if (!hdr) return Fail(hdr.error());
    if (hdr->EntryLen < timedatapage::MinTimeEntryLen) return Fail(shortEntries(cur, *hdr));
    into.id = cur;
    into.hdr = *hdr;
    lastID = cur;
    lastIsChosen = &into == &chosen;
    if (!lastIsChosen && scan.hdr.Count > 0 &&
        int64_t(util::LoadBE64(scan.page.data() + IndexHeadSize)) <= t) {
      std::swap(chosen, scan);  // a later page whose first time is not after the row's
      lastIsChosen = true;
    }
    cur = hdr->Hdr.NextPage;
    if (cur != 0 && !guard.Visit(cur)) {
      return Fail(Error::Wrap(util::Sprintf("index page %u", lastID), ErrIndexChainCycle));
    }
  }

  // The row opens a new data page whose entry starts a new index page behind the
  // chain's last page: the first row of an index (stored without its record id), or
  // a row the chosen page's data pages could not take for another reason than being
  // full (stored with it, so that it stays a reading of its own).
  auto storeOnNewPages = [&]() -> Result<uint32_t> {
    auto pid = chosen.id == 0 ? (*worker)->CreateDataPage(handle, indexKey, rowData)
                              : timedatapage::CreateDataPageWithID(handle, pkID, rowData);
    if (!pid) return Fail(pid.error());
    dataPage = *pid;
    uint8_t pidBytes[4];
    util::StoreBE32(pidBytes, *pid);
    const Bytes entry = makeEntry(indexKey, size_t(keyLen) + 4, pidBytes);
    if (auto r = writeToNewIndexPage(handle, entryPage, entry, lastID); !r) return Fail(r.error());
    return entryPage;
  };
  if (chosen.id == 0) return storeOnNewPages();

  const uint32_t len = chosen.hdr.EntryLen;
  const uint32_t n = chosen.hdr.Count;
  const bool full = indexPageFull(chosen.hdr);
  // The worker reads the chosen page's entries where they are.
  const ByteView entries(chosen.page.data() + IndexHeadSize, size_t(n) * len);
  auto opened = (*worker)->StoreRow(handle, entries, int(len), int(n), indexKey, pkID, rowData);
  if (!opened) return storeOnNewPages();
  if (*opened == 0) {
    // The data page the entries chose took the row.
    dataPage = timedatapage::findDataPageByTime(entries, int(len), int(n), indexKey);
    return entryPage;
  }
  dataPage = *opened;

  // The row opened a new data page, which needs an entry.
  uint8_t pid[4];
  util::StoreBE32(pid, *opened);
  if (!full) {
    if (auto w = insertAndSave(chosen, makeEntry(indexKey, len, pid)); !w) return Fail(w.error());
    return entryPage;
  }
  ChainPage& last = lastIsChosen ? chosen : scan;
  Bytes entry = makeEntry(indexKey, last.hdr.EntryLen, pid);
  if (!indexPageFull(last.hdr)) {
    if (auto w = insertAndSave(last, entry); !w) return Fail(w.error());
    return entryPage;
  }
  if (auto w = writeToNewIndexPage(handle, entryPage, entry, lastID); !w) return Fail(w.error());
  return entryPage;
}

Result<void> TimeIndexHandler::CheckInsert(const page::HandleDb&, uint32_t, ByteView indexKey,
                                           ByteView rowData, int keyLen) {
  if (auto r = checkTimeKey(indexKey, keyLen); !r) return r;
  if (!datapage::StoredRowFits(rowData.size())) return Fail(datapage::ErrRowTooLarge);
  return {};
}

Result<std::vector<uint32_t>> TimeIndexHandler::GetDataPageIDs(const page::HandleDb& handle,
                                                               uint32_t entryPage) {
  std::vector<uint32_t> ids;
  std::unordered_set<uint32_t> seen;
  page::PageRef page;
  auto collect = [&](uint32_t id, const page::IndexHead& hdr) -> Result<bool> {
    if (hdr.EntryLen < timedatapage::MinTimeEntryLen) return Fail(shortEntries(id, hdr));
    for (uint32_t i = 0; i < hdr.Count; ++i) {
      // Each data page has one entry; a damaged chain may name one twice.
      const uint32_t dp = util::LoadBE32(page.data() + IndexHeadSize + (i + 1) * hdr.EntryLen - 4);
      if (seen.insert(dp).second) ids.push_back(dp);
    }
    return true;
  };
  if (auto r = walkChain(handle, entryPage, page, collect); !r) return Fail(r.error());
  return ids;
}

Result<void> TimeIndexHandler::VisitPages(const page::HandleDb& handle, uint32_t entryPage,
                                          ByteView high, PageFn fn) {
  if (!high.empty() && high.size() < 8) return Fail(timedatapage::ErrTimeKeyShort);
  // Stored times are below 2^63; an end at or past it bounds nothing.
  const bool bounded = !high.empty() && (high[0] & 0x80) == 0;
  const int64_t hi = bounded ? int64_t(util::LoadBE64(high.data())) : 0;
  page::PageRef page;
  bool first = true;
  auto visitPage = [&](uint32_t id, const page::IndexHead& hdr) -> Result<bool> {
    if (hdr.EntryLen < timedatapage::MinTimeEntryLen) return Fail(shortEntries(id, hdr));
    const bool anyTime = first;
    first = false;
    for (uint32_t i = 0; i < hdr.Count; ++i) {
      const uint8_t* e = page.data() + IndexHeadSize + size_t(i) * hdr.EntryLen;
      // Rows of a later index page's data page are not before the entry's time.
      if (!anyTime && bounded && int64_t(util::LoadBE64(e)) > hi) continue;
      auto more = fn(util::LoadBE32(e + hdr.EntryLen - 4));
      if (!more || !*more) return more;
    }
    return true;
  };
  return walkChain(handle, entryPage, page, visitPage);
}

Result<void> TimeIndexHandler::RangeScan(const page::HandleDb& handle, uint32_t entryPage,
                                         ByteView /*low*/, ByteView high, bool /*includeLow*/,
                                         bool /*includeHigh*/, bool reverse, ScanFn fn) {
  if (reverse) return Fail(ErrNotSupported);
  return VisitPages(handle, entryPage, high, [&](uint32_t id) -> Result<bool> {
    auto rows = datapage::PageRows::Load(handle, id);
    if (!rows) return Fail(rows.error());
    for (auto row : rows->Rows()) {
      if (!fn(row)) return false;
    }
    return true;
  });
}

Result<std::vector<Bytes>> TimeIndexHandler::ReadDataPageRows(const page::HandleDb& handle,
                                                              uint32_t pageID) {
  return datapage::ReadRows(handle, pageID);
}

Result<void> DropTimeDataPages(const page::HandleDb& handle, uint32_t& entryPage,
                               std::span<const uint32_t> pages) {
  if (pages.empty()) return {};
  const std::unordered_set<uint32_t> gone(pages.begin(), pages.end());
  auto named = [&](const uint8_t* e, uint32_t len) {
    return len >= uint32_t(timedatapage::MinTimeEntryLen) &&
           gone.contains(util::LoadBE32(e + len - 4));
  };
  if (auto r = removeChainEntries(handle, entryPage, named); !r) return Fail(r.error());
  for (uint32_t id : pages) handle.FreePage(id);
  return {};
}

void RegisterTimeHandler(ComposeType& c) {
  c.RegisterHandler(page::IndexTypeTime, std::make_shared<TimeIndexHandler>());
  c.Register(page::IndexTypeTime, std::make_shared<IndexTimeEntry>());
}

}  // namespace vexa::index
