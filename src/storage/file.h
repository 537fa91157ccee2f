// File: the database file, its header record and its pages.
//
// File layout: bytes 0-4095 hold the header record (header_page.h); page p (p >= 1)
// occupies the 16384 bytes at offset 4096 + (p - 1) * 16384, computed with p - 1 in
// unsigned 32-bit arithmetic and the length of the transferred buffer in place of
// 16384. Page 1 is never allocated.
//
// A File reads and writes pages either through its page cache (BufferPool, once
// InitBufferPool attached one) or straight to the file. WritePage and ReadPage go
// through the cache, and so does every page handle (NewHandleDb); WritePageDirect,
// writePageDisk, writePagesDisk and readPageDisk bypass it. A page write that
// bypasses the cache hands the written bytes to it (BufferPool::WroteThrough), so
// that a clean frame never disagrees with the file. The file reaches the disk
// through an OsFile: OpenFile uses the operating system's, Adopt takes any (e.g. a
// FaultDisk file in crash tests). writePagesDisk writes many pages at once, each run
// of consecutive pages with one vectored write. The file counts what it asks of the
// disk (DiskCounts).
//
// Thread-safety: the cache has no lock of its own; everything follows the
// database's contract (one operation, commit, allocation or page save at a time,
// under the database lock). PageReads may be read from any thread.
#ifndef VEXA_STORAGE_FILE_H_
#define VEXA_STORAGE_FILE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/storage/buffer_pool.h"
#include "src/storage/header_page.h"
#include "src/storage/os_file.h"
#include "src/storage/page.h"

namespace vexa::core {

// Byte offset of page `pageID` for a transfer of `len` bytes.
inline uint64_t PageOffset(uint32_t pageID, size_t len) {
  return PageSize4K + static_cast<uint64_t>(static_cast<uint32_t>(pageID - 1)) * len;
}

// One page for writePagesDisk: its id and its PageSize bytes, given as up to three
// pieces laid back to back (for example a log page's header, the logged image and
// zeros), so that a page is written without first being copied together.
struct PageOut {
  uint32_t ID = 0;
  std::array<std::span<const uint8_t>, 3> Parts{};
};

// The number of pages at the start of `pages` that writePagesDisk writes with one
// vectored write: the first and those whose ids follow on from it.
size_t RunLength(std::span<const PageOut> pages);

// What a File has asked of the disk since it was opened or adopted: reads (pages
// and the header record), pages written (a header record write counts as one),
// write calls (a run of pages written together is one) and syncs.
struct DiskCounts {
  uint64_t Reads = 0;
  uint64_t PagesWritten = 0;
  uint64_t Writes = 0;
  uint64_t Syncs = 0;
};

class File {
 public:
  // Opens (creating, never truncating) the file at `path`.
  static Result<std::unique_ptr<File>> Open(const std::string& path);
  // A File over an already open OsFile.
  static std::unique_ptr<File> Adopt(std::unique_ptr<OsFile> os);

  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The file below, for a trial open through an overlay (DB's recovery check).
  OsFile& Os() { return *f_; }

  // Flushes the cache (dirty pages straight home, no log, no sync), then closes
  // the OsFile. A File without an open OsFile fails with util::ErrInvalid.
  Result<void> Close();

  // Through the cache when one is attached, else straight to the file. Pages 0 and
  // 1 are refused (util::ErrInvalid), as by writePageDisk.
  Result<void> WritePage(uint32_t pageID, std::span<const uint8_t> buf);
  Result<void> ReadPage(uint32_t pageID, std::span<uint8_t> buf);
  // The pages read so far through ReadPage and the page handles, from the cache or
  // the disk (for measuring what an operation reads).
  uint64_t PageReads() const { return pageReads_.load(std::memory_order_relaxed); }
  // Straight to the file, bypassing the cache.
  Result<void> WritePageDirect(uint32_t pageID, std::span<const uint8_t> buf);

  // One positional write or read of the whole buffer at the page's position; a
  // short read fails with util::ErrEOF. Pages 0 and 1 are never written (0 is no
  // page, and its position would lie 64 TB out): util::ErrInvalid.
  Result<void> writePageDisk(uint32_t pageID, std::span<const uint8_t> buf);
  Result<void> readPageDisk(uint32_t pageID, std::span<uint8_t> buf);
  // Writes `pages` straight to the file in the order given; each run of pages whose
  // ids follow one another (n, n + 1, ...; see RunLength) goes out as one vectored
  // write. Stops at the first failing write; pages 0 and 1 as writePageDisk.
  Result<void> writePagesDisk(std::span<const PageOut> pages);
  // Reads a page through the cache when one is attached (a held image, else the
  // file), without counting it as a structure's read (PageReads): allocation's
  // reads of the free list.
  Result<void> readPageCached(uint32_t pageID, std::span<uint8_t> buf);
  // Flushes the file to stable storage.
  Result<void> sync();
  // Reads `buf.size()` bytes at byte `offset`, bypassing the cache.
  Result<void> ReadAt(uint64_t offset, std::span<uint8_t> buf);
  // Takes a lock on the file (OsFile::Lock).
  Result<void> Lock(LockMode mode);
  // The size of the file in bytes.
  Result<uint64_t> Size();

  // Writes the 4096-byte header record at offset 0 (no sync).
  Result<void> WriteHeader(const HeaderPage& h);
  // Reads the header record; a file shorter than 4096 bytes fails with util::ErrEOF.
  Result<HeaderPage> ReadHeader();
  // Writes `data` (at most its first 4096 bytes) at offset 0.
  Result<void> WriteHeaderBytes(std::span<const uint8_t> data);

  // Attaches a page cache keeping up to `cachePages` clean pages (replacing any).
  void InitBufferPool(int64_t cachePages);
  // Cache forwarding; each is a no-op (BeginCommit returns nothing) without a cache.
  // See buffer_pool.h for the commit seam.
  void SetDirtyThreshold(int64_t threshold, std::function<void()> onThreshold);
  void SetCacheSize(int64_t pages);
  int64_t CacheSize() const;
  std::span<const pool::DirtyView> BeginCommit();
  void EndCommit(bool written);
  void FlushBufferPool();
  void ClearCache();
  // Installs a clean image of a page the commit put on the free list (counted by the
  // threshold rule).
  void SyncCache(uint32_t pageID, std::span<const uint8_t> data);
  // The same for the free-page image that starts with `link` (the rest zero),
  // without building it (BufferPool::InstallFree).
  void SyncFreePage(uint32_t pageID, std::array<uint8_t, 4> link);
  // The attached cache, or nullptr.
  pool::BufferPool* Pool() { return bp_.get(); }

  // What the file has asked of the disk so far.
  DiskCounts Counts() const;

  // For tests of what a failed allocation leaves: allocation number n (counted from
  // 0 when set) for which fn(n) is true finds no page left, as allocation past
  // MaxPageID does (it returns 0 and marks the header Exhausted). nullptr removes it.
  void SetAllocFault(std::function<bool(uint64_t)> fn);

 private:
  friend page::HandleDb NewHandleDb(File& f, HeaderPage& h);
  friend page::HandleDb NewFreshFileHandle(File& f, HeaderPage& h);
  // The page handle of a file written afresh and put to use only once it is whole (a
  // compaction's copy): NewPage takes the next never-used page (HeaderPage::newPage)
  // and writes nothing, FreePage does nothing; pins as NewHandleDb's. The caller
  // writes the header once the pages are written.
  page::HandleDb NewFreshFileHandle(File& f, HeaderPage& h);
  friend uint32_t AllocPage(File& f, HeaderPage& h);
  explicit File(std::unique_ptr<OsFile> os);

  // Counts one write call of `pages` pages.
  void countWrite(uint64_t pages);

  std::unique_ptr<OsFile> f_;
  std::unique_ptr<pool::BufferPool> bp_;
  std::function<bool(uint64_t)> allocFault_;
  uint64_t allocs_ = 0;
  std::atomic<uint64_t> pageReads_{0};
  std::atomic<uint64_t> diskReads_{0};
  std::atomic<uint64_t> pagesWritten_{0};
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> syncs_{0};
};

// OpenFile(path): the same as File::Open.
inline Result<std::unique_ptr<File>> OpenFile(const std::string& path) { return File::Open(path); }

// The page handle of an open database, bound to its file and header:
//   NewPage  = newPageWithReader with readPageCached, then WriteHeader (result ignored);
//   FreePage = BufferPool::DeferFree: the page waits for the next commit
//              (ReleaseFreedPages);
//   pins     = frames of the file's cache (attached with the default size when the
//              file has none).
// Allocation therefore writes the header record straight to the file at once,
// outside any commit and without a sync; changed pages and freed ones wait in the
// cache for the commit.
// `f` and `h` must outlive every copy of the handle.
uint32_t AllocPage(File& f, HeaderPage& h);
page::HandleDb NewHandleDb(File& f, HeaderPage& h);
// The page handle of a file written afresh and put to use only once it is whole (a
// compaction's copy): NewPage takes the next never-used page (HeaderPage::newPage)
// and writes nothing, FreePage does nothing; pins as NewHandleDb's. The caller
// writes the header once the pages are written.
page::HandleDb NewFreshFileHandle(File& f, HeaderPage& h);

// Pushes `ids` on the free list in the order given and writes their free-page
// images straight to the file in page order, each run of consecutive pages with one
// write (errors ignored: a run whose write fails is read back, so that the cache
// holds what the file does and the next allocation refuses the page); the images go
// into the cache as installed free pages. Does not write the header.
void ReturnToFreeList(File& f, HeaderPage& h, std::span<const uint32_t> ids);
// Returns the pages that operations freed since the last call (BufferPool::TakeFreed)
// to the free list and, when there were any, writes the header (no sync). A commit
// calls it once the changes that freed them are durable.
void ReleaseFreedPages(File& f, HeaderPage& h);

}  // namespace vexa::core

#endif  // VEXA_STORAGE_FILE_H_
