#include "src/storage/file_check.h"

#include <algorithm>
#include <array>

#include "src/storage/page_chain.h"
#include "src/util/bytes.h"

namespace vexa::core {

namespace {

using util::Sprintf;

// The bytes of the file from `from` up to `size` (at most one page at a time) are
// zero, or, within page 2, the prefix of an empty table catalog page.
Result<bool> onlyCreationBytes(File& f, uint64_t size) {
  page::Buffer buf = page::NewBuffer();
  const uint64_t page2 = PageOffset(FirstCatalogPage, page::PageSize);
  const uint64_t page1End = std::min(size, page2);
  if (page1End > PageSize4K) {
    auto part = std::span(buf).first(page1End - PageSize4K);
    if (auto r = f.ReadAt(PageSize4K, part); !r) return Fail(r.error());
    if (!util::AllZero(part)) return false;
  }
  if (size <= page2) return true;
  auto part = std::span(buf).first(size - page2);
  if (auto r = f.ReadAt(page2, part); !r) return Fail(r.error());
  const page::Buffer empty = EmptyPage(FirstCatalogPage, page::TableIndex);
  return util::AllZero(part) || std::equal(part.begin(), part.end(), empty.begin());
}

// The header's catalog page is not there: none named, beyond the end of the file,
// or all zero.
Result<bool> catalogMissing(File& f, const HeaderPage& h) {
  if (h.TablePage == 0) return true;
  page::Buffer buf = page::NewBuffer();
  if (auto r = f.readPageDisk(h.TablePage, buf); !r) {
    if (r.error().Is(util::ErrEOF)) return true;
    return Fail(r.error());
  }
  return util::AllZero(buf);
}

}  // namespace

Result<FileStart> CheckFileStart(File& f) {
  auto size = f.Size();
  if (!size) return Fail(size.error());
  if (*size == 0) return FileStart{};
  std::array<uint8_t, PageSize4K> raw{};
  if (auto r = f.ReadAt(0, std::span(raw).first(std::min<uint64_t>(*size, PageSize4K))); !r)
    return Fail(r.error());
  if (util::AllZero(raw)) {
    if (*size <= CreatedFileSize) {
      auto only = onlyCreationBytes(f, *size);
      if (!only) return Fail(only.error());
      if (*only) return FileStart{};
    }
    return Fail(Error::Wrap("the header is all zero", util::ErrNotDatabase));
  }
  const HeaderPage h = HeaderPage::Decode(raw);
  if (h.Magic != HeaderMagic) return Fail(util::ErrNotDatabase);
  if (h.Version != Version)
    return Fail(Error::Wrap(Sprintf("format version %u", h.Version), util::ErrNotDatabase));
  if (h.PageSize != PageSize)
    return Fail(Error::Wrap(Sprintf("page size %u", h.PageSize), util::ErrNotDatabase));
  if (h.NextTxnID == 0 && h.FirstWALPage == 0) {
    auto missing = catalogMissing(f, h);
    if (!missing) return Fail(missing.error());
    if (*missing) return FileStart{};
  }
  if (*size < PageSize4K) {
    return Fail(Error::Wrap(
        Sprintf("%llu bytes, shorter than the header", static_cast<unsigned long long>(*size)),
        util::ErrDamaged));
  }
  return FileStart{FileState::Database, h};
}

}  // namespace vexa::core
