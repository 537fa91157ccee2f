// An in-memory page store for tests of page-structured components: a page store
// whose pages live in a map, every pin a view of the stored image. NewPage hands out
// 2, 3, 4, ...; reading a page that was never saved fails with util::ErrEOF, like a
// page beyond the end of a file. Counts reads (pins for reading or changing a page)
// and saves (pins that mark a page dirty) so that tests can check how many pages an
// operation touched. Not thread-safe.
#ifndef VEXA_TESTUTIL_MEM_PAGES_H_
#define VEXA_TESTUTIL_MEM_PAGES_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "src/storage/page.h"

namespace vexa::testutil {

class MemPages : public page::PageStore {
 public:
  MemPages();
  MemPages(const MemPages&) = delete;
  MemPages& operator=(const MemPages&) = delete;
  // The handle; every copy refers to this store, which must outlive it.
  const page::HandleDb& Handle() const { return handle_; }

  uint32_t NewPage() override { return next_++; }
  void FreePage(uint32_t id) override { freed_.push_back(id); }
  Result<page::Pinned> Pin(uint32_t id, page::Access access) override;
  page::Pinned PinNew(uint32_t id) override;
  page::Pinned MakeDirty(uint32_t id, page::Pinned p) override;
  void Unpin(page::Pinned, bool) override { --pinned_; }

  // Reads pages as the handle's ReadPage does (a copy), for code that takes a reader.
  page::PageReadFn Reader() const {
    return [this](uint32_t id, std::span<uint8_t> buf) { return handle_.ReadPage(id, buf); };
  }
  // The stored image of a page, or nullptr if it was never saved.
  const page::Buffer* Get(uint32_t id) const;
  // Stores an image directly (no counting), e.g. to plant a damaged page.
  void Put(uint32_t id, page::Buffer image);
  // Makes reads of `id` fail (true) or succeed again (false).
  void FailReads(uint32_t id, bool fail = true);
  // Lets the next `n` reads of `id` succeed and makes every later one fail.
  void FailReadsAfter(uint32_t id, int n);

  // Every stored page, by id (for before/after comparisons).
  const std::map<uint32_t, page::Buffer>& Pages() const { return pages_; }

  uint32_t NextPage() const { return next_; }
  const std::vector<uint32_t>& Freed() const { return freed_; }
  size_t Reads() const { return reads_; }
  size_t Saves() const { return saves_; }
  // The most pins held at once since the last ResetCounts: the pages an operation
  // kept in memory together.
  size_t MaxPins() const { return maxPinned_; }
  void ResetCounts() {
    reads_ = saves_ = 0;
    maxPinned_ = pinned_;
  }

 private:
  page::HandleDb handle_;
  std::map<uint32_t, page::Buffer> pages_;
  std::map<uint32_t, bool> failing_;
  std::map<uint32_t, int> readsLeft_;  // reads of a page allowed before they fail
  std::vector<uint32_t> freed_;
  uint32_t next_ = 2;
  size_t reads_ = 0;
  size_t saves_ = 0;
  size_t pinned_ = 0;
  size_t maxPinned_ = 0;
  // Counts a pin handed out.
  void pinned() { maxPinned_ = std::max(maxPinned_, ++pinned_); }
};

}  // namespace vexa::testutil

#endif  // VEXA_TESTUTIL_MEM_PAGES_H_
