// HeaderPage: the header record of a database file, and page allocation.
//
// File format: the first 4096 bytes of the file (all integers little-endian):
//   0    4     Magic          "VEXA"
//   4    u32   Version        1
//   8    u32   PageSize       16384
//   12   u32   NextFreePage   lowest page id never allocated; 2 in a fresh file
//   16   u32   TablePage      first page of the table catalog; 0 until created
//   20   u32   TableCount     number of tables created
//   24   i64   CreateTime     nanoseconds since the Unix epoch
//   32   i64   ModifyTime     nanoseconds since the Unix epoch
//   40   u32   FreePageStart  head of the free-page list, 0 when empty
//   44   u32   FreePageCount  pages on the free list
//   48   u64   GlobalFlags    0
//   56   u32   FirstWALPage   first page of the pending write-ahead log, 0 if none
//   60   u32   LastWALPage    last page of the pending write-ahead log, 0 if none
//   64   u64   NextTxnID      transaction id of the next commit; 0 in a fresh file
//   72   256   ExtConfig      zero
//   328  512   Comment        description, zero-padded (no terminator at 512 bytes)
//   840  3256  reserved       zero
// Nothing is validated when a header is read; unknown bytes are kept as read.
//
// Free-page image: a page on the free list holds the id of the next free page in
// bytes 0-3, big-endian (0 at the end of the list), and zeros in bytes 4-16383.
// The list is a stack: the page freed last is allocated first.
//
// Allocation hands out pages 2 to MaxPageID and never wraps: once NextFreePage has
// passed MaxPageID (or a damaged header holds one below 2), it returns 0, no page,
// and marks the header Exhausted; the commit then refuses to write anything
// (ErrNoPageLeft), so that no structure that was handed no page reaches the file.
//
// Thread-safety: none. One HeaderPage exists per open database and every component
// that allocates, frees, commits or recovers works on it; those operations must not
// run at the same time.
#ifndef VEXA_STORAGE_HEADER_PAGE_H_
#define VEXA_STORAGE_HEADER_PAGE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "src/storage/page.h"
#include "src/util/error.h"

namespace vexa::core {

inline constexpr uint32_t PageSize = page::PageSize;
inline constexpr uint32_t PageSize4K = 4096;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t CommentSize = 512;
inline constexpr std::array<uint8_t, 4> HeaderMagic = {'V', 'E', 'X', 'A'};
// The largest page id allocation hands out (NextFreePage then reaches 2^32 - 1).
inline constexpr uint32_t MaxPageID = UINT32_MAX - 1;

// Allocation found no page id left (see above).
using vexa::ErrNoPageLeft;

// Reads a page from the file (allocation) / writes a page image to the file (free).
using PageReader = std::function<Result<void>(uint32_t, std::span<uint8_t>)>;
using PageWriter = std::function<Result<void>(uint32_t, std::span<const uint8_t>)>;

// Whether page `p` can be taken as a member of a free list of a file whose next
// never-used page is `nextFreePage`, and why not: it must lie among the allocated
// pages, read (into `buf`, one page) as a free-page image (bytes 4.. zero), and link
// to 0 or to another allocated page. `*link` receives the link once the page reads.
enum class FreePageFault { None, Outside, Unreadable, NotFreeImage, BadLink };
FreePageFault CheckFreePage(const PageReader& readPage, uint32_t p, uint32_t nextFreePage,
                            std::span<uint8_t> buf, uint32_t* link);

struct HeaderPage {
  std::array<uint8_t, 4> Magic{};
  uint32_t Version = 0;
  uint32_t PageSize = 0;
  uint32_t NextFreePage = 0;
  uint32_t TablePage = 0;
  uint32_t TableCount = 0;
  int64_t CreateTime = 0;
  int64_t ModifyTime = 0;
  uint32_t FreePageStart = 0;
  uint32_t FreePageCount = 0;
  uint64_t GlobalFlags = 0;
  uint32_t FirstWALPage = 0;
  uint32_t LastWALPage = 0;
  uint64_t NextTxnID = 0;
  std::array<uint8_t, 256> ExtConfig{};
  std::array<uint8_t, CommentSize> Comment{};
  std::array<uint8_t, 3256> Reserved{};
  // Not stored: an allocation since the header was read found no page left.
  bool Exhausted = false;

  // Writes the 4096-byte record into `out`.
  void Encode(std::span<uint8_t, PageSize4K> out) const;
  // Reads a record from 4096 bytes.
  static HeaderPage Decode(std::span<const uint8_t, PageSize4K> in);

  // Allocates a page: the head of the free list when it reads as a sound free-page
  // image (CheckFreePage), else the next never-used page; a list whose head fails the
  // check is dropped and its pages leak (see header_page.cc); 0 when there is no page
  // (above). Does not write the header; the caller does.
  uint32_t newPageWithReader(const PageReader& readPage);
  // Allocates the next never-used page without looking at the free list; 0 when
  // there is none.
  uint32_t newPage();
  // Pushes `pageID` on the free list and writes its free-page image with
  // `savePage` (whose result is ignored). Does not write the header.
  void recyclePage(uint32_t pageID, const PageWriter& savePage);
  // Pushes `pageID` on the free list without writing anything; returns the first
  // four bytes of the free-page image the page must then hold (FreePageLink of the
  // previous head). Does not write the header.
  std::array<uint8_t, 4> pushFree(uint32_t pageID);
};

// The first four bytes of a free-page image whose next free page is `next` (the
// other bytes are zero).
std::array<uint8_t, 4> FreePageLink(uint32_t next);

// A fresh header record with `desc` as its comment; fails when `desc` is longer
// than 512 bytes.
Result<HeaderPage> newHeader(std::string_view desc);

// Nanoseconds since the Unix epoch.
int64_t NowNanos();

}  // namespace vexa::core

#endif  // VEXA_STORAGE_HEADER_PAGE_H_
