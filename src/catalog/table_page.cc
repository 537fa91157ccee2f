/*
 * Keeps the chain of catalog pages and the open Table objects in step while tables are loaded,
 * created, dropped and restored. Init rebuilds tables_ from the chain. Create and CreateCopy run
 * their checks and then both go through place, which writes the record and adds the object last.
 * Drop and RestoreState move objects between tables_, dropped_ and the caller instead of
 * destroying them, so pointers held elsewhere stay valid. hdr_.PageID and lastPageID_ name the two
 * ends of the chain, and appending relies on both.
 */
#include "src/catalog/table_page.h"

#include <algorithm>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/storage/page_chain.h"

namespace vexa::core {

using types::FieldInfo;

TablePage::TablePage(page::HandleDb handle, const index::ComposeType* registry)
    : handle_(std::move(handle)), registry_(registry) {
  hdr_.Type = page::TableIndex;
}

Result<void> TablePage::InitHeader(uint32_t pageID) {
  FreshEmptyPage(handle_, pageID, page::TableIndex);
  return {};
}

void TablePage::Init(uint32_t pageID) {
  hdrSize_ = page::PageHdrSize;
  tableInfoSize_ = TableInfoSize;
  tables_.clear();
  hdr_ = page::PageHdr{};
  hdr_.Type = page::TableIndex;
  hdr_.PageID = pageID;
  lastPageID_ = 0;
  ChainWalk walk;
  while (pageID != 0 && walk.Visit(pageID)) {
    // Set before the read, so an unreadable page still counts as the end of the chain and place
    // hands that page, not the one before it, to ChainAppendSlot.
    lastPageID_ = pageID;
    auto ref = handle_.Read(pageID);
    if (!ref) break;
    const uint8_t* img = ref->data();
    uint32_t use = ClampedUseSize(img);
    uint32_t off = hdrSize_;
    // Only the fixed record has to fit here. A schema area that claims more than is left pushes
    // off past use and ends the loop.
    while (off + tableInfoSize_ <= use) {
      TableInfo info = TableInfo::Decode(img + off);
      if (!info.Deleted()) {
        SchemaRead schema = readSchema(handle_, pageID, static_cast<uint16_t>(off + tableInfoSize_),
                                       info.FieldAllocateSize);
        auto indexMeta = std::make_unique<IndexMetaPage>(handle_, registry_);
        indexMeta->Init(info.FirstIndexID);
        tables_.push_back(std::make_unique<Table>(
            info, std::move(schema.Fields), handle_, std::move(indexMeta), pageID, off,
            schema.Offset, schema.ActiveVersion, std::move(schema.Versions)));
      }
      // Deleted records are stepped over as well, since their area size is what locates the next
      // record: 20 + 80 + 256 = 356.
      off += tableInfoSize_ + info.FieldAllocateSize;
    }
    pageID = page::NextPageOf(img);
  }
}

Result<Table*> TablePage::Create(std::string_view name, std::vector<FieldInfo> fields) {
  if (name.size() > TableNameSize) return Fail(ErrTableNameTooLong);
  // NameString gives the stored form, so the new name is compared in that form too: "taken"
  // followed by a zero byte and "x" clashes with "taken".
  std::string stored = StoredName(name);
  for (const auto& t : tables_) {
    if (!t->Info().Deleted() && t->Info().NameString() == stored) return Fail(ErrTableExists);
  }
  size_t n = fields.size();
  if (n == 0 || n > MaxCreateFields) return Fail(ErrInvalidFieldCount);
  // Each name counts 2 bytes extra and the list 1 more: ID, Name and Age give 1 + 4 + 6 + 5 = 16.
  uint32_t realFieldSize = 1;
  for (const FieldInfo& f : fields) {
    realFieldSize += static_cast<uint32_t>(f.FieldName.size()) + 2;
  }
  // 16 doubles to 32 and is raised to the minimum of 256, while 301 gives 602. The limit below,
  // 16384 - 20 - 80 = 16284, also keeps the later cast to uint16_t exact.
  uint32_t allocateSize = std::max(2 * realFieldSize, MinFieldAllocateSize);
  // The schema area must fit a catalog page beside its header and the record.
  if (allocateSize > page::PageSize - page::PageHdrSize - TableInfoSize) {
    return Fail(ErrFieldAllocateTooLarge);
  }
  for (const FieldInfo& f : fields) {
    if (f.FieldName.size() > MaxFieldNameSize) return Fail(ErrSchemaLimit);
    if (types::GetSize(f.FieldType) == 0) return Fail(ErrUnknownFieldType);
  }

  TableInfo info;
  std::copy(name.begin(), name.end(), info.Name.begin());
  info.FieldCount = info.ActiveFieldCount = static_cast<uint8_t>(n);
  info.RowSize = types::CalcRowSize(fields);
  info.FieldAllocateSize = static_cast<uint16_t>(allocateSize);
  // The initial schema: every field, one version numbered 1 listing them all.
  std::vector<uint8_t> positions(n);
  for (size_t i = 0; i < n; ++i) positions[i] = static_cast<uint8_t>(i);
  return place(info, std::move(fields), {{1, std::move(positions)}}, 1);
}

Result<Table*> TablePage::CreateCopy(const Table& src) {
  if (Find(src.Info().NameString()) != nullptr) return Fail(ErrTableExists);
  TableInfo info = src.Info();
  info.Flag = 0;
  // The source's overflow page belongs to another database, so its number must not reach the new
  // record.
  info.FirstOverflow = info.LastOverflow = 0;
  return place(info, src.Fields(), src.Versions(), src.ActiveVersion());
}

Result<Table*> TablePage::place(TableInfo info, std::vector<FieldInfo> fields,
                                std::vector<SchemaVersion> versions, uint8_t activeVersion) {
  const uint32_t allocateSize = info.FieldAllocateSize;
  // The catalog page that takes the record.
  auto slot = ChainAppendSlot(handle_, page::TableIndex, hdr_.PageID, lastPageID_,
                              tableInfoSize_ + allocateSize);
  if (!slot) return Fail(slot.error());
  uint32_t offset = slot->offset;

  info.FirstData = info.LastData = handle_.NewPage();
  FreshEmptyPage(handle_, info.FirstData, page::DataIndex);
  info.FirstHeap = info.LastHeap = handle_.NewPage();
  FreshEmptyPage(handle_, info.FirstHeap, page::HeapIndex);

  auto indexMeta = std::make_unique<IndexMetaPage>(handle_, registry_);
  uint32_t indexPage = handle_.NewPage();
  indexMeta->Init(indexPage);
  if (auto r = indexMeta->InitHeader(indexPage); !r) return Fail(r.error());
  info.FirstIndexID = info.LastIndexID = indexPage;
  slot->page.MakeWritable();
  uint8_t* img = slot->page.mut();
  // Encoded only after the page ids are filled in; an earlier copy would store them unset.
  info.Encode(img + offset);

  uint32_t pos = offset + tableInfoSize_;
  auto table =
      std::make_unique<Table>(info, std::move(fields), handle_, std::move(indexMeta), lastPageID_,
                              offset, FieldOffset{}, activeVersion, std::move(versions));
  types::Bytes schema = table->serializeSchema();
  page::SetUseSize(img, offset + tableInfoSize_ + allocateSize);
  // The last SchemaLinkSize bytes of the area belong to the link, so the schema must fit in front
  // of them.
  if (schema.size() + SchemaLinkSize <= allocateSize) {
    // The whole record in the schema area, its link left zero.
    std::copy(schema.begin(), schema.end(), img + pos);
    table->SetCurOffset(
        FieldOffset{lastPageID_, static_cast<uint16_t>(pos), static_cast<uint16_t>(schema.size())});
  } else {
    // A copied schema that spills into an overflow page, as its table's did.
    if (auto r = table->writeSchema(); !r) return Fail(r.error());
    if (auto r = table->saveTableInfo(); !r) return Fail(r.error());
  }
  tables_.push_back(std::move(table));
  return tables_.back().get();
}

Result<void> TablePage::Drop(std::string_view name) {
  auto it = std::find_if(tables_.begin(), tables_.end(), [&](const std::unique_ptr<Table>& t) {
    return !t->Dropped() && t->Info().NameString() == StoredName(name);
  });
  if (it == tables_.end()) return Fail(ErrTableNotFound);
  // The record is marked first: if that fails, the table stays live both on its page and in
  // tables_.
  if (auto r = (*it)->MarkDropped(); !r) return r;
  dropped_.push_back(std::move(*it));
  tables_.erase(it);
  return {};
}

void TablePage::TakeOverTables(TablePage& old) {
  for (auto& fresh : tables_) {
    for (auto& kept : old.tables_) {
      if (kept == nullptr || kept->Info().NameString() != fresh->Info().NameString()) continue;
      // The storage must move before the next line, which destroys the freshly loaded object.
      kept->MoveStorageFrom(*fresh);
      fresh = std::move(kept);
      break;
    }
  }
  for (auto& t : old.dropped_) dropped_.push_back(std::move(t));
  old.tables_.clear();
  old.dropped_.clear();
}

void TablePage::SaveState(CatalogSnapshot& s) const {
  s.tables.clear();
  for (const auto& t : tables_) s.tables.push_back(t.get());
  // A count is enough because Drop only appends to dropped_; RestoreState pops back down to it.
  s.dropped = dropped_.size();
  s.hdr = hdr_;
  s.lastPageID = lastPageID_;
}

std::vector<std::unique_ptr<Table>> TablePage::RestoreState(const CatalogSnapshot& s) {
  // Every table object the catalog holds now that was live then, or is new since.
  std::vector<std::unique_ptr<Table>> pool = std::move(tables_);
  tables_.clear();
  while (dropped_.size() > s.dropped) {
    pool.push_back(std::move(dropped_.back()));
    dropped_.pop_back();
  }
  // Rebuilds the saved order. With A and B saved, B dropped and C created since, the pool holds A,
  // C and B; tables_ becomes A, B and C is returned.
  for (Table* live : s.tables) {
    auto it =
        std::find_if(pool.begin(), pool.end(), [&](const auto& t) { return t.get() == live; });
    if (it == pool.end()) continue;
    tables_.push_back(std::move(*it));
    pool.erase(it);
  }
  hdr_ = s.hdr;
  lastPageID_ = s.lastPageID;
  return pool;
}

Table* TablePage::Find(std::string_view name) const {
  for (const auto& t : tables_) {
    if (!t->Info().Deleted() && t->Info().NameString() == name) return t.get();
  }
  return nullptr;
}

}  // namespace vexa::core
