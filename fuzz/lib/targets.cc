#include "fuzz/lib/targets.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/lib/image.h"
#include "src/catalog/field_types.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/catalog/table_page.h"
#include "src/check/verify.h"
#include "src/db/database.h"
#include "src/index/registry.h"
#include "src/storage/file.h"
#include "src/util/endian.h"
#include "src/wal/wal_recovery.h"
#include "tools/vexa/tool.h"

namespace vexa::fuzz {

namespace {

using page::PageSize;

// The bytes of an in-memory file and the locks its open files hold.
struct MemDisk {
  std::vector<uint8_t> bytes;
  int sharedLocks = 0;
  bool exclusiveLock = false;

  size_t size() const { return bytes.size(); }
};

// An in-memory file that refuses to grow past a few megabytes, so that a damaged
// header naming far-away pages costs an error instead of memory. Each MemFile is one
// open of its disk, with a lock of its own, released when it is destroyed.
class MemFile final : public core::OsFile {
 public:
  static constexpr uint64_t kMaxSize = uint64_t{8} << 20;

  using Bytes = std::shared_ptr<MemDisk>;

  // A file over `disk`, which stays with the caller after the file is gone.
  explicit MemFile(Bytes disk) : d_(std::move(disk)) {}
  ~MemFile() override { unlock(); }

  Result<void> Lock(core::LockMode mode) override {
    unlock();
    if (d_->exclusiveLock || (mode == core::LockMode::Exclusive && d_->sharedLocks > 0))
      return Fail(util::ErrLocked);
    if (mode == core::LockMode::Exclusive)
      d_->exclusiveLock = true;
    else
      ++d_->sharedLocks;
    held_ = mode;
    return {};
  }

  Result<void> ReadAt(uint64_t off, std::span<uint8_t> buf) override {
    std::vector<uint8_t>& b = d_->bytes;
    if (off > b.size() || buf.size() > b.size() - off) return Fail(util::ErrEOF);
    std::copy_n(b.begin() + off, buf.size(), buf.begin());
    return {};
  }
  Result<void> WriteAt(uint64_t off, std::span<const uint8_t> buf) override {
    std::vector<uint8_t>& b = d_->bytes;
    if (off > kMaxSize || buf.size() > kMaxSize - off) return Fail(util::ErrInvalid);
    if (b.size() < off + buf.size()) b.resize(off + buf.size(), 0);
    std::copy(buf.begin(), buf.end(), b.begin() + off);
    return {};
  }
  Result<uint64_t> Size() override { return d_->size(); }
  Result<void> Sync() override { return {}; }
  Result<void> Close() override {
    unlock();
    return {};
  }

 private:
  void unlock() {
    if (held_ == core::LockMode::Exclusive) d_->exclusiveLock = false;
    if (held_ == core::LockMode::Shared) --d_->sharedLocks;
    held_.reset();
  }

  Bytes d_;
  std::optional<core::LockMode> held_;
};

MemFile::Bytes Image(Input in) {
  auto disk = std::make_shared<MemDisk>();
  disk->bytes = DecodeImage(in);
  return disk;
}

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
    case types::FieldType_Float32:
      return static_cast<float>(n) / 4;
    case types::FieldType_Float64:
      return -static_cast<double>(n) / 8;
    default:
      return types::Bytes(20, static_cast<uint8_t>('a' + n % 26));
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
  // Page 2 is the catalog page; a link to any other page reaches the overflow image.
  const page::HandleDb h =
      page::ReadOnlyHandle([&](uint32_t pid, std::span<uint8_t> buf) -> Result<void> {
        if (pid == 0) return Fail(util::ErrEOF);
        const page::Buffer& b = pages[pid == 2 ? 2 : 3];
        std::copy(b.begin(), b.end(), buf.begin());
        return {};
      });
  (void)core::readSchema(h, 2, start, alloc);
}

namespace {

std::unique_ptr<core::File> FileOn(const MemFile::Bytes& bytes) {
  return core::File::Adopt(std::make_unique<MemFile>(bytes));
}

core::VerifyReport Check(const MemFile::Bytes& bytes) {
  MemFile f(bytes);
  auto r = core::VerifyOsFile(f);
  return r ? *r : core::VerifyReport{};
}

// Operations on a sound database keep it sound: a file that passed the integrity
// check before must pass it afterwards. A failure is a finding (the process stops
// as on a crash, so the input is kept).
void ExpectStillSound(const core::VerifyReport& before, const MemFile::Bytes& bytes,
                      const char* after) {
  if (!before.ok()) return;
  core::VerifyReport now = Check(bytes);
  if (now.ok()) return;
  fprintf(stderr, "sound database damaged by %s:\n", after);
  for (const std::string& p : now.problems) fprintf(stderr, "  %s\n", p.c_str());
  abort();
}

}  // namespace

namespace {

// A broken promise of the engine: a finding (the process stops as on a crash).
[[noreturn]] void Finding(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

// What an open may take for a database: an empty file, one whose header is all zero
// (a creation cut short), or a header with vexa's magic, version and page size.
bool MayBeDatabase(const std::vector<uint8_t>& b) {
  const auto head = std::span(b).first(std::min<size_t>(b.size(), core::PageSize4K));
  if (std::all_of(head.begin(), head.end(), [](uint8_t c) { return c == 0; })) return true;
  return b.size() >= 12 &&
         std::equal(core::HeaderMagic.begin(), core::HeaderMagic.end(), b.begin()) &&
         util::LoadLE32(b.data() + 4) == core::Version &&
         util::LoadLE32(b.data() + 8) == core::PageSize;
}

}  // namespace

void FuzzOpen(Input in) {
  MemFile::Bytes bytes = Image(in);
  const std::vector<uint8_t> before = bytes->bytes;
  auto db = core::DB::Open(FileOn(bytes));
  if (!db) {
    if (bytes->bytes != before) Finding("a refused open changed the file");
    return;
  }
  if (!MayBeDatabase(before)) Finding("a file that is not a vexa database was opened");
  for (core::Table* t : (*db)->Tables()) (void)(*db)->FindTable(t->Info().NameString());
  (void)(*db)->Header();
  // While it is open, every other open is locked out and changes nothing.
  const std::vector<uint8_t> opened = bytes->bytes;
  auto writer = core::DB::Open(FileOn(bytes));
  auto reader = core::DB::OpenReadOnly(std::make_unique<MemFile>(bytes));
  if (writer || !writer.error().Is(util::ErrLocked) || reader ||
      !reader.error().Is(util::ErrLocked) || bytes->bytes != opened)
    Finding("a second open of an open database was not locked out");
  (void)(*db)->Close();
  // Closed, it opens again for reading, without a change.
  const std::vector<uint8_t> closed = bytes->bytes;
  auto again = core::DB::OpenReadOnly(std::make_unique<MemFile>(bytes));
  if (again) (void)(*again)->Close();
  if (bytes->bytes != closed) Finding("a read-only open changed the file");
}

void FuzzDatabase(Input in) {
  MemFile::Bytes bytes = Image(in);
  const core::VerifyReport before = Check(bytes);
  {
    auto db = core::DB::Open(FileOn(bytes));
    if (!db) return;
    (*db)->SetAutoCommitDelay(std::chrono::nanoseconds::zero());
    (*db)->SetDirtyThreshold(64);  // commits in the middle of the work too
    size_t tables = 0;
    for (core::Table* t : (*db)->Tables()) {
      if (++tables > 4) break;
      for (uint64_t n = 0; n < 3; ++n) {
        std::vector<types::FieldValue> row;
        for (const auto& name : t->GetActiveFieldNames()) {
          const types::FieldInfo* fi = t->findFieldByName(name);
          if (fi != nullptr) row.push_back({name, ValueFor(fi->FieldType, n)});
        }
        (void)t->InsertRow(row);
      }
      ReadTable(*t);
      (void)t->AddField({types::FieldType_8byte, "fz"});
      (void)t->CreateIndex("fz_ix", page::IndexTypeBTree, std::vector<uint8_t>{0});
      (void)t->IndexExistingRows("fz_ix");
      (void)t->InsertRow({});
      (void)t->DropField("fz");
      ReadTable(*t);
    }
    (void)(*db)->CreateTable("fz_t",
                             {{types::FieldType_8byte, "_id"}, {types::FieldType_32byte, "s"}});
    (void)(*db)->Commit();
    (void)(*db)->Close();
  }
  ExpectStillSound(before, bytes, "inserts, reads and schema changes");
  // What the commits left must open again and read back.
  auto db = core::DB::Open(FileOn(bytes));
  if (!db) return;
  for (core::Table* t : (*db)->Tables()) ReadTable(*t);
  (void)(*db)->Close();
}

void FuzzExec(Input in) {
  page::BTreeFillFactor = 100;  // a script may change the process-wide setting
  auto bytes = std::make_shared<MemDisk>();
  auto db = core::DB::Open(FileOn(bytes));
  if (!db) return;
  std::istringstream script(std::string(in.begin(), in.end()));
  std::ostringstream out, err;
  (void)tool::ExecOn(
      std::move(*db), [&]() -> Result<uint64_t> { return bytes->size(); }, "script", script, out,
      err);
  page::BTreeFillFactor = 100;
  ExpectStillSound(core::VerifyReport{}, bytes, "a script");
}

void FuzzRecovery(Input in) {
  MemFile::Bytes bytes = Image(in);
  std::unique_ptr<core::File> f = FileOn(bytes);
  auto h = f->ReadHeader();
  if (!h) return;
  (void)core::RecoverWAL(*f, *h);
  MemFile after(bytes);
  (void)core::VerifyOsFile(after);
}

std::span<const Target> Targets() {
  static const Target targets[] = {
      {"verify_fuzz", FuzzVerify}, {"schema_fuzz", FuzzSchema}, {"open_fuzz", FuzzOpen},
      {"db_fuzz", FuzzDatabase},   {"exec_fuzz", FuzzExec},     {"recovery_fuzz", FuzzRecovery},
  };
  return targets;
}

}  // namespace vexa::fuzz
