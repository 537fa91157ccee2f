// Recovery of an interrupted commit when a database file is opened.
//
// If the header names a log chain (wal.h), RecoverWAL examines it before trusting
// it: the first page must be a log page carrying the transaction id of the header's
// last commit (NextTxnID - 1), and every further page a log page whose previous-page
// field names the page before it in the walk; every page must lie among the
// allocated pages (2 <= id < NextFreePage). A first page that fails this (or cannot
// be read, e.g. because it lies beyond the end of the file) means that no committed
// chain is pending: a header can reach the disk ahead of its log, or outlive a chain
// whose pages were freed and reused. The log pointers are then cleared in the
// header, which is written, and nothing is replayed or freed.
//
// A chain that passes is scanned: its entries are gathered in order up to the first
// whose checksum fails, that has length 0, or whose page fails the chain check (an
// entry continued onto a page that is not a continuation page is skipped). If its
// committed flag is 1 it is replayed whole or not at all: when the scan yields
// fewer entries than the first page records (a damaged page, a broken link), or
// when an entry fails its check, RecoverWAL fails with util::ErrDamaged and writes
// nothing, so the open fails and the pages the log would have overwritten stay as
// the last complete commit left them. An entry's page id lies outside its checksum;
// the check binds it to the checksummed image: a page entry's id must lie in
// 2 <= id < NextFreePage and equal the id at bytes 4-7 of its image (every page in
// use names itself there), the header entry's image (id 0) must start with the
// magic "VEXA", and no page may be logged twice. Damage that changes both ids alike
// and keeps the checksum right is not caught. Otherwise the page images are written
// home and synced, then the header image is written to offset 0 and the header as
// read at open with its log pointers cleared over it, and synced: from then on no
// open looks at the chain. Then (for an
// uncommitted chain at once) the chain pages are returned to the free list and that
// header, with the free list, is written over offset 0 (no sync). No crash during
// recovery or during a commit's freeing of its log leaves a header naming a
// committed chain that reads in part, so the refusal fires only on damage. Whatever
// the log pages hold, recovery reads and writes only inside page buffers, visits no
// page twice and ends.
//
// Thread-safety: none; runs once per open, before the database is used.
#ifndef VEXA_WAL_WAL_RECOVERY_H_
#define VEXA_WAL_WAL_RECOVERY_H_

#include <cstdint>
#include <span>

#include "src/storage/file.h"
#include "src/storage/header_page.h"

namespace vexa::core {

struct recoveryEntry {
  uint32_t pageID = 0;  // 0: the header record
  page::Buffer data;    // the logged prefix followed by zeros
};

// Finishes or discards the commit that the header's log pointers name; see above
// for util::ErrDamaged.
Result<void> RecoverWAL(File& ff, HeaderPage& header);
// Writes the first 4096 bytes of `data` (all of it if shorter) at offset 0.
Result<void> recoverHeader(File& ff, std::span<const uint8_t> data);

// Entry count and next link of a log page (first page: offsets 37 and 33; others:
// 24 and 20).
uint16_t readEntryCount(std::span<const uint8_t> buf, bool isFirst);
uint32_t readNextWalPage(std::span<const uint8_t> buf, bool isFirst);

}  // namespace vexa::core

#endif  // VEXA_WAL_WAL_RECOVERY_H_
