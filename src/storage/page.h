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
// HandleDb is the set of four callbacks through which a structure allocates, frees,
// saves and reads pages without knowing the file, cache or allocator behind them.
// It is copied into every structure that touches pages; all copies taken from one
// open database reach the same allocator, cache and file. Its thread-safety is the
// database's: callers hold the database lock.
#ifndef VEXA_STORAGE_PAGE_H_
#define VEXA_STORAGE_PAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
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
  TableIndex = 1,        // table catalog page
  DataIndex = 2,         // row data page
  HeapIndex = 3,         // a table's heap page
  IndexMetaIndex = 4,    // index catalog page
  IndexDataIndex = 5,    // B+tree node and index entry page
  DataOverflowPage = 6,  // schema overflow page
  WALIndex = 7,          // write-ahead-log page
};

// Index-type codes: the key of the index handler registry.
enum IndexType : uint8_t {
  IndexTypeTime = 1,
  IndexTypePrimary = 2,
  IndexTypeStr = 3,
  IndexTypeCompose = 4,
  IndexTypeBTree = 5,
};

// Process-wide B+tree fill factor in percent (default 100). SplitThreshold clamps it
// to 50..100; B+tree insertion splits a node that one more entry would take past
// factor * 16384 / 100 bytes of UseSize.
extern std::atomic<int> BTreeFillFactor;
// The split threshold in bytes for the current fill factor.
uint32_t SplitThreshold();

// An owned page image. Every page handed through HandleDb is PageSize bytes long.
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

// The page handle: allocation, free, save and read of whole page images.
struct HandleDb {
  // Allocates a page and returns its id (never 0 or 1). Its content is undefined
  // until the caller saves a full image.
  std::function<uint32_t()> NewPage;
  // Returns a page to the free list.
  std::function<void(uint32_t)> FreePage;
  // Stores `buf` (PageSize bytes) as the page's new image; the buffer is copied.
  std::function<Result<void>(uint32_t, std::span<const uint8_t>)> SavePage;
  // Fills `buf` with the page's current image; fails for an unreadable page.
  std::function<Result<void>(uint32_t, std::span<uint8_t>)> ReadPage;
};

}  // namespace vexa::page

#endif  // VEXA_STORAGE_PAGE_H_
