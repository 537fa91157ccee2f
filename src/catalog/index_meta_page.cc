/*
 * Keeps a list of index records in a chain of pages and applies row changes to the indexes they
 * describe. Init reads the chain into metas_, from which the other methods work; CreateIndex and
 * saveMeta write records back. For a row, fieldSlot cuts out a column's bytes, extractIndexKey
 * picks the key of an index's first column, and the handler registered for the index type does the
 * index work. CheckRow and CheckUpdate belong before InsertCheckedRow and ReindexRow, which do not
 * check uniqueness themselves. When a handler hands back another entry page, both metas_ and the
 * stored record take it.
 */
#include "src/catalog/index_meta_page.h"

#include <algorithm>

#include "src/catalog/errors.h"
#include "src/catalog/index_key.h"
#include "src/catalog/row.h"
#include "src/storage/page_chain.h"
#include "src/util/bytes.h"
#include "src/util/endian.h"

namespace vexa::core {

// Reads fixed offsets without a bounds check, so p must point at a whole record. The offsets must
// stay in step with Encode, as records already on pages are read through them.
IndexMeta IndexMeta::Decode(const uint8_t* p) {
  IndexMeta m;
  std::copy_n(p, IndexNameSize, m.IndexName.begin());
  m.IndexType = p[24];
  m.FieldCnt = p[25];
  std::copy_n(p + 26, MaxIndexFields, m.FieldIDs.begin());
  m.EntryPage = util::LoadLE32(p + 44);
  m.PrevMetaID = util::LoadLE32(p + 48);
  m.NextMetaID = util::LoadLE32(p + 52);
  m.Flag = p[56];
  return m;
}

// Fills bytes 0 to 59 of the record. The gaps at 42, 43 and 57 to 59 are zeroed, so that nothing
// left from earlier page contents stays in a record.
void IndexMeta::Encode(uint8_t* p) const {
  std::copy(IndexName.begin(), IndexName.end(), p);
  p[24] = IndexType;
  p[25] = FieldCnt;
  std::copy(FieldIDs.begin(), FieldIDs.end(), p + 26);
  p[42] = p[43] = 0;
  util::StoreLE32(p + 44, EntryPage);
  util::StoreLE32(p + 48, PrevMetaID);
  util::StoreLE32(p + 52, NextMetaID);
  p[56] = Flag;
  p[57] = p[58] = p[59] = 0;
}

std::string IndexMeta::Name() const { return util::BytesToString(IndexName); }

// A null registry selects the one from index::Compose(). Only the pointer is kept, so a registry
// passed in must outlive this object.
IndexMetaPage::IndexMetaPage(page::HandleDb handle, const index::ComposeType* registry)
    : handle_(std::move(handle)), registry_(registry != nullptr ? registry : &index::Compose()) {
  hdr_.Type = page::IndexMetaIndex;
}

// Writes the empty page only; the state in memory is untouched. Init has to follow with the same
// page before CreateIndex can append to it.
Result<void> IndexMetaPage::InitHeader(uint32_t pageID) {
  FreshEmptyPage(handle_, pageID, page::IndexMetaIndex);
  return {};
}

// Starts from a clean state, so it may be called again to reload. lastPageID_ ends as the last
// page reached, which CreateIndex passes on as the place to append.
void IndexMetaPage::Init(uint32_t pageID) {
  hdrSize_ = page::PageHdrSize;
  metaSize_ = IndexMetaSize;
  metas_.clear();
  lastPageID_ = 0;
  hdr_ = page::PageHdr{};
  hdr_.Type = page::IndexMetaIndex;
  hdr_.PageID = pageID;
  ChainWalk walk;
  while (pageID != 0 && walk.Visit(pageID)) {
    lastPageID_ = pageID;
    auto ref = handle_.Read(pageID);
    if (!ref) break;
    const uint8_t* img = ref->data();
    uint32_t use = ClampedUseSize(img);
    // A record counts only when it lies wholly below the used size; a shorter tail is not decoded.
    for (uint32_t off = hdrSize_; off + metaSize_ <= use; off += metaSize_) {
      IndexMeta m = IndexMeta::Decode(img + off);
      if (!m.Deleted()) metas_.push_back(m);
    }
    pageID = page::NextPageOf(img);
  }
}

bool UniqueAllowed(uint8_t indexType) {
  return indexType == page::IndexTypeStr || indexType == page::IndexTypeBTree ||
         indexType == page::IndexTypeCompose;
}

// A non-unique index passes whatever its type; only the unique mark narrows the choice.
Result<void> CheckUniqueKind(uint8_t indexType, bool unique) {
  if (!unique || UniqueAllowed(indexType)) return {};
  return Fail(
      Error::Wrap(util::Sprintf("unique index of type %u", indexType), index::ErrNotSupported));
}

// All refusals come before a page is touched, so a refused call leaves the chain and metas_ as
// they were. Rows that already exist are not indexed here, and the returned record is a copy that
// does not follow later changes of the entry page.
Result<IndexMeta> IndexMetaPage::CreateIndex(std::string_view indexName, uint8_t itype,
                                             std::span<const uint8_t> fieldIDs, bool unique) {
  if (fieldIDs.empty() || fieldIDs.size() > MaxIndexFields) return Fail(ErrIndexFieldCount);
  // Names are compared in stored form because a record holds only IndexNameSize bytes of them: two
  // long names that differ only after that point would be the same index.
  std::string stored = StoredName(indexName);
  for (const IndexMeta& m : metas_) {
    if (!m.Deleted() && m.Name() == stored) return Fail(ErrIndexExists);
  }
  if (registry_->GetHandler(itype) == nullptr) {
    return Fail(Error::Wrap(util::Sprintf("index type %u", itype), ErrUnknownIndexType));
  }
  if (auto r = CheckUniqueKind(itype, unique); !r) return Fail(r.error());

  IndexMeta meta;
  std::string_view head = indexName.substr(0, IndexNameSize);
  std::copy(head.begin(), head.end(), meta.IndexName.begin());
  meta.IndexType = itype;
  meta.FieldCnt = static_cast<uint8_t>(fieldIDs.size());
  std::copy(fieldIDs.begin(), fieldIDs.end(), meta.FieldIDs.begin());
  if (unique) meta.Flag = IndexFlagUnique;

  auto slot = ChainAppendSlot(handle_, page::IndexMetaIndex, hdr_.PageID, lastPageID_, metaSize_);
  if (!slot) return Fail(slot.error());
  uint32_t off = slot->offset;
  // The page must be made writable before mut() is used. The used size then grows to the end of
  // the new record, without which Init would not see it.
  slot->page.MakeWritable();
  meta.Encode(slot->page.mut() + off);
  page::SetUseSize(slot->page.mut(), off + metaSize_);
  metas_.push_back(meta);
  return meta;
}

// Covers the state in memory only. Pages written between SaveState and RestoreState are not put
// back by either, so whoever restores must see to the pages as well.
void IndexMetaPage::SaveState(IndexCatalogSnapshot& s) const {
  s.hdr = hdr_;
  s.metas.assign(metas_.begin(), metas_.end());
  s.lastPageID = lastPageID_;
}

void IndexMetaPage::RestoreState(const IndexCatalogSnapshot& s) {
  hdr_ = s.hdr;
  metas_.assign(s.metas.begin(), s.metas.end());
  lastPageID_ = s.lastPageID;
}

// Walks the chain for the record with this name, since an IndexMeta does not hold its own page and
// offset. The name is therefore the identity of a record and must not be changed in m before this
// call.
Result<void> IndexMetaPage::saveMeta(const IndexMeta& m) {
  std::string name = m.Name();
  ChainWalk walk;
  for (uint32_t pageID = hdr_.PageID; pageID != 0 && walk.Visit(pageID);) {
    auto ref = handle_.Read(pageID);
    if (!ref) return Fail(ref.error());
    const uint8_t* img = ref->data();
    uint32_t use = ClampedUseSize(img);
    for (uint32_t off = hdrSize_; off + metaSize_ <= use; off += metaSize_) {
      if (util::BytesToString({img + off, IndexNameSize}) != name) continue;
      ref->MakeWritable();
      m.Encode(ref->mut() + off);
      return {};
    }
    pageID = page::NextPageOf(img);
  }
  return {};
}

// Finds one column's slot by adding up the widths of the columns that the row's version lists
// before it. The result is a view into rowData, or into static storage for a zero slot, so rowData
// must outlive it. Nothing is returned for an empty row, an unknown version or a row too short for
// the slot.
std::optional<index::ByteView> IndexMetaPage::fieldSlot(index::ByteView rowData, uint8_t position,
                                                        std::span<const types::FieldInfo> fields,
                                                        std::span<const SchemaVersion> versions,
                                                        bool zeroWhenAbsent) {
  if (rowData.empty()) return std::nullopt;
  const SchemaVersion* ver = nullptr;
  for (const SchemaVersion& v : versions) {
    if (v.Version == rowData[0]) {
      ver = &v;
      break;
    }
  }
  if (ver == nullptr) return std::nullopt;
  // SlotWidth ignores the dropped mark, so a dropped column still takes its space and the columns
  // after it keep their offsets.
  auto width = [&](uint8_t p) -> size_t {
    return p < fields.size() ? types::SlotWidth(fields[p]) : 0;
  };
  // A revived column is read, in rows older than its revival, from the entry it
  // revived when that entry has its type, as the row decoder reads it.
  uint8_t target = position;
  const auto& listed = ver->FieldIndices;
  // Say column 1 was dropped and revived as column 3. A row whose version lists 0, 1, 2 has no
  // column 3, so target becomes 1 and the old bytes are read, provided both entries agree in type.
  if (std::find(listed.begin(), listed.end(), target) == listed.end()) {
    for (uint8_t p : listed) {
      if (RevivalOf(fields, p) != position) continue;
      // Held under another type: undecodable, so no condition matches it and no
      // index holds it.
      if (!RevivedAlike(fields, p, position)) return std::nullopt;
      target = p;
    }
  }
  // Offset 0 holds the version byte. With widths 8, 32 and 12 in list order, the third column
  // starts at 1 + 8 + 32 = 41; were the first one nullable, it would start at 42.
  size_t off = 1;
  for (uint8_t p : ver->FieldIndices) {
    if (p == target) {
      size_t size = width(p);
      if (off + size > rowData.size()) return std::nullopt;
      return rowData.subspan(off, size);
    }
    off += width(p);
  }
  // A row written before the column was added reads it as its zero.
  if (zeroWhenAbsent && position < fields.size()) return ZeroSlot(fields[position]);
  return std::nullopt;
}

// Only the first column makes the key, also in an index over several. Indexes that store rows get
// no zero for an absent column, so CheckUpdate can refuse such a row instead of filing it under
// zero.
std::optional<index::ByteView> IndexMetaPage::extractIndexKey(
    index::ByteView rowData, const IndexMeta& meta, std::span<const types::FieldInfo> fields,
    uint8_t /*activeVer*/, std::span<const SchemaVersion> versions) {
  if (meta.FieldCnt == 0) return std::nullopt;
  return fieldSlot(rowData, meta.FieldIDs[0], fields, versions, !index::StoresRows(meta.IndexType));
}

// All indexes are asked before one is written, so a row refused by the last index has not already
// entered the first.
Result<void> IndexMetaPage::InsertRow(std::span<const types::FieldInfo> fields, uint64_t pkID,
                                      index::ByteView rowData, uint8_t activeVer,
                                      std::span<const SchemaVersion> versions) {
  if (auto r = CheckRow(fields, rowData, versions); !r) return r;
  return InsertCheckedRow(fields, pkID, rowData, activeVer, versions);
}

Result<void> IndexMetaPage::CheckRow(std::span<const types::FieldInfo> fields,
                                     index::ByteView rowData,
                                     std::span<const SchemaVersion> versions) const {
  // A new row is an update from no row: every index is asked.
  return CheckUpdate(fields, {}, rowData, versions);
}

// Two rows agree only when each column of the index can be read in both, is not null and is equal
// in canonical form. One null or unreadable column is enough for false, which lets the row in.
bool IndexMetaPage::sameKeys(const IndexMeta& m, std::span<const types::FieldInfo> fields,
                             std::span<const SchemaVersion> versions, index::ByteView a,
                             index::ByteView b) {
  // The bound by MaxIndexFields keeps the loop inside FieldIDs even if a stored FieldCnt is
  // larger.
  for (uint8_t i = 0; i < std::min<uint32_t>(m.FieldCnt, MaxIndexFields); ++i) {
    const uint8_t p = m.FieldIDs[i];
    if (p >= fields.size()) return false;
    auto x = fieldSlot(a, p, fields, versions, true);
    auto y = fieldSlot(b, p, fields, versions, true);
    if (!x || !y || IsNullKey(fields[p], *x) || IsNullKey(fields[p], *y)) return false;
    if (CanonicalKey(fields[p], *x) != CanonicalKey(fields[p], *y)) return false;
  }
  return true;
}

// Works in two stages: a range scan over the first column collects the keys of other rows, and for
// an index over several columns the stored rows are then compared in full. With columns (a, b),
// rows (1, 2) and (1, 3) meet in the scan but differ in b, so both may stay.
Result<void> IndexMetaPage::CheckUnique(const IndexMeta& m,
                                        std::span<const types::FieldInfo> fields,
                                        std::span<const SchemaVersion> versions,
                                        index::ByteView row, uint64_t self) const {
  if (!m.Unique() || m.FieldCnt == 0 || m.FieldIDs[0] >= fields.size()) return {};
  index::IndexHandler* handler = registry_->GetHandler(m.IndexType);
  if (handler == nullptr) return {};
  auto key = extractIndexKey(row, m, fields, 0, versions);
  // A null collides with nothing.
  if (!key || IsNullKey(fields[m.FieldIDs[0]], *key)) return {};
  // The entries whose key is one key with the row's (index_key.h).
  const KeyRange same = SameKeyRange(fields[m.FieldIDs[0]], *key);
  std::vector<uint64_t> others;
  auto collect = [&](index::ByteView e) {
    // An index entry ends in the row's primary key, 8 bytes big-endian. The entry of self is left
    // out, or an update would find its own old entry.
    const uint64_t pk = util::LoadBE64(e.data() + e.size() - 8);
    if (pk != self) others.push_back(pk);
    // One other row is enough for an index over one column.
    return m.FieldCnt > 1 || others.empty();
  };
  if (auto r = handler->RangeScan(handle_, m.EntryPage, *same.Low, *same.High, true, true, false,
                                  collect);
      !r)
    return r;
  const Error dup = Error::Wrap("index \"" + m.Name() + "\"", ErrDuplicateKey);
  if (others.empty()) return {};
  if (m.FieldCnt == 1) return Fail(dup);
  // Over several columns: the rows that share the first column must share the others too.
  auto held = anyStoredRow(
      others, [&](index::ByteView other) { return sameKeys(m, fields, versions, row, other); });
  if (!held) return Fail(held.error());
  if (*held) return Fail(dup);
  return {};
}

Result<bool> IndexMetaPage::anyStoredRow(std::span<const uint64_t> pks,
                                         util::FunctionRef<bool(index::ByteView)> pred) const {
  const IndexMeta* key = nullptr;
  // Takes the first live index that stores rows and has a handler. Without one there are no rows
  // to compare, and the answer is false.
  for (const IndexMeta& m : metas_) {
    if (!m.Deleted() && index::StoresRows(m.IndexType) && registry_->GetHandler(m.IndexType)) {
      key = &m;
      break;
    }
  }
  if (key == nullptr) return false;
  index::IndexHandler* h = registry_->GetHandler(key->IndexType);
  if (key->IndexType == page::IndexTypePrimary) {
    for (uint64_t pk : pks) {
      auto stored = h->Search(handle_, key->EntryPage, PKBytes(pk), 8);
      if (!stored) return Fail(stored.error());
      // A stored row starts with its 8-byte primary key; pred gets what follows, beginning with
      // the version byte that fieldSlot expects.
      if (*stored && (*stored)->size() > 8 && pred(index::ByteView(**stored).subspan(8)))
        return true;
    }
    return false;
  }
  // A time index cannot fetch a row by its key: every row is looked at.
  bool found = false;
  auto visit = [&](index::ByteView stored) {
    if (stored.size() > 8 && pred(stored.subspan(8))) found = true;
    // Returning false ends the scan at the first match.
    return !found;
  };
  if (auto r = h->RangeScan(handle_, key->EntryPage, {}, {}, true, true, false, visit); !r)
    return Fail(r.error());
  return found;
}

// Writes without asking for uniqueness, so CheckRow must have passed first. An error returns at
// once, and entries already made in earlier indexes stay; undoing them is up to the caller.
Result<void> IndexMetaPage::InsertCheckedRow(std::span<const types::FieldInfo> fields,
                                             uint64_t pkID, index::ByteView rowData,
                                             uint8_t activeVer,
                                             std::span<const SchemaVersion> versions,
                                             uint32_t* keyDataPage) {
  size_t count = metas_.size();
  for (size_t i = 0; i < count; ++i) {
    IndexMeta& m = metas_[i];
    if (m.Deleted()) continue;
    auto key = extractIndexKey(rowData, m, fields, activeVer, versions);
    if (!key) continue;
    // The key index: the first that stores rows and has a handler.
    uint32_t* tell = nullptr;
    if (keyDataPage != nullptr && index::StoresRows(m.IndexType) &&
        registry_->GetHandler(m.IndexType) != nullptr) {
      tell = keyDataPage;
      // Cleared after the first use, so a later index that also stores rows cannot overwrite the
      // page number.
      keyDataPage = nullptr;
    }
    if (auto r = insertInto(m, *key, pkID, rowData, tell); !r) return r;
  }
  return {};
}

// Asks each live index with a handler whether it would take newRow, and stops at the first
// refusal. An empty oldRow stands for an insert: no old key is found, so no check is skipped as
// unchanged.
Result<void> IndexMetaPage::CheckUpdate(std::span<const types::FieldInfo> fields,
                                        index::ByteView oldRow, index::ByteView newRow,
                                        std::span<const SchemaVersion> versions,
                                        uint64_t pkID) const {
  for (const IndexMeta& m : metas_) {
    if (m.Deleted()) continue;
    index::IndexHandler* handler = registry_->GetHandler(m.IndexType);
    if (handler == nullptr) continue;
    auto key = extractIndexKey(newRow, m, fields, 0, versions);
    // An index that holds keys only can do without the row. One that stores rows cannot, since the
    // row would have no place to go.
    if (!key) {
      if (!index::StoresRows(m.IndexType)) continue;
      return Fail(Error::Wrap("index \"" + m.Name() + "\"", ErrKeyColumnMissing));
    }
    auto old = extractIndexKey(oldRow, m, fields, 0, versions);
    const bool same = old && std::ranges::equal(*old, *key);
    // A row-storing index always takes the new row; a key index only a new key.
    if (!same || index::StoresRows(m.IndexType)) {
      auto r = handler->CheckInsert(handle_, m.EntryPage, *key, newRow, int(key->size()));
      if (!r) return r;
    }
    // A unique index is asked unless every one of its columns keeps its bytes.
    if (!m.Unique() || (!oldRow.empty() && sameBytes(m, fields, versions, oldRow, newRow)))
      continue;
    if (auto held = CheckUnique(m, fields, versions, newRow, pkID); !held) return held;
  }
  return {};
}

bool IndexMetaPage::sameBytes(const IndexMeta& m, std::span<const types::FieldInfo> fields,
                              std::span<const SchemaVersion> versions, index::ByteView a,
                              index::ByteView b) {
  for (uint8_t i = 0; i < std::min<uint32_t>(m.FieldCnt, MaxIndexFields); ++i) {
    auto x = fieldSlot(a, m.FieldIDs[i], fields, versions, true);
    auto y = fieldSlot(b, m.FieldIDs[i], fields, versions, true);
    if (!x || !y || !std::ranges::equal(*x, *y)) return false;
  }
  return true;
}

// Moves a row's entries in the key-only indexes from the old key to the new one; indexes that
// store rows are left to ChangeStoredRow. An index whose key bytes are unchanged is not touched.
Result<void> IndexMetaPage::ReindexRow(std::span<const types::FieldInfo> fields, uint64_t pkID,
                                       index::ByteView oldRow, index::ByteView newRow,
                                       std::span<const SchemaVersion> versions) {
  for (size_t i = 0; i < metas_.size(); ++i) {
    IndexMeta& m = metas_[i];
    if (m.Deleted() || index::StoresRows(m.IndexType)) continue;
    index::IndexHandler* handler = registry_->GetHandler(m.IndexType);
    if (handler == nullptr) continue;
    auto old = extractIndexKey(oldRow, m, fields, 0, versions);
    auto key = extractIndexKey(newRow, m, fields, 0, versions);
    if (old && key && std::ranges::equal(*old, *key)) continue;
    // The old entry goes first. Either key may be missing: with no old key there is only an
    // insert, with no new key only a removal.
    if (old) {
      auto removed = handler->Delete(handle_, m.EntryPage, *old, pkID, int(old->size()));
      if (!removed) return Fail(removed.error());
    }
    if (key) {
      if (auto r = insertInto(m, *key, pkID, newRow); !r) return r;
    }
  }
  return {};
}

// An empty newRow means delete. Key-only indexes are not adjusted here, so a change of indexed
// columns also needs ReindexRow.
Result<bool> IndexMetaPage::ChangeStoredRow(const IndexMeta& key, uint64_t pkID,
                                            index::ByteView newRow) {
  IndexMeta* m = find(key);
  index::IndexHandler* handler = m ? registry_->GetHandler(m->IndexType) : nullptr;
  if (handler == nullptr) return Fail(ErrIndexNotFound);
  if (newRow.empty()) return handler->Delete(handle_, m->EntryPage, {}, pkID, 0);
  uint32_t entry = m->EntryPage;
  auto r = handler->Update(handle_, entry, pkID, newRow);
  if (!r) return r;
  // The update may have moved the entry page. The record has to follow, or the next Init would
  // start from the old page.
  if (entry != m->EntryPage) {
    m->EntryPage = entry;
    if (auto s = saveMeta(*m); !s) return Fail(s.error());
  }
  return r;
}

Result<void> IndexMetaPage::SetEntryPage(const IndexMeta& key, uint32_t entryPage) {
  IndexMeta* m = find(key);
  if (m == nullptr) return Fail(ErrIndexNotFound);
  if (m->EntryPage == entryPage) return {};
  m->EntryPage = entryPage;
  return saveMeta(*m);
}

bool IndexMetaPage::HasKeyOnlyIndex() const {
  return std::ranges::any_of(
      metas_, [](const IndexMeta& m) { return !m.Deleted() && !index::StoresRows(m.IndexType); });
}

// Matches by name, so a caller's copy with an outdated entry page still finds the live record. The
// pointer leads into metas_ and must not be kept across CreateIndex, Init or RestoreState.
IndexMeta* IndexMetaPage::find(const IndexMeta& m) {
  const std::string stored = m.Name();
  for (IndexMeta& x : metas_) {
    if (!x.Deleted() && x.Name() == stored) return &x;
  }
  return nullptr;
}

Result<void> IndexMetaPage::SetEntryPage(std::string_view name, uint32_t entryPage) {
  const std::string stored = StoredName(name);
  for (IndexMeta& m : metas_) {
    if (m.Deleted() || m.Name() != stored) continue;
    m.EntryPage = entryPage;
    return saveMeta(m);
  }
  return Fail(ErrIndexNotFound);
}

// The caller supplies the key as it should be stored; it is neither derived from rowData nor
// checked for uniqueness.
Result<void> IndexMetaPage::InsertKeyInto(std::string_view indexName, index::ByteView key,
                                          uint64_t pkID, index::ByteView rowData) {
  const std::string stored = StoredName(indexName);
  for (IndexMeta& m : metas_) {
    if (!m.Deleted() && m.Name() == stored) return insertInto(m, key, pkID, rowData);
  }
  return Fail(ErrIndexNotFound);
}

// The handler works on a local copy of the entry page, so a failed insert leaves m unchanged. An
// index type without a handler is passed over as success, in line with CheckUpdate, which skips it
// too.
Result<void> IndexMetaPage::insertInto(IndexMeta& m, index::ByteView key, uint64_t pkID,
                                       index::ByteView rowData, uint32_t* dataPage) {
  index::IndexHandler* handler = registry_->GetHandler(m.IndexType);
  if (handler == nullptr) return {};
  uint32_t entry = m.EntryPage;
  const int keyLen = static_cast<int>(key.size());
  auto r = dataPage != nullptr
               ? handler->InsertTellingPage(handle_, entry, key, pkID, rowData, keyLen, *dataPage)
               : handler->Insert(handle_, entry, key, pkID, rowData, keyLen);
  if (!r) return Fail(r.error());
  if (entry != m.EntryPage) {
    m.EntryPage = entry;
    if (auto s = saveMeta(m); !s) return s;
  }
  return {};
}

}  // namespace vexa::core
