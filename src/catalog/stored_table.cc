/*
 * Keeps one table's record, schema and row encoding in memory in step with their stored pages. A
 * table is rebuilt from a fixed-layout record and a schema area behind it, whose record may
 * continue on an overflow page. Each schema change appends a new version and rebuilds the cached
 * row layout, and stored rows keep the version byte they were written with. An insert enters the
 * gate, takes the next key from the row counter, encodes the row by that layout, lets the indexes
 * check it, and only then stores it and saves the counters. Snapshots carry the in-memory half of
 * this state, so they must be restored together with the pages.
 */
#include "src/catalog/stored_table.h"

#include <algorithm>
#include <utility>

#include "src/catalog/errors.h"
#include "src/catalog/heap_page.h"
#include "src/catalog/index_key.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/long_value.h"
#include "src/catalog/table_snapshot.h"
#include "src/index/datapage/data_page.h"
#include "src/index/time_page_ranges.h"
#include "src/storage/page_chain.h"
#include "src/util/bytes.h"
#include "src/util/endian.h"

namespace vexa::core {

using types::Bytes;
using types::FieldInfo;

// ---------------------------------------------------------------------------
// TableInfo

TableInfo TableInfo::Decode(const uint8_t* p) {
  // The offsets are the stored format, little-endian, and must match Encode and EncodeChanging
  // byte for byte. Byte 27 and bytes 61 to 63 carry nothing: they are skipped here and written as
  // zero by Encode.
  TableInfo t;
  std::copy_n(p, TableNameSize, t.Name.begin());
  t.Flag = p[24];
  t.FieldCount = p[25];
  t.ActiveFieldCount = p[26];
  t.DeletedRows = util::LoadLE32(p + 28);
  t.TotalRows = util::LoadLE64(p + 32);
  t.FirstHeap = util::LoadLE32(p + 40);
  t.LastHeap = util::LoadLE32(p + 44);
  t.FirstData = util::LoadLE32(p + 48);
  t.LastData = util::LoadLE32(p + 52);
  t.RowSize = util::LoadLE16(p + 56);
  t.FieldAllocateSize = util::LoadLE16(p + 58);
  t.IndexCount = p[60];
  t.FirstIndexID = util::LoadLE32(p + 64);
  t.LastIndexID = util::LoadLE32(p + 68);
  t.FirstOverflow = util::LoadLE32(p + 72);
  t.LastOverflow = util::LoadLE32(p + 76);
  return t;
}

// Writes the whole record, including the page links and sizes that EncodeChanging leaves alone. A
// caller that changes one of those, as ForgetPages does, has to come through here for the change
// to reach the page.
void TableInfo::Encode(uint8_t* p) const {
  std::copy(Name.begin(), Name.end(), p);
  p[24] = Flag;
  p[27] = 0;
  util::StoreLE32(p + 40, FirstHeap);
  util::StoreLE32(p + 44, LastHeap);
  util::StoreLE32(p + 48, FirstData);
  util::StoreLE32(p + 52, LastData);
  util::StoreLE16(p + 56, RowSize);
  util::StoreLE16(p + 58, FieldAllocateSize);
  p[60] = IndexCount;
  std::fill_n(p + 61, 3, 0);
  util::StoreLE32(p + 64, FirstIndexID);
  util::StoreLE32(p + 68, LastIndexID);
  EncodeChanging(p);
}

// Writes just the column counts, the row counters and the overflow links, and leaves every other
// byte of the stored record as it is. saveTableInfo uses this on each insert and schema change, so
// a new member that changes at those times must be written here and not in Encode alone.
void TableInfo::EncodeChanging(uint8_t* p) const {
  p[25] = FieldCount;
  p[26] = ActiveFieldCount;
  util::StoreLE32(p + 28, DeletedRows);
  util::StoreLE64(p + 32, TotalRows);
  util::StoreLE32(p + 72, FirstOverflow);
  util::StoreLE32(p + 76, LastOverflow);
}

std::string TableInfo::NameString() const { return util::BytesToString(Name); }

// Cuts a name to what the record can hold: first to TableNameSize bytes, then at the first NUL.
// When there is no NUL, find gives npos and the whole cut name stays, while "abc\0x" becomes
// "abc".
std::string StoredName(std::string_view name) {
  name = name.substr(0, TableNameSize);
  return std::string(name.substr(0, name.find('\0')));
}

// ---------------------------------------------------------------------------
// Table: records and accessors

Table::Table(TableInfo info, std::vector<FieldInfo> fields, page::HandleDb handle,
             std::unique_ptr<IndexMetaPage> indexMeta, uint32_t tablePageID,
             uint32_t tableStartOffset, FieldOffset curOffset, uint8_t activeVersion,
             std::vector<SchemaVersion> versions)
    : info_(info),
      fields_(std::move(fields)),
      handle_(std::move(handle)),
      indexMeta_(std::move(indexMeta)),
      tablePageID_(tablePageID),
      tableStartOffset_(tableStartOffset),
      curOffset_(curOffset),
      activeVersion_(activeVersion),
      versions_(std::move(versions)) {
  // The slots, the row size and the name flags are not passed in. They are derived from fields_,
  // versions_ and activeVersion_, so those must be in place first.
  resolveRowLayout();
}

Table::~Table() = default;

// Gives null for a number that no version has. Callers in this file then treat the table or row as
// having no columns instead of failing. The pointer leads into versions_ and does not outlive a
// change of that vector.
const SchemaVersion* Table::getVersion(uint8_t number) const {
  for (const SchemaVersion& v : versions_) {
    if (v.Version == number) return &v;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Schema record

namespace {

// Must count exactly what serializeSchema writes, since the limit check relies on it before
// anything is changed. Columns with names of 3, 4 and 1 bytes and one version of three positions
// take 3 + (5 + 6 + 3) + (2 + 3) = 22 bytes.
size_t schemaRecordSize(std::span<const FieldInfo> fields,
                        std::span<const SchemaVersion> versions) {
  size_t n = 3;  // active version, entry count, version count
  for (const FieldInfo& f : fields) n += 2 + f.FieldName.size();
  for (const SchemaVersion& v : versions) n += 2 + v.FieldIndices.size();
  return n;
}

// Decodes a gathered schema record; stops quietly where the data runs short.
void decodeSchema(std::span<const uint8_t> b, SchemaRead& out) {
  // The data is the whole gathered area, usually longer than the record, so the counts inside
  // decide where decoding ends and trailing bytes are ignored.
  if (b.size() < 2) return;
  out.ActiveVersion = b[0];
  size_t count = b[1];
  size_t pos = 2;
  bool cut = false;
  for (size_t i = 0; i < count; ++i) {
    if (pos + 2 > b.size()) {
      cut = true;
      break;
    }
    uint8_t type = b[pos];
    size_t len = b[pos + 1];
    if (pos + 2 + len > b.size()) {
      pos += 2;
      cut = true;
      break;
    }
    // The nullable bit moves into its own flag, and serializeSchema merges it back. The remaining
    // type code is kept as stored.
    out.Fields.push_back(FieldInfo{static_cast<uint8_t>(type & ~types::NullableTypeBit),
                                   std::string(reinterpret_cast<const char*>(&b[pos + 2]), len),
                                   (type & types::NullableTypeBit) != 0});
    pos += 2 + len;
  }
  if (pos >= b.size()) return;
  size_t versions = b[pos++];
  for (size_t i = 0; i < versions; ++i) {
    if (pos + 2 > b.size()) return;
    SchemaVersion v;
    v.Version = b[pos];
    size_t n = b[pos + 1];
    if (pos + 2 + n > b.size()) {
      v.FieldIndices.assign(n, 0);
      pos += 2;
      cut = true;
    } else {
      v.FieldIndices.assign(b.begin() + pos + 2, b.begin() + pos + 2 + n);
      pos += 2 + n;
    }
    out.Versions.push_back(std::move(v));
  }
  // A caller can tell a record that ran short from a whole one by this flag alone, because
  // whatever was decoded before the cut stays in the result.
  out.Complete = !cut;
}

}  // namespace

// Gathers the chunks of a schema record by following the link at the end of each area, then
// decodes them as one run of bytes, so an entry may straddle two pages. A first page that cannot
// be read is taken as zeros, which decode to no columns and no versions.
SchemaRead readSchema(const page::HandleDb& handle, uint32_t pageID, uint16_t startOff,
                      uint16_t allocSize) {
  static constexpr std::array<uint8_t, page::PageSize> kZeros{};
  SchemaRead out;
  Bytes data;
  page::PageRef ref;
  const uint8_t* img = kZeros.data();
  if (auto first = handle.Read(pageID)) {
    ref = std::move(*first);
    img = ref.data();
  }
  ChainWalk walk;
  walk.Visit(pageID);
  while (true) {
    // Every chunk's area has the same size, and its last SchemaLinkSize bytes are the link. With
    // an area of 256 bytes at offset 100 and a 6-byte link, the chunk is bytes 100 to 349 and the
    // link starts at 350.
    uint32_t end = static_cast<uint16_t>(startOff + allocSize - SchemaLinkSize);
    if (end > page::PageSize) end = page::PageSize - SchemaLinkSize;
    if (startOff < page::PageSize && end > startOff) {
      data.insert(data.end(), img + startOff, img + end);
    }
    out.Offset = FieldOffset{pageID, static_cast<uint16_t>(end), 0};
    if (end + SchemaLinkSize > page::PageSize) break;
    uint32_t next = util::LoadLE32(img + end);
    uint16_t nextOff = util::LoadLE16(img + end + 4);
    // The chain ends at a zero link, at a page the walk refuses, or at one that cannot be read.
    // The chunks gathered so far are decoded in each case.
    if (next == 0 || !walk.Visit(next)) break;
    auto nextRef = handle.Read(next);
    if (!nextRef) break;
    ref = std::move(*nextRef);
    img = ref.data();
    pageID = next;
    startOff = nextOff;
  }
  decodeSchema(data, out);
  return out;
}

// Column entries are written in master order, dropped ones included, because versions refer to
// columns by their position in this list. The order of the parts must stay that of decodeSchema.
Bytes Table::serializeSchema() const {
  Bytes out;
  out.reserve(schemaRecordSize(fields_, versions_));
  out.push_back(activeVersion_);
  out.push_back(static_cast<uint8_t>(fields_.size()));
  for (const FieldInfo& f : fields_) {
    out.push_back(f.Nullable ? (f.FieldType | types::NullableTypeBit) : f.FieldType);
    out.push_back(static_cast<uint8_t>(f.FieldName.size()));
    out.insert(out.end(), f.FieldName.begin(), f.FieldName.end());
  }
  out.push_back(static_cast<uint8_t>(versions_.size()));
  for (const SchemaVersion& v : versions_) {
    out.push_back(v.Version);
    out.push_back(static_cast<uint8_t>(v.FieldIndices.size()));
    out.insert(out.end(), v.FieldIndices.begin(), v.FieldIndices.end());
  }
  return out;
}

namespace {

// Writes a schema chunk at `start` of `img`, followed by its link: to page `next`
// (offset 20), or a zero link when `next` is 0 and the link fits the page.
void putSchemaChunk(uint8_t* img, uint32_t start, std::span<const uint8_t> chunk, uint32_t next) {
  std::copy(chunk.begin(), chunk.end(), img + start);
  const uint32_t link = start + static_cast<uint32_t>(chunk.size());
  if (next != 0) {
    util::StoreLE32(img + link, next);
    util::StoreLE16(img + link + 4, page::PageHdrSize);
  } else if (link + SchemaLinkSize <= page::PageSize) {
    std::fill_n(img + link, SchemaLinkSize, 0);
  }
}

}  // namespace

// Both pages are read (or the overflow page allocated) before either changes, so a
// page that cannot be read leaves the stored schema as it was.
Result<void> Table::writeSchema() {
  Bytes data = serializeSchema();
  // The record may fill two areas of this size, one behind the table record and one on the
  // overflow page, each giving up its last bytes to a link. A record that needs more than both is
  // refused here before any page is touched.
  uint32_t alloc = info_.FieldAllocateSize;
  if (alloc <= SchemaLinkSize) return Fail(ErrSchemaLimit);
  uint32_t capacity = alloc - SchemaLinkSize;
  if (data.size() > 2 * capacity) return Fail(ErrSchemaLimit);
  uint32_t start = tableStartOffset_ + TableInfoSize;
  bool spills = data.size() > capacity;
  if (start + alloc > page::PageSize || (spills && page::PageHdrSize + alloc > page::PageSize)) {
    return Fail(ErrSchemaAreaInvalid);
  }

  auto catalog = handle_.Read(tablePageID_);
  if (!catalog) return Fail(catalog.error());
  HeapPage overflow;
  if (spills) {
    // The overflow page from an earlier spill is reused and its chunk overwritten. A new one is
    // entered in info_ only in memory, so the caller must save the table record afterwards, as
    // commitSchemaChange does, or the page is not linked from it.
    if (info_.LastOverflow != 0) {
      auto loaded = LoadHeapPage(handle_, info_.LastOverflow);
      if (!loaded) return Fail(loaded.error());
      overflow = std::move(*loaded);
    } else {
      overflow = NewHeapPage(handle_, page::DataOverflowPage);
      info_.FirstOverflow = info_.LastOverflow = overflow.PageID();
    }
  }

  const std::span<const uint8_t> record(data);
  const size_t first = std::min<size_t>(capacity, data.size());
  catalog->MakeWritable();
  // A first chunk that spills fills its capacity exactly, so the link behind it lands at start +
  // capacity, the place where readSchema looks for it.
  putSchemaChunk(catalog->mut(), start, record.first(first), spills ? info_.LastOverflow : 0);
  if (!spills) {
    curOffset_.PageID = tablePageID_;
    curOffset_.StartOffset = static_cast<uint16_t>(start);
    return {};
  }
  // The overflow page's used size covers its chunk and link, so that the commit log
  // carries them.
  overflow.Page.MakeWritable();
  uint8_t* img = overflow.Page.mut();
  putSchemaChunk(img, page::PageHdrSize, record.subspan(first), 0);
  page::SetUseSize(img, page::PageHdrSize + alloc);
  curOffset_.PageID = info_.LastOverflow;
  curOffset_.StartOffset = page::PageHdrSize;
  return {};
}

// Any change other than an insert may move or remove rows, so the cached time ranges are forgotten
// even before the gate is asked. An insert keeps them, and insertRow maintains them itself. When
// the gate refuses entry the pointer is dropped, and admit reports the error held in entered_.
ChangeScope::ChangeScope(OpGate* gate, Table& t, bool insert) : gate_(gate), table_(t) {
  if (!insert) t.ForgetTimeRanges();
  if (gate_ == nullptr) return;
  entered_ = gate_->EnterChange(t);
  if (!entered_) gate_ = nullptr;
}

// The dropped flag is looked at only after the scope has been found open, so each public operation
// must build its scope first and call this second.
Result<void> Table::admit(const GateScope& scope) const {
  if (!scope.Open()) return Fail(util::ErrClosed);
  if (Dropped()) return Fail(ErrTableDropped);
  return {};
}

Result<void> Table::admit(const ChangeScope& scope) const {
  if (!scope.Entered()) return Fail(scope.Entered().error());
  if (Dropped()) return Fail(ErrTableDropped);
  return {};
}

Result<void> Table::MarkDropped() {
  if (tableStartOffset_ + TableInfoSize > page::PageSize) return Fail(ErrSchemaAreaInvalid);
  // The page is made writable before the flag changes in memory, so a page that cannot be modified
  // leaves the table undropped in both places. Only the flag byte, at its offset 24 in the record,
  // is written.
  auto ref = handle_.Modify(tablePageID_);
  if (!ref) return Fail(ref.error());
  info_.Flag |= 0x80;
  ref->mut()[tableStartOffset_ + 24] = info_.Flag;
  return {};
}

Result<void> Table::ForgetPages() {
  // The area must be at least as long as its link, otherwise the clearing below would run back
  // into the table record that was just written.
  const uint32_t end = tableStartOffset_ + TableInfoSize + info_.FieldAllocateSize;
  if (end > page::PageSize || info_.FieldAllocateSize < SchemaLinkSize)
    return Fail(ErrSchemaAreaInvalid);
  auto ref = handle_.Modify(tablePageID_);
  if (!ref) return Fail(ref.error());
  // With every page link at zero, in the record and at the end of the schema area, nothing leads
  // from this table to its former pages any more. The part of the schema held in the area itself
  // is left as it is.
  info_.FirstHeap = info_.LastHeap = info_.FirstData = info_.LastData = 0;
  info_.FirstIndexID = info_.LastIndexID = info_.FirstOverflow = info_.LastOverflow = 0;
  info_.Encode(ref->mut() + tableStartOffset_);
  std::fill_n(ref->mut() + end - SchemaLinkSize, SchemaLinkSize, uint8_t{0});
  return {};
}

void Table::SaveState(TableSnapshot& s) const {
  s.info = info_;
  s.curOffset = curOffset_;
  s.activeVersion = activeVersion_;
  indexMeta_->SaveState(s.index);
  // Released chains are only appended between snapshots, so their count is enough to find the
  // later ones again.
  s.released = released_.size();
  // The column and version lists are copied only when the snapshot holds another generation. A
  // snapshot object that is reused while the schema stays the same costs no vector copies.
  if (s.schemaGen != schemaGen_) {
    s.fields = fields_;
    s.versions = versions_;
    s.schemaGen = schemaGen_;
  }
}

// Puts back the in-memory state only, so the caller has to restore the pages as well. keysGiven_
// is deliberately not touched: insertRow needs it to recognise keys that were given before the
// undo.
void Table::RestoreState(const TableSnapshot& s) {
  // The pages went back too: the time ranges may no longer match them.
  ForgetTimeRanges();
  info_ = s.info;
  curOffset_ = s.curOffset;
  activeVersion_ = s.activeVersion;
  indexMeta_->RestoreState(s.index);
  // Chains released after the snapshot belong to rows that are back in place, so they must not be
  // handed out for release. The list may also be shorter than at the snapshot if it was taken in
  // between, and then it stays as it is.
  if (released_.size() > s.released) released_.resize(s.released);
  // Equal generations mean the same columns and versions, so the lists and the row layout derived
  // from them can stay.
  if (schemaGen_ != s.schemaGen) {
    fields_ = s.fields;
    versions_ = s.versions;
    schemaGen_ = s.schemaGen;
    resolveRowLayout();
  }
}

// Takes over the record, schema, handle and index metadata of another table object, while this
// object keeps its address, its gate and its write callback. Pointers to it therefore stay valid.
// The other table has lost its index metadata afterwards and must not be used as a table again.
void Table::MoveStorageFrom(Table& fresh) {
  ForgetTimeRanges();
  info_ = fresh.info_;
  fields_ = std::move(fresh.fields_);
  handle_ = std::move(fresh.handle_);
  indexMeta_ = std::move(fresh.indexMeta_);
  tablePageID_ = fresh.tablePageID_;
  tableStartOffset_ = fresh.tableStartOffset_;
  curOffset_ = fresh.curOffset_;
  activeVersion_ = fresh.activeVersion_;
  versions_ = std::move(fresh.versions_);
  // A new generation: snapshots taken before hold the columns of the old file.
  schemaGen_ = std::max(schemaGen_, fresh.schemaGen_) + 1;
  resolveRowLayout();
}

Result<void> Table::saveTableInfo() {
  if (tableStartOffset_ + TableInfoSize > page::PageSize) return Fail(ErrSchemaAreaInvalid);
  // The declared range covers the whole record although EncodeChanging writes only parts of it, so
  // no changed byte can fall outside what is announced.
  auto ref = handle_.Modify(tablePageID_, page::Change::Range(tableStartOffset_, TableInfoSize));
  if (!ref) return Fail(ref.error());
  info_.EncodeChanging(ref->mut() + tableStartOffset_);
  return {};
}

// ---------------------------------------------------------------------------
// Schema changes

Result<void> Table::checkSchemaLimits(std::span<const FieldInfo> fields,
                                      std::span<const SchemaVersion> versions) const {
  if (fields.size() > MaxSchemaFields || versions.size() > MaxSchemaVersions) {
    return Fail(ErrSchemaLimit);
  }
  for (const FieldInfo& f : fields) {
    if (f.FieldName.size() > MaxFieldNameSize) return Fail(ErrSchemaLimit);
  }
  // The same bound that writeSchema applies. Testing it here lets a change be refused while
  // fields_ and versions_ are still untouched.
  size_t alloc = info_.FieldAllocateSize;
  if (alloc <= SchemaLinkSize ||
      schemaRecordSize(fields, versions) > 2 * (alloc - SchemaLinkSize)) {
    return Fail(ErrSchemaLimit);
  }
  return {};
}

Result<void> Table::commitSchemaChange(std::vector<FieldInfo> fields,
                                       std::vector<uint8_t> positions, int activeDelta) {
  // The next version number must not wrap past 255.
  if (activeVersion_ == 0xFF) return Fail(ErrSchemaLimit);
  // Old versions are never removed, because stored rows name the one they were written with in
  // their first byte. A change works on copies until the limits have passed.
  std::vector<SchemaVersion> versions = versions_;
  versions.push_back(SchemaVersion{static_cast<uint8_t>(activeVersion_ + 1), std::move(positions)});
  if (auto r = checkSchemaLimits(fields, versions); !r) return r;

  // Within the limits: change memory, then storage.
  info_.FieldCount = static_cast<uint8_t>(info_.FieldCount + (fields.size() - fields_.size()));
  // The two counts part ways on a drop. With three live columns, adding one makes both 4, and
  // dropping one then leaves FieldCount at 4, since the entry stays in the list, and lowers
  // ActiveFieldCount to 3.
  info_.ActiveFieldCount = static_cast<uint8_t>(info_.ActiveFieldCount + activeDelta);
  fields_ = std::move(fields);
  versions_ = std::move(versions);
  activeVersion_ = versions_.back().Version;
  resolveRowLayout();
  // RestoreState steps schemaGen_ back but not lastGen_. If generation 4 is undone to 3, the next
  // change becomes 5, so a snapshot of the undone 4 is not mistaken for it.
  schemaGen_ = ++lastGen_;
  if (auto r = writeSchema(); !r) return r;
  return saveTableInfo();
}

// The public method handles the gate and the dropped check, and the private one does the work. Its
// result goes through Finish so that the scope learns whether the change succeeded.
Result<void> Table::AddField(FieldInfo newField) {
  ChangeScope scope(gate_, *this);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  return scope.Finish(addField(std::move(newField)));
}

Result<void> Table::addField(FieldInfo newField) {
  if (types::GetSize(newField.FieldType) == 0) return Fail(ErrUnknownFieldType);
  std::string_view name = newField.FieldName;
  name = name.substr(0, name.find('\0'));
  // The lookup prefers a live column, so a dropped entry coming back means that no live column has
  // the name and it is free to use.
  const FieldInfo* existing = findFieldByName(name);
  if (existing != nullptr && !util::IsHighBitSet(existing->FieldType)) {
    return Fail(ErrFieldExists);
  }
  const SchemaVersion* active = getVersion(activeVersion_);
  std::vector<uint8_t> positions = active ? active->FieldIndices : std::vector<uint8_t>{};
  // A new entry, also for a name dropped before (a revival): the dropped entry keeps
  // the type its rows were written with, so that they read back by it (row.h).
  std::vector<FieldInfo> fields = fields_;
  // The position is the list size before the new entry is appended: with three entries it is 3,
  // the index the new one gets on the next line.
  positions.push_back(static_cast<uint8_t>(fields.size()));
  fields.push_back(std::move(newField));
  return commitSchemaChange(std::move(fields), std::move(positions), +1);
}

Result<void> Table::DropField(std::string_view fieldName) {
  ChangeScope scope(gate_, *this);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  return scope.Finish(dropField(fieldName));
}

// The entry is flagged and left in the list, not erased. Erasing it would shift every later
// position, and with them the positions stored in versions and index declarations, and rows of
// older versions could no longer be read by their column types.
Result<void> Table::dropField(std::string_view fieldName) {
  size_t pos = fields_.size();
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!util::IsHighBitSet(fields_[i].FieldType) && fields_[i].FieldName == fieldName) {
      pos = i;
      break;
    }
  }
  if (pos == fields_.size()) return Fail(ErrFieldNotFound);
  for (const IndexMeta& m : indexMeta_->Metas()) {
    // FieldCnt is stored data, so it is held to the array's size before it is used as a length.
    const auto used = std::span(m.FieldIDs).first(std::min<size_t>(m.FieldCnt, MaxIndexFields));
    if (!m.Deleted() && std::find(used.begin(), used.end(), pos) != used.end()) {
      return Fail(Error::Wrap("index \"" + m.Name() + "\"", ErrFieldIndexed));
    }
  }
  std::vector<FieldInfo> fields = fields_;
  fields[pos].FieldType |= 0x80;
  std::vector<uint8_t> positions;
  if (const SchemaVersion* active = getVersion(activeVersion_)) {
    // The new version leaves the column out, so new rows have no slot for it. Positions 0, 1, 2
    // become 0, 2 when column 1 is dropped.
    for (uint8_t p : active->FieldIndices) {
      if (p != pos) positions.push_back(p);
    }
  }
  return commitSchemaChange(std::move(fields), std::move(positions), -1);
}

std::vector<uint8_t> Table::ActivePositions() const {
  std::vector<uint8_t> positions;
  const SchemaVersion* active = getVersion(activeVersion_);
  if (active == nullptr) return positions;
  for (uint8_t p : active->FieldIndices) {
    if (p < fields_.size() && !util::IsHighBitSet(fields_[p].FieldType)) positions.push_back(p);
  }
  return positions;
}

std::vector<std::string> Table::GetActiveFieldNames() const {
  std::vector<std::string> names;
  for (uint8_t p : ActivePositions()) names.push_back(fields_[p].FieldName);
  return names;
}

// Prefers a live column, and falls back to the first dropped one of that name. Stored names are
// compared up to their first NUL, so a padded name still matches.
const FieldInfo* Table::findFieldByName(std::string_view name) const {
  const FieldInfo* found = nullptr;
  for (const FieldInfo& f : fields_) {
    std::string_view stored = f.FieldName;
    if (stored.substr(0, stored.find('\0')) != name) continue;
    if (!util::IsHighBitSet(f.FieldType)) return &f;
    if (found == nullptr) found = &f;
  }
  return found;
}

Result<void> Table::checkIndexDeclaration(uint8_t typ, std::span<const uint8_t> fields,
                                          bool unique) const {
  if (auto r = CheckUniqueKind(typ, unique); !r) return r;
  for (uint8_t p : fields) {
    if (p >= fields_.size() || util::IsHighBitSet(fields_[p].FieldType)) {
      return Fail(Error::Wrap(util::Sprintf("field position %u", p), ErrIndexFieldPosition));
    }
    // Index keys are cut from slots; a text or blob slot holds a value's length and
    // place, not an order of values.
    if (types::IsLongValue(fields_[p].FieldType)) {
      return Fail(Error::Wrap("an index over text or blob column \"" + fields_[p].FieldName + "\"",
                              index::ErrNotSupported));
    }
  }
  // An index that stores the rows itself has to be there before the first row. TotalRows is the
  // key counter and does not go down on a delete, so a table whose rows were all deleted is
  // refused too.
  if (index::StoresRows(typ) && info_.TotalRows > 0) return Fail(ErrKeyIndexAfterRows);
  return {};
}

Result<IndexMeta> Table::CreateIndex(std::string_view idxName, uint8_t typ,
                                     std::span<const uint8_t> fields, bool unique) {
  ChangeScope scope(gate_, *this);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  // A unique index must hold every row to refuse their duplicates.
  if (unique && info_.TotalRows > 0) {
    return scope.Finish(declareOverRows(idxName, typ, fields, unique));
  }
  if (auto r = checkIndexDeclaration(typ, fields, unique); !r) return Fail(r.error());
  return scope.Finish(indexMeta_->CreateIndex(idxName, typ, fields, unique));
}

// ---------------------------------------------------------------------------
// Rows

namespace {

// Writes `v` into the `width`-byte slot at `slot` by the column's type code.
Result<void> encodeValue(const types::Value& v, uint8_t typeByte, uint8_t* slot, size_t width) {
  // The top bit only marks a dropped column and is masked off. The value must be of exactly the
  // kind the column takes: nothing is converted, so a uint64_t given to a 4-byte column is an
  // error even when it would fit.
  switch (typeByte & 0x7F) {
    case types::FieldType_1byte:
      if (auto* x = std::get_if<uint8_t>(&v)) {
        slot[0] = *x;
        return {};
      }
      return Fail(ErrFieldValueKind);
    case types::FieldType_2byte:
      if (auto* x = std::get_if<int16_t>(&v)) {
        util::StoreBE16(slot, static_cast<uint16_t>(*x));
        return {};
      }
      return Fail(ErrFieldValueKind);
    case types::FieldType_4byte:
      if (auto* x = std::get_if<int32_t>(&v)) {
        util::StoreBE32(slot, static_cast<uint32_t>(*x));
        return {};
      }
      return Fail(ErrFieldValueKind);
    case types::FieldType_8byte:
      if (auto* x = std::get_if<uint64_t>(&v)) {
        // Big-endian storage makes a byte-wise comparison of slots follow the numeric order of
        // these unsigned values: 1 ends in the bytes 00 01 and 256 in 01 00.
        util::StoreBE64(slot, *x);
        return {};
      }
      return Fail(ErrFieldValueKind);
    case types::FieldType_Float32:
      if (auto* x = std::get_if<float>(&v)) {
        util::StoreOrderedF32(slot, *x);
        return {};
      }
      return Fail(ErrFieldValueKind);
    case types::FieldType_Float64:
      if (auto* x = std::get_if<double>(&v)) {
        util::StoreOrderedF64(slot, *x);
        return {};
      }
      return Fail(ErrFieldValueKind);
    default:
      // Byte-string columns take the first bytes that fit; other kinds leave the
      // slot zero, as do codes without a width.
      if (auto* x = std::get_if<Bytes>(&v)) {
        // The slot must be zero on entry, since a short value does not fill it: 3 bytes in a
        // 32-byte column rely on 29 zero bytes already there. A longer value is cut to the width
        // without an error.
        std::copy_n(x->begin(), std::min(x->size(), width), slot);
      }
      return {};
  }
}

}  // namespace

// Empties the list as it hands it over, so each chain is given out once and the caller becomes
// responsible for it.
std::vector<Table::ReleasedChain> Table::TakeReleasedChains() {
  return std::exchange(released_, {});
}

// Text and blob columns are never revived in place (they came after in-place
// revivals ended), so their slots lie where the version's widths put them.
void Table::eachChainSlot(std::span<const uint8_t> row,
                          util::FunctionRef<void(size_t, ReleasedChain)> fn) const {
  // Tables that never had a text or blob column skip the walk, so the common case costs one test.
  if (!longColumns_ || row.empty()) return;
  const SchemaVersion* v = getVersion(row[0]);
  if (v == nullptr) return;
  // Slots start behind the version byte. After an 8-byte column in bytes 1 to 8, a nullable text
  // column has its presence byte at 9 and its value slot at 10. The walk stops if the row is too
  // short for the next slot.
  size_t off = 1;
  for (uint8_t p : v->FieldIndices) {
    if (p >= fields_.size()) return;
    const FieldInfo& f = fields_[p];
    const uint16_t width = types::SlotWidth(f);
    if (off + width > row.size()) return;
    // A nullable slot's value follows its presence byte; a null holds no chain.
    const size_t at = off + (f.Nullable ? 1 : 0);
    if (types::IsLongValue(f.FieldType) && (!f.Nullable || row[off] != 0)) {
      const LongRef ref = ParseLongSlot(row.subspan(at, LongSlotSize));
      if (ref.place == LongPlace::Chain) fn(at, {ref.where, ref.length});
    }
    off += width;
  }
}

// Only notes the chains and frees no page. The notes can therefore still be withdrawn by
// RestoreState.
void Table::releaseChains(std::span<const uint8_t> row) {
  eachChainSlot(row, [&](size_t, ReleasedChain c) { released_.push_back(c); });
}

// Copies each chain of a row to the pages of another handle and points a copy of the row at the
// new chains. A row without chains returns false and leaves `out` untouched, so the caller must
// then use the row it passed in.
Result<bool> Table::CarryChains(std::span<const uint8_t> row, const page::HandleDb& to,
                                Bytes& out) const {
  bool carried = false;
  std::optional<Error> err;
  Bytes value;
  eachChainSlot(row, [&](size_t off, ReleasedChain c) {
    // The walk cannot be stopped from inside the callback, so after an error the remaining slots
    // are passed over and the first error is returned.
    if (err) return;
    if (!carried) out.assign(row.begin(), row.end());
    carried = true;
    if (auto r = ReadLongValue(handle_, row, row.subspan(off, LongSlotSize), value); !r) {
      err = r.error();
      return;
    }
    auto first = WriteChain(to, value);
    if (!first) {
      err = first.error();
      return;
    }
    // The slot moves to the new first page but keeps its length, since the value itself is
    // unchanged.
    PutChainSlot(out.data() + off, c.length, *first);
  });
  if (err) return Fail(*err);
  return carried;
}

// A text or blob value into the slot at `off` of `row`: inline when it fits the slot,
// else in the row's tail while the row stays within MaxLocalRowLen, else in a chain
// of overflow pages of its own.
Result<void> Table::encodeLongValue(const types::Value& v, Bytes& row, size_t off) const {
  const auto* x = std::get_if<Bytes>(&v);
  if (x == nullptr) return Fail(ErrFieldValueKind);
  if (x->size() > MaxLongValueSize) {
    return Fail(
        Error::Wrap(util::Sprintf("a value of %zu bytes", x->size()), ErrLongValueTooLarge));
  }
  const auto length = static_cast<uint32_t>(x->size());
  if (length <= LongInlineLimit) {
    // The slot is addressed by offset and not by pointer because the tail branch below can grow
    // the row and move its buffer.
    PutInlineSlot(row.data() + off, *x);
  } else if (row.size() + length <= MaxLocalRowLen) {
    // The place is the row's length before the append: 300 bytes added to a 100-byte row start at
    // 100 and leave 400. All fixed slots exist by then, so tails lie behind them, and earlier
    // columns get the remaining local space first.
    const auto at = static_cast<uint32_t>(row.size());
    row.insert(row.end(), x->begin(), x->end());
    PutTailSlot(row.data() + off, length, at);
  } else {
    auto first = WriteChain(handle_, *x);
    if (!first) return Fail(first.error());
    PutChainSlot(row.data() + off, length, *first);
  }
  return {};
}

namespace {

// The kind of value a numeric column of type byte `typeByte` takes, as an error names it.
const char* valueKindOf(uint8_t typeByte) {
  switch (typeByte & 0x7F) {
    case types::FieldType_1byte:
      return "a 1-byte integer";
    case types::FieldType_2byte:
      return "a 2-byte integer";
    case types::FieldType_4byte:
      return "a 4-byte integer";
    case types::FieldType_8byte:
      return "an 8-byte integer";
    case types::FieldType_Float32:
      return "a float32 number";
    case types::FieldType_Float64:
      return "a float64 number";
    case types::FieldType_Text:
    case types::FieldType_Blob:
      return "text or bytes";
    default:
      return "bytes";
  }
}

}  // namespace

// Rebuilds everything derived from the schema, and must run after each change of fields_,
// versions_ or activeVersion_. The row size starts at 1 for the version byte, so non-null columns
// of 8, 32 and 8 bytes give 49.
void Table::resolveRowLayout() {
  slots_.clear();
  rowSize_ = 1;
  if (const SchemaVersion* v = getVersion(activeVersion_)) {
    for (uint8_t p : v->FieldIndices) {
      if (p >= fields_.size()) continue;
      const uint8_t ft = fields_[p].FieldType;
      const uint16_t width = types::SlotWidth(fields_[p]);
      slots_.push_back(RowSlot{p, ft, width, fields_[p].Nullable});
      rowSize_ += width;
    }
  }
  // Dropped columns count as well, because rows of older versions may still hold chains in them.
  longColumns_ = std::any_of(fields_.begin(), fields_.end(),
                             [](const FieldInfo& f) { return types::IsLongValue(f.FieldType); });
  // Live columns whose names no other live column has: a name given to a revived
  // column is also held by the dropped entry it revived, which lookups pass over.
  namesUnique_ = true;
  auto live = [&](size_t i) { return !util::IsHighBitSet(fields_[i].FieldType); };
  for (size_t i = 0; i < fields_.size() && namesUnique_; ++i) {
    for (size_t j = i + 1; j < fields_.size() && live(i); ++j) {
      if (live(j) && fields_[i].FieldName == fields_[j].FieldName) {
        namesUnique_ = false;
        break;
      }
    }
  }
  // The remembered positions belong to the former column list.
  valueHints_.clear();
}

// The fixed part of a row of the active version. The tails of long values come on top of it.
int Table::calcRowDataSize() const { return static_cast<int>(rowSize_); }

// Returns a live column if there is one, else the first dropped one of that name, else -1. Unlike
// findFieldByName it compares the whole stored name.
int Table::findFieldIndex(std::string_view name) const {
  int found = -1;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].FieldName != name) continue;
    if (!util::IsHighBitSet(fields_[i].FieldType)) return static_cast<int>(i);
    if (found < 0) found = static_cast<int>(i);
  }
  return found;
}

// An insert names its values as the previous one did: the position a name had last
// time is tried first, and is the answer when no two columns share a name.
int Table::positionOf(size_t i, std::string_view name, std::vector<int>* hints) const {
  if (hints == nullptr) return findFieldIndex(name);
  if (i >= hints->size()) hints->resize(i + 1, -1);
  const int hint = (*hints)[i];
  // A hint is only a guess and is checked against the name at that position before use. With
  // shared names it is not used at all, since the full search has a preference among them.
  if (namesUnique_ && hint >= 0 && static_cast<size_t>(hint) < fields_.size() &&
      !util::IsHighBitSet(fields_[hint].FieldType) && fields_[hint].FieldName == name) {
    return hint;
  }
  return (*hints)[i] = findFieldIndex(name);
}

// Passes no hints, so this const path leaves the table's remembered positions alone.
Result<Bytes> Table::serializeRow(std::span<const types::FieldValue> values) const {
  Bytes row;
  if (auto r = encodeRow(values, row, nullptr); !r) return Fail(r.error());
  return row;
}

Result<void> Table::encodeRow(std::span<const types::FieldValue> values, Bytes& row,
                              std::vector<int>* hints) const {
  // Reusing the buffer keeps its capacity. The zero fill matters too, because null slots and the
  // unused ends of short byte strings are never written.
  row.assign(rowSize_, 0);
  row[0] = activeVersion_;
  if (slots_.empty()) return {};

  // The first value given for each master position; later ones are ignored.
  std::array<int, 256> valueOf;
  // Only the entries below the column count are set, and only those are read: neither the slots
  // nor a name lookup gives a position beyond fields_.
  std::fill_n(valueOf.begin(), std::min<size_t>(fields_.size(), valueOf.size()), -1);
  for (size_t i = 0; i < values.size(); ++i) {
    // A name that no column has gives -1 and its value is ignored without an error. A dropped
    // column's position is recorded, but no slot of the active layout reads it.
    int p = positionOf(i, values[i].FieldName, hints);
    if (p >= 0 && p < 256 && valueOf[p] < 0) valueOf[p] = static_cast<int>(i);
  }
  size_t off = 1;
  for (const RowSlot& s : slots_) {
    const types::Value* v = valueOf[s.position] >= 0 ? &values[valueOf[s.position]].Value : nullptr;
    // A null is no value: a nullable slot stays all zero (presence byte 0), another
    // slot holds its column's zero.
    if (v != nullptr && types::IsNull(*v)) v = nullptr;
    if (s.nullable) row[off++] = v != nullptr ? 1 : 0;
    if (v != nullptr) {
      if (auto r = types::IsLongValue(s.type)
                       ? encodeLongValue(*v, row, off)
                       : encodeValue(*v, s.type, row.data() + off, s.width - s.nullable);
          !r) {
        return Fail(
            Error::Wrap(util::Sprintf("column \"%s\" takes %s",
                                      fields_[s.position].FieldName.c_str(), valueKindOf(s.type)),
                        r.error()));
      }
    } else if (!s.nullable) {
      // Zero bytes, but +0.0 for a float column (whose zero bytes read as a NaN).
      WriteZeroSlot(s.type, row.data() + off);
    }
    // The width includes the presence byte, which has already been stepped over. A nullable 8-byte
    // column is 9 wide: 1 was added at the presence byte and 8 are added here.
    off += s.width - s.nullable;
  }
  return {};
}

Result<uint64_t> Table::InsertRow(std::span<const types::FieldValue> values) {
  return insertRow(values, nullptr);
}

Result<uint64_t> Table::InsertRow(std::span<const types::FieldValue> values,
                                  util::FunctionRef<void(uint64_t)> assignKey) {
  return insertRow(values, &assignKey);
}

Result<uint64_t> Table::InsertRowWithKey(std::span<const types::FieldValue> values, uint64_t key) {
  return insertRow(values, nullptr, key);
}

Result<uint64_t> Table::InsertRowWithKey(std::span<const types::FieldValue> values, uint64_t key,
                                         util::FunctionRef<void(uint64_t)> assignKey) {
  return insertRow(values, &assignKey, key);
}

// All public insert forms end here. `assignKey` may be null, and an `ownKey` of 0 means that the
// row brings no key of its own.
Result<uint64_t> Table::insertRow(std::span<const types::FieldValue> values,
                                  const util::FunctionRef<void(uint64_t)>* assignKey,
                                  uint64_t ownKey) {
  ChangeScope scope(gate_, *this, true);
  if (auto ok = admit(scope); !ok) return Fail(ok.error());
  // Keys count up from 1 and are not reused after deletes, because those leave TotalRows alone.
  // With TotalRows at 1 the next key is 2: an own key of 1 exists already, 9 is too far ahead, and
  // 2 is accepted.
  uint64_t pk = info_.TotalRows + 1;
  if (ownKey != 0 && ownKey != pk) {
    if (ownKey < pk) return Fail(ErrKeyExists);
    // A key above the counter that an insert was given before it was undone (a
    // rolled-back transaction) is free: its record takes the next key instead.
    if (assignKey == nullptr || ownKey > keysGiven_) return Fail(ErrKeyNotNext);
  }
  // The highest key ever given out, which can lie above the counter after a restore. With
  // TotalRows back at 3 and keysGiven_ at 5, a record that brings key 5 along with a callback is
  // stored under 4.
  keysGiven_ = std::max(keysGiven_, pk);
  // The callback runs before the values are encoded, so a caller can still put the key into the
  // values it passed.
  if (assignKey != nullptr) (*assignKey)(pk);
  // The row is encoded into a buffer the table keeps, so that an insert allocates
  // nothing for it.
  if (auto r = encodeRow(values, rowBuf_, &valueHints_); !r) return Fail(r.error());
  const index::ByteView row(rowBuf_);
  // Everything that can refuse the row does so before any index stores a byte of it.
  if (KeyIndex() == nullptr) return Fail(ErrNoKeyIndex);
  // This is where a duplicate in a unique index is refused, before any index or data page has
  // taken the row. InsertCheckedRow below relies on this check having passed.
  if (auto r = indexMeta_->CheckRow(fields_, row, versions_); !r) return Fail(r.error());
  uint32_t dataPage = 0;
  auto inserted =
      indexMeta_->InsertCheckedRow(fields_, pk, row, activeVersion_, versions_, &dataPage);
  // From the first handler call on, the key is used up, unless the gate undoes the
  // whole insert.
  info_.TotalRows += 1;
  // The result is held back until the insert's own outcome has been handled, so when both fail the
  // caller sees the insert's error.
  auto saved = saveTableInfo();
  if (!inserted) {
    ForgetTimeRanges();  // the row may lie in a page already
    return Fail(inserted.error());
  }
  // The row is in its page whether or not the counters were saved, so it is noted before that
  // result is looked at.
  noteInsertedRow(row, dataPage);
  if (!saved) return Fail(saved.error());
  if (onWrite_) onWrite_();
  return scope.Finish(Result<uint64_t>(pk));
}

// Builds a key in exactly the form the column's slot has in a row, so that it can be compared with
// keys cut from rows. In a nullable 8-byte column, 5 becomes nine bytes, 01 followed by the eight
// of the value, and null becomes nine zero bytes.
Result<Bytes> Table::EncodeKey(uint8_t position, const types::Value& v) const {
  if (position >= fields_.size()) return Fail(ErrFieldNotFound);
  const FieldInfo& f = fields_[position];
  Bytes slot(types::SlotWidth(f), 0);
  if (f.Nullable) {
    if (types::IsNull(v)) return slot;
    slot[0] = 1;
  }
  if (auto r = encodeValue(v, f.FieldType, slot.data() + f.Nullable, slot.size() - f.Nullable); !r)
    return Fail(r.error());
  return slot;
}

}  // namespace vexa::core
