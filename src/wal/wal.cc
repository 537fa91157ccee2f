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

namespace {

// Zeros that fill each written page after its meaningful bytes.
constexpr std::array<uint8_t, page::PageSize> kZeros{};

// Sorted by page id, so that consecutive pages form runs.
std::vector<PageOut> inPageOrder(std::vector<PageOut> pages) {
  std::sort(pages.begin(), pages.end(),
            [](const PageOut& a, const PageOut& b) { return a.ID < b.ID; });
  return pages;
}

}  // namespace

WALWriter::WALWriter(uint64_t txnID, File& file, HeaderPage& header, PageReader readPage)
    : txnID_(txnID), file_(file), header_(header), readPage_(std::move(readPage)) {
  entries_.reserve(16);
}

WALWriter BeginTxn(File& file, HeaderPage& header) {
  uint64_t txn = header.NextTxnID++;
  return WALWriter(txn, file, header, [&file](uint32_t id, std::span<uint8_t> buf) {
    return file.readPageCached(id, buf);
  });
}

void WALWriter::RecordPage(uint32_t pageID, std::span<const uint8_t> data) {
  RecordPage(pageID, page::Buffer(data.begin(), data.end()));
}

void WALWriter::RecordPage(uint32_t pageID, page::Buffer&& data) {
  auto [it, inserted] = index_.try_emplace(pageID, entries_.size());
  if (inserted) entries_.push_back(walEntry{pageID, {}, {}});
  walEntry& e = entries_[it->second];
  e.owned = std::move(data);
  e.data = e.owned;
}

void WALWriter::RecordView(uint32_t pageID, std::span<const uint8_t> data) {
  auto [it, inserted] = index_.try_emplace(pageID, entries_.size());
  if (inserted) entries_.push_back(walEntry{pageID, {}, {}});
  walEntry& e = entries_[it->second];
  e.owned = page::Buffer();
  e.data = data;
}

// Pages are allocated in chain order (an entry's page, then its continuation page),
// the order in which the log has always taken them, before any is built: each page
// then knows both neighbours when it is built.
void WALWriter::buildChain() {
  chain_.clear();
  chain_.reserve(entries_.size() + 1);
  for (size_t k = 0; k < entries_.size(); ++k) {
    const walEntry& e = entries_[k];
    const uint32_t off = k == 0 ? walFirstHdr : walContHdr;
    const uint32_t l = storedLength(e.pageID, e.data);
    const uint32_t here = std::min(l, page::PageSize - off - walEntryMeta);
    walPage& p = chain_.emplace_back();
    p.id = header_.newPageWithReader(readPage_);
    p.headLen = off + walEntryMeta;
    p.body = e.data.first(here);
    uint8_t* h = p.head.data();
    StoreLE32(h + off, e.pageID);
    StoreLE32(h + off + 4, l);
    StoreLE32(h + off + 8, Crc32(e.data.first(l)));
    if (k == 0) {
      StoreLE64(h + walTxnOff, txnID_);
      StoreLE32(h + walTotalOff, static_cast<uint32_t>(entries_.size()));
      h[walCommittedOff] = 0;
    }
    StoreLE16(h + (k == 0 ? walFirstCountOff : walContCountOff), 1);
    if (here < l) {
      // The rest of the entry goes on a continuation page (entry count 0).
      walPage& c = chain_.emplace_back();
      c.id = header_.newPageWithReader(readPage_);
      c.headLen = walContHdr;
      c.body = e.data.subspan(here, l - here);
    }
  }
  for (size_t j = 0; j < chain_.size(); ++j) {
    walPage& p = chain_[j];
    const uint32_t prev = j == 0 ? 0 : chain_[j - 1].id;
    const uint32_t next = j + 1 == chain_.size() ? 0 : chain_[j + 1].id;
    const uint32_t useSize = p.headLen + static_cast<uint32_t>(p.body.size());
    page::PageHdr{page::WALIndex, p.id, prev, 0, useSize}.Encode(p.head.data());
    StoreLE32(p.head.data() + (j == 0 ? walFirstNextOff : walContNextOff), next);
  }
}

PageOut WALWriter::pageOut(const walPage& p) {
  const size_t used = p.headLen + p.body.size();
  return PageOut{p.id,
                 {std::span<const uint8_t>(p.head).first(p.headLen), p.body,
                  std::span<const uint8_t>(kZeros).first(page::PageSize - used)}};
}

// A failed log or header write ends the commit with its error: a chain that is not
// fully written, or not named by the header, cannot protect the home writes that
// would follow.
Result<std::vector<uint32_t>> WALWriter::writeWALPages() {
  buildChain();
  if (header_.Exhausted) return Fail(ErrNoPageLeft);
  std::vector<PageOut> out;
  out.reserve(chain_.size());
  std::vector<uint32_t> ids;
  ids.reserve(chain_.size());
  for (const walPage& p : chain_) {
    out.push_back(pageOut(p));
    ids.push_back(p.id);
  }
  if (auto r = file_.writePagesDisk(inPageOrder(std::move(out))); !r) return Fail(r.error());
  header_.FirstWALPage = ids.front();
  header_.LastWALPage = ids.back();
  if (auto r = file_.WriteHeader(header_); !r) return Fail(r.error());
  return ids;
}

Result<void> WALWriter::markCommitted(uint32_t firstPageID) {
  if (chain_.empty() || chain_.front().id != firstPageID) return Fail(util::ErrInvalid);
  chain_.front().head[walCommittedOff] = 1;
  const PageOut first[] = {pageOut(chain_.front())};
  return file_.writePagesDisk(first);
}

Result<void> WALWriter::writeHome() {
  std::vector<PageOut> out;
  out.reserve(entries_.size());
  for (const walEntry& e : entries_) {
    if (e.pageID != 0) out.push_back(PageOut{e.pageID, {e.data}});
  }
  return file_.writePagesDisk(inPageOrder(std::move(out)));
}

void WALWriter::freeChain() {
  std::vector<uint32_t> ids;
  ids.reserve(chain_.size());
  for (const walPage& p : chain_) ids.push_back(p.id);
  ReturnToFreeList(file_, header_, ids);
}

// The home pages are written only after the complete log is durable and marked
// committed: a power loss during the home writes leaves a committed log that
// recovery replays, never a mix of old and new pages.
Result<void> WALWriter::Commit() {
  if (entries_.empty()) return {};
  auto pages = writeWALPages();
  if (!pages) return Fail(pages.error());
  if (auto r = file_.sync(); !r) return r;
  if (auto r = markCommitted(chain_.front().id); !r) return r;
  if (auto r = file_.sync(); !r) return r;
  if (auto r = writeHome(); !r) return r;
  file_.ClearCache();
  if (auto r = file_.sync(); !r) return r;

  // The log is forgotten, durably, before its pages are freed: freeing overwrites
  // them, and a header that still named the chain could then show a committed log
  // that reads in part, which recovery refuses as damage.
  header_.FirstWALPage = 0;
  header_.LastWALPage = 0;
  if (auto r = file_.WriteHeader(header_); !r) return r;
  if (auto r = file_.sync(); !r) return r;

  freeChain();
  auto r = file_.WriteHeader(header_);
  if (!r) return r;
  entries_.clear();
  index_.clear();
  chain_.clear();
  return {};
}

Result<void> CommitDirty(File& file, HeaderPage& header) {
  // A structure that was handed no page may name page 0: nothing of it is written.
  if (header.Exhausted) return Fail(ErrNoPageLeft);
  std::span<const pool::DirtyView> dirty = file.BeginCommit();
  if (dirty.empty()) {
    file.EndCommit(true);
    return {};
  }
  WALWriter w = BeginTxn(file, header);
  for (const pool::DirtyView& p : dirty) w.RecordView(p.PageID, p.Data);
  w.RecordPage(0, marshalHeader(header));
  auto r = w.Commit();
  file.EndCommit(r.has_value());
  // Pages the committed changes stopped naming join the free list only now.
  if (r) ReleaseFreedPages(file, header);
  return r;
}

}  // namespace vexa::core
