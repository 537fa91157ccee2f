// BufferPool: the page cache between the page handle and the file. It holds one
// frame (a PageSize-byte image) per page it keeps, free pages aside (stubs, below),
// and hands frames out pinned, so that structures read and change pages in place
// (page.h); nothing is copied on the way in or out.
//
// Frames. A frame is in one of these states:
//   cached     clean: a page read from the file, or an image a commit wrote home.
//              The only frames ever evicted (unpinned ones, CLOCK order).
//   installed  clean: an image a commit installed for a page it put on the free list
//              (InstallClean), or a dirty image whose changes were given up
//              (ClearAll). Kept, and counted, until the next commit collects.
//   dirty      changed since the last commit. Kept until a commit collects it.
//   collected  a dirty image a commit is writing (between BeginCommit and
//              EndCommit).
//
// Free-page stubs. A free-page image is four bytes of link, then zeros, so a commit
// that frees its log pages installs each as a stub (InstallFree): the page id and
// its link, without a frame. A stub is installed (counted as an installed frame is)
// until the next commit, then cached; it is never evicted and holds no memory
// beyond its bookkeeping. ReadPage copies a stub's image out without a frame; a pin
// first builds the frame (installed or cached, as the stub was). A whole page
// written through over an installed stub becomes an installed frame of those
// bytes; any write through over a cached stub drops it (the file holds the page).
// So a commit neither copies nor zeroes an image per log page it frees, and the
// pages a later allocation reads from the free list are still served without a
// disk read.
//
// The cache size bounds the cached frames only (SetCacheSize, in pages): a frame
// needed beyond it reuses the frame of a cached page that is neither pinned nor
// recently used. Dirty, installed and collected frames are never evicted, and the
// pool never writes on its own. A page read once stays held until evicted: reads
// of a held page never touch the disk. A new page gets a frame without a read.
//
// Threshold rule. The pool counts, as the cache always has:
//   DirtyCount  pages made dirty since the last collection: a page counts once when
//               it turns dirty (new, or held clean before), and again when a failed
//               commit gives it back.
//   Len         the entries the threshold sees: dirty frames plus installed frames
//               and installed stubs. Cached frames and stubs (pages read from the
//               file, images a commit wrote home) are not entries.
// When a writable pin is released (the end of a page save), the threshold callback
// runs on the releasing thread if the threshold is positive, a callback is installed
// and DirtyCount or Len is at least the threshold. It runs on every such release,
// not once per crossing. BeginCommit resets both counts: the collected pages leave
// the count, and installed frames and stubs become cached ones. So a commit happens
// after exactly the operations after which it happened when the cache held only dirty
// pages and the commit's free-page images.
//
// The commit seam (src/wal). A commit calls BeginCommit, which collects every dirty
// page and returns views of their frames in ascending page order, without copies;
// the views stay valid and unchanged until EndCommit. The commit writes them (log,
// then home), installs the free-page images of the log pages it frees as stubs with
// InstallFree (they count as entries, above), and ends with EndCommit(true): the
// collected frames become cached frames, clean images of what the file now holds.
// A commit that fails ends with EndCommit(false): every collected page is dirty
// again and counted again, without firing the callback, so the next commit writes
// it. A page changed while its frame is collected gets a frame of its own (the
// views keep the collected bytes); that newer image is the one that stays dirty.
// Writes that bypass the cache (log pages, free-page images, recovery) go through
// File, which calls WroteThrough so that a clean frame or stub of that page keeps
// the bytes the file holds.
//
// Undo. Between BeginOp and EndOp (an operation) and between BeginTxn and EndTxn (a
// transaction) the pool notes, at every writable pin, what it needs to put the page
// back as it was when the scope began (undo_journal.h); EndOp(false) and
// EndTxn(false) put every page back and restore DirtyCount. A page that was clean
// when the scope first changed it costs nothing to note: the file holds its old
// image, and undo drops the frame. A page that was already dirty keeps only what the
// caller promised to change (page::Change): appends and patched records keep a few
// bytes, so an insert notes a few hundred bytes instead of copying the pages it
// changes. No commit may run inside a scope.
//
// Reads in order. A read that walks a table larger than the cache (a full scan)
// would, under CLOCK alone, push out every page it needs next time before it comes
// back to it, and a repeated scan would read every page from the disk again. So a
// read that walks pages in order brackets itself with BeginScan(id) ... EndScan (id:
// what it walks, e.g. its index's entry page); the pins between are the scan's. Its
// misses take frames by CLOCK until it has pinned as many pages as 7/8 of the cache
// holds; from there a miss takes the frame of the page the scan itself read from the
// disk last (the most recent one that is cached and no longer pinned), so the pages
// it read first stay, and the next scan of the same pages finds them. Scans of one id
// that follow one another count on from where the last one stopped (a repeated scan
// keeps what the first left); a scan of another id starts from zero. Outside a scan
// nothing changes.
//
// Freed pages. A structure that stops naming a page frees it (PoolPages::FreePage,
// DeferFree): the pool notes the page, and the commit that writes the change puts it
// on the free list only once it is durable (TakeFreed). Until then the file's last
// commit still names the page, so it is neither reused nor overwritten with a
// free-page image before that. Undoing an operation or a transaction forgets the
// pages it freed, which come back as they were with the rest of its pages.
//
// Thread-safety: none of its own. Every call is made under the database lock (the
// page handle's contract); the threshold callback runs inside the call that
// releases a writable pin, and may use the pool.
#ifndef VEXA_STORAGE_BUFFER_POOL_H_
#define VEXA_STORAGE_BUFFER_POOL_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "src/storage/page.h"
#include "src/storage/undo_journal.h"
#include "src/util/error.h"

namespace vexa::pool {

using DiskRead = std::function<Result<void>(uint32_t, std::span<uint8_t>)>;
using DiskWrite = std::function<Result<void>(uint32_t, std::span<const uint8_t>)>;

// Detached: a collected frame whose page got a newer frame while the commit ran;
// Orphan: a detached frame still pinned after its commit ended (freed at its last
// unpin).
enum class FrameState : uint8_t { Free, Cached, Installed, Dirty, Collected, Detached, Orphan };

// One frame. `data` is PageSize bytes and never moves.
struct Frame {
  uint8_t* data = nullptr;
  uint32_t pageID = 0;
  uint32_t pins = 0;
  FrameState state = FrameState::Free;
  bool referenced = false;   // CLOCK: used since the hand last passed
  bool onDirtyList = false;  // listed for the next collection
  bool onInstalledList = false;
  // Undo journal: the operation and the transaction that last changed the frame's
  // page, the page's UseSize when each of them first changed it, whether the
  // operation's and the transaction's notes already cover the whole page, and the
  // bytes the transaction's notes of the page keep.
  bool undoWhole = false;
  bool undoTxnWhole = false;
  uint64_t undoOp = 0;
  uint64_t undoTxn = 0;
  uint32_t undoUseOp = 0;
  uint32_t undoUseTxn = 0;
  uint32_t undoTxnBytes = 0;
};

// A page of a commit: its id and a view of its collected frame.
struct DirtyView {
  uint32_t PageID = 0;
  std::span<const uint8_t> Data;
};

// The default cache size: 64 MB of cached frames.
inline constexpr int64_t DefaultCachePages = (int64_t{64} << 20) / page::PageSize;

class BufferPool {
 public:
  // An empty pool keeping at most `cachePages` cached frames (0 or less: none
  // beyond the ones in use), reading misses with `diskRead` and flushing with
  // `diskWrite`.
  BufferPool(int64_t cachePages, DiskRead diskRead, DiskWrite diskWrite);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // --- pinned frames (the page handle) ---

  // Pins the page's frame, reading the page into a new frame when it is not held
  // (a failed read holds nothing and returns the read's error). `modify` marks the
  // page dirty, for changes within `change`.
  Result<Frame*> Pin(uint32_t pageID, bool modify, page::Change change = page::Change::Whole());
  // Pins a frame for the page without reading it and marks it dirty; its bytes are
  // the held image when the page is held, else undefined.
  Frame* PinNew(uint32_t pageID);
  // Marks the page of pinned frame `f` dirty; returns the frame now pinned (another
  // one when `f` is collected, see above).
  Frame* MakeDirty(Frame* f, page::Change change = page::Change::Whole());
  // Releases one pin of `f`; `wrote` applies the threshold rule.
  void Unpin(Frame* f, bool wrote);

  // --- copies (checks, recovery, tests) ---

  // Copies the page (min of PageSize and the buffer) into `buf`, through a frame.
  Result<void> ReadPage(uint32_t pageID, std::span<uint8_t> buf);
  // Stores a copy of `buf` as the page's dirty image (zeros after a shorter buffer);
  // applies the threshold rule. Always succeeds.
  Result<void> WritePage(uint32_t pageID, std::span<const uint8_t> buf);
  // Installs a copy of `data` as the page's installed clean image, replacing any
  // image (a dirty one included: its changes are given up, DirtyCount stays).
  void InstallClean(uint32_t pageID, std::span<const uint8_t> data);
  // Installs the free-page image whose first four bytes are `link` (the rest zero)
  // as the page's installed image: a stub when the page has no frame (see above),
  // else as InstallClean.
  void InstallFree(uint32_t pageID, std::array<uint8_t, 4> link);
  // `data` was written to the page's place in the file, bypassing the cache: a
  // cached or installed frame of the page takes those bytes (a dirty or collected
  // one keeps its own); stubs as above.
  void WroteThrough(uint32_t pageID, std::span<const uint8_t> data);
  // The same for a page written in pieces laid back to back.
  void WroteThrough(uint32_t pageID, std::span<const std::span<const uint8_t>> pieces);

  // --- commits ---

  // Collects every dirty page (see above); the views stay valid until EndCommit.
  // Resets DirtyCount and Len. One commit at a time: EndCommit comes before the next
  // BeginCommit.
  std::span<const DirtyView> BeginCommit();
  // Ends the commit: `written` turns the collected frames into cached frames (then
  // evicts down to the cache size); otherwise they are dirty and counted again.
  void EndCommit(bool written);
  // Writes every dirty page straight to the file with diskWrite (no log, no sync);
  // written pages become cached, a page whose write fails is dropped.
  void Flush();
  // Gives up every dirty page's changes for good: dirty frames become installed
  // frames (held and counted, never written). Resets DirtyCount.
  void ClearAll();

  // --- undo (see above) ---

  // An operation scope; returns its mark for EndOp. `keep` false undoes it.
  size_t BeginOp();
  void EndOp(size_t mark, bool keep);
  // A transaction scope (operation scopes nest inside). `keep` false undoes it.
  void BeginTxn();
  void EndTxn(bool keep);
  bool InTxn() const { return journal_.InTxn(); }
  // Notes that the running operation freed `pageID` (see above).
  void DeferFree(uint32_t pageID) { freed_.push_back(pageID); }
  // The pages freed since the last call, in the order they were freed; forgets them.
  // Called by a commit once the change that freed them is durable.
  std::vector<uint32_t> TakeFreed() { return std::exchange(freed_, {}); }
  // Pages freed and not yet taken.
  size_t FreedCount() const { return freed_.size(); }
  // Distinct pages the open transaction has changed.
  int64_t TxnPages() const { return journal_.TxnPages(); }
  // Whether the threshold rule would fire now.
  bool ThresholdReached() const;

  // Installs the threshold (0 or less disables it) and its callback.
  void SetDirtyThreshold(int64_t threshold, std::function<void()> onThreshold);
  // Sets the cache size in pages and evicts down to it.
  void SetCacheSize(int64_t pages);
  // The same as Flush.
  void Close();

  int64_t DirtyCount() const { return dirtyCount_; }
  int64_t Len() const { return dirtyFrames_ + installedFrames_; }
  // Free-page stubs held, installed and cached.
  int64_t Stubs() const { return stubCount_; }
  // Cached frames held (not pinned ones only).
  int64_t CachedPages() const { return cachedFrames_; }
  int64_t CacheSize() const { return cacheSize_; }
  // Frames allocated so far (every state, free ones included).
  int64_t Frames() const { return static_cast<int64_t>(frames_.size()); }
  // Whether the page is held, in any state (a stub included).
  bool Holds(uint32_t pageID) const {
    return map_.Find(pageID) != nullptr || stubs_.Find(pageID) != nullptr;
  }
  // Pages read from the disk so far.
  uint64_t Misses() const { return misses_; }

  // A read in order (see "Reads in order" above): the pins until EndScan are the
  // scan `id`'s.
  void BeginScan(uint32_t id);
  void EndScan();

 private:
  // A free page installed without a frame (see above): its first four bytes.
  struct FreeStub {
    uint32_t pageID = 0;
    std::array<uint8_t, 4> link{};
    bool installed = false;  // counted until the next commit
    bool listed = false;     // on installedStubs_
  };

  // Page id -> T (a frame or a stub), open addressing with linear probing.
  template <class T>
  class PageMap {
   public:
    T* Find(uint32_t pageID) const;
    // Adds or replaces the entry of `pageID`.
    void Put(uint32_t pageID, T* f);
    void Erase(uint32_t pageID);

   private:
    struct Slot {
      uint32_t key = 0;
      T* frame = nullptr;
    };
    size_t home(uint32_t key) const;
    void grow();

    std::vector<Slot> slots_;
    size_t size_ = 0;
    int shift_ = 64;
  };

  Frame* acquireFrame();
  // The frame for a miss of a scan: the frame of the scan's last page read from the
  // disk when the scan has pinned its share of the cache, else acquireFrame's.
  Frame* acquireScanFrame();
  // PageSize bytes for a new frame, from the current slab (a new one when it is used
  // up); they stay mapped until the pool goes.
  uint8_t* newFrameMemory();
  // The frame that takes an installed image of `pageID`, out of its former state;
  // the caller fills it and makes it installed.
  Frame* installFrame(uint32_t pageID);
  // Builds the frame of a stub's page (installed or cached, as the stub was) and
  // forgets the stub.
  Frame* frameFromStub(FreeStub* s);
  // Forgets a stub, taking it out of the count when installed.
  void dropStub(FreeStub* s);
  // Makes `f` the frame of `pageID` (not yet referenced).
  void hold(Frame* f, uint32_t pageID);
  Frame* evictOne();
  void freeFrame(Frame* f);
  void trim();
  // Takes `f` out of its state's count.
  void leaveState(Frame* f);
  // Marks `f` dirty; returns the frame that holds the page from then on.
  Frame* markDirty(Frame* f, page::Change change);
  // Puts back what the notes since `mark` saved, newest first.
  // Puts back what `notes` saved, newest first.
  void undo(std::span<const UndoJournal::Note> notes, const UndoJournal::Notes& from);
  void becomeDirty(Frame* f);
  void becomeInstalled(Frame* f);
  void becomeCached(Frame* f);
  // A new frame for a page whose frame is collected: the collected one is detached.
  Frame* detach(Frame* collected);
  void maybeFire();
  // Ends the collected batch: each frame becomes cached, dirty or dropped.
  void finishBatch(bool written, const std::vector<bool>* failed);

  // Mapped frame memory; `bytes` 0: one frame from the heap (see newFrameMemory).
  struct Slab {
    void* at = nullptr;
    size_t bytes = 0;
  };
  std::deque<Frame> frames_;
  std::vector<Slab> slabs_;
  uint8_t* slabNext_ = nullptr;
  size_t slabLeft_ = 0;  // frames still unused in the newest slab
  std::vector<Frame*> free_;
  PageMap<Frame> map_;
  std::deque<FreeStub> stubStore_;
  std::vector<FreeStub*> freeStubs_;
  std::vector<FreeStub*> installedStubs_;
  PageMap<FreeStub> stubs_;
  int64_t stubCount_ = 0;
  size_t clockHand_ = 0;
  std::vector<Frame*> dirtyList_;
  std::vector<Frame*> installedList_;
  std::vector<Frame*> batch_;
  std::vector<DirtyView> views_;

  int64_t cacheSize_;
  int64_t cachedFrames_ = 0;
  int64_t dirtyFrames_ = 0;
  int64_t installedFrames_ = 0;  // installed frames and installed stubs
  int64_t dirtyCount_ = 0;
  int64_t dirtyThreshold_ = 0;
  std::shared_ptr<const std::function<void()>> onThreshold_;
  uint64_t misses_ = 0;
  // The scan under way (or the last one): its id, how many scans are open (nested:
  // one read's parts), the pages it has pinned, and the last pages it read from the
  // disk (newest last).
  uint32_t scanID_ = 0;
  int scanDepth_ = 0;
  int64_t scanPinned_ = 0;
  std::array<uint32_t, 3> scanRead_{};
  UndoJournal journal_;
  int64_t opDirtyCount_ = 0;     // DirtyCount when the operation began
  int64_t txnDirtyCount_ = 0;    // DirtyCount when the transaction began
  std::vector<uint32_t> freed_;  // freed pages waiting for a commit (DeferFree)
  size_t opFreed_ = 0;           // freed_.size() when the operation began
  size_t txnFreed_ = 0;          // freed_.size() when the transaction began
  const DiskRead diskRead_;
  const DiskWrite diskWrite_;
};

// The page store of a pool: pins through `pool`, allocation and free through the
// callbacks. Each pin that reads or changes a page adds one to `*reads` (when given;
// one writer, the lock holder, and readers on any thread). The pool and the counter
// must outlive it.
class PoolPages : public page::PageStore {
 public:
  PoolPages(BufferPool& pool, std::function<uint32_t()> alloc, std::function<void(uint32_t)> free,
            std::atomic<uint64_t>* reads = nullptr);

  uint32_t NewPage() override;
  void FreePage(uint32_t pageID) override;
  Result<page::Pinned> Pin(uint32_t pageID, page::Access access) override;
  page::Pinned PinNew(uint32_t pageID) override;
  page::Pinned MakeDirty(uint32_t pageID, page::Pinned p) override;
  void Unpin(page::Pinned p, bool wrote) override;
  Result<page::Pinned> PinChange(uint32_t pageID, page::Change change) override;
  page::Pinned MakeDirtyFor(uint32_t pageID, page::Pinned p, page::Change change) override;
  void BeginScan(uint32_t id) override { pool_.BeginScan(id); }
  void EndScan() override { pool_.EndScan(); }

 private:
  BufferPool& pool_;
  std::function<uint32_t()> alloc_;
  std::function<void(uint32_t)> free_;
  std::atomic<uint64_t>* reads_;
};

// Adds one to a counter that only the lock holder writes (no read-modify-write).
inline void CountOne(std::atomic<uint64_t>& c) {
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace vexa::pool

#endif  // VEXA_STORAGE_BUFFER_POOL_H_
