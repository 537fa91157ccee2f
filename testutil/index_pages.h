// Helpers for tests of index entry chains: building keys and entry pages, and
// reading entries back out of a MemPages store. Not thread-safe.
#ifndef VEXA_TESTUTIL_INDEX_PAGES_H_
#define VEXA_TESTUTIL_INDEX_PAGES_H_

#include <cstdint>
#include <vector>

#include "src/storage/page.h"
#include "testutil/mem_pages.h"

namespace vexa::testutil {

using Bytes = std::vector<uint8_t>;

// `v` as 8 big-endian bytes.
Bytes BE64(uint64_t v);
// `v` as 4 big-endian bytes.
Bytes BE32(uint32_t v);
// The concatenation of the parts.
Bytes Cat(std::initializer_list<Bytes> parts);

// An entry page image as the chain writer makes it: Type 5, IsLeaf 1, the entries
// from byte 32, UseSize = 32 + n * entryLen.
page::Buffer MakeIndexPage(uint32_t id, uint16_t entryLen, const std::vector<Bytes>& entries,
                           uint32_t next = 0);

// The decoded IndexHead of a stored page (which must exist).
page::IndexHead HeadOf(const MemPages& pages, uint32_t id);
// Entry i of a stored entry page.
Bytes EntryOf(const MemPages& pages, uint32_t id, uint32_t i);
// The big-endian 64-bit number at byte `off` of entry i.
uint64_t EntryBE64(const MemPages& pages, uint32_t id, uint32_t i, uint32_t off);

// The rows stored in data page `id`, in slot order (fails the test when the page
// cannot be loaded or walked).
std::vector<Bytes> DataPageRows(const MemPages& pages, uint32_t id);
// A data page image with no rows whose data end is `dataEnd` (40 for an empty page;
// larger values make a page that has no room left).
page::Buffer DataPageImage(uint32_t id, uint32_t dataEnd = 40);

}  // namespace vexa::testutil

#endif  // VEXA_TESTUTIL_INDEX_PAGES_H_
