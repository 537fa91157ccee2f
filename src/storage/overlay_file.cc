/*
 * Reads are layered: zeros first, then the base up to the size it had at Init, then the kept
 * writes in offset order. Writes go to the map alone and can only raise size_, while baseSize_
 * stays fixed. Until Init has run, baseSize_ is 0 and none of the base's bytes show.
 */
#include "src/storage/overlay_file.h"

#include <algorithm>

#include "src/storage/page.h"

namespace vexa::core {

OverlayFile::OverlayFile(std::unique_ptr<OsFile> base) : owned_(std::move(base)), base_(*owned_) {}

OverlayFile::OverlayFile(OsFile& base) : base_(base) {}

Result<void> OverlayFile::Init() {
  auto size = base_.Size();
  if (!size) return Fail(size.error());
  baseSize_ = size_ = *size;
  return {};
}

Result<void> OverlayFile::ReadAt(uint64_t off, std::span<uint8_t> buf) {
  if (off > size_ || buf.size() > size_ - off) return Fail(util::ErrEOF);
  const uint64_t end = off + buf.size();
  std::fill(buf.begin(), buf.end(), 0);
  if (off < baseSize_) {
    if (auto r = base_.ReadAt(off, buf.first(std::min(end, baseSize_) - off)); !r) return r;
  }
  // A write starting before off can still reach into the range, so the search begins one page
  // back: for off 20000, at 3616. This relies on no write being longer than PageSize.
  for (auto it = writes_.lower_bound(off >= page::PageSize ? off - page::PageSize : 0);
       it != writes_.end() && it->first < end; ++it) {
    const uint64_t wEnd = it->first + it->second.size();
    if (wEnd <= off) continue;
    const uint64_t from = std::max(off, it->first), to = std::min(end, wEnd);
    std::copy(it->second.begin() + (from - it->first), it->second.begin() + (to - it->first),
              buf.begin() + (from - off));
  }
  return {};
}

Result<void> OverlayFile::WriteAt(uint64_t off, std::span<const uint8_t> buf) {
  if (sealed_) return Fail(util::ErrReadOnly);
  std::vector<uint8_t>& w = writes_[off];
  // A shorter rewrite at the same offset keeps the tail of the longer one.
  if (w.size() < buf.size()) w.resize(buf.size());
  std::copy(buf.begin(), buf.end(), w.begin());
  size_ = std::max(size_, off + buf.size());
  return {};
}

Result<void> OverlayFile::Close() {
  if (owned_) return owned_->Close();
  return {};
}

}  // namespace vexa::core
