/*
 * Serves pages straight out of a map: a pin is a pointer into the stored image, so a change made
 * through it is in the store at once, with no write-back step. Pin refuses a page before any
 * counter but the read count moves, and successful pins raise the total that Unpin lowers.
 */
#include "testutil/mem_pages.h"

#include <algorithm>

namespace vexa::testutil {

MemPages::MemPages() : handle_(page::BorrowedHandle(*this)) {}

Result<page::Pinned> MemPages::Pin(uint32_t id, page::Access access) {
  ++reads_;
  auto it = pages_.find(id);
  if (it == pages_.end() || failing_[id]) return Fail(util::ErrEOF);
  // With an allowance of 2, two pins take it to 1 and then 0, and the third fails.
  if (auto left = readsLeft_.find(id); left != readsLeft_.end()) {
    if (left->second == 0) return Fail(util::ErrEOF);
    --left->second;
  }
  if (it->second.size() < page::PageSize) return Fail(util::ErrEOF);
  if (access == page::Access::Modify) ++saves_;
  pinned();
  return page::Pinned{nullptr, it->second.data()};
}

page::Pinned MemPages::PinNew(uint32_t id) {
  ++saves_;
  page::Buffer& b = pages_[id];
  b.resize(page::PageSize);
  pinned();
  return page::Pinned{nullptr, b.data()};
}

page::Pinned MemPages::MakeDirty(uint32_t, page::Pinned p) {
  ++saves_;
  return p;
}

const page::Buffer* MemPages::Get(uint32_t id) const {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : &it->second;
}

void MemPages::Put(uint32_t id, page::Buffer image) { pages_[id] = std::move(image); }

void MemPages::FailReads(uint32_t id, bool fail) { failing_[id] = fail; }

void MemPages::FailReadsAfter(uint32_t id, int n) { readsLeft_[id] = n; }

}  // namespace vexa::testutil
