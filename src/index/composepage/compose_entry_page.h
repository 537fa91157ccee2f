// ComposeEntryPage: the page-level worker of the composite index. It inserts one
// entry into the entry area of one page, keeping the area sorted by key.
//
// A composite entry is EntryLen bytes:
//   0             EntryLen - 8  the key bytes as cut from the row (integers there
//                               are big-endian)
//   EntryLen - 8  8             the row's primary key, unsigned, big-endian
// Keys are ordered by compareComposeKey: k = EntryLen - 8 key bytes are compared as
// floor(k / 8) big-endian unsigned 64-bit words, the first unequal word deciding; a
// tail of k mod 8 bytes is not compared (so 1-, 2- and 4-byte keys always compare
// equal and a 12-byte key is ordered by its first 8 bytes).
//
// Thread-safety: stateless; one instance may serve any number of threads, each on
// its own buffers.
#ifndef VEXA_INDEX_COMPOSEPAGE_COMPOSE_ENTRY_PAGE_H_
#define VEXA_INDEX_COMPOSEPAGE_COMPOSE_ENTRY_PAGE_H_

#include <cstdint>

#include "src/index/registry.h"

namespace vexa::composepage {

// Length of the primary key at the end of a composite entry.
inline constexpr int pkIDLen = 8;

// Orders the first `k` bytes of two composite keys (see above): <0, 0, >0.
int compareComposeKey(const uint8_t* a, const uint8_t* b, size_t k);

class ComposeEntryPage : public index::IDateEntry {
 public:
  // Always fails with "compose index does not create data pages" (a new error
  // value on every call): the composite index stores no rows.
  Result<uint32_t> CreateDataPage(const page::HandleDb& handle, index::ByteView key,
                                  index::ByteView rowData) override;

  // `indexEntries` holds `count` sorted entries of `entryLen` bytes and room for
  // one more. Writes the entry [first entryLen - 8 bytes of key, zero-filled when
  // key is shorter | pkID] before the first entry whose key is not below it (so
  // before any equal keys), moving the later entries up by one. `handle` and
  // `rowData` are not used. Refuses with util::ErrInvalid, writing nothing, an
  // entryLen below 8, a negative count or a buffer without room for count + 1
  // entries.
  Result<void> Insert(const page::HandleDb& handle, std::span<uint8_t> indexEntries, int entryLen,
                      int count, index::ByteView key, uint64_t pkID,
                      index::ByteView rowData) override;
};

}  // namespace vexa::composepage

#endif  // VEXA_INDEX_COMPOSEPAGE_COMPOSE_ENTRY_PAGE_H_
