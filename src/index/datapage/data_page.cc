#include "src/index/datapage/data_page.h"

#include <algorithm>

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
  page_.MakeWritable();
  uint8_t* img = page_.mut();
  page::SetUseSize(img, dataEnd_);
  util::StoreLE32(img + kCountOff, count_);
}

Result<void> DataPage::AppendRow(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  // A damaged data end must not send the slot over the header or out of the page.
  if (dataEnd_ < HdrSize || dataEnd_ > PageSize) return Fail(ErrDamagedPage);
  uint64_t len = uint64_t{head.size()} + tail.size();
  if (dataEnd_ + 4 + len > PageSize) return Fail(ErrRowTooLarge);
  page_.MakeWritable();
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

Result<std::vector<std::span<const uint8_t>>> DataPage::Rows() const {
  if (dataEnd_ < HdrSize || dataEnd_ > PageSize) return Fail(ErrDamagedPage);
  std::vector<std::span<const uint8_t>> rows;
  uint32_t off = HdrSize;
  while (off < dataEnd_) {
    if (dataEnd_ - off < 4) return Fail(ErrDamagedPage);
    uint32_t len = util::LoadLE32(page_.data() + off);
    if (len > dataEnd_ - off - 4) return Fail(ErrDamagedPage);
    rows.emplace_back(page_.data() + off + 4, len);
    off += 4 + len;
  }
  return rows;
}

Result<PageRows> PageRows::Load(const page::HandleDb& handle, uint32_t pageID) {
  auto dp = DataPage::Load(handle, pageID);
  if (!dp) return Fail(dp.error());
  auto damaged = [pageID] { return Error::Wrap(util::Sprintf("page %u", pageID), ErrDamagedPage); };
  if (dp->Image()[0] != page::DataIndex) return Fail(damaged());
  auto rows = dp->Rows();
  if (!rows) return Fail(damaged());
  PageRows pr(std::move(*dp));
  // The views point into the page's frame, which stays where it is while pinned.
  pr.rows_ = std::move(*rows);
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
    auto it = std::lower_bound(
        rows_.begin(), rows_.end(), k,
        [](std::span<const uint8_t> r, uint64_t v) { return util::LoadBE64(r.data()) < v; });
    if (it != rows_.end() && util::LoadBE64(it->data()) == k) return *it;
    return std::nullopt;
  }
  for (auto r : rows_) {
    if (r.size() >= 8 && util::LoadBE64(r.data()) == k) return r;
  }
  return std::nullopt;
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
