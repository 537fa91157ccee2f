#include "src/storage/buffer_pool.h"

#include <algorithm>
#include <cstring>

namespace vexa::pool {

BufferPool::BufferPool(int64_t capacity, DiskRead diskRead, DiskWrite diskWrite)
    : diskRead_(std::move(diskRead)), diskWrite_(std::move(diskWrite)) {
  if (capacity > 0) pages_.reserve(static_cast<size_t>(capacity));
}

std::unique_ptr<BufferPool> NewBufferPool(int64_t capacity, DiskRead diskRead,
                                          DiskWrite diskWrite) {
  return std::make_unique<BufferPool>(capacity, std::move(diskRead), std::move(diskWrite));
}

Result<void> BufferPool::ReadPage(uint32_t pageID, std::span<uint8_t> buf) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = pages_.find(pageID);
    if (it != pages_.end()) {
      const page::Buffer& img = it->second.data;
      std::memcpy(buf.data(), img.data(), std::min(img.size(), buf.size()));
      return {};
    }
  }
  return diskRead_(pageID, buf);
}

// The image is copied straight into the entry under the lock: a rewrite of a held
// page reuses its buffer, so a save costs one copy and, for a page not yet held,
// one allocation.
Result<void> BufferPool::WritePage(uint32_t pageID, std::span<const uint8_t> buf) {
  std::shared_ptr<const std::function<void()>> fire;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto [it, inserted] = pages_.try_emplace(pageID);
    pageEntry& e = it->second;
    if (inserted || !e.dirty) {
      e.dirty = true;
      e.pageLen = static_cast<int64_t>(buf.size());
      ++dirtyCount_;
    }
    e.data.assign(buf.begin(), buf.end());
    if (dirtyThreshold_ > 0 && onThreshold_ &&
        (dirtyCount_ >= dirtyThreshold_ ||
         static_cast<int64_t>(pages_.size()) >= dirtyThreshold_)) {
      fire = onThreshold_;
    }
  }
  if (fire) (*fire)();
  return {};
}

void BufferPool::UpdatePage(uint32_t pageID, std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> l(mu_);
  pageEntry& e = pages_[pageID];
  e.data.assign(data.begin(), data.end());
  e.dirty = false;
  e.pageLen = static_cast<int64_t>(data.size());
}

std::vector<DirtyPage> BufferPool::CollectDirty() {
  std::vector<DirtyPage> out;
  {
    std::lock_guard<std::mutex> l(mu_);
    out.reserve(static_cast<size_t>(std::min<int64_t>(dirtyCount_, pages_.size())));
    for (auto& [id, e] : pages_) {
      if (e.dirty) out.push_back(DirtyPage{id, std::move(e.data), e.pageLen});
    }
    pages_.clear();
    dirtyCount_ = 0;
  }
  std::sort(out.begin(), out.end(),
            [](const DirtyPage& a, const DirtyPage& b) { return a.PageID < b.PageID; });
  return out;
}

void BufferPool::Restore(std::vector<DirtyPage> pages) {
  std::lock_guard<std::mutex> l(mu_);
  for (DirtyPage& p : pages) {
    auto [it, inserted] = pages_.try_emplace(p.PageID);
    pageEntry& e = it->second;
    if (!inserted && e.dirty) continue;
    e.data = std::move(p.Data);
    e.dirty = true;
    e.pageLen = p.PageLen;
    ++dirtyCount_;
  }
}

void BufferPool::Flush() {
  for (const DirtyPage& p : CollectDirty()) {
    (void)diskWrite_(p.PageID, p.Data);
  }
}

void BufferPool::ClearAll() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [id, e] : pages_) e.dirty = false;
  dirtyCount_ = 0;
}

void BufferPool::SetDirtyThreshold(int64_t threshold, std::function<void()> onThreshold) {
  std::lock_guard<std::mutex> l(mu_);
  dirtyThreshold_ = threshold;
  onThreshold_ =
      onThreshold ? std::make_shared<const std::function<void()>>(std::move(onThreshold)) : nullptr;
}

void BufferPool::Close() { Flush(); }

int64_t BufferPool::DirtyCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return dirtyCount_;
}

int64_t BufferPool::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int64_t>(pages_.size());
}

}  // namespace vexa::pool
