// Table changes: deleting and updating rows by primary key, and deleting the rows of
// a time-series table before a time.
#include <algorithm>
#include <limits>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/index/datapage/data_page.h"
#include "src/index/primary_handler.h"
#include "src/index/time_handler.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/util/endian.h"

namespace vexa::core {

namespace {

Error noRow(uint64_t pk) {
  return Error::Wrap(util::Sprintf("key %llu", static_cast<unsigned long long>(pk)),
                     ErrRowNotFound);
}

}  // namespace

Result<const IndexMeta*> Table::soleKeyIndex(uint8_t kind) const {
  const IndexMeta* key = KeyIndex();
  if (key == nullptr) return Fail(ErrNoKeyIndex);
  if (key->IndexType != kind) return Fail(index::ErrNotSupported);
  // A change goes through the key index only: a second copy of the rows would keep
  // the rows as they were.
  for (const IndexMeta& m : indexMeta_->Metas()) {
    if (&m != key && !m.Deleted() && index::StoresRows(m.IndexType)) {
      return Fail(
          Error::Wrap("index \"" + m.Name() + "\" also stores the rows", index::ErrNotSupported));
    }
  }
  return key;
}

Result<index::KeyRow> Table::liveRow(const IndexMeta& primary, uint64_t pk) const {
  auto at = index::FindKeyRow(handle_, primary.EntryPage, pk);
  if (!at) return Fail(at.error());
  if (!*at || (*at)->Stored().size() <= datapage::StoredRowPrefixLen) return Fail(noRow(pk));
  return std::move(**at);
}

Result<void> Table::countDeleted(uint64_t n) {
  // The count is 32 bits wide in the catalog record; it stops at its largest value.
  const uint64_t total =
      std::min<uint64_t>(uint64_t{info_.DeletedRows} + n, std::numeric_limits<uint32_t>::max());
  info_.DeletedRows = static_cast<uint32_t>(total);
  return saveTableInfo();
}

Result<void> Table::DeleteRow(uint64_t pk) {
  ChangeScope scope(gate_, *this);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  return scope.Finish(deleteRow(pk));
}

// The row is found once; the secondary indexes read it in place before its slot is
// marked.
Result<void> Table::deleteRow(uint64_t pk) {
  auto primary = soleKeyIndex(page::IndexTypePrimary);
  if (!primary) return Fail(primary.error());
  auto at = liveRow(**primary, pk);
  if (!at) return Fail(at.error());
  const index::ByteView old = at->Stored().subspan(datapage::StoredRowPrefixLen);

  if (auto r = indexMeta_->ReindexRow(fields_, pk, old, {}, versions_); !r) return r;
  // The old row's chains are noted before its slot changes (a failed change takes the
  // note back with the rest of its state).
  releaseChains(old);
  if (auto r = index::DeleteKeyRow(handle_, (*primary)->EntryPage, std::move(*at)); !r) return r;
  if (auto r = countDeleted(1); !r) return r;
  if (onWrite_) onWrite_();
  return {};
}

Result<void> Table::UpdateRow(uint64_t pk, std::span<const types::FieldValue> values) {
  ChangeScope scope(gate_, *this);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  return scope.Finish(updateRow(pk, values));
}

// The row is found once and read in place by the checks and the secondary indexes,
// which change only where its key changes; a row of the old length is then rewritten
// in place, its changed bytes alone.
Result<void> Table::updateRow(uint64_t pk, std::span<const types::FieldValue> values) {
  auto primary = soleKeyIndex(page::IndexTypePrimary);
  if (!primary) return Fail(primary.error());
  if (auto r = encodeRow(values, rowBuf_, &valueHints_); !r) return r;
  const index::ByteView row(rowBuf_);
  auto at = liveRow(**primary, pk);
  if (!at) return Fail(at.error());
  const index::ByteView old = at->Stored().subspan(datapage::StoredRowPrefixLen);

  // Everything that can refuse the new row does so before anything is written.
  if (auto r = indexMeta_->CheckUpdate(fields_, old, row, versions_, pk); !r) return r;
  if (auto r = indexMeta_->ReindexRow(fields_, pk, old, row, versions_); !r) return r;
  // Noted before the slot is rewritten in place, which overwrites `old`.
  releaseChains(old);
  auto replaced = index::ReplaceKeyRow(handle_, (*primary)->EntryPage, std::move(*at), row);
  if (!replaced) return Fail(replaced.error());
  if (!*replaced) return Fail(noRow(pk));
  if (onWrite_) onWrite_();
  return {};
}

Result<uint64_t> Table::DeleteRowsBefore(int64_t time) {
  ChangeScope scope(gate_, *this);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  return scope.Finish(deleteRowsBefore(time));
}

// A data page whose live rows all lie before `time` leaves the time index whole and
// is freed, its rows untouched; only a page that also holds later rows has its early
// rows marked.
Result<uint64_t> Table::deleteRowsBefore(int64_t time) {
  auto timeIndex = soleKeyIndex(page::IndexTypeTime);
  if (!timeIndex) return Fail(timeIndex.error());
  const IndexMeta* key = *timeIndex;
  index::IndexHandler* h = indexMeta_->Registry().GetHandler(key->IndexType);
  auto pages = h->GetDataPageIDs(handle_, key->EntryPage);
  if (!pages) return Fail(pages.error());

  RowDecoder decoder(*this);
  const uint8_t position = key->FieldIDs[0];
  auto before = [&](std::span<const uint8_t> stored) {
    if (stored.size() <= timedatapage::RowPrefixLen) return false;
    auto slot = decoder.Slot(stored.subspan(timedatapage::RowPrefixLen), position);
    return slot && slot->size() >= 8 && int64_t(util::LoadBE64(slot->data())) < time;
  };
  // The deleted rows with their primary keys (TimeIndexFirstRowID for the row stored
  // without a record id, as ScanStoredRows names it), for the indexes that hold keys.
  const bool reindex = indexMeta_->HasKeyOnlyIndex();
  // Rows are noted for those indexes and for the text and blob chains they own.
  const bool noteRows = reindex || longColumns_;
  std::vector<std::pair<uint64_t, types::Bytes>> gone;
  auto note = [&](std::span<const uint8_t> stored) {
    const uint64_t pk =
        timedatapage::HasRecordID(stored) ? util::LoadBE64(stored.data()) : TimeIndexFirstRowID;
    gone.emplace_back(pk, types::Bytes(stored.begin() + timedatapage::RowPrefixLen, stored.end()));
  };
  std::vector<uint32_t> dropped;
  std::vector<uint32_t> straddling;
  uint64_t deleted = 0;
  for (uint32_t id : *pages) {
    auto rows = datapage::PageRows::Load(handle_, id);
    if (!rows) return Fail(rows.error());
    size_t early = 0;
    for (auto row : rows->Rows()) {
      if (!before(row)) continue;
      ++early;
      if (noteRows) note(row);
    }
    deleted += early;
    if (early == rows->Rows().size()) {
      dropped.push_back(id);
    } else if (early > 0) {
      straddling.push_back(id);
    }
  }
  for (uint32_t id : straddling) {
    auto dp = datapage::DataPage::Load(handle_, id);
    if (!dp) return Fail(dp.error());
    if (auto n = dp->MarkRows(before); !n) return Fail(n.error());
  }
  if (!dropped.empty()) {
    uint32_t entry = key->EntryPage;
    if (auto r = index::DropTimeDataPages(handle_, entry, dropped); !r) return Fail(r.error());
    if (auto r = indexMeta_->SetEntryPage(*key, entry); !r) return Fail(r.error());
  }
  // Secondary and composite indexes let go of every deleted row.
  for (const auto& [pk, row] : gone) {
    if (reindex) {
      if (auto r = indexMeta_->ReindexRow(fields_, pk, row, {}, versions_); !r)
        return Fail(r.error());
    }
    releaseChains(row);
  }
  if (deleted == 0 && dropped.empty()) return uint64_t{0};
  if (deleted > 0) {
    if (auto r = countDeleted(deleted); !r) return Fail(r.error());
  }
  if (onWrite_) onWrite_();
  return deleted;
}

}  // namespace vexa::core
