#include "src/index/datapage/data_page.h"

#include <algorithm>
#include <cstring>

#include "src/util/endian.h"

namespace vexa::datapage {

namespace {
constexpr uint32_t kCountOff = 20;
constexpr uint32_t kMinOff = 24;
constexpr uint32_t kMaxOff = 32;
}  // namespace

DataPage::DataPage(uint32_t pageID, page::PageRef page) : pageID_(pageID), page_(std::move(page)) {}

DataPage DataPage::New(const page::HandleDb& handle) {
  const uint32_t id = handle.NewPage();
  page::PageRef ref = handle.Fresh(id);
  page::PageHdr hdr;
  hdr.Type = page::DataIndex;
  hdr.PageID = id;
  hdr.UseSize = HdrSize;
  hdr.Encode(ref.mut());
  return DataPage(id, std::move(ref));
}

Result<DataPage> DataPage::Load(const page::HandleDb& handle, uint32_t pageID) {
  auto ref = handle.Read(pageID);
  if (!ref) return Fail(ref.error());
  DataPage dp(pageID, std::move(*ref));
  dp.count_ = util::LoadLE32(dp.page_.data() + kCountOff);
  dp.dataEnd_ = page::UseSizeOf(dp.page_.data());
  return dp;
}

void DataPage::Save() {
  page_.MakeWritable(page::Change::Head());
  uint8_t* img = page_.mut();
  page::SetUseSize(img, dataEnd_);
  util::StoreLE32(img + kCountOff, count_);
}

Result<void> DataPage::AppendRow(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  // A damaged data end must not send the slot over the header or out of the page.
  if (dataEnd_ < HdrSize || dataEnd_ > PageSize) return Fail(ErrDamagedPage);
  uint64_t len = uint64_t{head.size()} + tail.size();
  if (dataEnd_ + 4 + len > PageSize) return Fail(ErrRowTooLarge);
  // An append changes the header (count, key range, used size) and what follows
  // the data end.
  page_.MakeWritable(page::Change::Tail(dataEnd_));
  uint8_t* img = page_.mut();
  uint8_t* slot = img + dataEnd_;
  util::StoreLE32(slot, static_cast<uint32_t>(len));
  std::copy(head.begin(), head.end(), slot + 4);
  std::copy(tail.begin(), tail.end(), slot + 4 + head.size());
  dataEnd_ += 4 + static_cast<uint32_t>(len);
  ++count_;
  updateMinMax(img, slot + 4, static_cast<uint32_t>(len));
  return {};
}

void DataPage::updateMinMax(uint8_t* img, const uint8_t* row, uint32_t len) {
  if (len < 8) return;
  uint64_t key = util::LoadBE64(row);
  if (count_ <= 1) {
    util::StoreBE64(img + kMinOff, key);
    util::StoreBE64(img + kMaxOff, key);
    return;
  }
  if (key < getMin()) util::StoreBE64(img + kMinOff, key);
  if (key > getMax()) util::StoreBE64(img + kMaxOff, key);
}

uint64_t DataPage::getMin() const { return util::LoadBE64(page_.data() + kMinOff); }
uint64_t DataPage::getMax() const { return util::LoadBE64(page_.data() + kMaxOff); }

namespace {

// Calls `fn(offset, length word)` for every slot of the page image `img`, whose data
// ends at `dataEnd`, until it returns false; false when a slot runs past the data end
// or the data end lies outside the page. Inlined into the loops that walk every slot
// of a page (a read of its rows), so that a slot costs no call.
template <class F>
bool forEachSlot(const uint8_t* img, uint32_t dataEnd, F&& fn) {
  if (dataEnd < HdrSize || dataEnd > PageSize) return false;
  uint32_t off = HdrSize;
  while (off < dataEnd) {
    if (dataEnd - off < 4) return false;
    const uint32_t word = util::LoadLE32(img + off);
    const uint32_t len = word & ~DeletedFlag;
    if (len > dataEnd - off - 4) return false;
    if (!fn(off, word)) return true;
    off += 4 + len;
  }
  return true;
}

}  // namespace

Result<void> DataPage::walkSlots(util::FunctionRef<bool(uint32_t, uint32_t)> fn) const {
  if (!forEachSlot(page_.data(), dataEnd_, fn)) return Fail(ErrDamagedPage);
  return {};
}

Result<void> DataPage::VisitSlots(util::FunctionRef<bool(const Slot&)> fn) const {
  return walkSlots([&](uint32_t off, uint32_t word) {
    return fn(Slot{{page_.data() + off + 4, word & ~DeletedFlag}, (word & DeletedFlag) != 0});
  });
}

Result<bool> DataPage::HasLiveRow() const {
  bool live = false;
  auto r = walkSlots([&](uint32_t, uint32_t word) {
    live = (word & DeletedFlag) == 0;
    return !live;
  });
  if (!r) return Fail(r.error());
  return live;
}

Result<std::vector<DataPage::Slot>> DataPage::Slots() const {
  std::vector<Slot> slots;
  auto r = VisitSlots([&](const Slot& s) {
    slots.push_back(s);
    return true;
  });
  if (!r) return Fail(r.error());
  return slots;
}

Result<std::vector<std::span<const uint8_t>>> DataPage::Rows() const {
  std::vector<std::span<const uint8_t>> rows;
  auto r = walkSlots([&](uint32_t off, uint32_t word) {
    if ((word & DeletedFlag) == 0) rows.emplace_back(page_.data() + off + 4, word);
    return true;
  });
  if (!r) return Fail(r.error());
  return rows;
}

Result<DataPage::KeyedRow> DataPage::FindRow(const uint8_t* key) const {
  if (dataEnd_ < HdrSize || dataEnd_ > PageSize) return Fail(ErrDamagedPage);
  const uint8_t* img = page_.data();
  // Compared as stored: equal keys are equal bytes.
  uint64_t k;
  std::memcpy(&k, key, 8);
  KeyedRow found;
  // The slot at `off` whose length word is `word`: true when it is the row looked for.
  auto match = [&](uint32_t off, uint32_t word) {
    const uint32_t len = word & ~DeletedFlag;
    uint64_t rowKey;
    if (len < 8 || (std::memcpy(&rowKey, img + off + 4, 8), rowKey != k)) return false;
    if ((word & DeletedFlag) != 0) {
      found.deleted = true;
      return false;
    }
    found.row.emplace(img + off + 4, len);
    found.deleted = false;
    return true;
  };
  uint32_t off = HdrSize;
  // Rows of one table mostly share a length. While they do, the next slot's place
  // does not wait for this slot's length word to arrive, so the loads of a walk
  // through a page not in the processor's caches overlap instead of following one
  // another; the first slot of another length goes on by the walk below.
  if (dataEnd_ - off >= 4) {
    const uint32_t len = util::LoadLE32(img + off) & ~DeletedFlag;
    while (len <= dataEnd_ - off - 4) {
      const uint32_t word = util::LoadLE32(img + off);
      if ((word & ~DeletedFlag) != len) break;
      if (match(off, word)) return found;
      off += 4 + len;
      if (dataEnd_ - off < 4) break;
    }
  }
  while (off < dataEnd_) {
    if (dataEnd_ - off < 4) return Fail(ErrDamagedPage);
    const uint32_t word = util::LoadLE32(img + off);
    const uint32_t len = word & ~DeletedFlag;
    if (len > dataEnd_ - off - 4) return Fail(ErrDamagedPage);
    if (match(off, word)) return found;
    off += 4 + len;
  }
  return found;
}

Result<std::optional<uint32_t>> DataPage::findLive(const uint8_t* key) const {
  auto found = FindRow(key);
  if (!found) return Fail(found.error());
  if (!found->row) return std::nullopt;
  return static_cast<uint32_t>(found->row->data() - 4 - page_.data());
}

Result<bool> DataPage::MarkRow(const uint8_t* key) {
  auto at = findLive(key);
  if (!at) return Fail(at.error());
  if (!*at) return false;
  MarkSlot(**at);
  return true;
}

Result<uint32_t> DataPage::MarkRows(util::FunctionRef<bool(std::span<const uint8_t>)> pred) {
  std::vector<uint32_t> marked;
  auto r = walkSlots([&](uint32_t off, uint32_t word) {
    if ((word & DeletedFlag) == 0 && pred({page_.data() + off + 4, word})) marked.push_back(off);
    return true;
  });
  if (!r) return Fail(r.error());
  if (marked.empty()) return 0u;
  page_.MakeWritable();
  for (uint32_t off : marked) {
    uint8_t* word = page_.mut() + off;
    util::StoreLE32(word, util::LoadLE32(word) | DeletedFlag);
  }
  return static_cast<uint32_t>(marked.size());
}

Result<bool> DataPage::ReplaceRow(const uint8_t* key, std::span<const uint8_t> head,
                                  std::span<const uint8_t> tail) {
  auto at = findLive(key);
  if (!at) return Fail(at.error());
  return *at && ReplaceSlot(**at, head, tail);
}

std::span<const uint8_t> DataPage::SlotRow(uint32_t slot) const {
  return {page_.data() + slot + 4, util::LoadLE32(page_.data() + slot) & ~DeletedFlag};
}

void DataPage::MarkSlot(uint32_t slot) {
  page_.MakeWritable(page::Change::Range(slot, 4));
  uint8_t* word = page_.mut() + slot;
  util::StoreLE32(word, util::LoadLE32(word) | DeletedFlag);
}

bool DataPage::ReplaceSlot(uint32_t slot, std::span<const uint8_t> head,
                           std::span<const uint8_t> tail) {
  const std::span<const uint8_t> old = SlotRow(slot);
  if (old.size() != head.size() + tail.size()) return false;
  // The new row's byte i, and the span [first, last) of bytes that change.
  auto at = [&](size_t i) { return i < head.size() ? head[i] : tail[i - head.size()]; };
  size_t first = 0, last = old.size();
  while (first < last && old[first] == at(first)) ++first;
  while (last > first && old[last - 1] == at(last - 1)) --last;
  if (first == last) return true;
  const uint32_t from = slot + 4 + static_cast<uint32_t>(first);
  page_.MakeWritable(page::Change::Range(from, static_cast<uint32_t>(last - first)));
  uint8_t* row = page_.mut() + slot + 4;
  for (size_t i = first; i < last; ++i) row[i] = at(i);
  return true;
}

Result<PageRows> PageRows::Load(const page::HandleDb& handle, uint32_t pageID) {
  auto dp = DataPage::Load(handle, pageID);
  if (!dp) return Fail(dp.error());
  return Of(std::move(*dp));
}

Result<PageRows> PageRows::Of(DataPage dp) {
  const uint32_t pageID = dp.PageID();
  auto damaged = [pageID] { return Error::Wrap(util::Sprintf("page %u", pageID), ErrDamagedPage); };
  if (dp.Image()[0] != page::DataIndex) return Fail(damaged());
  PageRows pr(std::move(dp));
  // The views point into the page's frame, which stays where it is while pinned.
  // A damaged count must not ask for more than a page can hold.
  pr.rows_.reserve(std::min<uint32_t>(pr.page_.Count(), PageSize / 4));
  const uint8_t* img = pr.page_.Image().data();
  const bool visited = forEachSlot(img, pr.page_.DataEnd(), [&](uint32_t off, uint32_t word) {
    const uint32_t len = word & ~DeletedFlag;
    if ((word & DeletedFlag) == 0)
      pr.rows_.emplace_back(img + off + 4, len);
    else if (len >= 8)
      pr.deletedKeys_.push_back(util::LoadBE64(img + off + 4));
    return true;
  });
  if (!visited) return Fail(damaged());
  for (size_t i = 0; i < pr.rows_.size() && pr.ascending_; ++i) {
    if (pr.rows_[i].size() < 8 ||
        (i > 0 && util::LoadBE64(pr.rows_[i - 1].data()) >= util::LoadBE64(pr.rows_[i].data())))
      pr.ascending_ = false;
  }
  return pr;
}

std::optional<std::span<const uint8_t>> PageRows::Find(const uint8_t* key) const {
  const uint64_t k = util::LoadBE64(key);
  if (ascending_) {
    // A key-ordered read asks for the rows one after the other: try the next one.
    if (next_ < rows_.size() && util::LoadBE64(rows_[next_].data()) == k) return rows_[next_++];
    auto it = std::lower_bound(
        rows_.begin(), rows_.end(), k,
        [](std::span<const uint8_t> r, uint64_t v) { return util::LoadBE64(r.data()) < v; });
    if (it == rows_.end() || util::LoadBE64(it->data()) != k) return std::nullopt;
    next_ = size_t(it - rows_.begin()) + 1;
    return *it;
  }
  for (auto r : rows_) {
    if (r.size() >= 8 && util::LoadBE64(r.data()) == k) return r;
  }
  return std::nullopt;
}

bool PageRows::HoldsDeleted(const uint8_t* key) const {
  return std::find(deletedKeys_.begin(), deletedKeys_.end(), util::LoadBE64(key)) !=
         deletedKeys_.end();
}

Result<std::vector<std::vector<uint8_t>>> ReadRows(const page::HandleDb& handle, uint32_t pageID) {
  auto page = PageRows::Load(handle, pageID);
  if (!page) return Fail(page.error());
  std::vector<std::vector<uint8_t>> rows;
  rows.reserve(page->Rows().size());
  for (auto r : page->Rows()) rows.emplace_back(r.begin(), r.end());
  return rows;
}

}  // namespace vexa::datapage
