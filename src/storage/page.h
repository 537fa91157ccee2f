// Page layout shared by every page-structured component, and the page handle.
//
// File format (all integers little-endian):
//
// PageHdr, 20 bytes at byte 0 of every page in use:
//   0  u8   Type      page-type code (PageType)
//   1  3    reserved  zero
//   4  u32  PageID    the page's own id
//   8  u32  PrePage   previous page of the chain, 0 if none
//   12 u32  NextPage  next page of the chain, 0 if none
//   16 u32  UseSize   meaningful bytes from the start of the page, header included.
//                     The write-ahead log stores only this prefix of a page image.
//
// IndexHead, 32 bytes at byte 0 of B+tree nodes and index entry pages:
//   0  20   PageHdr
//   20 u8   IndexType
//   21 1    reserved  zero
//   22 u16  EntryLen  length of every entry on the page
//   24 u32  Count     number of entries
//   28 u8   IsLeaf    1 for a leaf or an entry page, 0 for an inner node
//   29 3    reserved  zero
// Entries follow at byte 32; UseSize of an index page is 32 + Count * EntryLen.
//
// A page id is an unsigned 32-bit number; 0 means "no page" everywhere and page 1
// is never allocated. Page p (p >= 1) lies at byte 4096 + (p - 1) * 16384.
//
// The page handle. A structure reaches its pages through a HandleDb: it allocates
// and frees pages, and pins a page's frame to read it (PageRef, a view that stays
// valid until the ref is released) or to change it in place (a writable ref, which
// marks the page dirty). No page image is copied on the way: the ref points into the
// frame that the store behind the handle holds. Every copy of a handle taken from
// one open database reaches the same allocator, cache and file.
//
// Thread-safety: the database's. Callers hold the database lock while they hold a
// ref; a ref is released before the lock is. A store need not be internally locked.
#ifndef VEXA_STORAGE_PAGE_H_
#define VEXA_STORAGE_PAGE_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "src/util/endian.h"
#include "src/util/error.h"

namespace vexa::page {

inline constexpr uint32_t IndexPageSize = 16384;
inline constexpr uint32_t PageSize = IndexPageSize;
inline constexpr uint32_t PageHdrSize = 20;
inline constexpr uint32_t IndexHeadSize = 32;

// Page-type codes (byte 0 of PageHdr).
enum PageType : uint8_t {
  TableIndex = 1,         // table catalog page
  DataIndex = 2,          // row data page
  HeapIndex = 3,          // a table's heap page
  IndexMetaIndex = 4,     // index catalog page
  IndexDataIndex = 5,     // B+tree node and index entry page
  DataOverflowPage = 6,   // schema overflow page
  WALIndex = 7,           // write-ahead-log page
  ValueOverflowPage = 8,  // part of a text or blob value (src/catalog/long_value.h)
};

// Index-type codes: the key of the index handler registry.
enum IndexType : uint8_t {
  IndexTypeTime = 1,
  IndexTypePrimary = 2,
  IndexTypeStr = 3,
  IndexTypeCompose = 4,
  IndexTypeBTree = 5,
};
// The name of an index-type code ("time", "primary", "str", "compose", "btree"), or
// "unknown" for any other code.
std::string_view IndexTypeName(uint8_t t);

// Process-wide B+tree fill factor in percent (default 100). SplitThreshold clamps it
// to 50..100; B+tree insertion splits a node that one more entry would take past
// factor * 16384 / 100 bytes of UseSize.
extern std::atomic<int> BTreeFillFactor;
// The split threshold in bytes for the current fill factor.
uint32_t SplitThreshold();

// An owned page image, for code that keeps a copy of a page.
using Buffer = std::vector<uint8_t>;
// A fresh zeroed page image.
inline Buffer NewBuffer() { return Buffer(PageSize, 0); }

// Decoded PageHdr.
struct PageHdr {
  uint8_t Type = 0;
  uint32_t PageID = 0;
  uint32_t PrePage = 0;
  uint32_t NextPage = 0;
  uint32_t UseSize = 0;

  // Reads the header from the first 20 bytes of `p`.
  static PageHdr Decode(const uint8_t* p) {
    PageHdr h;
    h.Type = p[0];
    h.PageID = util::LoadLE32(p + 4);
    h.PrePage = util::LoadLE32(p + 8);
    h.NextPage = util::LoadLE32(p + 12);
    h.UseSize = util::LoadLE32(p + 16);
    return h;
  }
  // Writes the header into the first 20 bytes of `p`, reserved bytes zero.
  void Encode(uint8_t* p) const {
    p[0] = Type;
    p[1] = p[2] = p[3] = 0;
    util::StoreLE32(p + 4, PageID);
    util::StoreLE32(p + 8, PrePage);
    util::StoreLE32(p + 12, NextPage);
    util::StoreLE32(p + 16, UseSize);
  }
};

// Decoded IndexHead.
struct IndexHead {
  PageHdr Hdr;
  uint8_t IndexType = 0;
  uint16_t EntryLen = 0;
  uint32_t Count = 0;
  uint8_t IsLeaf = 0;

  static IndexHead Decode(const uint8_t* p) {
    IndexHead h;
    h.Hdr = PageHdr::Decode(p);
    h.IndexType = p[20];
    h.EntryLen = util::LoadLE16(p + 22);
    h.Count = util::LoadLE32(p + 24);
    h.IsLeaf = p[28];
    return h;
  }
  void Encode(uint8_t* p) const {
    Hdr.Encode(p);
    p[20] = IndexType;
    p[21] = 0;
    util::StoreLE16(p + 22, EntryLen);
    util::StoreLE32(p + 24, Count);
    p[28] = IsLeaf;
    p[29] = p[30] = p[31] = 0;
  }
};

// Field accessors for code that patches one header field in place.
inline uint32_t UseSizeOf(const uint8_t* p) { return util::LoadLE32(p + 16); }
inline void SetUseSize(uint8_t* p, uint32_t v) { util::StoreLE32(p + 16, v); }
inline uint32_t NextPageOf(const uint8_t* p) { return util::LoadLE32(p + 12); }
inline void SetNextPage(uint8_t* p, uint32_t v) { util::StoreLE32(p + 12, v); }

// What a writable pin will change: the page's head (its first ChangeHeadSize bytes,
// where every page kind keeps its header fields) and the bytes in [From, To). A
// caller that promises less than the whole page lets an undo journal (buffer_pool.h)
// keep fewer bytes of the page as it was; a change outside the promise would not be
// undone. Whole() promises nothing.
inline constexpr uint32_t ChangeHeadSize = 64;
struct Change {
  uint32_t From = 0;
  uint32_t To = PageSize;

  static constexpr Change Whole() { return {}; }
  // The head alone (header fields).
  static constexpr Change Head() { return {PageSize, PageSize}; }
  // The head and everything from byte `from` on (an append, an insertion at `from`).
  static constexpr Change Tail(uint32_t from) { return {from, PageSize}; }
  // The head and the `len` bytes at `from` (a record patched in place).
  static constexpr Change Range(uint32_t from, uint32_t len) { return {from, from + len}; }
  bool whole() const { return From == 0 && To >= PageSize; }
  // Whether every byte `c` may change lies in this promise (the head always does).
  bool covers(Change c) const {
    return whole() || c.From >= c.To || c.From >= PageSize || (From <= c.From && c.To <= To);
  }
};

// How a pin reaches a page.
enum class Access : uint8_t {
  Read,    // the page as it is; loaded when the store does not hold it
  Modify,  // the same, and the page is marked dirty: the ref may change it
};

// A pinned frame as a store hands it out: its bookkeeping token and its bytes.
struct Pinned {
  void* frame = nullptr;
  uint8_t* data = nullptr;
};

// What a page handle reaches: the pages of one database (its cache over its file
// and its allocator), or of a test's in-memory store. Pins are counted: a frame
// stays where it is, with the same bytes, while one pin is held.
class PageStore {
 public:
  virtual ~PageStore() = default;
  // Allocates a page and returns its id (never 1); 0 when no page id is left
  // (header_page.h: no commit writes anything after that). Its content is undefined
  // until the caller writes it (Fresh).
  virtual uint32_t NewPage() = 0;
  // Returns a page to the free list.
  virtual void FreePage(uint32_t pageID) = 0;
  // Pins the frame of `pageID`; fails as a read of the page fails when the store
  // does not hold it.
  virtual Result<Pinned> Pin(uint32_t pageID, Access access) = 0;
  // Pins a frame for `pageID` without reading the page and marks it dirty: its bytes
  // are undefined until the caller writes all of them. Never fails.
  virtual Pinned PinNew(uint32_t pageID) = 0;
  // Marks the page of frame `p` (pinned for reading) dirty. The page may move to
  // another frame with the same bytes; the result is the pin to use from then on.
  virtual Pinned MakeDirty(uint32_t pageID, Pinned p) = 0;
  // Releases one pin; `wrote` when it was writable (the end of a page save, where a
  // cache decides whether a commit is due).
  virtual void Unpin(Pinned p, bool wrote) = 0;
  // Pin(pageID, Access::Modify) and MakeDirty for a caller that changes only
  // `change`; a store without an undo journal ignores the promise.
  virtual Result<Pinned> PinChange(uint32_t pageID, Change /*change*/) {
    return Pin(pageID, Access::Modify);
  }
  virtual Pinned MakeDirtyFor(uint32_t pageID, Pinned p, Change /*change*/) {
    return MakeDirty(pageID, p);
  }
  // The pins from BeginScan to EndScan walk the pages of `id` (a structure's first
  // page) in order: a cache keeps the pages such a read takes first rather than
  // letting it push out everything it needs next time (buffer_pool.h, "Reads in
  // order"). A store without a cache ignores them.
  virtual void BeginScan(uint32_t /*id*/) {}
  virtual void EndScan() {}
};

// A pinned page: a view of its frame, valid until the ref is released (destroyed,
// assigned to, or Release()). A writable ref changes the page in place, within what
// it promised the store (Change): a change beyond the last promise is promised anew.
class PageRef {
 public:
  PageRef() = default;
  PageRef(PageStore* store, uint32_t pageID, Pinned pin, bool writable,
          Change promised = Change::Whole())
      : store_(store), pin_(pin), id_(pageID), writable_(writable), promised_(promised) {}
  PageRef(PageRef&& o) noexcept
      : store_(o.store_), pin_(o.pin_), id_(o.id_), writable_(o.writable_), promised_(o.promised_) {
    o.store_ = nullptr;
    o.pin_ = {};
  }
  PageRef& operator=(PageRef&& o) noexcept {
    if (this != &o) {
      Release();
      store_ = o.store_;
      pin_ = o.pin_;
      id_ = o.id_;
      writable_ = o.writable_;
      promised_ = o.promised_;
      o.store_ = nullptr;
      o.pin_ = {};
    }
    return *this;
  }
  PageRef(const PageRef&) = delete;
  PageRef& operator=(const PageRef&) = delete;
  ~PageRef() { Release(); }

  explicit operator bool() const { return pin_.data != nullptr; }
  uint32_t id() const { return id_; }
  // The PageSize bytes of the page.
  const uint8_t* data() const { return pin_.data; }
  std::span<const uint8_t> bytes() const { return {pin_.data, PageSize}; }
  bool writable() const { return writable_; }
  // The bytes to change. Only a writable ref hands them out: changing a page that is
  // not marked dirty would let the cache and the file disagree unnoticed.
  uint8_t* mut() const {
    if (!writable_) std::abort();
    return pin_.data;
  }
  // Marks the page dirty (a save of it, even when nothing changes) and makes the ref
  // writable. The bytes stay as they are.
  void MakeWritable() {
    if (writable_ && promised_.whole()) return;
    pin_ = store_->MakeDirty(id_, pin_);
    writable_ = true;
    promised_ = Change::Whole();
  }
  // The same for a caller that changes only `change` (see Change). On a writable ref
  // a change that the last promise does not cover is promised too.
  void MakeWritable(Change change) {
    if (writable_ && promised_.covers(change)) return;
    pin_ = store_->MakeDirtyFor(id_, pin_, change);
    writable_ = true;
    promised_ = change;
  }
  void Release() {
    if (store_ != nullptr) {
      store_->Unpin(pin_, writable_);
      store_ = nullptr;
      pin_ = {};
    }
  }

 private:
  PageStore* store_ = nullptr;
  Pinned pin_;
  uint32_t id_ = 0;
  bool writable_ = false;
  Change promised_;  // what the writable ref last promised
};

// The page handle: a store's pages through pinned frames, plus copying reads and
// saves for code off the hot paths (checks, tools, tests).
struct HandleDb {
  std::shared_ptr<PageStore> store;

  // Allocates a page (see PageStore::NewPage).
  uint32_t NewPage() const { return store->NewPage(); }
  // Returns a page to the free list.
  void FreePage(uint32_t pageID) const { store->FreePage(pageID); }
  // The page, pinned for reading; fails for an unreadable page.
  Result<PageRef> Read(uint32_t pageID) const { return pin(pageID, Access::Read); }
  // The page, pinned and marked dirty, to change in place; fails for an unreadable
  // page (nothing is marked then).
  Result<PageRef> Modify(uint32_t pageID) const { return pin(pageID, Access::Modify); }
  // The same for a caller that changes only `change` (see Change).
  Result<PageRef> Modify(uint32_t pageID, Change change) const {
    auto p = store->PinChange(pageID, change);
    if (!p) return Fail(p.error());
    return PageRef(store.get(), pageID, *p, true, change);
  }
  // A page just allocated: a writable frame zeroed once, without reading the page.
  PageRef Fresh(uint32_t pageID) const {
    PageRef ref(store.get(), pageID, store->PinNew(pageID), true);
    std::memset(ref.mut(), 0, PageSize);
    return ref;
  }
  // Copies the page into the first PageSize bytes of `buf` (all of a shorter one).
  Result<void> ReadPage(uint32_t pageID, std::span<uint8_t> buf) const;
  // Stores `buf` (PageSize bytes) as the page's new image.
  Result<void> SavePage(uint32_t pageID, std::span<const uint8_t> buf) const;

 private:
  Result<PageRef> pin(uint32_t pageID, Access access) const {
    auto p = store->Pin(pageID, access);
    if (!p) return Fail(p.error());
    return PageRef(store.get(), pageID, *p, access == Access::Modify);
  }
};

// A read in order over the pages of `id` for as long as it lives (PageStore::BeginScan).
class ScanScope {
 public:
  ScanScope(const HandleDb& handle, uint32_t id) : store_(handle.store.get()) {
    store_->BeginScan(id);
  }
  ~ScanScope() { store_->EndScan(); }
  ScanScope(const ScanScope&) = delete;
  ScanScope& operator=(const ScanScope&) = delete;

 private:
  PageStore* store_;
};

// Copies `image` into the PageSize bytes at `frame`, zeros after a shorter image.
void CopyImage(uint8_t* frame, std::span<const uint8_t> image);

// A handle on a store that the caller keeps alive (e.g. a test's in-memory store).
inline HandleDb BorrowedHandle(PageStore& store) {
  return HandleDb{std::shared_ptr<PageStore>(std::shared_ptr<PageStore>(), &store)};
}

// A handle for code that only reads pages through `read` (a check, a tool, a fuzz
// target): each pin copies the page into a buffer of its own. It never allocates:
// NewPage returns 0, FreePage does nothing, and writes go to scratch frames that
// nothing reads back.
using PageReadFn = std::function<Result<void>(uint32_t, std::span<uint8_t>)>;
HandleDb ReadOnlyHandle(PageReadFn read);

}  // namespace vexa::page

#endif  // VEXA_STORAGE_PAGE_H_
