// The commit: dirty pages reach the file through a write-ahead log kept in pages of
// the same file.
//
// A commit collects every dirty page of the cache (views of its frames, which stay
// in the cache), writes their images and an image of the header record into a
// chain of log pages (allocated free list first), writes the header naming the
// chain, syncs, marks the chain committed, syncs, writes the pages to their home
// positions, syncs, writes the header with its log pointers cleared and syncs, and
// then returns the log pages to the free list (their free-page images are written
// to the file and kept in the cache as clean pages) and writes the header. That
// last header write is not synced: a power loss before the next sync loses only the
// freeing (the pages leak). The log is forgotten durably before its pages are
// freed, so that no crash leaves a header naming a committed chain whose pages are
// partly overwritten, which recovery would refuse as damage.
// Recovery (wal_recovery.h) replays a chain only when it is marked committed, and
// only whole, so after a power loss the file holds either the previous commit or
// this one.
//
// Every log page is allocated before any is written, so each is built once with
// both its links and written once; the mark rewrites the first page from memory.
// Nothing is read back. A page goes out as pieces (its header, the logged bytes,
// which stay where the entry holds them, and zeros) and each run of consecutive
// pages as one vectored write: the log pages in page order, then the home pages,
// then the free-page images. Writes within one step are not ordered among
// themselves; the syncs order the steps.
//
// Log page format (page type 7; all integers little-endian):
//   0   u8   7
//   1   3    zero
//   4   u32  this page's id
//   8   u32  previous log page of the chain, 0 on the first page
//   12  u32  zero
//   16  u32  UseSize: entry offset + 12 + stored length (16384 when the entry is
//            continued on the next page)
// First page of a chain (entry offset 39):
//   20  u64  transaction id
//   28  u32  number of entries of the transaction
//   32  u8   committed flag: 0 when written, 1 once the chain is complete and synced
//   33  u32  next log page, 0 on the last page
//   37  u16  entries on this page: 1
// Every further page (entry offset 26):
//   20  u32  next log page, 0 on the last page
//   24  u16  entries on this page: 1, or 0 on a continuation page
// Entry, at the entry offset:
//   0   u32  page id of the logged page, 0 for the header image
//   4   u32  stored length L
//   8   u32  CRC-32 (IEEE 802.3, as zlib) of the L stored bytes
//   12  L    the first L bytes of the page image
// Every entry starts on a page of its own. When entry offset + 12 + L exceeds
// 16384, the page holds the first 16384 - offset - 12 data bytes and the rest goes
// on the next page of the chain, a continuation page: a further page with entry
// count 0 whose data starts at 26 and whose UseSize is 26 + the bytes it holds.
//
// Stored length of an image of n bytes: n when n < 20; else the image's UseSize u
// when 0 < u < n, else n; at least 4096 for the header image (page id 0).
//
// Thread-safety: none. A commit must not overlap another commit or page writes of
// the same database (the database's contract).
#ifndef VEXA_WAL_WAL_H_
#define VEXA_WAL_WAL_H_

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "src/storage/buffer_pool.h"
#include "src/storage/file.h"
#include "src/storage/header_page.h"
#include "src/storage/page.h"

namespace vexa::core {

inline constexpr uint32_t walPHDR = 20;       // common page header
inline constexpr uint32_t walFirstHdr = 39;   // header of a chain's first page
inline constexpr uint32_t walContHdr = 26;    // header of every further page
inline constexpr uint32_t walEntryMeta = 12;  // page id, length, checksum

// Field offsets of log pages.
inline constexpr uint32_t walTxnOff = 20;
inline constexpr uint32_t walTotalOff = 28;
inline constexpr uint32_t walCommittedOff = 32;
inline constexpr uint32_t walFirstNextOff = 33;
inline constexpr uint32_t walFirstCountOff = 37;
inline constexpr uint32_t walContNextOff = 20;
inline constexpr uint32_t walContCountOff = 24;

// CRC-32 (IEEE 802.3, the zlib checksum).
uint32_t Crc32(std::span<const uint8_t> data);
// The number of leading bytes of `image` that the log stores for page `pageID`.
uint32_t storedLength(uint32_t pageID, std::span<const uint8_t> image);
// The header image: 16384 zero bytes whose first 4096 are the header record.
page::Buffer marshalHeader(const HeaderPage& h);

// An image to log: `data` views `owned` or bytes that the caller keeps unchanged
// until the commit has returned.
struct walEntry {
  uint32_t pageID = 0;
  std::span<const uint8_t> data;
  page::Buffer owned;
};

// One page of a chain as built: its header (with the entry's metadata when it
// starts an entry) and the logged bytes it holds; zeros fill the rest.
struct walPage {
  uint32_t id = 0;
  std::array<uint8_t, walFirstHdr + walEntryMeta> head{};
  uint32_t headLen = 0;
  std::span<const uint8_t> body;
};

// One commit's log writer.
class WALWriter {
 public:
  WALWriter(uint64_t txnID, File& file, HeaderPage& header, PageReader readPage);

  uint64_t TxnID() const { return txnID_; }
  // Logs a copy of `data` for `pageID`, replacing an earlier image of that page.
  void RecordPage(uint32_t pageID, std::span<const uint8_t> data);
  // The same, taking the image over without a copy.
  void RecordPage(uint32_t pageID, page::Buffer&& data);
  // The same, logging `data` where it is: it must stay valid and unchanged until
  // Commit has returned.
  void RecordView(uint32_t pageID, std::span<const uint8_t> data);

  // Writes the log, syncs, marks it committed, syncs, writes the pages home, marks
  // every dirty cache entry clean, syncs, writes the header with its log pointers
  // cleared, syncs, frees the log (installing each freed page's image in the cache
  // as a clean page) and writes the header, without a sync. Nothing logged: success,
  // nothing written.
  Result<void> Commit();
  // Allocates one log page per entry (plus continuation pages) through the header
  // (free list first, read through the cache) without writing it per page, builds
  // and writes them, and records the chain in the header, which it then writes.
  // Returns the log page ids in chain order.
  Result<std::vector<uint32_t>> writeWALPages();
  // Sets the committed flag of the chain's first page, `firstPageID`, and writes
  // that page again from memory. Fails with util::ErrInvalid when `firstPageID` is
  // not the first page of the chain that writeWALPages wrote.
  Result<void> markCommitted(uint32_t firstPageID);

 private:
  // Allocates and builds the chain's pages (chain_), links included.
  void buildChain();
  // The page as written: its head, its logged bytes, zeros.
  static PageOut pageOut(const walPage& p);
  // Writes the logged images to their home positions.
  Result<void> writeHome();
  // Returns the chain's pages to the free list: their free-page images go to the
  // file (errors ignored) and into the cache as clean pages.
  void freeChain();

  uint64_t txnID_;
  std::vector<walEntry> entries_;
  std::vector<walPage> chain_;
  std::unordered_map<uint32_t, size_t> index_;  // page id -> position in entries_
  File& file_;
  HeaderPage& header_;
  PageReader readPage_;
};

// Starts a commit: takes NextTxnID as the transaction id and increments it.
WALWriter BeginTxn(File& file, HeaderPage& header);

// The commit of a database's dirty pages, everything but stopping the auto-commit
// timer: collect the dirty pages from the cache (none: success, nothing written, no
// transaction id used), log them and the header image, and run the writer's Commit.
// The cache then keeps the written pages as clean frames; when the commit fails,
// every collected page stays dirty, so that a later commit writes it, and the header
// keeps what the failed commit changed (the transaction id used, the log pages
// allocated and, once the chain was written, the log pointers naming it). Once an
// allocation found no page left (the header is Exhausted), every commit fails with
// ErrNoPageLeft and writes nothing.
Result<void> CommitDirty(File& file, HeaderPage& header);

}  // namespace vexa::core

#endif  // VEXA_WAL_WAL_H_
