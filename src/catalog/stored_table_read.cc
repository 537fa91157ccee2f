// Table reads: rows by primary key, key-ordered and time-range scans, secondary
// index lookups, and indexing the rows stored before an index was declared.
#include <algorithm>
#include <cstring>

#include "src/catalog/errors.h"
#include "src/catalog/index_key.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/index/datapage/data_page.h"
#include "src/index/primary_handler.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/util/endian.h"

namespace vexa::core {

namespace {

// ScanIndex serves these index types because it can split their entries into a key and a trailing
// 8-byte primary key. It turns other types away with ErrNotSupported.
bool holdsKeys(uint8_t type) {
  return type == page::IndexTypeStr || type == page::IndexTypeBTree ||
         type == page::IndexTypeCompose;
}

// An absent bound and a present but empty one both come out as an empty view. The view borrows the
// bytes of `b`, so the range has to outlive the scan it is handed to.
index::ByteView boundOf(const std::optional<types::Bytes>& b) {
  return b ? index::ByteView(*b) : index::ByteView();
}

// Orders two keys as unsigned byte strings; a key that is a prefix of the other
// comes first.
int compareKeys(index::ByteView a, index::ByteView b) {
  const size_t n = std::min(a.size(), b.size());
  // The guard keeps memcmp away from the data pointer of an empty view. With {1} and {1, 0} only
  // one byte is compared and it is equal, so the lengths decide and the result is -1.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Whether two index keys are the same bytes; 8-byte keys (integer columns) compare
// as one word, the key of every entry of a walk being compared.
bool sameKey(index::ByteView a, index::ByteView b) {
  if (a.size() != b.size()) return false;
  // Both words are loaded the same way, so equal words mean equal bytes. This tests equality only;
  // ordering belongs to compareKeys.
  if (a.size() == 8) return util::LoadBE64(a.data()) == util::LoadBE64(b.data());
  return a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// An absent bound sets no limit on its side. With Low = 10 and IncludeLow false, key 10 compares
// equal and is refused, while key 11 passes.
bool inRange(const KeyRange& r, index::ByteView key) {
  if (r.Low) {
    const int c = compareKeys(key, *r.Low);
    if (c < 0 || (c == 0 && !r.IncludeLow)) return false;
  }
  if (r.High) {
    const int c = compareKeys(key, *r.High);
    if (c > 0 || (c == 0 && !r.IncludeHigh)) return false;
  }
  return true;
}

}  // namespace

// Gives the key under which a row of a time index is known. Values from 1 to 2^56 - 1 are returned
// as they are; 0 and anything from 2^56 up become TimeIndexFirstRowID, the name scanStoredRows
// also uses for the row that carries no record id.
uint64_t TimeRowKey(const Row& row) {
  return row.PK != 0 && row.PK < (uint64_t{1} << 56) ? row.PK : TimeIndexFirstRowID;
}

// The big-endian form makes byte order agree with numeric order: 255 ends in 00 FF and 256 in 01
// 00, so 255 still sorts first. Range bounds depend on this.
types::Bytes PKBytes(uint64_t pk) {
  types::Bytes b(8);
  util::StoreBE64(b.data(), pk);
  return b;
}

// Takes the first index in list order that stores rows and has a registered handler. Callers rely
// on the second condition: they use the handler of the returned index without testing it for null.
// The pointer refers into the list held by indexMeta_, and null means the table has no usable key
// index.
const IndexMeta* Table::KeyIndex() const {
  for (const IndexMeta& m : indexMeta_->Metas()) {
    if (index::StoresRows(m.IndexType) && indexMeta_->Registry().GetHandler(m.IndexType) != nullptr)
      return &m;
  }
  return nullptr;
}

const IndexMeta* Table::FindIndex(std::string_view name) const {
  // The name goes through StoredName first, so it is compared in the form in which index names are
  // kept.
  const std::string stored = StoredName(name);
  for (const IndexMeta& m : indexMeta_->Metas()) {
    if (m.Name() == stored) return &m;
  }
  return nullptr;
}

const IndexMeta* Table::IndexOn(uint8_t position, std::span<const uint8_t> types) const {
  for (const IndexMeta& m : indexMeta_->Metas()) {
    // Only the leading column counts, so an index over several columns is found through its first
    // one alone. The count is tested before FieldIDs[0] is read. When several indexes fit, list
    // order decides, not the order of `types`.
    if (m.FieldCnt > 0 && m.FieldIDs[0] == position &&
        std::find(types.begin(), types.end(), m.IndexType) != types.end())
      return &m;
  }
  return nullptr;
}

Result<uint64_t> Table::LiveRows() const {
  GateScope scope(gate_);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  // The subtraction is capped so that it cannot wrap below zero: with 5 rows in total and a
  // deleted count of 7 it gives 5 - 5 = 0.
  return info_.TotalRows - std::min<uint64_t>(info_.DeletedRows, info_.TotalRows);
}

// Has three outcomes: an error, an empty optional when no row has the key, or the decoded row. A
// table keyed by time answers ErrNotSupported, and one without a key index ErrIndexNotFound, both
// from primaryKeyIndex.
Result<std::optional<Row>> Table::GetRow(uint64_t pk) const {
  GateScope scope(gate_);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  auto key = primaryKeyIndex();
  if (!key) return Fail(key.error());
  index::PrimaryRowReader reader(handle_, (*key)->EntryPage);
  auto stored = reader.Find(pk);
  if (!stored) return Fail(stored.error());
  if (!*stored) return std::nullopt;
  auto row = RowDecoder(*this).DecodeStored(**stored);
  if (!row) return Fail(row.error());
  return std::move(*row);
}

// Turns a scan over stored bytes into a scan over decoded rows. `read` runs the scan with the
// callback it is given; a row that fails to decode ends the walk, and its error is carried out
// through `err`.
Result<void> Table::decodeEach(util::FunctionRef<Result<void>(StoredFn)> read, RowFn fn) const {
  RowDecoder decoder(*this);
  std::optional<Error> err;
  auto r = read([&](index::ByteView stored) {
    auto row = decoder.DecodeStored(stored);
    if (!row) {
      err = row.error();
      return false;
    }
    return fn(*row);
  });
  if (!r) return r;
  // A walk ended by its callback still reports success, so the decoding error has to be looked at
  // separately.
  if (err) return Fail(*err);
  return {};
}

Result<void> Table::ScanRows(const KeyRange& range, RowFn fn) const {
  return decodeEach([&](StoredFn each) { return ScanStored(range, each); }, fn);
}

Result<void> Table::ScanStored(const KeyRange& range, StoredFn fn) const {
  // A pause that never asks for a stop makes this the plain form of the scan below.
  auto never = [] { return false; };
  return ScanStored(range, fn, never);
}

Result<void> Table::ScanStored(const KeyRange& range, StoredFn fn,
                               util::FunctionRef<bool()> pause) const {
  GateScope scope(gate_);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  const IndexMeta* key = KeyIndex();
  if (key == nullptr) return Fail(ErrIndexNotFound);
  index::IndexHandler* h = indexMeta_->Registry().GetHandler(key->IndexType);
  const bool byTime = key->IndexType == page::IndexTypeTime;
  page::ScanScope inOrder(handle_, key->EntryPage);
  RowDecoder decoder(*this);
  std::optional<Error> err;
  auto visit = [&](index::ByteView stored) {
    // A stored row is an 8-byte prefix followed by the row, whose first byte is its schema
    // version. Anything under 9 bytes lacks even that byte.
    if (stored.size() < 9) {
      err = Error(ErrRowDamaged);
      return false;
    }
    if (byTime) {
      // The time index hands over whole data pages: keep the rows in range.
      auto slot = decoder.Slot(stored.subspan(8), key->FieldIDs[0]);
      // A row whose time slot cannot be read is passed over like one out of range, and the walk
      // goes on.
      if (!slot || !inRange(range, *slot)) return true;
    }
    return fn(stored);
  };
  // Only the primary handler is given `pause`; on a table keyed by another index type it is never
  // consulted. That branch also depends on the handler to apply the bounds, since `visit` filters
  // by range for the time index alone.
  auto r = key->IndexType == page::IndexTypePrimary
               ? index::PrimaryHandler::ScanRows(handle_, key->EntryPage, boundOf(range.Low),
                                                 boundOf(range.High), range.IncludeLow,
                                                 range.IncludeHigh, range.Reverse, pause, visit)
               : h->RangeScan(handle_, key->EntryPage, boundOf(range.Low), boundOf(range.High),
                              range.IncludeLow, range.IncludeHigh, range.Reverse, visit);
  if (!r) return r;
  if (err) return Fail(*err);
  return {};
}

// Keeps two failures apart: no key index at all, and a key index of another type, in which rows
// cannot be looked up by primary key.
Result<const IndexMeta*> Table::primaryKeyIndex() const {
  const IndexMeta* key = KeyIndex();
  if (key == nullptr) return Fail(ErrIndexNotFound);
  if (key->IndexType != page::IndexTypePrimary) return Fail(index::ErrNotSupported);
  return key;
}

// Rows come in the order of `pks`, and a key listed twice is delivered twice. One reader serves
// the whole list.
Result<void> Table::FetchStored(std::span<const uint64_t> pks, StoredFn fn) const {
  GateScope scope(gate_);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  auto key = primaryKeyIndex();
  if (!key) return Fail(key.error());
  index::PrimaryRowReader reader(handle_, (*key)->EntryPage);
  for (uint64_t pk : pks) {
    auto row = reader.Find(pk);
    if (!row) return Fail(row.error());
    // A key without a row is skipped silently and `fn` is not called for it. When `fn` returns
    // false the fetch ends early, which still counts as success.
    if (*row && !fn(**row)) break;
  }
  return {};
}

// Walks a secondary index and joins its entries to their rows. Entries with equal keys are
// gathered into a run, and the run's rows are fetched in ascending primary key order, also when
// the walk is reversed. For entries (A,9), (A,4), (B,7) the key B flushes the run {9,4},
// delivering 4 and then 9; row 7 follows after the walk.
Result<void> Table::ScanIndexRows(const IndexMeta& idx, const KeyRange& range,
                                  IndexRowFn fn) const {
  GateScope scope(gate_);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  if (idx.IndexType != page::IndexTypeBTree && idx.IndexType != page::IndexTypeStr)
    return Fail(index::ErrNotSupported);
  auto key = primaryKeyIndex();
  if (!key) return Fail(key.error());
  index::IndexHandler* h = indexMeta_->Registry().GetHandler(idx.IndexType);
  if (h == nullptr) return Fail(ErrIndexNotFound);
  index::PrimaryRowReader reader(handle_, (*key)->EntryPage);
  // The run of equal keys being gathered: its key and its primary keys.
  types::Bytes runKey;
  std::vector<uint64_t> run;
  bool stopped = false;
  std::optional<Error> err;
  // Delivers the gathered run and empties it. The result tells the walk whether to go on: false
  // after `fn` asked to stop or a row lookup failed.
  auto flush = [&] {
    if (!std::is_sorted(run.begin(), run.end())) std::sort(run.begin(), run.end());
    for (uint64_t pk : run) {
      auto row = reader.Find(pk);
      if (!row) {
        err = row.error();
        break;
      }
      // An entry whose row is not found is passed over without an error.
      if (*row && !fn(runKey, **row)) {
        stopped = true;
        break;
      }
    }
    run.clear();
    return !stopped && !err;
  };
  auto visit = [&](index::ByteView e) {
    // An entry is the index key followed by the primary key in 8 big-endian bytes.
    const index::ByteView entryKey = e.first(e.size() - 8);
    // The old run has to go out before runKey is replaced, because flush hands runKey to `fn`.
    if (!run.empty() && !sameKey(entryKey, runKey) && !flush()) return false;
    if (run.empty()) runKey.assign(entryKey.begin(), entryKey.end());
    run.push_back(util::LoadBE64(e.data() + e.size() - 8));
    return true;
  };
  auto r = h->RangeScan(handle_, idx.EntryPage, boundOf(range.Low), boundOf(range.High),
                        range.IncludeLow, range.IncludeHigh, range.Reverse, visit);
  if (!r) return r;
  // No further key arrives to push out the last run, so it is flushed here, unless the caller
  // stopped or a lookup failed.
  if (!stopped && !err && !run.empty()) flush();
  if (err) return Fail(*err);
  return {};
}

// Hands out keys and primary keys without fetching rows, so unlike ScanIndexRows it needs no
// primary key index and also accepts composite indexes.
Result<void> Table::ScanIndex(const IndexMeta& idx, const KeyRange& range, EntryFn fn) const {
  GateScope scope(gate_);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  if (!holdsKeys(idx.IndexType)) return Fail(index::ErrNotSupported);
  index::IndexHandler* h = indexMeta_->Registry().GetHandler(idx.IndexType);
  if (h == nullptr) return Fail(ErrIndexNotFound);
  auto visit = [&](index::ByteView e) {
    return fn(e.first(e.size() - 8), util::LoadBE64(e.data() + e.size() - 8));
  };
  return h->RangeScan(handle_, idx.EntryPage, boundOf(range.Low), boundOf(range.High),
                      range.IncludeLow, range.IncludeHigh, range.Reverse, visit);
}

Result<void> Table::RowsByRecordIDs(std::span<const uint64_t> ids, RowFn fn) const {
  return decodeEach([&](StoredFn each) { return StoredByRecordIDs(ids, each); }, fn);
}

// Needs `ids` in ascending order, because they are searched by halving. Rows come in page order
// rather than in the order of `ids`, and an id listed twice still matches its row once.
Result<void> Table::StoredByRecordIDs(std::span<const uint64_t> ids, StoredFn fn) const {
  GateScope scope(gate_);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  const IndexMeta* key = KeyIndex();
  if (key == nullptr) return Fail(ErrIndexNotFound);
  if (key->IndexType != page::IndexTypeTime) return Fail(index::ErrNotSupported);
  if (ids.empty()) return {};
  index::IndexHandler* h = indexMeta_->Registry().GetHandler(key->IndexType);
  page::ScanScope inOrder(handle_, key->EntryPage);
  auto pages = h->GetDataPageIDs(handle_, key->EntryPage);
  if (!pages) return Fail(pages.error());
  auto wanted = [&](uint64_t id) { return std::binary_search(ids.begin(), ids.end(), id); };
  // A page's bounds cover its marked slots and the first row's copied prefix too:
  // they only say which pages cannot hold a wanted id.
  auto mayHold = [&](uint64_t lo, uint64_t hi) {
    // Finds the first wanted id not below `lo`. With ids {5, 40} and a page spanning 10 to 30 it
    // finds 40, which is past 30, so the page is skipped. When the row without a record id is
    // wanted, no page can be ruled out, as the bounds do not show where it lies.
    auto it = std::lower_bound(ids.begin(), ids.end(), lo);
    return (it != ids.end() && *it <= hi) || wanted(TimeIndexFirstRowID);
  };
  bool more = true;
  for (size_t i = 0; i < pages->size() && more; ++i) {
    const uint32_t id = (*pages)[i];
    auto dp = datapage::DataPage::Load(handle_, id);
    if (!dp) return Fail(dp.error());
    // The kind of page is checked before its bounds are used, so a page of another kind is
    // reported as damage instead of being skipped.
    if (dp->Image()[0] != page::DataIndex)
      return Fail(Error::Wrap(util::Sprintf("page %u", id), datapage::ErrDamagedPage));
    if (!mayHold(dp->MinKey(), dp->MaxKey())) continue;
    auto visited = dp->VisitSlots([&](const datapage::DataPage::Slot& slot) {
      if (slot.deleted || slot.row.size() <= timedatapage::RowPrefixLen) return true;
      const bool keyed = timedatapage::HasRecordID(slot.row);
      if (!wanted(keyed ? util::LoadBE64(slot.row.data()) : TimeIndexFirstRowID)) return true;
      // `more` carries the caller's stop out of the slot visit, so that the loop over the pages
      // ends too.
      more = fn(slot.row);
      return more;
    });
    if (!visited) return Fail(visited.error());
  }
  return {};
}

Result<std::vector<uint64_t>> Table::LookupPKs(const IndexMeta& idx,
                                               std::span<const uint8_t> key) const {
  std::vector<uint64_t> pks;
  auto r = ScanIndex(idx, KeyRange::Equal(types::Bytes(key.begin(), key.end())),
                     [&](std::span<const uint8_t>, uint64_t pk) {
                       pks.push_back(pk);
                       return true;
                     });
  if (!r) return Fail(r.error());
  return pks;
}

// The public form takes the change scope and then calls indexRows, which takes none.
// declareOverRows can therefore call indexRows inside a scope that is already open.
Result<void> Table::IndexExistingRows(std::string_view indexName) {
  ChangeScope scope(gate_, *this);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  return scope.Finish(indexRows(indexName));
}

// The checks, the declaration and the filling share one change scope, and the outcome of them
// together goes to Finish.
Result<IndexMeta> Table::CreateIndexOverRows(std::string_view idxName, uint8_t typ,
                                             std::span<const uint8_t> fields, bool unique) {
  ChangeScope scope(gate_, *this);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  return scope.Finish(declareOverRows(idxName, typ, fields, unique));
}

Result<IndexMeta> Table::declareOverRows(std::string_view idxName, uint8_t typ,
                                         std::span<const uint8_t> fields, bool unique) {
  if (auto r = checkIndexDeclaration(typ, fields, unique); !r) return Fail(r.error());
  // Duplicate keys are looked for before the index is created, so rows that already share a key
  // refuse the call before anything is declared.
  if (unique) {
    if (auto r = checkDistinctKeys(fields); !r) return Fail(r.error());
  }
  auto meta = indexMeta_->CreateIndex(idxName, typ, fields, unique);
  if (!meta) return meta;
  if (auto r = indexRows(idxName); !r) return Fail(r.error());
  // `meta` was obtained before the rows went in. The entry is looked up again so that the caller
  // receives it as it stands after the filling.
  const IndexMeta* filled = FindIndex(idxName);
  return filled != nullptr ? *filled : *meta;
}

// Separates three cases: a readable slot is returned; a column the row holds but cannot decode
// gives nothing; a column the row does not have gives the column's zero slot. A position past the
// schema gives an empty span.
std::optional<std::span<const uint8_t>> Table::RowKey(const RowDecoder& decoder,
                                                      std::span<const uint8_t> row,
                                                      uint8_t position) const {
  if (auto slot = decoder.Slot(row, position)) return *slot;
  if (decoder.Holds(row, position)) return std::nullopt;
  return position < fields_.size() ? ZeroSlot(fields_[position]) : std::span<const uint8_t>();
}

std::optional<std::string> Table::UniqueTuple(const RowDecoder& decoder,
                                              std::span<const uint8_t> row,
                                              std::span<const uint8_t> positions) const {
  std::string key;
  for (uint8_t p : positions) {
    if (p >= fields_.size()) continue;
    const auto slot = RowKey(decoder, row, p);
    // One undecodable or null column takes the whole row out of the uniqueness check, so two rows
    // that are null in the same column do not collide.
    if (!slot || IsNullKey(fields_[p], *slot)) return std::nullopt;
    const types::Bytes c = CanonicalKey(fields_[p], *slot);
    key.append(reinterpret_cast<const char*>(c.data()), c.size());
  }
  return key;
}

Result<void> Table::checkDistinctKeys(std::span<const uint8_t> positions) const {
  RowDecoder decoder(*this);
  // Each row's columns in the form in which one key is one value (index_key.h), kept
  // as strings: their ordering compares the bytes.
  std::vector<std::string> keys;
  auto collect = [&](std::span<const uint8_t> row, uint64_t) {
    // Rows without a tuple add nothing to the list.
    if (auto key = UniqueTuple(decoder, row, positions)) keys.push_back(std::move(*key));
    return true;
  };
  if (auto r = scanStoredRows(collect); !r) return r;
  // Sorting puts equal keys side by side, so one pass over neighbours finds a duplicate: b, a, b
  // becomes a, b, b. The list holds a key for each row that takes part, so memory grows with the
  // table.
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
    return Fail(Error::Wrap("rows share a key", ErrDuplicateKey));
  return {};
}

Result<void> Table::ScanStoredRows(
    util::FunctionRef<bool(std::span<const uint8_t>, uint64_t)> fn) const {
  GateScope scope(gate_);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  return scanStoredRows(fn);
}

// The form without a gate, for callers already inside a change scope, such as checkDistinctKeys
// and indexRows. ScanStoredRows adds the gate and the admission check.
Result<void> Table::scanStoredRows(
    util::FunctionRef<bool(std::span<const uint8_t>, uint64_t)> fn) const {
  const IndexMeta* key = KeyIndex();
  if (key == nullptr) return Fail(ErrIndexNotFound);
  std::optional<Error> err;
  auto visit = [&](index::ByteView stored) {
    if (stored.size() < 9) {
      err = Error(ErrRowDamaged);
      return false;
    }
    // In a time index the leading 8 bytes are a record id only when HasRecordID says so; otherwise
    // the row goes by TimeIndexFirstRowID.
    const bool keyed = key->IndexType != page::IndexTypeTime || timedatapage::HasRecordID(stored);
    return fn(stored.subspan(8), keyed ? util::LoadBE64(stored.data()) : TimeIndexFirstRowID);
  };
  index::IndexHandler* h = indexMeta_->Registry().GetHandler(key->IndexType);
  // Two empty bounds ask for the whole index, walked forward.
  auto r = h->RangeScan(handle_, key->EntryPage, {}, {}, true, true, false, visit);
  if (!r) return r;
  if (err) return Fail(*err);
  return {};
}

Result<void> Table::indexRows(std::string_view indexName) {
  const IndexMeta* target = FindIndex(indexName);
  const IndexMeta* key = KeyIndex();
  if (target == nullptr || key == nullptr) return Fail(ErrIndexNotFound);
  // The key index already holds the rows, so there is nothing to fill.
  if (target == key) return {};
  const uint8_t position = target->FieldIDs[0];
  // The width of the column's slot under the present schema. A key of another width ends the fill
  // with ErrIndexKeyWidth rather than entering the index.
  const size_t width = position < fields_.size() ? types::SlotWidth(fields_[position]) : 0;
  // The name is copied so that the inserts do not depend on `target`, which points into the index
  // list they work on.
  const std::string name = target->Name();
  RowDecoder decoder(*this);
  std::optional<Error> err;
  auto indexRow = [&](std::span<const uint8_t> row, uint64_t pk) {
    // The key is cut by the row's own layout; a row without the column reads it as
    // zero and is indexed under the zero key, one that holds it undecodable is not
    // indexed (no condition matches it).
    const auto slot = RowKey(decoder, row, position);
    if (!slot) return true;
    if (slot->size() != width) {
      err = Error(ErrIndexKeyWidth);
      return false;
    }
    // The callback can only answer with a bool, so the insert error is kept in `err` and returned
    // after the scan.
    if (auto r = indexMeta_->InsertKeyInto(name, *slot, pk, row); !r) {
      err = r.error();
      return false;
    }
    return true;
  };
  if (auto r = scanStoredRows(indexRow); !r) return r;
  if (err) return Fail(*err);
  return {};
}

}  // namespace vexa::core
