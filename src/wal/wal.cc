#include "src/wal/wal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "src/util/endian.h"

namespace vexa::core {

using util::StoreLE16;
using util::StoreLE32;
using util::StoreLE64;

uint32_t Crc32(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

uint32_t storedLength(uint32_t pageID, std::span<const uint8_t> image) {
  const uint32_t n = static_cast<uint32_t>(image.size());
  uint32_t l = n;
  if (n >= walPHDR) {
    uint32_t u = page::UseSizeOf(image.data());
    if (u > 0 && u < n) l = u;
  }
  if (pageID == 0 && l < PageSize4K) l = PageSize4K;
  return l;
}

page::Buffer marshalHeader(const HeaderPage& h) {
  page::Buffer b = page::NewBuffer();
  h.Encode(std::span<uint8_t, PageSize4K>(b.data(), PageSize4K));
  return b;
}

WALWriter::WALWriter(uint64_t txnID, File& file, HeaderPage& header, PageReader readPage)
    : txnID_(txnID), file_(file), header_(header), readPage_(std::move(readPage)) {
  entries_.reserve(16);
}

WALWriter BeginTxn(File& file, HeaderPage& header) {
  uint64_t txn = header.NextTxnID++;
  return WALWriter(txn, file, header, [&file](uint32_t id, std::span<uint8_t> buf) {
    return file.readPageDisk(id, buf);
  });
}

void WALWriter::RecordPage(uint32_t pageID, std::span<const uint8_t> data) {
  RecordPage(pageID, page::Buffer(data.begin(), data.end()));
}

void WALWriter::RecordPage(uint32_t pageID, page::Buffer&& data) {
  auto [it, inserted] = index_.try_emplace(pageID, entries_.size());
  if (!inserted) {
    entries_[it->second].data = std::move(data);
    return;
  }
  entries_.push_back(walEntry{pageID, std::move(data)});
}

std::vector<pool::DirtyPage> WALWriter::TakePages() {
  std::vector<pool::DirtyPage> out;
  out.reserve(entries_.size());
  for (walEntry& e : entries_) {
    if (e.pageID == 0) continue;
    int64_t len = static_cast<int64_t>(e.data.size());
    out.push_back(pool::DirtyPage{e.pageID, std::move(e.data), len});
  }
  entries_.clear();
  index_.clear();
  return out;
}

Result<void> WALWriter::writeLogPage(uint32_t id, const page::Buffer& buf) {
  return file_.WritePageDirect(id, buf);
}

// Each log page is written once when built and once more when its successor is
// linked to it. The previous page's image is kept in memory for the link, so the
// chain is written without reading it back.
//
// A failed link or header write ends the commit with its error: a chain that is
// not fully linked, or not named by the header, cannot protect the home writes that
// would follow.
Result<std::vector<uint32_t>> WALWriter::writeWALPages() {
  std::vector<uint32_t> pages;
  pages.reserve(entries_.size() + 1);
  page::Buffer prev;
  bool prevIsFirst = false;

  // Allocates the next log page and links the previous one to it.
  auto nextPage = [&](page::Buffer& buf) -> Result<uint32_t> {
    uint32_t id = header_.newPageWithReader(readPage_);
    buf = page::NewBuffer();
    buf[0] = page::WALIndex;
    StoreLE32(&buf[4], id);
    StoreLE32(&buf[8], pages.empty() ? 0 : pages.back());
    if (!pages.empty()) {
      StoreLE32(&prev[prevIsFirst ? walFirstNextOff : walContNextOff], id);
      auto r = writeLogPage(pages.back(), prev);
      if (!r) return Fail(r.error());
    }
    return id;
  };
  auto emit = [&](uint32_t id, page::Buffer&& buf, bool isFirst) -> Result<void> {
    auto r = writeLogPage(id, buf);
    if (!r) return r;
    pages.push_back(id);
    prev = std::move(buf);
    prevIsFirst = isFirst;
    return {};
  };

  for (size_t k = 0; k < entries_.size(); ++k) {
    const walEntry& e = entries_[k];
    const bool first = k == 0;
    page::Buffer buf;
    auto id = nextPage(buf);
    if (!id) return Fail(id.error());
    uint32_t off;
    if (first) {
      StoreLE64(&buf[walTxnOff], txnID_);
      StoreLE32(&buf[walTotalOff], static_cast<uint32_t>(entries_.size()));
      buf[walCommittedOff] = 0;
      StoreLE32(&buf[walFirstNextOff], 0);
      StoreLE16(&buf[walFirstCountOff], 1);
      off = walFirstHdr;
    } else {
      StoreLE32(&buf[walContNextOff], 0);
      StoreLE16(&buf[walContCountOff], 1);
      off = walContHdr;
    }
    const uint32_t l = storedLength(e.pageID, e.data);
    const uint32_t room = page::PageSize - off - walEntryMeta;
    const uint32_t here = std::min(l, room);
    StoreLE32(&buf[off], e.pageID);
    StoreLE32(&buf[off + 4], l);
    StoreLE32(&buf[off + 8], Crc32(std::span(e.data).first(l)));
    std::memcpy(&buf[off + walEntryMeta], e.data.data(), here);
    page::SetUseSize(buf.data(), off + walEntryMeta + here);
    if (auto r = emit(*id, std::move(buf), first); !r) return Fail(r.error());

    if (here < l) {
      // The rest of the entry goes on a continuation page.
      page::Buffer cont;
      auto cid = nextPage(cont);
      if (!cid) return Fail(cid.error());
      StoreLE32(&cont[walContNextOff], 0);
      StoreLE16(&cont[walContCountOff], 0);
      std::memcpy(&cont[walContHdr], e.data.data() + here, l - here);
      page::SetUseSize(cont.data(), walContHdr + (l - here));
      if (auto r = emit(*cid, std::move(cont), false); !r) return Fail(r.error());
    }
  }

  header_.FirstWALPage = pages.front();
  header_.LastWALPage = pages.back();
  if (auto r = file_.WriteHeader(header_); !r) return Fail(r.error());
  return pages;
}

// The first page is read from the file, not through the cache: log pages are only
// ever written straight to the file, so whatever image of that page the cache may
// hold (a free-page image from an earlier commit) is not the log page.
Result<void> WALWriter::markCommitted(uint32_t firstPageID) {
  page::Buffer buf = page::NewBuffer();
  if (auto r = file_.readPageDisk(firstPageID, buf); !r) return r;
  buf[walCommittedOff] = 1;
  return file_.WritePageDirect(firstPageID, buf);
}

// The home pages are written only after the complete log is durable and marked
// committed: a power loss during the home writes leaves a committed log that
// recovery replays, never a mix of old and new pages.
Result<void> WALWriter::Commit() {
  if (entries_.empty()) return {};
  auto pages = writeWALPages();
  if (!pages) return Fail(pages.error());
  if (auto r = file_.sync(); !r) return r;
  if (auto r = markCommitted(pages->front()); !r) return r;
  if (auto r = file_.sync(); !r) return r;
  for (const walEntry& e : entries_) {
    if (e.pageID == 0) continue;
    if (auto r = file_.WritePageDirect(e.pageID, e.data); !r) return r;
  }
  file_.ClearCache();
  if (auto r = file_.sync(); !r) return r;

  auto writeDirect = [this](uint32_t id, std::span<const uint8_t> buf) {
    return file_.WritePageDirect(id, buf);
  };
  for (uint32_t id : *pages) {
    header_.recyclePage(id, writeDirect);
    page::Buffer img = page::NewBuffer();
    (void)file_.readPageDisk(id, img);
    file_.SyncCache(id, img);
  }
  header_.FirstWALPage = 0;
  header_.LastWALPage = 0;
  auto r = file_.WriteHeader(header_);
  if (!r) return r;
  entries_.clear();
  index_.clear();
  return {};
}

Result<void> CommitDirty(File& file, HeaderPage& header) {
  std::vector<pool::DirtyPage> dirty = file.CollectDirty();
  if (dirty.empty()) return {};
  WALWriter w = BeginTxn(file, header);
  for (pool::DirtyPage& p : dirty) w.RecordPage(p.PageID, std::move(p.Data));
  w.RecordPage(0, marshalHeader(header));
  auto r = w.Commit();
  if (!r) file.RestoreDirty(w.TakePages());
  return r;
}

}  // namespace vexa::core
