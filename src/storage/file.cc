/*
 * Sends page reads and writes through an optional buffer pool in front of one OS file, and keeps
 * the header and the free list on that same file. With a pool, the calls go to it first; it comes
 * back through readPageDisk and writePageDisk when it needs the file. Writes that go straight to
 * disk then tell the pool, so its clean frames follow the file. Without a pool every page call
 * reaches the disk, and the cache calls do nothing. Freed pages wait in the pool until
 * ReleaseFreedPages links them into the list.
 */
#include "src/storage/file.h"

#include <algorithm>

namespace vexa::core {

File::File(std::unique_ptr<OsFile> os) : f_(std::move(os)) {}

File::~File() = default;

Result<std::unique_ptr<File>> File::Open(const std::string& path) {
  auto os = OpenPosixFile(path);
  if (!os) return Fail(os.error());
  return Adopt(std::move(*os));
}

std::unique_ptr<File> File::Adopt(std::unique_ptr<OsFile> os) {
  return std::unique_ptr<File>(new File(std::move(os)));
}

Result<void> File::Close() {
  if (!f_) return Fail(util::ErrInvalid);
  // Flush must run while f_ is still set: it writes through writePageDisk, which fails with
  // ErrClosed once the handle has been moved out.
  if (bp_) bp_->Flush();
  std::unique_ptr<OsFile> os = std::move(f_);
  return os->Close();
}

namespace {

// Pages 0 (no page) and 1 are never written: the position of page 0 would lie 64 TB
// out, and a structure that names it was handed no page.
Result<void> writablePage(uint32_t pageID) {
  if (pageID >= 2) return {};
  return Fail(Error::Wrap(util::Sprintf("write of page %u", pageID), util::ErrInvalid));
}

}  // namespace

Result<void> File::WritePage(uint32_t pageID, std::span<const uint8_t> buf) {
  if (auto r = writablePage(pageID); !r) return r;
  if (bp_) return bp_->WritePage(pageID, buf);
  return writePageDisk(pageID, buf);
}

Result<void> File::ReadPage(uint32_t pageID, std::span<uint8_t> buf) {
  pool::CountOne(pageReads_);
  if (bp_) return bp_->ReadPage(pageID, buf);
  return readPageDisk(pageID, buf);
}

Result<void> File::WritePageDirect(uint32_t pageID, std::span<const uint8_t> buf) {
  return writePageDisk(pageID, buf);
}

Result<void> File::writePageDisk(uint32_t pageID, std::span<const uint8_t> buf) {
  if (!f_) return Fail(util::ErrClosed);
  if (auto r = writablePage(pageID); !r) return r;
  // Counted before the attempt, so failed writes are in the totals too.
  countWrite(1);
  auto r = f_->WriteAt(PageOffset(pageID, buf.size()), buf);
  if (r && bp_) bp_->WroteThrough(pageID, buf);
  return r;
}

Result<void> File::readPageDisk(uint32_t pageID, std::span<uint8_t> buf) {
  if (!f_) return Fail(util::ErrClosed);
  diskReads_.fetch_add(1, std::memory_order_relaxed);
  return f_->ReadAt(PageOffset(pageID, buf.size()), buf);
}

// Length of the leading run of consecutive page IDs: 4, 5, 6, 9 gives 3, and no pages gives 0. A
// repeated ID ends the run.
size_t RunLength(std::span<const PageOut> pages) {
  size_t n = pages.empty() ? 0 : 1;
  while (n < pages.size() && pages[n].ID == pages[n - 1].ID + 1) ++n;
  return n;
}

// Each run goes out as one vectored write, so unsorted pages still land correctly but take more
// writes. The first failure returns at once, with earlier runs already on disk and passed to the
// pool.
Result<void> File::writePagesDisk(std::span<const PageOut> pages) {
  if (!f_) return Fail(util::ErrClosed);
  std::vector<std::span<const uint8_t>> pieces;
  while (!pages.empty()) {
    const std::span<const PageOut> run = pages.first(RunLength(pages));
    if (auto r = writablePage(run.front().ID); !r) return r;
    pieces.clear();
    for (const PageOut& p : run) {
      for (const std::span<const uint8_t>& part : p.Parts) {
        if (!part.empty()) pieces.push_back(part);
      }
    }
    countWrite(run.size());
    // Only the run's first offset is given, so the parts of each page must add up to PageSize or
    // the pages after it would land in the wrong place.
    if (auto r = f_->WriteAtV(PageOffset(run.front().ID, page::PageSize), pieces); !r) return r;
    if (bp_) {
      for (const PageOut& p : run) bp_->WroteThrough(p.ID, p.Parts);
    }
    pages = pages.subspan(run.size());
  }
  return {};
}

// Same path as ReadPage without adding to pageReads_, so the allocator's own reads stay out of
// that count.
Result<void> File::readPageCached(uint32_t pageID, std::span<uint8_t> buf) {
  if (bp_) return bp_->ReadPage(pageID, buf);
  return readPageDisk(pageID, buf);
}

Result<void> File::sync() {
  if (!f_) return Fail(util::ErrClosed);
  syncs_.fetch_add(1, std::memory_order_relaxed);
  return f_->Sync();
}

void File::countWrite(uint64_t pages) {
  writes_.fetch_add(1, std::memory_order_relaxed);
  pagesWritten_.fetch_add(pages, std::memory_order_relaxed);
}

DiskCounts File::Counts() const {
  DiskCounts c;
  c.Reads = diskReads_.load(std::memory_order_relaxed);
  c.PagesWritten = pagesWritten_.load(std::memory_order_relaxed);
  c.Writes = writes_.load(std::memory_order_relaxed);
  c.Syncs = syncs_.load(std::memory_order_relaxed);
  return c;
}

// Bypasses both the pool and the counters: changes still dirty in the pool are not seen here.
Result<void> File::ReadAt(uint64_t offset, std::span<uint8_t> buf) {
  if (!f_) return Fail(util::ErrClosed);
  return f_->ReadAt(offset, buf);
}

Result<void> File::Lock(LockMode mode) {
  if (!f_) return Fail(util::ErrClosed);
  return f_->Lock(mode);
}

Result<uint64_t> File::Size() {
  if (!f_) return Fail(util::ErrClosed);
  return f_->Size();
}

Result<void> File::WriteHeader(const HeaderPage& h) {
  std::array<uint8_t, PageSize4K> buf{};
  h.Encode(buf);
  return WriteHeaderBytes(buf);
}

Result<void> File::WriteHeaderBytes(std::span<const uint8_t> data) {
  if (!f_) return Fail(util::ErrClosed);
  countWrite(1);
  return f_->WriteAt(0, data.first(std::min<size_t>(data.size(), PageSize4K)));
}

Result<HeaderPage> File::ReadHeader() {
  if (!f_) return Fail(util::ErrClosed);
  std::array<uint8_t, PageSize4K> buf{};
  diskReads_.fetch_add(1, std::memory_order_relaxed);
  auto r = f_->ReadAt(0, buf);
  if (!r) return Fail(r.error());
  return HeaderPage::Decode(buf);
}

// The callbacks capture this, so the File must not move while the pool lives. A flush re-enters
// the pool, since writePageDisk reports each successful write to WroteThrough.
void File::InitBufferPool(int64_t cachePages) {
  bp_ = std::make_unique<pool::BufferPool>(
      cachePages, [this](uint32_t id, std::span<uint8_t> buf) { return readPageDisk(id, buf); },
      [this](uint32_t id, std::span<const uint8_t> buf) { return writePageDisk(id, buf); });
}

// Without a pool the threshold is dropped, not remembered, so InitBufferPool has to come first.
void File::SetDirtyThreshold(int64_t threshold, std::function<void()> onThreshold) {
  if (bp_) bp_->SetDirtyThreshold(threshold, std::move(onThreshold));
}

void File::SetCacheSize(int64_t pages) {
  if (bp_) bp_->SetCacheSize(pages);
}

int64_t File::CacheSize() const { return bp_ ? bp_->CacheSize() : 0; }

std::span<const pool::DirtyView> File::BeginCommit() {
  if (!bp_) return {};
  return bp_->BeginCommit();
}

void File::EndCommit(bool written) {
  if (bp_) bp_->EndCommit(written);
}

void File::FlushBufferPool() {
  if (bp_) bp_->Flush();
}

void File::ClearCache() {
  if (bp_) bp_->ClearAll();
}

void File::SyncCache(uint32_t pageID, std::span<const uint8_t> data) {
  if (bp_) bp_->InstallClean(pageID, data);
}

void File::SyncFreePage(uint32_t pageID, std::array<uint8_t, 4> link) {
  if (bp_) bp_->InstallFree(pageID, link);
}

void File::SetAllocFault(std::function<bool(uint64_t)> fn) {
  allocFault_ = std::move(fn);
  allocs_ = 0;
}

uint32_t AllocPage(File& f, HeaderPage& h) {
  // The counter moves only while a fault function is set, starting at 0: one that returns true for
  // 2 fails the third allocation. Page 0 means no page.
  if (f.allocFault_ && f.allocFault_(f.allocs_++)) {
    h.Exhausted = true;
    return 0;
  }
  uint32_t id = h.newPageWithReader(
      [&f](uint32_t p, std::span<uint8_t> buf) { return f.readPageCached(p, buf); });
  (void)f.WriteHeader(h);
  return id;
}

// The handle keeps references to f and h, so both must outlive it. Its frees are only queued in
// the pool.
page::HandleDb NewHandleDb(File& f, HeaderPage& h) {
  if (f.Pool() == nullptr) f.InitBufferPool(pool::DefaultCachePages);
  return page::HandleDb{std::make_shared<pool::PoolPages>(
      *f.Pool(), [&f, &h] { return AllocPage(f, h); },
      [&f](uint32_t id) { f.Pool()->DeferFree(id); }, &f.pageReads_)};
}

// The images are known without reading them back: the link, then zeros.
void ReturnToFreeList(File& f, HeaderPage& h, std::span<const uint32_t> ids) {
  static constexpr std::array<uint8_t, PageSize> kZeros{};
  std::vector<std::array<uint8_t, 4>> links;
  // The reserve is required: each PageOut points into links, and a reallocation would leave those
  // spans dangling.
  links.reserve(ids.size());
  std::vector<PageOut> out;
  out.reserve(ids.size());
  for (uint32_t id : ids) {
    links.push_back(h.pushFree(id));
    out.push_back(PageOut{id, {links.back(), std::span(kZeros).first(PageSize - 4)}});
  }
  // The links were fixed in the order of ids, so sorting changes only the writes: 9, 4, 5 becomes
  // one write for 4 and 5 and one for 9.
  std::sort(out.begin(), out.end(), [](const PageOut& a, const PageOut& b) { return a.ID < b.ID; });
  for (std::span<const PageOut> rest = out; !rest.empty();) {
    const std::span<const PageOut> run = rest.first(RunLength(rest));
    // One run per call, so a failure is known to concern just these pages.
    const bool written = f.writePagesDisk(run).has_value();
    for (const PageOut& p : run) {
      if (!written) {
        // A failed write may have left old or new bytes, so the pool is given what the file holds
        // rather than the intended image.
        page::Buffer onDisk = page::NewBuffer();
        (void)f.readPageDisk(p.ID, onDisk);
        f.SyncCache(p.ID, onDisk);
        continue;
      }
      std::array<uint8_t, 4> link;
      std::copy_n(p.Parts[0].begin(), link.size(), link.begin());
      f.SyncFreePage(p.ID, link);
    }
    rest = rest.subspan(run.size());
  }
}

// The header goes out after the freed pages, so it does not name a list head whose link is yet to
// be written.
void ReleaseFreedPages(File& f, HeaderPage& h) {
  if (f.Pool() == nullptr || f.Pool()->FreedCount() == 0) return;
  const std::vector<uint32_t> ids = f.Pool()->TakeFreed();
  ReturnToFreeList(f, h, ids);
  (void)f.WriteHeader(h);
}

// Unlike NewHandleDb, allocation here leaves the header unwritten, so the caller has to write it,
// and freed pages are ignored.
page::HandleDb NewFreshFileHandle(File& f, HeaderPage& h) {
  if (f.Pool() == nullptr) f.InitBufferPool(pool::DefaultCachePages);
  return page::HandleDb{std::make_shared<pool::PoolPages>(
      *f.Pool(), [&h] { return h.newPage(); }, [](uint32_t) {}, &f.pageReads_)};
}

}  // namespace vexa::core
