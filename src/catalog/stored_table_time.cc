// Time-ordered reads of a time-series table, and the time ranges of its data pages
// that they keep in memory (index/time_page_ranges.h says when they are read, kept
// current and dropped).
#include <memory>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/index/datapage/data_page.h"
#include "src/index/time_page_ranges.h"
#include "src/util/endian.h"

namespace vexa::core {

namespace {

// Cuts the time out of stored rows: the first 8 bytes of the time column's slot,
// laid out by each row's own version. Rows of one version and length share where the
// slot lies, so it is looked up again only when they change.
class RowTimes {
 public:
  RowTimes(const Table& t, uint8_t position) : decoder_(t), position_(position) {}

  std::optional<uint64_t> operator()(index::ByteView stored) {
    if (stored.size() <= datapage::StoredRowPrefixLen) return std::nullopt;
    const index::ByteView row = stored.subspan(datapage::StoredRowPrefixLen);
    if (row[0] != version_ || row.size() != length_) {
      version_ = row[0];
      length_ = row.size();
      auto slot = decoder_.Slot(row, position_);
      offset_ = slot && slot->size() >= 8 ? size_t(slot->data() - row.data()) : kNone;
    }
    if (offset_ == kNone) return std::nullopt;
    return util::LoadBE64(row.data() + offset_);
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  RowDecoder decoder_;
  uint8_t position_;
  uint8_t version_ = 0;  // never a row's version
  size_t length_ = 0;
  size_t offset_ = kNone;
};

// The key index when it is a time index.
Result<const IndexMeta*> timeIndexOf(const Table& t) {
  const IndexMeta* key = t.KeyIndex();
  if (key == nullptr) return Fail(ErrIndexNotFound);
  if (key->IndexType != page::IndexTypeTime) return Fail(index::ErrNotSupported);
  return key;
}

}  // namespace

Result<const index::TimePageRanges*> Table::timeRanges() const {
  auto key = timeIndexOf(*this);
  if (!key) return Fail(key.error());
  if (!timeRanges_) {
    RowTimes times(*this, (*key)->FieldIDs[0]);
    auto built = index::TimePageRanges::Build(handle_, (*key)->EntryPage, times);
    if (!built) return Fail(built.error());
    timeRanges_ = std::make_unique<index::TimePageRanges>(std::move(*built));
  }
  return timeRanges_.get();
}

void Table::noteInsertedRow(index::ByteView row, uint32_t dataPage) {
  if (!timeRanges_) return;
  const IndexMeta* key = KeyIndex();
  std::optional<index::ByteView> slot;
  if (key != nullptr && key->IndexType == page::IndexTypeTime && dataPage != 0)
    slot = IndexMetaPage::extractIndexKey(row, *key, fields_, activeVersion_, versions_);
  if (!slot || slot->size() < 8) {
    ForgetTimeRanges();
    return;
  }
  timeRanges_->Note(dataPage, util::LoadBE64(slot->data()));
}

Result<void> Table::readByTime(
    util::FunctionRef<Result<void>(const index::TimePageRanges&, index::RowTimeFn)> read) const {
  GateScope scope(gate_);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  auto key = timeIndexOf(*this);
  if (!key) return Fail(key.error());
  page::ScanScope inOrder(handle_, (*key)->EntryPage);
  auto ranges = timeRanges();
  if (!ranges) return Fail(ranges.error());
  RowTimes times(*this, KeyIndex()->FieldIDs[0]);
  return read(**ranges, times);
}

Result<void> Table::ScanTimeOrdered(const index::TimeOrderedScan& scan, index::TimeRowFn fn) const {
  return readByTime([&](const index::TimePageRanges& ranges, index::RowTimeFn times) {
    return index::ReadInTimeOrder(handle_, ranges, scan, times, fn);
  });
}

Result<uint64_t> Table::CountTimeRange(uint64_t low, uint64_t high) const {
  uint64_t n = 0;
  auto r = readByTime([&](const index::TimePageRanges& ranges, index::RowTimeFn times) {
    auto counted = index::CountInTimeRange(handle_, ranges, low, high, times);
    if (!counted) return Result<void>(Fail(counted.error()));
    n = *counted;
    return Result<void>();
  });
  if (!r) return Fail(r.error());
  return n;
}

}  // namespace vexa::core
