/*
 * Turns the fill factor into a byte threshold, copies whole pages in and out of pinned frames, and
 * builds a store that serves pages from a read callback. The copying calls keep their PageRef as a
 * local, so its destructor returns the pin on every path. In ReaderStore the pin owns the memory:
 * a heap buffer travels as the frame token and is deleted in Unpin.
 */
#include "src/storage/page.h"

#include <algorithm>

namespace vexa::page {

std::atomic<int> BTreeFillFactor{100};

std::string_view IndexTypeName(uint8_t t) {
  switch (t) {
    case IndexTypeTime:
      return "time";
    case IndexTypePrimary:
      return "primary";
    case IndexTypeStr:
      return "str";
    case IndexTypeCompose:
      return "compose";
    case IndexTypeBTree:
      return "btree";
    default:
      return "unknown";
  }
}

uint32_t SplitThreshold() {
  int f = std::clamp(BTreeFillFactor.load(std::memory_order_relaxed), 50, 100);
  // Multiplying before dividing keeps the precision: 75 gives 75 * 16384 / 100 = 12288.
  return static_cast<uint32_t>(f) * PageSize / 100;
}

void CopyImage(uint8_t* frame, std::span<const uint8_t> image) {
  const size_t n = std::min<size_t>(image.size(), PageSize);
  std::memcpy(frame, image.data(), n);
  std::memset(frame + n, 0, PageSize - n);
}

Result<void> HandleDb::ReadPage(uint32_t pageID, std::span<uint8_t> buf) const {
  auto ref = Read(pageID);
  if (!ref) return Fail(ref.error());
  std::copy_n(ref->data(), std::min<size_t>(buf.size(), PageSize), buf.begin());
  return {};
}

Result<void> HandleDb::SavePage(uint32_t pageID, std::span<const uint8_t> buf) const {
  // The old page need not be read, because CopyImage overwrites the whole frame, zeroing whatever
  // a shorter image leaves.
  PageRef ref(store.get(), pageID, store->PinNew(pageID), true);
  CopyImage(ref.mut(), buf);
  return {};
}

namespace {

// Every pin is a copy of its own, read through the callback; nothing is written.
class ReaderStore : public PageStore {
 public:
  explicit ReaderStore(PageReadFn read) : read_(std::move(read)) {}

  uint32_t NewPage() override { return 0; }
  void FreePage(uint32_t) override {}
  Result<Pinned> Pin(uint32_t pageID, Access) override {
    auto buf = std::make_unique<Buffer>(PageSize);
    // On failure buf still owns the buffer and frees it; ownership passes to the pin only after a
    // good read.
    if (auto r = read_(pageID, *buf); !r) return Fail(r.error());
    return release(std::move(buf));
  }
  Pinned PinNew(uint32_t) override { return release(std::make_unique<Buffer>(PageSize)); }
  Pinned MakeDirty(uint32_t, Pinned p) override { return p; }
  void Unpin(Pinned p, bool) override { delete static_cast<Buffer*>(p.frame); }

 private:
  static Pinned release(std::unique_ptr<Buffer> buf) {
    Buffer* b = buf.release();
    // The token is the Buffer itself, not its bytes, since Unpin casts it back to delete it.
    return Pinned{b, b->data()};
  }

  PageReadFn read_;
};

}  // namespace

HandleDb ReadOnlyHandle(PageReadFn read) {
  return HandleDb{std::make_shared<ReaderStore>(std::move(read))};
}

}  // namespace vexa::page
