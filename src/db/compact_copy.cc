#include "src/db/compact_copy.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/table_page.h"
#include "src/index/btree/primary.h"
#include "src/index/btree/secondary.h"
#include "src/index/composepage/compose_entry_page.h"
#include "src/index/datapage/data_page.h"
#include "src/index/entry_chain.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/util/endian.h"

namespace vexa::core {

namespace {

// Pages written since the cache was last written out at which it is written out
// again (32 MB of frames).
constexpr uint32_t kFlushEvery = 2048;

// Entries of one length laid back to back, handed out in turn.
struct EntryList {
  size_t len = 0;
  std::vector<uint8_t> bytes;
  size_t next = 0;

  size_t Count() const { return len == 0 ? 0 : bytes.size() / len; }
  const uint8_t* At(size_t i) const { return bytes.data() + i * len; }
  // The next entry, nullptr after the last.
  const uint8_t* Next() {
    if (next >= Count()) return nullptr;
    return At(next++);
  }
};

// The copy being written: its header, page handle and catalog.
class CopyWriter {
 public:
  CopyWriter(const HeaderPage& source, File& out) : out_(out), header_(source) {
    header_.NextFreePage = 2;
    header_.TablePage = 0;
    header_.TableCount = 0;
    header_.ModifyTime = NowNanos();
    header_.FreePageStart = header_.FreePageCount = 0;
    header_.FirstWALPage = header_.LastWALPage = 0;
    header_.Exhausted = false;
    handle_ = NewFreshFileHandle(out_, header_);
    catalog_ = std::make_unique<TablePage>(handle_);
  }

  Result<HeaderPage> Write(std::span<Table* const> tables) {
    header_.TablePage = handle_.NewPage();
    if (auto r = catalog_->InitHeader(header_.TablePage); !r) return Fail(r.error());
    catalog_->Init(header_.TablePage);
    for (Table* t : tables) {
      if (auto r = copyTable(*t); !r) return Fail(r.error());
      header_.TableCount += 1;
    }
    if (header_.Exhausted) return Fail(ErrNoPageLeft);
    out_.FlushBufferPool();
    if (auto r = out_.sync(); !r) return Fail(r.error());
    if (auto r = out_.WriteHeader(header_); !r) return Fail(r.error());
    if (auto r = out_.sync(); !r) return Fail(r.error());
    return header_;
  }

 private:
  // Writes the cache out once enough pages were made since the last time. Called only
  // while no page of the copy is pinned.
  void idle() {
    if (header_.NextFreePage - flushedAt_ < kFlushEvery) return;
    out_.FlushBufferPool();
    flushedAt_ = header_.NextFreePage;
  }

  Result<void> copyTable(const Table& src) {
    auto made = catalog_->CreateCopy(src);
    if (!made) return Fail(made.error());
    Table& dst = **made;
    IndexMetaPage& metas = dst.IndexCatalog();
    const IndexMeta* key = src.KeyIndex();
    for (const IndexMeta& m : src.IndexCatalog().Metas()) {
      if (&m != key && index::StoresRows(m.IndexType) &&
          metas.Registry().GetHandler(m.IndexType) != nullptr)
        return Fail(Error::Wrap("compact: table \"" + src.Info().NameString() +
                                    "\": its rows are stored by two indexes",
                                index::ErrNotSupported));
      std::span<const uint8_t> fields(m.FieldIDs.data(), m.FieldCnt);
      if (auto r = metas.CreateIndex(m.Name(), m.IndexType, fields, m.Unique()); !r)
        return Fail(r.error());
    }
    if (key != nullptr) {
      auto r = key->IndexType == page::IndexTypePrimary ? copyKeyedRows(src, dst, *key)
                                                        : copyReadings(src, dst, *key);
      if (!r) return r;
    }
    for (const IndexMeta& m : src.IndexCatalog().Metas()) {
      if (&m == key || metas.Registry().GetHandler(m.IndexType) == nullptr) continue;
      if (auto r = copyEntries(src, dst, m); !r) return r;
    }
    return {};
  }

  // Sets the entry page of the copy's index of `m`'s name.
  static Result<void> setEntryPage(Table& dst, const IndexMeta& m, uint32_t entryPage) {
    return dst.IndexCatalog().SetEntryPage(m.Name(), entryPage);
  }

  // The rows of a table keyed by a primary index: data pages filled in key order,
  // then the tree over them.
  Result<void> copyKeyedRows(const Table& src, Table& dst, const IndexMeta& key) {
    EntryList leaves{btree::PKEntryLen, {}, 0};
    std::optional<datapage::DataPage> page;
    std::optional<Error> err;
    auto scanned = src.ScanStoredRows([&](std::span<const uint8_t> row, uint64_t pk) {
      const size_t stored = datapage::StoredRowPrefixLen + row.size();
      if (!page || page->IsFull(static_cast<uint32_t>(stored))) {
        if (page) {
          page->Save();
          page.reset();
          idle();
        }
        page.emplace(datapage::DataPage::New(handle_));
      }
      uint8_t entry[btree::PKEntryLen];
      util::StoreBE64(entry, pk);
      util::StoreBE32(entry + 8, page->PageID());
      if (auto r = page->AppendRow(std::span<const uint8_t>(entry, 8), row); !r) {
        err = r.error();
        return false;
      }
      leaves.bytes.insert(leaves.bytes.end(), entry, entry + sizeof entry);
      return true;
    });
    if (page) page->Save();
    page.reset();
    if (!scanned) return Fail(scanned.error());
    if (err) return Fail(*err);
    const uint32_t root = btree::BTreePKBuild(
        handle_, [&] { return leaves.Next(); }, [&] { idle(); });
    return setEntryPage(dst, key, root);
  }

  // The rows of a time-series table, through its time index in time order. The first
  // row gets its record id as prefix unless it is record 1 (see the header).
  Result<void> copyReadings(const Table& src, Table& dst, const IndexMeta& key) {
    const IndexMeta& dstKey = *dst.FindIndex(key.Name());
    std::optional<Error> err;
    bool first = true;
    auto scanned = src.ScanTimeOrdered({}, [&](index::ByteView stored, const auto&) {
      const uint64_t id =
          timedatapage::HasRecordID(stored) ? util::LoadBE64(stored.data()) : TimeIndexFirstRowID;
      const index::ByteView row = stored.subspan(datapage::StoredRowPrefixLen);
      auto slot = IndexMetaPage::extractIndexKey(row, dstKey, dst.Fields(), dst.ActiveVersion(),
                                                 dst.Versions());
      if (!slot) {
        err = Error(ErrKeyColumnMissing);
        return false;
      }
      Result<void> r = first && id != TimeIndexFirstRowID
                           ? firstReading(dst, key, *slot, id, row)
                           : dst.IndexCatalog().InsertKeyInto(key.Name(), *slot, id, row);
      first = false;
      if (!r) {
        err = r.error();
        return false;
      }
      idle();
      return true;
    });
    if (!scanned) return Fail(scanned.error());
    if (err) return Fail(*err);
    return {};
  }

  // The time index's first entry page and data page for a first row that keeps its
  // record id `id`.
  Result<void> firstReading(Table& dst, const IndexMeta& key, index::ByteView slot, uint64_t id,
                            index::ByteView row) {
    auto dp = timedatapage::CreateDataPageWithID(handle_, id, row);
    if (!dp) return Fail(dp.error());
    std::vector<uint8_t> entry(slot.begin(), slot.end());
    entry.resize(slot.size() + 4);
    util::StoreBE32(entry.data() + slot.size(), *dp);
    uint32_t entryPage = 0;
    if (auto r = index::writeToNewIndexPage(handle_, entryPage, entry, 0); !r) return r;
    return setEntryPage(dst, key, entryPage);
  }

  // The entries of B-tree index `m` (in the source's key order) or of a composite
  // index (sorted here), built into full pages.
  Result<void> copyEntries(const Table& src, Table& dst, const IndexMeta& m) {
    EntryList list;
    std::optional<Error> err;
    auto scanned =
        src.ScanIndex(m, KeyRange::All(), [&](std::span<const uint8_t> key, uint64_t pk) {
          if (list.len == 0) list.len = key.size() + 8;
          if (key.size() + 8 != list.len) {
            err = Error::Wrap("compact: index \"" + m.Name() + "\" holds keys of two lengths",
                              ErrIndexKeyWidth);
            return false;
          }
          const size_t at = list.bytes.size();
          list.bytes.resize(at + list.len);
          std::copy(key.begin(), key.end(), list.bytes.begin() + static_cast<ptrdiff_t>(at));
          util::StoreBE64(list.bytes.data() + at + key.size(), pk);
          return true;
        });
    if (!scanned) return Fail(scanned.error());
    if (err) return Fail(*err);
    if (list.Count() == 0) return {};
    Result<uint32_t> root =
        m.IndexType == page::IndexTypeCompose
            ? composeChain(list)
            : btree::SBTBuild(
                  handle_, list.len, [&] { return list.Next(); }, [&] { idle(); });
    if (!root) return Fail(root.error());
    return setEntryPage(dst, m, *root);
  }

  // A composite index's chain: its entries sorted by key, then by primary key.
  Result<uint32_t> composeChain(EntryList& list) {
    const size_t k = list.len - composepage::pkIDLen;
    std::vector<uint32_t> order(list.Count());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const int c = composepage::compareComposeKey(list.At(a), list.At(b), k);
      if (c != 0) return c < 0;
      return util::LoadBE64(list.At(a) + k) < util::LoadBE64(list.At(b) + k);
    });
    size_t i = 0;
    return index::buildChain(
        handle_, list.len,
        [&]() -> const uint8_t* { return i < order.size() ? list.At(order[i++]) : nullptr; },
        [&] { idle(); });
  }

  File& out_;
  HeaderPage header_;
  page::HandleDb handle_;
  std::unique_ptr<TablePage> catalog_;
  uint32_t flushedAt_ = 2;
};

}  // namespace

Result<HeaderPage> WriteCompactCopy(const HeaderPage& source, std::span<Table* const> tables,
                                    File& out) {
  CopyWriter writer(source, out);
  return writer.Write(tables);
}

}  // namespace vexa::core
