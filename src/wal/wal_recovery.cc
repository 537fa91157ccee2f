#include "src/wal/wal_recovery.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/storage/page_chain.h"
#include "src/util/endian.h"
#include "src/wal/wal.h"

namespace vexa::core {

using util::LoadLE16;
using util::LoadLE32;
using util::LoadLE64;
using util::Sprintf;

uint16_t readEntryCount(std::span<const uint8_t> buf, bool isFirst) {
  return LoadLE16(&buf[isFirst ? walFirstCountOff : walContCountOff]);
}

uint32_t readNextWalPage(std::span<const uint8_t> buf, bool isFirst) {
  return LoadLE32(&buf[isFirst ? walFirstNextOff : walContNextOff]);
}

Result<void> recoverHeader(File& ff, std::span<const uint8_t> data) {
  return ff.WriteHeaderBytes(data);
}

namespace {

constexpr uint64_t kPage = page::PageSize;

// Walks a log chain from the header's first log page, checking every page before
// it is used. Each page is visited at most once.
class ChainWalker {
 public:
  ChainWalker(File& ff, const HeaderPage& h) : ff_(ff), h_(h) {}

  // Reads page `id` into `buf` if it may be the next page of the chain after
  // `prev` (0 for the first page). False ends the walk.
  bool Load(uint32_t id, uint32_t prev, page::Buffer& buf) {
    if (id < 2 || id >= h_.NextFreePage || !visited_.Visit(id)) return false;
    if (!ff_.ReadPage(id, buf)) return false;
    if (buf[0] != page::WALIndex) return false;
    if (prev == 0) return LoadLE64(&buf[walTxnOff]) == h_.NextTxnID - 1;
    return LoadLE32(&buf[8]) == prev;
  }

 private:
  File& ff_;
  const HeaderPage& h_;
  ChainWalk visited_;
};

// Gathers the entries of a chain whose first page `walk` has loaded into `buf`.
// Stops at a page that fails the chain check and at a
// checksum mismatch.
std::vector<recoveryEntry> scanChain(const HeaderPage& h, ChainWalker& walk, page::Buffer buf) {
  std::vector<recoveryEntry> out;
  page::Buffer cont = page::NewBuffer();
  const uint32_t firstID = h.FirstWALPage;
  uint32_t remaining = LoadLE32(&buf[walTotalOff]);
  uint32_t id = firstID;
  uint32_t prev = 0;
  bool loaded = true;
  while (id != 0 && remaining > 0) {
    if (!loaded && !walk.Load(id, prev, buf)) break;
    loaded = false;
    const bool isFirst = id == firstID;
    uint64_t off = isFirst ? walFirstHdr : walContHdr;
    const uint16_t count = readEntryCount(buf, isFirst);
    uint32_t next = readNextWalPage(buf, isFirst);
    uint32_t last = id;  // the last chain page consumed for this page's entries
    for (uint16_t i = 0; i < count && remaining > 0; ++i) {
      if (off + walEntryMeta > kPage) break;
      const uint32_t pid = LoadLE32(&buf[off]);
      const uint32_t l = LoadLE32(&buf[off + 4]);
      const uint32_t crc = LoadLE32(&buf[off + 8]);
      const uint64_t dataAt = off + walEntryMeta;
      // No image is logged with length 0 (a UseSize of 0 logs the whole page): the
      // bytes are not an entry, and the log ends here.
      if (l == 0) return out;
      recoveryEntry e{pid, page::NewBuffer()};
      if (dataAt + l <= kPage) {
        std::memcpy(e.data.data(), &buf[dataAt], l);
        off = dataAt + l;
      } else {
        // Continued: the next page of the chain must be a continuation page (entry
        // count 0) holding the rest.
        if (l > kPage) break;  // no image is this long: skip the page
        const uint64_t here = kPage - dataAt;
        const uint64_t rest = l - here;
        if (walContHdr + rest > kPage || !walk.Load(next, id, cont)) return out;
        if (readEntryCount(cont, false) != 0) {
          // An ordinary log page: the entry is skipped and scanning goes on there.
          std::swap(buf, cont);
          loaded = true;
          break;
        }
        std::memcpy(e.data.data(), &buf[dataAt], here);
        std::memcpy(e.data.data() + here, &cont[walContHdr], rest);
        last = next;
        next = readNextWalPage(cont, false);
        off = kPage;
      }
      if (Crc32(std::span(e.data).first(l)) != crc) return out;
      out.push_back(std::move(e));
      --remaining;
    }
    prev = last;
    id = next;
  }
  return out;
}

// Returns the chain's pages, from `firstID` on, to the free list.
void freeChain(File& ff, HeaderPage& h, uint32_t firstID) {
  ChainWalker walk(ff, h);
  page::Buffer buf = page::NewBuffer();
  auto writeDirect = [&ff](uint32_t id, std::span<const uint8_t> b) {
    return ff.WritePageDirect(id, b);
  };
  uint32_t prev = 0;
  for (uint32_t id = firstID; id != 0 && walk.Load(id, prev, buf);) {
    uint32_t next = readNextWalPage(buf, id == firstID);
    h.recyclePage(id, writeDirect);
    prev = id;
    id = next;
  }
}

// Why entry `n` of a log cannot be written home, or empty when it can. An entry's
// page id lies outside its checksum, but every image it names carries its own id
// inside the checksummed bytes: a page's at bytes 4-7 of its header, the header
// record's as the magic "VEXA" (logged under id 0). An entry whose id and image
// disagree, a page outside 2 <= id < NextFreePage, or a page logged twice is
// damage: writing it would put an image over another page (the header record
// included) or far beyond the end of the file.
std::string entryFault(const HeaderPage& h, const recoveryEntry& e, size_t n,
                       std::unordered_set<uint32_t>& seen) {
  const uint32_t id = e.pageID;
  if (!seen.insert(id).second) return Sprintf("entry %zu logs page %u a second time", n, id);
  if (id == 0) {
    if (std::equal(HeaderMagic.begin(), HeaderMagic.end(), e.data.begin())) return {};
    return Sprintf("entry %zu names the header record, but its image is not one", n);
  }
  if (id < 2 || id >= h.NextFreePage)
    return Sprintf("entry %zu names page %u, outside the allocated pages 2 to %u", n, id,
                   h.NextFreePage - 1);
  const uint32_t own = LoadLE32(&e.data[4]);
  if (own != id) return Sprintf("entry %zu names page %u, but its image is of page %u", n, id, own);
  return {};
}

// Every entry of a log is checked before the first is written home.
Result<void> checkEntries(const HeaderPage& h, const std::vector<recoveryEntry>& entries) {
  std::unordered_set<uint32_t> seen;
  for (size_t n = 0; n < entries.size(); ++n) {
    if (std::string fault = entryFault(h, entries[n], n, seen); !fault.empty()) {
      return Fail(
          Error::Wrap(Sprintf("committed log at page %u: %s", h.FirstWALPage, fault.c_str()),
                      util::ErrDamaged));
    }
  }
  return {};
}

// Writes a committed chain's entries home. A committed log is replayed whole or not
// at all: one that yields fewer entries than its first page records is damaged
// (replaying a part would mix two commits), and so is one with an entry that
// checkEntries refuses; nothing is written then. After the
// replay the header's log pointers are cleared and synced before anything else is
// written, so that the freeing of the chain, which overwrites its pages, can never
// leave a committed log that reads in part.
Result<void> replay(File& ff, HeaderPage& header, const std::vector<recoveryEntry>& entries,
                    uint32_t recorded) {
  if (entries.size() < recorded) {
    return Fail(Error::Wrap(Sprintf("committed log at page %u: %zu of its %u entries read",
                                    header.FirstWALPage, entries.size(), recorded),
                            util::ErrDamaged));
  }
  if (auto r = checkEntries(header, entries); !r) return r;
  // The pages first, made durable before the header: the header image names no log,
  // so once it reaches the disk a later open would not replay pages that had not.
  for (const recoveryEntry& e : entries) {
    if (e.pageID == 0) continue;
    if (auto r = ff.WritePageDirect(e.pageID, e.data); !r) return r;
  }
  if (auto r = ff.sync(); !r) return r;
  for (const recoveryEntry& e : entries) {
    if (e.pageID != 0) continue;
    if (auto r = recoverHeader(ff, e.data); !r) return r;
  }
  HeaderPage cleared = header;
  cleared.FirstWALPage = 0;
  cleared.LastWALPage = 0;
  if (auto r = ff.WriteHeader(cleared); !r) return r;
  return ff.sync();
}

}  // namespace

Result<void> RecoverWAL(File& ff, HeaderPage& header) {
  const uint32_t firstID = header.FirstWALPage;
  if (firstID == 0) return {};

  page::Buffer first = page::NewBuffer();
  ChainWalker walk(ff, header);
  if (walk.Load(firstID, 0, first)) {
    const bool committed = first[walCommittedOff] == 1;
    const uint32_t recorded = LoadLE32(&first[walTotalOff]);
    std::vector<recoveryEntry> entries = scanChain(header, walk, std::move(first));
    if (committed) {
      if (auto r = replay(ff, header, entries, recorded); !r) return r;
    }
    freeChain(ff, header, firstID);
  }
  header.FirstWALPage = 0;
  header.LastWALPage = 0;
  return ff.WriteHeader(header);
}

}  // namespace vexa::core
