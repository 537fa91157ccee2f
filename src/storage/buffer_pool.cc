/*
 * Keeps page images in memory and hands them out pinned, looking a page id up first in map_
 * (frames), then in stubs_ (free pages without a frame), and reading the disk only when neither
 * has it. A page id is in one of the two maps at most. A change passes through markDirty, which
 * notes the old state in the undo journal and puts the frame on dirtyList_; BeginCommit turns that
 * list into a sorted batch and EndCommit or Flush settles it. The counters follow the frame
 * states, so a frame leaves its old state's count before it enters another.
 */
#include "src/storage/buffer_pool.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace vexa::pool {

using page::PageSize;

// ---------------------------------------------------------------------------
// Frame map

template <class T>
size_t BufferPool::PageMap<T>::home(uint32_t key) const {
  // Multiplies and keeps the top bits: with 64 slots shift_ is 58, which leaves 0 to 63. An empty
  // table still has shift_ 64, an undefined shift, so callers return or grow before they get here.
  return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> shift_);
}

template <class T>
T* BufferPool::PageMap<T>::Find(uint32_t pageID) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(pageID);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // A null frame marks an empty slot, whatever its key. Put keeps at least half the slots empty,
    // so the probe always ends.
    if (s.frame == nullptr) return nullptr;
    if (s.key == pageID) return s.frame;
  }
}

template <class T>
void BufferPool::PageMap<T>::Put(uint32_t pageID, T* f) {
  // Keeps the table at most half full: with 64 slots the 33rd entry makes 66 > 64 and doubles it.
  // The first Put (2 > 0) allocates the table.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(pageID);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.frame == nullptr) {
      s = Slot{pageID, f};
      ++size_;
      return;
    }
    if (s.key == pageID) {
      s.frame = f;
      return;
    }
  }
}

// Linear probing without tombstones: the entries after the erased one that can
// move back into the hole do (backward shift).
template <class T>
void BufferPool::PageMap<T>::Erase(uint32_t pageID) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t i = home(pageID);
  for (;; i = (i + 1) & mask) {
    if (slots_[i].frame == nullptr) return;
    if (slots_[i].key == pageID) break;
  }
  for (size_t j = (i + 1) & mask; slots_[j].frame != nullptr; j = (j + 1) & mask) {
    const size_t h = home(slots_[j].key);
    // An entry stays if its home lies after the hole i and up to its own slot j, counted around
    // the end of the table. With 64 slots, i = 62 and j = 1, homes 63 and 0 stay, while home 60
    // moves: its probe would otherwise stop at the hole.
    const bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
    if (!stays) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{};
  --size_;
}

template <class T>
void BufferPool::PageMap<T>::grow() {
  // The home slot depends on shift_, so the entries are put in again rather than copied. The
  // capacity stays a power of two, which the masks need, and size_ restarts at 0 because Put
  // counts the entries anew. Put cannot grow again here: the new table is at most a quarter full.
  std::vector<Slot> old = std::move(slots_);
  const size_t cap = std::max<size_t>(64, old.size() * 2);
  slots_.assign(cap, Slot{});
  shift_ = 64 - std::countr_zero(cap);
  size_ = 0;
  for (const Slot& s : old) {
    if (s.frame != nullptr) Put(s.key, s.frame);
  }
}

// The members are defined in this source file, but Holds in the header calls Find, so other
// translation units link against these instantiations.
template class BufferPool::PageMap<Frame>;
template class BufferPool::PageMap<BufferPool::FreeStub>;

// ---------------------------------------------------------------------------
// Frames

BufferPool::BufferPool(int64_t cachePages, DiskRead diskRead, DiskWrite diskWrite)
    : cacheSize_(std::max<int64_t>(cachePages, 0)),
      diskRead_(std::move(diskRead)),
      diskWrite_(std::move(diskWrite)) {}

BufferPool::~BufferPool() {
  for (const Slab& s : slabs_) {
    // Zero bytes marks heap memory from aligned_alloc, which goes back with free; the rest was
    // mapped and needs its length.
    if (s.bytes == 0) {
      std::free(s.at);
    } else {
      munmap(s.at, s.bytes);
    }
  }
}

// Frame memory comes in slabs mapped and populated at once, so that a frame written
// for the first time costs no page faults (four per frame otherwise, each a trap
// into the kernel). Slabs grow with the pool; from 128 frames on, each is 2 MB on a
// 2 MB boundary and asks for a huge page, which the kernel maps and clears in one go.
// Under AddressSanitizer each frame is an allocation of its own instead, so that a
// write past a frame's end is reported rather than landing in the next frame.
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFramePerAllocation = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFramePerAllocation = true;
#else
constexpr bool kFramePerAllocation = false;
#endif
#else
constexpr bool kFramePerAllocation = false;
#endif

constexpr size_t kHugeSlab = size_t{2} << 20;

void* mapSmallSlab(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                 -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null; callers test for null only.
  return p == MAP_FAILED ? nullptr : p;
}

void* mapHugeSlab() {
  void* raw =
      mmap(nullptr, 2 * kHugeSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  // Twice the size always contains an aligned 2 MB block. If the mapping starts at 3 MB, the block
  // is 4 to 6 MB: 1 MB is unmapped in front and 1 MB behind. An already aligned start leaves
  // nothing in front and 2 MB behind.
  const uintptr_t at = (start + kHugeSlab - 1) & ~(kHugeSlab - 1);
  if (at > start) munmap(raw, at - start);
  munmap(reinterpret_cast<void*>(at + kHugeSlab), start + kHugeSlab - at);
  // The huge page is asked for before the memory is populated, so that populating can use it. Both
  // calls are hints: if the kernel refuses, the memory still works and faults in on first touch.
  void* p = reinterpret_cast<void*>(at);
  (void)madvise(p, kHugeSlab, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  (void)madvise(p, kHugeSlab, MADV_POPULATE_WRITE);
#endif
  return p;
}

}  // namespace

uint8_t* BufferPool::newFrameMemory() {
  if (kFramePerAllocation) {
    void* p = std::aligned_alloc(4096, PageSize);
    if (p == nullptr) throw std::bad_alloc();
    slabs_.push_back(Slab{p, 0});
    return static_cast<uint8_t*>(p);
  }
  if (slabLeft_ == 0) {
    // frames_ already counts the frame being built. So the first slab holds 4 frames, and the
    // later ones start at frames 5, 10, 20, 40 and 80 with 5, 10, 20, 40 and 64 frames; frame 144
    // opens the first huge slab.
    const bool huge = frames_.size() >= kHugeSlab / PageSize;
    const size_t n = huge ? kHugeSlab / PageSize : std::clamp<size_t>(frames_.size(), 4, 64);
    void* p = huge ? mapHugeSlab() : mapSmallSlab(n * PageSize);
    if (p == nullptr) throw std::bad_alloc();
    slabs_.push_back(Slab{p, n * PageSize});
    slabNext_ = static_cast<uint8_t*>(p);
    slabLeft_ = n;
  }
  uint8_t* d = slabNext_;
  slabNext_ += PageSize;
  --slabLeft_;
  return d;
}

// Returns a frame in state Free that is in no map, count or free list. The caller must give it a
// page with hold and a state, or return it with freeFrame. At the cache limit an eviction is tried
// first; if no cached frame can go, the pool grows past the limit.
Frame* BufferPool::acquireFrame() {
  if (cachedFrames_ >= cacheSize_) {
    if (Frame* f = evictOne()) return f;
  }
  if (!free_.empty()) {
    Frame* f = free_.back();
    free_.pop_back();
    return f;
  }
  // A deque does not move its elements when it grows at the end, so the Frame pointers in the map,
  // the lists and callers' hands stay valid.
  Frame& f = frames_.emplace_back();
  f.data = newFrameMemory();
  return &f;
}

Frame* BufferPool::acquireScanFrame() {
  // With a cache of 800 pages the scan's share is 800 - 100 = 700 pins; below 8 pages the division
  // gives 0 and the share is the whole cache.
  if (cachedFrames_ >= cacheSize_ && scanPinned_ >= cacheSize_ - cacheSize_ / 8) {
    // The newest first; the one taken leaves the list, so that the scan's pages
    // read last keep taking each other's frames.
    for (size_t i = scanRead_.size(); i-- > 0;) {
      Frame* f = scanRead_[i] != 0 ? map_.Find(scanRead_[i]) : nullptr;
      if (f == nullptr || f->state != FrameState::Cached || f->pins != 0) continue;
      // Closes the gap by moving the older ids up, with 0 as the empty entry. Taking c from {a, b,
      // c} leaves {0, a, b}; Pin then adds the new page d, giving {a, b, d}, so the next miss
      // tries d first.
      std::copy_backward(scanRead_.begin(), scanRead_.begin() + i, scanRead_.begin() + i + 1);
      scanRead_[0] = 0;
      map_.Erase(f->pageID);
      --cachedFrames_;
      f->state = FrameState::Free;
      return f;
    }
  }
  return acquireFrame();
}

void BufferPool::BeginScan(uint32_t id) {
  // A scan within a scan (one read's parts) goes on as the outer one.
  if (scanDepth_++ > 0 || id == scanID_) return;
  scanID_ = id;
  scanPinned_ = 0;
  scanRead_ = {};
}

void BufferPool::EndScan() {
  // Only the depth changes: the id, the pin count and the last pages read stay for a following
  // scan of the same id.
  if (scanDepth_ > 0) --scanDepth_;
}

// CLOCK: the hand passes over frames, giving a used cached frame a second chance
// and taking the first unused one. Two turns always find one if any cached frame
// is unpinned.
Frame* BufferPool::evictOne() {
  const size_t n = frames_.size();
  // The first turn may do no more than clear referenced marks; the second then finds those frames
  // unmarked. With no frames the loop does not run. The frame returned is not on free_, so the
  // caller must use it or free it.
  for (size_t step = 0; step < 2 * n; ++step) {
    Frame& f = frames_[clockHand_];
    clockHand_ = clockHand_ + 1 == n ? 0 : clockHand_ + 1;
    if (f.state != FrameState::Cached || f.pins != 0) continue;
    if (f.referenced) {
      f.referenced = false;
      continue;
    }
    map_.Erase(f.pageID);
    --cachedFrames_;
    f.state = FrameState::Free;
    return &f;
  }
  return nullptr;
}

void BufferPool::hold(Frame* f, uint32_t pageID) {
  f->pageID = pageID;
  f->referenced = false;
  // The frame may have served another page in the running scope; marks left from that page would
  // pass for notes on this one.
  f->undoOp = f->undoTxn = 0;
  map_.Put(pageID, f);
}

// Touches neither the map nor the counts: the caller has already taken the frame out of both.
void BufferPool::freeFrame(Frame* f) {
  f->state = FrameState::Free;
  f->pins = 0;
  free_.push_back(f);
}

void BufferPool::trim() {
  while (cachedFrames_ > cacheSize_) {
    Frame* f = evictOne();
    // What remains cached is pinned, so the count stays above the limit for now.
    if (f == nullptr) return;
    freeFrame(f);
  }
}

// Leaves f->state itself for the caller to set. Collected frames need no step here, because
// BeginCommit has already zeroed the dirty count. DirtyCount is not lowered either.
void BufferPool::leaveState(Frame* f) {
  switch (f->state) {
    case FrameState::Cached:
      --cachedFrames_;
      break;
    case FrameState::Installed:
      --installedFrames_;
      break;
    case FrameState::Dirty:
      --dirtyFrames_;
      break;
    default:
      break;
  }
}

namespace {

// Adds `f` to `list` unless its `mark` says that it is there already.
template <class T>
void listOnce(T* f, bool T::*mark, std::vector<T*>& list) {
  // A frame that leaves its state stays on the list with its mark set, and BeginCommit skips it by
  // its state. Without the mark, a frame turned dirty twice would be listed, and collected, twice.
  if (f->*mark) return;
  f->*mark = true;
  list.push_back(f);
}

}  // namespace

void BufferPool::becomeDirty(Frame* f) {
  f->state = FrameState::Dirty;
  ++dirtyFrames_;
  // Counts turns to dirty, not frames: a page made dirty, replaced by InstallClean and made dirty
  // again adds 2 here but leaves one dirty frame.
  ++dirtyCount_;
  listOnce(f, &Frame::onDirtyList, dirtyList_);
}

void BufferPool::becomeInstalled(Frame* f) {
  f->state = FrameState::Installed;
  ++installedFrames_;
  listOnce(f, &Frame::onInstalledList, installedList_);
}

void BufferPool::becomeCached(Frame* f) {
  f->state = FrameState::Cached;
  ++cachedFrames_;
}

// The commit's views point into the collected frame, so its bytes must not change. The page moves
// to a copy, and hold redirects the map to it. Pins stay on the old frame; moving them is up to
// the caller.
Frame* BufferPool::detach(Frame* collected) {
  Frame* g = acquireFrame();
  std::memcpy(g->data, collected->data, PageSize);
  hold(g, collected->pageID);
  collected->state = FrameState::Detached;
  return g;
}

Frame* BufferPool::markDirty(Frame* f, page::Change change) {
  if (journal_.Active()) {
    using Prior = UndoJournal::Prior;
    const Prior prior = f->state == FrameState::Dirty       ? Prior::Dirty
                        : f->state == FrameState::Installed ? Prior::Installed
                                                            : Prior::Clean;
    // Runs before the switch, while the state still tells what the page was, and before the caller
    // changes its bytes.
    journal_.Record(f, f->pageID, prior, change);
  }
  switch (f->state) {
    case FrameState::Dirty:
      // Already counted and listed, so further changes to the page do not raise DirtyCount.
      return f;
    case FrameState::Collected:
      f = detach(f);
      break;
    default:
      leaveState(f);
      break;
  }
  becomeDirty(f);
  return f;
}

// A page enters the cache unreferenced and is marked referenced when it is used
// again: pages read once (a scan) leave before pages in use.
Result<Frame*> BufferPool::Pin(uint32_t pageID, bool modify, page::Change change) {
  Frame* f = map_.Find(pageID);
  const bool scanning = scanDepth_ > 0;
  // Hits count as well as misses, since the scan's share is measured in pages pinned.
  if (scanning) ++scanPinned_;
  if (f != nullptr) {
    f->referenced = true;
  } else if (FreeStub* s = stubs_.Find(pageID)) {
    f = frameFromStub(s);
  } else {
    f = scanning ? acquireScanFrame() : acquireFrame();
    // The frame is not yet in the map or in a count, so a failed read only has to free it.
    if (auto r = diskRead_(pageID, std::span<uint8_t>(f->data, PageSize)); !r) {
      freeFrame(f);
      return Fail(r.error());
    }
    ++misses_;
    hold(f, pageID);
    becomeCached(f);
    if (scanning) {
      std::copy(scanRead_.begin() + 1, scanRead_.end(), scanRead_.begin());
      scanRead_.back() = pageID;
    }
  }
  // Marked dirty before pinning, because a collected frame is swapped for a copy and the pin
  // belongs on the copy.
  if (modify) f = markDirty(f, change);
  ++f->pins;
  return f;
}

Frame* BufferPool::PinNew(uint32_t pageID) {
  Frame* f = map_.Find(pageID);
  if (f == nullptr) {
    if (FreeStub* s = stubs_.Find(pageID)) f = frameFromStub(s);
  }
  if (f == nullptr) {
    f = acquireFrame();
    hold(f, pageID);
    // Nothing was held, so undo has no bytes to restore and the frame can simply be dropped. hold
    // clears the undo marks and therefore comes before the note.
    journal_.Record(f, pageID, UndoJournal::Prior::Clean, page::Change::Whole());
    becomeDirty(f);
  } else {
    f = markDirty(f, page::Change::Whole());
  }
  ++f->pins;
  return f;
}

// Moves only the caller's own pin. Other holders keep the old frame and its old bytes, and the
// caller must go on with the frame returned.
Frame* BufferPool::MakeDirty(Frame* f, page::Change change) {
  Frame* g = markDirty(f, change);
  if (g != f) {
    --f->pins;
    ++g->pins;
  }
  return g;
}

void BufferPool::Unpin(Frame* f, bool wrote) {
  // A detached frame without pins is not freed here: the running commit still reads it, and
  // finishBatch frees it.
  if (--f->pins == 0 && f->state == FrameState::Orphan) freeFrame(f);
  // The pin is released first, so a commit started by the callback no longer finds this one.
  if (wrote) maybeFire();
}

bool BufferPool::ThresholdReached() const {
  if (dirtyThreshold_ <= 0 || !onThreshold_) return false;
  return dirtyCount_ >= dirtyThreshold_ || Len() >= dirtyThreshold_;
}

void BufferPool::maybeFire() {
  if (!ThresholdReached()) return;
  // A copy: the callback may install another one.
  std::shared_ptr<const std::function<void()>> fire = onThreshold_;
  (*fire)();
}

// ---------------------------------------------------------------------------
// Copies

Result<void> BufferPool::ReadPage(uint32_t pageID, std::span<uint8_t> buf) {
  if (map_.Find(pageID) == nullptr) {
    if (const FreeStub* s = stubs_.Find(pageID)) {
      // Short buffers are cut on both parts: 2 bytes take half the link and no zeros. Bytes beyond
      // PageSize are left alone.
      const size_t n = std::min<size_t>(buf.size(), PageSize);
      const size_t head = std::min(n, s->link.size());
      std::memcpy(buf.data(), s->link.data(), head);
      std::memset(buf.data() + head, 0, n - head);
      return {};
    }
  }
  auto f = Pin(pageID, false);
  if (!f) return Fail(f.error());
  std::memcpy(buf.data(), (*f)->data, std::min<size_t>(buf.size(), PageSize));
  Unpin(*f, false);
  return {};
}

Result<void> BufferPool::WritePage(uint32_t pageID, std::span<const uint8_t> buf) {
  // The whole image is replaced, so the page is not read first.
  Frame* f = PinNew(pageID);
  page::CopyImage(f->data, buf);
  Unpin(f, true);
  return {};
}

// The frame comes back in no count, so the caller must call becomeInstalled. A collected image is
// left to its commit and the page gets another frame; otherwise the frame is reused in place and
// its pins stay.
Frame* BufferPool::installFrame(uint32_t pageID) {
  Frame* f = map_.Find(pageID);
  if (f == nullptr) {
    f = acquireFrame();
    hold(f, pageID);
  } else if (f->state == FrameState::Collected) {
    f = detach(f);
  } else {
    leaveState(f);
  }
  return f;
}

void BufferPool::InstallClean(uint32_t pageID, std::span<const uint8_t> data) {
  // The stub goes first, or the page would be in both maps and counted twice.
  if (FreeStub* s = stubs_.Find(pageID)) dropStub(s);
  Frame* f = installFrame(pageID);
  page::CopyImage(f->data, data);
  becomeInstalled(f);
}

void BufferPool::InstallFree(uint32_t pageID, std::array<uint8_t, 4> link) {
  if (map_.Find(pageID) != nullptr) {
    Frame* f = installFrame(pageID);
    page::CopyImage(f->data, link);
    becomeInstalled(f);
    return;
  }
  FreeStub* s = stubs_.Find(pageID);
  if (s == nullptr) {
    if (freeStubs_.empty()) {
      s = &stubStore_.emplace_back();
    } else {
      s = freeStubs_.back();
      freeStubs_.pop_back();
    }
    // The listed mark is left as it is: a recycled stub may still be on installedStubs_, and
    // clearing the mark would list it twice.
    s->pageID = pageID;
    s->installed = false;
    stubs_.Put(pageID, s);
    ++stubCount_;
  }
  s->link = link;
  // An installed stub only takes the new link; a cached one is counted again.
  if (s->installed) return;
  s->installed = true;
  ++installedFrames_;
  listOnce(s, &FreeStub::listed, installedStubs_);
}

void BufferPool::dropStub(FreeStub* s) {
  if (s->installed) --installedFrames_;
  s->installed = false;
  stubs_.Erase(s->pageID);
  --stubCount_;
  freeStubs_.push_back(s);
}

Frame* BufferPool::frameFromStub(FreeStub* s) {
  // Id and state are copied first because dropStub clears the installed flag and recycles the
  // stub; the link is copied out before that too. For an installed stub, dropStub takes one off
  // the count and becomeInstalled adds it back, so Len does not change.
  const uint32_t pageID = s->pageID;
  const bool installed = s->installed;
  Frame* f = acquireFrame();
  page::CopyImage(f->data, s->link);
  dropStub(s);
  hold(f, pageID);
  f->referenced = true;
  if (installed) {
    becomeInstalled(f);
  } else {
    becomeCached(f);
  }
  return f;
}

void BufferPool::WroteThrough(uint32_t pageID, std::span<const uint8_t> data) {
  const std::span<const uint8_t> one[] = {data};
  WroteThrough(pageID, one);
}

void BufferPool::WroteThrough(uint32_t pageID, std::span<const std::span<const uint8_t>> pieces) {
  size_t total = 0;
  for (std::span<const uint8_t> p : pieces) total += p.size();
  Frame* f = map_.Find(pageID);
  if (f == nullptr) {
    FreeStub* s = stubs_.Find(pageID);
    if (s == nullptr) return;
    // A cached stub goes: the file holds the page. An installed one keeps counting:
    // a whole page makes it an installed frame of those bytes (below), part of a page
    // leaves it as it is, as it leaves an installed frame.
    if (!s->installed) {
      dropStub(s);
      return;
    }
    // The pieces are judged by their sum: 24 bytes and PageSize - 24 bytes make a whole page.
    if (total != PageSize) return;
    f = frameFromStub(s);
  }
  // A dirty or collected frame holds changes of its own, which these bytes must not overwrite.
  if (f->state != FrameState::Cached && f->state != FrameState::Installed) return;
  if (total == PageSize) {
    uint8_t* at = f->data;
    for (std::span<const uint8_t> p : pieces) {
      // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
      if (!p.empty()) std::memcpy(at, p.data(), p.size());
      at += p.size();
    }
  } else if (f->state == FrameState::Cached && f->pins == 0) {
    // Not a whole page at the page's place: the frame no longer says what the file
    // holds, so it goes.
    map_.Erase(pageID);
    --cachedFrames_;
    freeFrame(f);
  }
}

// ---------------------------------------------------------------------------
// Commits

std::span<const DirtyView> BufferPool::BeginCommit() {
  batch_.clear();
  views_.clear();
  for (Frame* f : dirtyList_) {
    f->onDirtyList = false;
    // The list may also hold frames that were installed, dropped or reused since they were listed;
    // only those dirty now belong to the commit.
    if (f->state == FrameState::Dirty) {
      f->state = FrameState::Collected;
      batch_.push_back(f);
    }
  }
  dirtyList_.clear();
  for (Frame* f : installedList_) {
    f->onInstalledList = false;
    if (f->state == FrameState::Installed) becomeCached(f);
  }
  installedList_.clear();
  for (FreeStub* s : installedStubs_) {
    s->listed = false;
    s->installed = false;
  }
  installedStubs_.clear();
  // The counts are zeroed in one step, which is why the loops above change states without
  // leaveState.
  dirtyFrames_ = 0;
  installedFrames_ = 0;
  dirtyCount_ = 0;
  std::sort(batch_.begin(), batch_.end(),
            [](const Frame* a, const Frame* b) { return a->pageID < b->pageID; });
  views_.reserve(batch_.size());
  for (const Frame* f : batch_) {
    views_.push_back(DirtyView{f->pageID, std::span<const uint8_t>(f->data, PageSize)});
  }
  return views_;
}

// A null failed means that no write failed. Its entry i belongs to batch_[i], as the views were
// built in batch order.
void BufferPool::finishBatch(bool written, const std::vector<bool>* failed) {
  for (size_t i = 0; i < batch_.size(); ++i) {
    Frame* f = batch_[i];
    if (f->state == FrameState::Detached) {
      // The page has a newer frame: this image is no longer the page's.
      if (f->pins == 0) {
        freeFrame(f);
      } else {
        f->state = FrameState::Orphan;
      }
      continue;
    }
    if (!written) {
      becomeDirty(f);
    } else if (failed == nullptr || !(*failed)[i]) {
      becomeCached(f);
    } else {
      // The file may not hold this image, so the page leaves the map and the next pin reads it
      // from the disk.
      map_.Erase(f->pageID);
      if (f->pins == 0) {
        freeFrame(f);
      } else {
        f->state = FrameState::Orphan;
      }
    }
  }
  batch_.clear();
  views_.clear();
  if (written) trim();
}

void BufferPool::EndCommit(bool written) { finishBatch(written, nullptr); }

void BufferPool::Flush() {
  std::span<const DirtyView> views = BeginCommit();
  std::vector<bool> failed(views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    failed[i] = !diskWrite_(views[i].PageID, views[i].Data);
  }
  finishBatch(true, &failed);
}

void BufferPool::ClearAll() {
  // Len stays the same while DirtyCount drops to 0: 5 dirty and 2 installed frames become 7
  // installed ones.
  for (Frame* f : dirtyList_) {
    f->onDirtyList = false;
    if (f->state == FrameState::Dirty) {
      leaveState(f);
      becomeInstalled(f);
    }
  }
  dirtyList_.clear();
  dirtyCount_ = 0;
}

// ---------------------------------------------------------------------------
// Undo

size_t BufferPool::BeginOp() {
  // There is one saved value per kind of scope, so an operation can run inside a transaction but
  // not inside another operation.
  opDirtyCount_ = dirtyCount_;
  opFreed_ = freed_.size();
  return journal_.BeginOp();
}

void BufferPool::EndOp(size_t mark, bool keep) {
  if (!keep) {
    // undo reads the journal's notes, so it runs before the journal closes the scope. It never
    // lowers DirtyCount, which is why the saved value is put back.
    undo(journal_.Since(mark), journal_.OpNotes());
    dirtyCount_ = opDirtyCount_;
    // The minimum matters if TakeFreed has emptied the list since: a plain resize would add page
    // ids of 0.
    freed_.resize(std::min(freed_.size(), opFreed_));
  }
  journal_.EndOp(mark, !keep);
}

void BufferPool::BeginTxn() {
  txnDirtyCount_ = dirtyCount_;
  txnFreed_ = freed_.size();
  journal_.BeginTxn();
}

void BufferPool::EndTxn(bool keep) {
  if (!keep) {
    // The operation notes are undone before the transaction's, so that the transaction's older
    // images have the last word.
    undo(journal_.Since(0), journal_.OpNotes());
    undo(journal_.TxnNotes().notes, journal_.TxnNotes());
    dirtyCount_ = txnDirtyCount_;
    freed_.resize(std::min(freed_.size(), txnFreed_));
  }
  journal_.EndTxn();
}

void BufferPool::undo(std::span<const UndoJournal::Note> notes, const UndoJournal::Notes& from) {
  // Newest first: if one note saved A and a later one saved B for the same bytes, B is written
  // back, then A, the state at the start.
  for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
    const UndoJournal::Note& n = *it;
    Frame* f = n.frame;
    switch (n.kind) {
      case UndoJournal::Kind::Bytes:
        std::memcpy(f->data + n.off, from.Saved(n), n.len);
        std::memset(f->data + n.zeroOff, 0, n.zeroLen);
        break;
      case UndoJournal::Kind::Installed:
        std::memcpy(f->data, from.Saved(n), PageSize);
        // Several notes may name the frame; the check moves it from the dirty to the installed
        // count just once.
        if (f->state == FrameState::Dirty) {
          leaveState(f);
          becomeInstalled(f);
        }
        break;
      case UndoJournal::Kind::Drop:
        // The frame may have left the page since the note and may even hold another one, which
        // must stay.
        if (map_.Find(n.pageID) != f) break;
        leaveState(f);
        map_.Erase(n.pageID);
        if (f->pins == 0) {
          freeFrame(f);
        } else {
          // Still pinned, so its memory must outlive the page's entry in the map; the last Unpin
          // frees it.
          f->state = FrameState::Orphan;
        }
        break;
    }
  }
}

void BufferPool::SetDirtyThreshold(int64_t threshold, std::function<void()> onThreshold) {
  dirtyThreshold_ = threshold;
  // An empty callback is stored as null, which ThresholdReached takes as disabled.
  onThreshold_ =
      onThreshold ? std::make_shared<const std::function<void()>>(std::move(onThreshold)) : nullptr;
}

void BufferPool::SetCacheSize(int64_t pages) {
  cacheSize_ = std::max<int64_t>(pages, 0);
  // Pinned frames cannot go, so CachedPages may stay above the new size.
  trim();
}

void BufferPool::Close() { Flush(); }

// ---------------------------------------------------------------------------
// Page store

PoolPages::PoolPages(BufferPool& pool, std::function<uint32_t()> alloc,
                     std::function<void(uint32_t)> free, std::atomic<uint64_t>* reads)
    : pool_(pool), alloc_(std::move(alloc)), free_(std::move(free)), reads_(reads) {}

uint32_t PoolPages::NewPage() { return alloc_(); }

void PoolPages::FreePage(uint32_t pageID) { free_(pageID); }

Result<page::Pinned> PoolPages::Pin(uint32_t pageID, page::Access access) {
  // Counted before the pin, so a failed read counts too. PinNew and the MakeDirty calls add
  // nothing.
  if (reads_ != nullptr) CountOne(*reads_);
  // Without a change given, Pin assumes the whole page may change; PinChange passes a narrower
  // promise, so that undo can note less.
  auto f = pool_.Pin(pageID, access == page::Access::Modify);
  if (!f) return Fail(f.error());
  return page::Pinned{*f, (*f)->data};
}

page::Pinned PoolPages::PinNew(uint32_t pageID) {
  Frame* f = pool_.PinNew(pageID);
  return page::Pinned{f, f->data};
}

page::Pinned PoolPages::MakeDirty(uint32_t, page::Pinned p) {
  // The page id is not needed, since the frame knows its page. The result may name another frame
  // and data pointer, so the caller must drop the old ones.
  Frame* f = pool_.MakeDirty(static_cast<Frame*>(p.frame));
  return page::Pinned{f, f->data};
}

Result<page::Pinned> PoolPages::PinChange(uint32_t pageID, page::Change change) {
  if (reads_ != nullptr) CountOne(*reads_);
  auto f = pool_.Pin(pageID, true, change);
  if (!f) return Fail(f.error());
  return page::Pinned{*f, (*f)->data};
}

page::Pinned PoolPages::MakeDirtyFor(uint32_t, page::Pinned p, page::Change change) {
  Frame* f = pool_.MakeDirty(static_cast<Frame*>(p.frame), change);
  return page::Pinned{f, f->data};
}

void PoolPages::Unpin(page::Pinned p, bool wrote) {
  pool_.Unpin(static_cast<Frame*>(p.frame), wrote);
}

}  // namespace vexa::pool
