#include "fuzz/lib/targets.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DB/core/file.h"
#include "DB/core/index/ientry.h"
#include "DB/core/index_meta_page.h"
#include "DB/core/row.h"
#include "DB/core/table.h"
#include "DB/core/table_page.h"
#include "DB/core/types/types.h"
#include "DB/core/util/endian.h"
#include "DB/core/verify.h"
#include "DB/core/wal_recovery.h"
#include "fuzz/lib/image.h"

namespace vexa::fuzz {

namespace {

using page::PageSize;

// An in-memory file that refuses to grow past a few megabytes, so that a damaged
// header naming far-away pages costs an error instead of memory.
class MemFile final : public core::OsFile {
 public:
  static constexpr uint64_t kMaxSize = uint64_t{8} << 20;

  using Bytes = std::shared_ptr<std::vector<uint8_t>>;

  // A file over `bytes`, which stay with the caller after the file is gone.
  explicit MemFile(Bytes bytes) : b_(std::move(bytes)) {}

  Result<void> ReadAt(uint64_t off, std::span<uint8_t> buf) override {
    if (off > b_->size() || buf.size() > b_->size() - off) return Fail(util::ErrEOF);
    std::copy_n(b_->begin() + off, buf.size(), buf.begin());
    return {};
  }
  Result<void> WriteAt(uint64_t off, std::span<const uint8_t> buf) override {
    if (off > kMaxSize || buf.size() > kMaxSize - off) return Fail(util::ErrInvalid);
    if (b_->size() < off + buf.size()) b_->resize(off + buf.size(), 0);
    std::copy(buf.begin(), buf.end(), b_->begin() + off);
    return {};
  }
  Result<uint64_t> Size() override { return b_->size(); }
  Result<void> Sync() override { return {}; }
  Result<void> Close() override { return {}; }

 private:
  Bytes b_;
};

MemFile::Bytes Image(Input in) { return std::make_shared<std::vector<uint8_t>>(DecodeImage(in)); }

// A value of the kind the row encoder takes for a column of type byte `type`.
types::Value ValueFor(uint8_t type, uint64_t n) {
  switch (type & 0x7F) {
    case types::FieldType_1byte:
      return static_cast<uint8_t>(n);
    case types::FieldType_2byte:
      return static_cast<int16_t>(n);
    case types::FieldType_4byte:
      return static_cast<int32_t>(n);
    case types::FieldType_8byte:
      return n * 1000;
    default:
      return types::Bytes(20, static_cast<uint8_t>('a' + n % 26));
  }
}

// Every read a handler offers, over the index's entry page, bounded in work.
void ReadIndex(const page::HandleDb& handle, const core::IndexMeta& m) {
  index::IndexHandler* h = index::Compose().GetHandler(m.IndexType);
  if (h == nullptr) return;
  int seen = 0;
  (void)h->RangeScan(handle, m.EntryPage, {}, {}, true, true, false,
                     [&](index::ByteView) { return ++seen < 2000; });
  seen = 0;
  std::array<uint8_t, 8> k{};
  util::StoreBE64(k.data(), 2);
  (void)h->RangeScan(handle, m.EntryPage, k, {}, false, true, true,
                     [&](index::ByteView) { return ++seen < 100; });
  (void)h->Search(handle, m.EntryPage, k, static_cast<int>(k.size()));
  if (auto pages = h->GetDataPageIDs(handle, m.EntryPage); pages) {
    for (size_t i = 0; i < pages->size() && i < 8; ++i)
      (void)h->ReadDataPageRows(handle, (*pages)[i]);
  }
}

// Every read of a table, bounded in work.
void ReadTable(const core::Table& t) {
  (void)t.GetRow(1);
  int seen = 0;
  (void)t.ScanRows(core::KeyRange::All(), [&](const core::Row&) { return ++seen < 2000; });
  core::KeyRange tail;
  tail.Low = core::PKBytes(2);
  tail.Reverse = true;
  seen = 0;
  (void)t.ScanRows(tail, [&](const core::Row&) { return ++seen < 100; });
  for (const core::IndexMeta& m : t.IndexCatalog().Metas()) {
    seen = 0;
    (void)t.ScanIndex(m, core::KeyRange::All(),
                      [&](std::span<const uint8_t>, uint64_t) { return ++seen < 2000; });
    if (m.FieldCnt > 0) {
      if (auto key = t.EncodeKey(m.FieldIDs[0], uint64_t{20}); key) (void)t.LookupPKs(m, *key);
    }
  }
}

}  // namespace

void FuzzVerify(Input in) {
  MemFile f(Image(in));
  (void)core::VerifyOsFile(f);
}

void FuzzSchema(Input in) {
  if (in.size() < 6) return;
  const uint16_t start = util::LoadLE16(in.data());
  const uint16_t alloc = util::LoadLE16(in.data() + 2);
  const size_t n2 = std::min<size_t>(util::LoadLE16(in.data() + 4), in.size() - 6);
  std::map<uint32_t, page::Buffer> pages;
  Input rest = in.subspan(6);
  for (uint32_t pid = 2; pid <= 3; ++pid) {
    page::Buffer b = page::NewBuffer();
    const size_t n = std::min<size_t>(pid == 2 ? n2 : rest.size(), PageSize);
    std::copy_n(rest.begin(), n, b.begin());
    rest = rest.subspan(n);
    pages[pid] = std::move(b);
  }
  page::HandleDb h;
  // Page 2 is the catalog page; a link to any other page reaches the overflow image.
  h.ReadPage = [&](uint32_t pid, std::span<uint8_t> buf) -> Result<void> {
    if (pid == 0) return Fail(util::ErrEOF);
    const page::Buffer& b = pages[pid == 2 ? 2 : 3];
    std::copy(b.begin(), b.end(), buf.begin());
    return {};
  };
  (void)core::readSchema(h, 2, start, alloc);
}

void FuzzCatalog(Input in) {
  MemFile::Bytes bytes = Image(in);
  std::unique_ptr<core::File> f = core::File::Adopt(std::make_unique<MemFile>(bytes));
  f->InitBufferPool(1024);
  auto read = f->ReadHeader();
  if (!read) return;
  core::HeaderPage h = *read;
  const page::HandleDb handle = core::NewHandleDb(*f, h);
  core::TablePage catalog(handle);
  catalog.Init(h.TablePage);
  size_t tables = 0;
  for (const auto& t : catalog.Tables()) {
    if (++tables > 4) break;
    for (uint64_t n = 0; n < 3; ++n) {
      std::vector<types::FieldValue> row;
      for (const auto& name : t->GetActiveFieldNames()) {
        const types::FieldInfo* fi = t->findFieldByName(name);
        if (fi != nullptr) row.push_back({name, ValueFor(fi->FieldType, n)});
      }
      (void)t->InsertRow(row);
    }
    for (const core::IndexMeta& m : t->IndexCatalog().Metas()) ReadIndex(handle, m);
    ReadTable(*t);
    (void)t->AddField({types::FieldType_8byte, "fz"});
    (void)t->CreateIndex("fz_ix", page::IndexTypeBTree, std::vector<uint8_t>{0});
    (void)t->IndexExistingRows("fz_ix");
    (void)t->InsertRow({});
    (void)t->DropField("fz");
    ReadTable(*t);
  }
  (void)catalog.Create("fz_t", {{types::FieldType_8byte, "_id"}, {types::FieldType_32byte, "s"}});
  (void)f->WriteHeader(h);
  (void)f->Close();
  MemFile after(bytes);
  (void)core::VerifyOsFile(after);
}

void FuzzRecovery(Input in) {
  MemFile::Bytes bytes = Image(in);
  std::unique_ptr<core::File> f = core::File::Adopt(std::make_unique<MemFile>(bytes));
  auto h = f->ReadHeader();
  if (!h) return;
  (void)core::RecoverWAL(*f, *h);
  MemFile after(bytes);
  (void)core::VerifyOsFile(after);
}

std::span<const Target> Targets() {
  static const Target targets[] = {
      {"verify_fuzz", FuzzVerify},
      {"schema_fuzz", FuzzSchema},
      {"catalog_fuzz", FuzzCatalog},
      {"recovery_fuzz", FuzzRecovery},
  };
  return targets;
}

}  // namespace vexa::fuzz
