// Table changes of one reading of a time-series table: deleting it and replacing it,
// found by its time and its record id.
#include <optional>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/index/datapage/data_page.h"
#include "src/index/time_handler.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/util/endian.h"

namespace vexa::core {

namespace {

using timedatapage::RowPrefixLen;

Error noReading(int64_t time, uint64_t recordId) {
  return Error::Wrap(util::Sprintf("time %lld record %llu", static_cast<long long>(time),
                                   static_cast<unsigned long long>(recordId)),
                     ErrRowNotFound);
}

// The time a row's slot holds: its first 8 bytes, signed big-endian; none when the
// slot is missing or shorter.
std::optional<int64_t> slotTime(const std::optional<std::span<const uint8_t>>& slot) {
  if (!slot || slot->size() < 8) return std::nullopt;
  return int64_t(util::LoadBE64(slot->data()));
}

}  // namespace

Result<Table::Reading> Table::findReading(const IndexMeta& key, int64_t time,
                                          uint64_t recordId) const {
  auto* h =
      dynamic_cast<index::TimeIndexHandler*>(indexMeta_->Registry().GetHandler(key.IndexType));
  if (h == nullptr) return Fail(index::ErrNotSupported);
  // Stored times lie in [0, 2^63): a negative one names no reading.
  if (time < 0) return Fail(noReading(time, recordId));
  uint8_t high[8];
  util::StoreBE64(high, uint64_t(time));
  RowDecoder decoder(*this);
  const uint8_t position = key.FieldIDs[0];
  std::optional<Reading> found;
  auto r = h->VisitPages(handle_, key.EntryPage, high, [&](uint32_t id) -> Result<bool> {
    auto rows = datapage::PageRows::Load(handle_, id);
    if (!rows) return Fail(rows.error());
    for (std::span<const uint8_t> stored : rows->Rows()) {
      if (stored.size() <= RowPrefixLen ||
          timedatapage::RecordIDOfPrefix(util::LoadBE64(stored.data())) != recordId ||
          slotTime(decoder.Slot(stored.subspan(RowPrefixLen), position)) != time) {
        continue;
      }
      found = Reading{id, types::Bytes(stored.begin(), stored.end())};
      return false;
    }
    return true;
  });
  if (!r) return Fail(r.error());
  if (!found) return Fail(noReading(time, recordId));
  return std::move(*found);
}

Result<void> Table::DeleteReading(int64_t time, uint64_t recordId) {
  ChangeScope scope(gate_, *this);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  return scope.Finish(deleteReading(time, recordId));
}

Result<void> Table::deleteReading(int64_t time, uint64_t recordId) {
  auto key = soleKeyIndex(page::IndexTypeTime);
  if (!key) return Fail(key.error());
  auto reading = findReading(**key, time, recordId);
  if (!reading) return Fail(reading.error());
  const index::ByteView old = index::ByteView(reading->stored).subspan(RowPrefixLen);

  if (auto r = indexMeta_->ReindexRow(fields_, recordId, old, {}, versions_); !r) return r;
  auto dp = datapage::DataPage::Load(handle_, reading->page);
  if (!dp) return Fail(dp.error());
  auto marked = dp->MarkRow(reading->stored.data());
  if (!marked) return Fail(marked.error());
  if (!*marked) return Fail(noReading(time, recordId));
  releaseChains(old);
  // A data page left without a live reading leaves the time index and is freed.
  auto live = dp->HasLiveRow();
  if (!live) return Fail(live.error());
  if (!*live) {
    uint32_t entry = (*key)->EntryPage;
    const uint32_t gone[] = {reading->page};
    if (auto r = index::DropTimeDataPages(handle_, entry, gone); !r) return r;
    if (auto r = indexMeta_->SetEntryPage(**key, entry); !r) return r;
  }
  if (auto r = countDeleted(1); !r) return r;
  if (onWrite_) onWrite_();
  return {};
}

Result<void> Table::UpdateReading(int64_t time, uint64_t recordId,
                                  std::span<const types::FieldValue> values) {
  ChangeScope scope(gate_, *this);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  return scope.Finish(updateReading(time, recordId, values));
}

Result<void> Table::updateReading(int64_t time, uint64_t recordId,
                                  std::span<const types::FieldValue> values) {
  auto key = soleKeyIndex(page::IndexTypeTime);
  if (!key) return Fail(key.error());
  if (auto r = encodeRow(values, rowBuf_, &valueHints_); !r) return r;
  const index::ByteView row(rowBuf_);
  auto reading = findReading(**key, time, recordId);
  if (!reading) return Fail(reading.error());
  RowDecoder decoder(*this);
  const auto newKey = decoder.Slot(row, (*key)->FieldIDs[0]);
  if (slotTime(newKey) != time) {
    return Fail(Error::Wrap("an update keeps the reading's time", ErrInvalid));
  }
  const index::ByteView stored(reading->stored);
  const index::ByteView old = stored.subspan(RowPrefixLen);

  // Everything that can refuse the new row does so before anything is written.
  if (auto r = indexMeta_->CheckUpdate(fields_, old, row, versions_); !r) return r;
  if (auto r = indexMeta_->ReindexRow(fields_, recordId, old, row, versions_); !r) return r;
  auto dp = datapage::DataPage::Load(handle_, reading->page);
  if (!dp) return Fail(dp.error());
  // A row whose prefix is a copy of its own start (the index's first row) is stored
  // again under its record id: a copy of the old start would not match the new row.
  if (timedatapage::HasRecordID(stored)) {
    auto replaced = dp->ReplaceRow(stored.data(), stored.first(RowPrefixLen), row);
    if (!replaced) return Fail(replaced.error());
    if (*replaced) {
      releaseChains(old);
      if (onWrite_) onWrite_();
      return {};
    }
  }
  auto marked = dp->MarkRow(stored.data());
  if (!marked) return Fail(marked.error());
  if (!*marked) return Fail(noReading(time, recordId));
  if (auto r = indexMeta_->InsertKeyInto((*key)->Name(), *newKey, recordId, row); !r) return r;
  releaseChains(old);
  if (onWrite_) onWrite_();
  return {};
}

}  // namespace vexa::core
