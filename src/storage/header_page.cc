#include "src/storage/header_page.h"

#include <algorithm>
#include <chrono>

#include "src/util/bytes.h"
#include "src/util/endian.h"

namespace vexa::core {

using util::LoadLE32;
using util::LoadLE64;
using util::StoreLE32;
using util::StoreLE64;

void HeaderPage::Encode(std::span<uint8_t, PageSize4K> out) const {
  uint8_t* p = out.data();
  std::copy(Magic.begin(), Magic.end(), p);
  StoreLE32(p + 4, Version);
  StoreLE32(p + 8, PageSize);
  StoreLE32(p + 12, NextFreePage);
  StoreLE32(p + 16, TablePage);
  StoreLE32(p + 20, TableCount);
  StoreLE64(p + 24, static_cast<uint64_t>(CreateTime));
  StoreLE64(p + 32, static_cast<uint64_t>(ModifyTime));
  StoreLE32(p + 40, FreePageStart);
  StoreLE32(p + 44, FreePageCount);
  StoreLE64(p + 48, GlobalFlags);
  StoreLE32(p + 56, FirstWALPage);
  StoreLE32(p + 60, LastWALPage);
  StoreLE64(p + 64, NextTxnID);
  std::copy(ExtConfig.begin(), ExtConfig.end(), p + 72);
  std::copy(Comment.begin(), Comment.end(), p + 328);
  std::copy(Reserved.begin(), Reserved.end(), p + 840);
}

HeaderPage HeaderPage::Decode(std::span<const uint8_t, PageSize4K> in) {
  const uint8_t* p = in.data();
  HeaderPage h;
  std::copy_n(p, 4, h.Magic.begin());
  h.Version = LoadLE32(p + 4);
  h.PageSize = LoadLE32(p + 8);
  h.NextFreePage = LoadLE32(p + 12);
  h.TablePage = LoadLE32(p + 16);
  h.TableCount = LoadLE32(p + 20);
  h.CreateTime = static_cast<int64_t>(LoadLE64(p + 24));
  h.ModifyTime = static_cast<int64_t>(LoadLE64(p + 32));
  h.FreePageStart = LoadLE32(p + 40);
  h.FreePageCount = LoadLE32(p + 44);
  h.GlobalFlags = LoadLE64(p + 48);
  h.FirstWALPage = LoadLE32(p + 56);
  h.LastWALPage = LoadLE32(p + 60);
  h.NextTxnID = LoadLE64(p + 64);
  std::copy_n(p + 72, h.ExtConfig.size(), h.ExtConfig.begin());
  std::copy_n(p + 328, h.Comment.size(), h.Comment.begin());
  std::copy_n(p + 840, h.Reserved.size(), h.Reserved.begin());
  return h;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<HeaderPage> newHeader(std::string_view desc) {
  if (desc.size() > CommentSize) {
    return Fail(Error::Format("描述字符串长度 %d 超过最大限制 %d", static_cast<int>(desc.size()),
                              static_cast<int>(CommentSize)));
  }
  HeaderPage h;
  std::copy(desc.begin(), desc.end(), h.Comment.begin());
  h.CreateTime = NowNanos();
  h.ModifyTime = NowNanos();
  h.Magic = HeaderMagic;
  h.Version = core::Version;
  h.PageSize = core::PageSize;
  h.NextFreePage = 2;
  return h;
}

// The head of the free list is taken only when it is sound: the list claims a
// page, the head lies among the allocated pages, it reads as a free-page image
// (bytes 4.. zero) and its link is 0 or another allocated page. A power loss can
// leave a free page overwritten (by a log page written before the header that took
// it off the list reached the disk) or a header older than the images it names;
// following such a link could hand out a page in use. A list that fails the test is
// dropped: its pages leak, and allocation continues at the end of the file.
uint32_t HeaderPage::newPageWithReader(const PageReader& readPage) {
  if (FreePageStart != 0) {
    const uint32_t head = FreePageStart;
    uint32_t link = 0;
    if (FreePageCount > 0) {
      // Filled by the read; on the stack, so that an allocation allocates nothing.
      std::array<uint8_t, page::PageSize> buf;
      if (CheckFreePage(readPage, head, NextFreePage, buf, &link) == FreePageFault::None) {
        --FreePageCount;
        FreePageStart = FreePageCount == 0 ? 0 : link;
        if (link == 0) FreePageCount = 0;
        return head;
      }
    }
    FreePageStart = 0;
    FreePageCount = 0;
  }
  return newPage();
}

FreePageFault CheckFreePage(const PageReader& readPage, uint32_t p, uint32_t nextFreePage,
                            std::span<uint8_t> buf, uint32_t* link) {
  if (p < 2 || p >= nextFreePage) return FreePageFault::Outside;
  if (!readPage(p, buf)) return FreePageFault::Unreadable;
  if (!util::AllZero(buf.subspan(4))) return FreePageFault::NotFreeImage;
  *link = util::LoadBE32(buf.data());
  if (*link != 0 && (*link < 2 || *link >= nextFreePage || *link == p))
    return FreePageFault::BadLink;
  return FreePageFault::None;
}

uint32_t HeaderPage::newPage() {
  if (NextFreePage < 2 || NextFreePage > MaxPageID) {
    Exhausted = true;
    return 0;
  }
  return NextFreePage++;
}

void HeaderPage::recyclePage(uint32_t pageID, const PageWriter& savePage) {
  page::Buffer buf = page::NewBuffer();
  const std::array<uint8_t, 4> link = pushFree(pageID);
  std::copy(link.begin(), link.end(), buf.begin());
  (void)savePage(pageID, buf);
}

std::array<uint8_t, 4> HeaderPage::pushFree(uint32_t pageID) {
  const std::array<uint8_t, 4> link = FreePageLink(FreePageStart);
  FreePageStart = pageID;
  ++FreePageCount;
  return link;
}

std::array<uint8_t, 4> FreePageLink(uint32_t next) {
  std::array<uint8_t, 4> b;
  util::StoreBE32(b.data(), next);
  return b;
}

}  // namespace vexa::core
