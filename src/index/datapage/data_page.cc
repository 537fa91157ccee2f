#include "src/index/datapage/data_page.h"

#include <algorithm>

#include "src/util/endian.h"

namespace vexa::datapage {

namespace {
constexpr uint32_t kCountOff = 20;
constexpr uint32_t kMinOff = 24;
constexpr uint32_t kMaxOff = 32;
}  // namespace

DataPage::DataPage(const page::HandleDb* handle, uint32_t pageID, page::Buffer buf)
    : handle_(handle), pageID_(pageID), buf_(std::move(buf)) {}

DataPage DataPage::New(const page::HandleDb& handle) {
  uint32_t id = handle.NewPage();
  page::Buffer buf = page::NewBuffer();
  page::PageHdr hdr;
  hdr.Type = page::DataIndex;
  hdr.PageID = id;
  hdr.UseSize = HdrSize;
  hdr.Encode(buf.data());
  return DataPage(&handle, id, std::move(buf));
}

Result<DataPage> DataPage::Load(const page::HandleDb& handle, uint32_t pageID) {
  page::Buffer buf(PageSize);
  if (auto r = handle.ReadPage(pageID, buf); !r) return Fail(r.error());
  DataPage dp(&handle, pageID, std::move(buf));
  dp.count_ = util::LoadLE32(dp.buf_.data() + kCountOff);
  dp.dataEnd_ = page::UseSizeOf(dp.buf_.data());
  return dp;
}

void DataPage::Save() {
  page::SetUseSize(buf_.data(), dataEnd_);
  util::StoreLE32(buf_.data() + kCountOff, count_);
  (void)handle_->SavePage(pageID_, buf_);
}

Result<void> DataPage::AppendRow(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  // A damaged data end must not send the slot over the header or out of the image.
  if (dataEnd_ < HdrSize || dataEnd_ > PageSize) return Fail(ErrDamagedPage);
  uint64_t len = uint64_t{head.size()} + tail.size();
  if (dataEnd_ + 4 + len > PageSize) return Fail(ErrRowTooLarge);
  uint8_t* slot = buf_.data() + dataEnd_;
  util::StoreLE32(slot, static_cast<uint32_t>(len));
  std::copy(head.begin(), head.end(), slot + 4);
  std::copy(tail.begin(), tail.end(), slot + 4 + head.size());
  dataEnd_ += 4 + static_cast<uint32_t>(len);
  ++count_;
  updateMinMax(slot + 4, static_cast<uint32_t>(len));
  return {};
}

void DataPage::updateMinMax(const uint8_t* row, uint32_t len) {
  if (len < 8) return;
  uint64_t key = util::LoadBE64(row);
  if (count_ <= 1) {
    util::StoreBE64(buf_.data() + kMinOff, key);
    util::StoreBE64(buf_.data() + kMaxOff, key);
    return;
  }
  if (key < getMin()) util::StoreBE64(buf_.data() + kMinOff, key);
  if (key > getMax()) util::StoreBE64(buf_.data() + kMaxOff, key);
}

uint64_t DataPage::getMin() const { return util::LoadBE64(buf_.data() + kMinOff); }
uint64_t DataPage::getMax() const { return util::LoadBE64(buf_.data() + kMaxOff); }

Result<std::vector<std::span<const uint8_t>>> DataPage::Rows() const {
  if (dataEnd_ < HdrSize || dataEnd_ > PageSize) return Fail(ErrDamagedPage);
  std::vector<std::span<const uint8_t>> rows;
  uint32_t off = HdrSize;
  while (off < dataEnd_) {
    if (dataEnd_ - off < 4) return Fail(ErrDamagedPage);
    uint32_t len = util::LoadLE32(buf_.data() + off);
    if (len > dataEnd_ - off - 4) return Fail(ErrDamagedPage);
    rows.emplace_back(buf_.data() + off + 4, len);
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
  // The views point into the image, which moving the DataPage does not reallocate.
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
