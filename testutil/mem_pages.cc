#include "testutil/mem_pages.h"

#include <algorithm>

namespace vexa::testutil {

MemPages::MemPages() {
  handle_.NewPage = [this] { return next_++; };
  handle_.FreePage = [this](uint32_t id) { freed_.push_back(id); };
  handle_.SavePage = [this](uint32_t id, std::span<const uint8_t> buf) -> Result<void> {
    ++saves_;
    pages_[id] = page::Buffer(buf.begin(), buf.end());
    return {};
  };
  handle_.ReadPage = [this](uint32_t id, std::span<uint8_t> buf) -> Result<void> {
    ++reads_;
    auto it = pages_.find(id);
    if (it == pages_.end() || failing_[id]) return Fail(util::ErrEOF);
    if (auto left = readsLeft_.find(id); left != readsLeft_.end()) {
      if (left->second == 0) return Fail(util::ErrEOF);
      --left->second;
    }
    size_t n = std::min(buf.size(), it->second.size());
    std::copy_n(it->second.begin(), n, buf.begin());
    if (n < buf.size()) return Fail(util::ErrEOF);
    return {};
  };
}

const page::Buffer* MemPages::Get(uint32_t id) const {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : &it->second;
}

void MemPages::Put(uint32_t id, page::Buffer image) { pages_[id] = std::move(image); }

void MemPages::FailReads(uint32_t id, bool fail) { failing_[id] = fail; }

void MemPages::FailReadsAfter(uint32_t id, int n) { readsLeft_[id] = n; }

}  // namespace vexa::testutil
