// BufferPool: the write-back page cache between the page handle and the file.
//
// Every page saved through the page handle lands here as a dirty page and stays in
// memory until a commit (or the flush at close) collects it; collecting empties the
// whole pool, clean entries included. Reads are served from here when the page is
// held, otherwise from the file (pages read from the file are not cached). Clean
// entries come only from UpdatePage and ClearAll. The pool never evicts and never
// writes on its own. It counts the dirty entries it creates and, when a write finds
// the threshold reached, calls the threshold callback on the writing thread after
// releasing its lock, so that the callback may use the pool itself (the database's
// callback only notes that a commit is due).
//
// Threshold rule: a write fires the callback when the threshold is positive, a
// callback is installed, and either the dirty count or the number of entries
// (clean ones included) is at least the threshold. It fires on every such write,
// not once per crossing.
//
// Thread-safety: every operation is safe to call from any thread; one lock guards
// the map, the flags and the counters. It is never held across a disk access or the
// callback. Commits must not overlap page writes (the caller's contract).
#ifndef VEXA_STORAGE_BUFFER_POOL_H_
#define VEXA_STORAGE_BUFFER_POOL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "src/storage/page.h"
#include "src/util/error.h"

namespace vexa::pool {

// A page taken out of the pool by CollectDirty; the receiver owns Data.
struct DirtyPage {
  uint32_t PageID = 0;
  page::Buffer Data;
  int64_t PageLen = 0;
};

using DiskRead = std::function<Result<void>(uint32_t, std::span<uint8_t>)>;
using DiskWrite = std::function<Result<void>(uint32_t, std::span<const uint8_t>)>;

class BufferPool {
 public:
  // An empty pool whose map has room for `capacity` entries (not a limit).
  BufferPool(int64_t capacity, DiskRead diskRead, DiskWrite diskWrite);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Copies the held image into `buf` (min of both lengths), else reads the file.
  Result<void> ReadPage(uint32_t pageID, std::span<uint8_t> buf);
  // Stores a copy of `buf` as the page's dirty image; may call the threshold
  // callback (see above). Always succeeds.
  Result<void> WritePage(uint32_t pageID, std::span<const uint8_t> buf);
  // Installs a copy of `data` as a clean image, replacing any entry.
  void UpdatePage(uint32_t pageID, std::span<const uint8_t> data);
  // Takes every dirty page out, in ascending page-id order, and empties the pool
  // (clean entries are dropped). Resets the dirty count.
  std::vector<DirtyPage> CollectDirty();
  // Puts pages taken by CollectDirty back as dirty (a commit that failed), without
  // firing the callback. A page that is held dirty again meanwhile keeps its newer
  // image.
  void Restore(std::vector<DirtyPage> pages);
  // CollectDirty, then diskWrite of each page; failed writes are skipped.
  void Flush();
  // Marks every entry clean; entries stay. Resets the dirty count.
  void ClearAll();
  // Installs the threshold (0 or less disables it) and its callback.
  void SetDirtyThreshold(int64_t threshold, std::function<void()> onThreshold);
  // The same as Flush.
  void Close();

  // The dirty count (dirty entries created since the last reset).
  int64_t DirtyCount() const;
  // The number of entries, dirty and clean.
  int64_t Len() const;

 private:
  struct pageEntry {
    page::Buffer data;
    bool dirty = false;
    int64_t pageLen = 0;
  };

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, pageEntry> pages_;
  int64_t dirtyThreshold_ = 0;
  std::shared_ptr<const std::function<void()>> onThreshold_;
  int64_t dirtyCount_ = 0;
  const DiskRead diskRead_;
  const DiskWrite diskWrite_;
};

std::unique_ptr<BufferPool> NewBufferPool(int64_t capacity, DiskRead diskRead, DiskWrite diskWrite);

}  // namespace vexa::pool

#endif  // VEXA_STORAGE_BUFFER_POOL_H_
