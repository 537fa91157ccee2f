/*
 * Builds index and data page images for tests and takes stored pages apart again. Index entries
 * are plain byte strings that callers join from big-endian parts, and the readers find them by the
 * entry length in the page's own header.
 */
#include "testutil/index_pages.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "src/index/datapage/data_page.h"

namespace vexa::testutil {

// Big-endian bytes compare in numeric order: 255 ends in 00 ff and 256 in 01 00, so a bytewise
// comparison puts 255 first.
Bytes BE64(uint64_t v) {
  Bytes b(8);
  util::StoreBE64(b.data(), v);
  return b;
}

Bytes BE32(uint32_t v) {
  Bytes b(4);
  util::StoreBE32(b.data(), v);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Entries are stored in the order given, without sorting, and the caller must keep them within one
// page.
page::Buffer MakeIndexPage(uint32_t id, uint16_t entryLen, const std::vector<Bytes>& entries,
                           uint32_t next) {
  page::Buffer buf = page::NewBuffer();
  page::IndexHead hdr;
  hdr.Hdr.Type = page::IndexDataIndex;
  hdr.Hdr.PageID = id;
  hdr.Hdr.NextPage = next;
  hdr.Hdr.UseSize = page::IndexHeadSize + uint32_t(entries.size()) * entryLen;
  hdr.EntryLen = entryLen;
  hdr.Count = uint32_t(entries.size());
  hdr.IsLeaf = 1;
  hdr.Encode(buf.data());
  size_t off = page::IndexHeadSize;
  for (const Bytes& e : entries) {
    // Each entry gets a slot of entryLen bytes: a longer one is cut, a shorter one leaves the rest
    // of its slot untouched.
    std::copy_n(e.begin(), std::min<size_t>(e.size(), entryLen), buf.begin() + off);
    off += entryLen;
  }
  return buf;
}

// The page must exist in the store, as the lookup result is dereferenced directly.
page::IndexHead HeadOf(const MemPages& pages, uint32_t id) {
  return page::IndexHead::Decode(pages.Get(id)->data());
}

Bytes EntryOf(const MemPages& pages, uint32_t id, uint32_t i) {
  const page::Buffer& buf = *pages.Get(id);
  uint32_t len = HeadOf(pages, id).EntryLen;
  // The index is not compared with Count, so the caller must stay below it.
  auto at = buf.begin() + page::IndexHeadSize + size_t(i) * len;
  return Bytes(at, at + len);
}

uint64_t EntryBE64(const MemPages& pages, uint32_t id, uint32_t i, uint32_t off) {
  // Eight bytes are read, so off + 8 must not exceed the entry length.
  return util::LoadBE64(EntryOf(pages, id, i).data() + off);
}

std::vector<Bytes> DataPageRows(const MemPages& pages, uint32_t id) {
  std::vector<Bytes> out;
  auto dp = datapage::DataPage::Load(pages.Handle(), id);
  EXPECT_TRUE(dp) << "data page " << id;
  if (!dp) return out;
  auto rows = dp->Rows();
  EXPECT_TRUE(rows) << "data page " << id;
  if (!rows) return out;
  // Copies each row, so the result does not depend on the loaded page.
  for (auto r : *rows) out.emplace_back(r.begin(), r.end());
  return out;
}

page::Buffer DataPageImage(uint32_t id, uint32_t dataEnd) {
  page::Buffer buf = page::NewBuffer();
  page::PageHdr hdr;
  hdr.Type = page::DataIndex;
  hdr.PageID = id;
  hdr.UseSize = dataEnd;
  hdr.Encode(buf.data());
  return buf;
}

}  // namespace vexa::testutil
