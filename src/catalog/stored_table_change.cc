// Table changes: deleting and updating rows by primary key, and deleting the rows of
// a time-series table before a time.
#include <algorithm>
#include <limits>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/index/datapage/data_page.h"
#include "src/index/primary_handler.h"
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

Result<uint64_t> Table::deleteRowsBefore(int64_t time) {
  auto timeIndex = soleKeyIndex(page::IndexTypeTime);
  if (!timeIndex) return Fail(timeIndex.error());
  const IndexMeta* key = *timeIndex;
  index::IndexHandler* h = indexMeta_->Registry().GetHandler(key->IndexType);
  auto pages = h->GetDataPageIDs(handle_, key->EntryPage);
  if (!pages) return Fail(pages.error());
  // Every data page is read and checked before any is changed.
  for (uint32_t id : *pages) {
    if (auto rows = datapage::PageRows::Load(handle_, id); !rows) return Fail(rows.error());
  }

  RowDecoder decoder(*this);
  const uint8_t position = key->FieldIDs[0];
  // The marked rows with their primary keys (TimeIndexFirstRowID for the row stored
  // without a record id, as ScanStoredRows names it).
  std::vector<std::pair<uint64_t, types::Bytes>> marks;
  auto before = [&](std::span<const uint8_t> stored) {
    if (stored.size() <= timedatapage::RowPrefixLen) return false;
    auto slot = decoder.Slot(stored.subspan(timedatapage::RowPrefixLen), position);
    if (!slot || slot->size() < 8 || int64_t(util::LoadBE64(slot->data())) >= time) return false;
    const uint64_t pk =
        timedatapage::HasRecordID(stored) ? util::LoadBE64(stored.data()) : TimeIndexFirstRowID;
    marks.emplace_back(pk, types::Bytes(stored.begin() + timedatapage::RowPrefixLen, stored.end()));
    return true;
  };
  uint64_t marked = 0;
  for (uint32_t id : *pages) {
    auto dp = datapage::DataPage::Load(handle_, id);
    if (!dp) return Fail(dp.error());
    auto n = dp->MarkRows(before);
    if (!n) return Fail(n.error());
    marked += *n;
  }
  // Secondary and composite indexes let go of every marked row.
  for (const auto& [pk, row] : marks) {
    if (auto r = indexMeta_->ReindexRow(fields_, pk, row, {}, versions_); !r)
      return Fail(r.error());
    releaseChains(row);
  }
  if (marked == 0) return uint64_t{0};
  if (auto r = countDeleted(marked); !r) return Fail(r.error());
  if (onWrite_) onWrite_();
  return marked;
}

}  // namespace vexa::core
