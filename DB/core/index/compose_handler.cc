/*
 * Inserts index entries, a key of fixed width followed by a primary key id, into a linked chain of
 * index pages. Insert walks the chain from its entry page and saves the first page with room whose
 * worker takes the entry. When none does, it builds the entry itself and has a new page written.
 */
#include "DB/core/index/compose_handler.h"

#include <algorithm>

#include "DB/core/index/chain_util.h"
#include "DB/core/index/composepage/compose_entry_page.h"

namespace vexa::index {

using page::IndexHeadSize;
using page::PageSize;

std::unique_ptr<IDateEntry> ComposeEntry::DataEntry() {
  return std::make_unique<composepage::ComposeEntryPage>();
}

Result<std::unique_ptr<IDateEntry>> ComposeChainHandler::getDataEntry() {
  return dataEntryFor(page::IndexTypeCompose);
}

Result<uint32_t> ComposeChainHandler::Insert(const page::HandleDb& handle, uint32_t& entryPage,
                                             ByteView indexKey, uint64_t pkID, ByteView rowData,
                                             int keyLen) {
  // The sum is taken in 64 bits, so a huge keyLen cannot wrap past the limit; negative values are
  // refused before the cast.
  if (keyLen < 0 || uint64_t(keyLen) + composepage::pkIDLen > IndexEntryArea) {
    return Fail(ErrIndexEntrySize);
  }
  const uint32_t len = uint32_t(keyLen) + composepage::pkIDLen;
  auto worker = getDataEntry();
  if (!worker) return Fail(worker.error());

  page::Buffer buf = page::NewBuffer();
  uint32_t cur = entryPage;
  uint32_t last = 0;
  ChainGuard guard(cur);
  while (cur != 0) {
    auto hdr = readIndexPage(handle, cur, buf);
    if (!hdr) return Fail(hdr.error());
    if (hdr->EntryLen != len) {
      return Fail(Error::Wrap(util::Sprintf("index page %u holds %u-byte entries, key gives %u",
                                            cur, hdr->EntryLen, len),
                              ErrComposeKeyLen));
    }
    if (!indexPageFull(*hdr)) {
      // The area covers the used entries plus one free slot: with Count 3 and len 12 it is 48
      // bytes. If the worker declines, the walk tries the next page.
      std::span<uint8_t> area(buf.data() + IndexHeadSize, size_t(hdr->Count + 1) * len);
      if ((*worker)->Insert(handle, area, int(len), int(hdr->Count), indexKey, pkID, rowData)) {
        hdr->Count += 1;
        hdr->Hdr.UseSize += len;
        hdr->Encode(buf.data());
        if (auto r = handle.SavePage(cur, buf); !r) return Fail(r.error());
        return entryPage;
      }
    }
    last = cur;
    cur = hdr->Hdr.NextPage;
    if (cur != 0 && !guard.Visit(cur)) {
      return Fail(Error::Wrap(util::Sprintf("index page %u", last), ErrIndexChainCycle));
    }
  }

  // No page took the entry: it starts a new page behind the last one.
  page::Buffer entry(len, 0);
  // A key shorter than keyLen stays padded with zeros: 3 bytes under keyLen 5 leave two zero
  // bytes, and pkID starts at offset 5. A longer key is cut.
  std::copy_n(indexKey.begin(), std::min<size_t>(indexKey.size(), size_t(keyLen)), entry.begin());
  util::StoreBE64(entry.data() + keyLen, pkID);
  if (auto r = writeToNewIndexPage(handle, entryPage, entry, last); !r) return Fail(r.error());
  return entryPage;
}

void RegisterComposeHandler(ComposeType& c) {
  c.RegisterHandler(page::IndexTypeCompose, std::make_shared<ComposeChainHandler>());
  c.Register(page::IndexTypeCompose, std::make_shared<ComposeEntry>());
  c.Register(page::IndexTypeStr, std::make_shared<ComposeEntry>());
}

}  // namespace vexa::index
