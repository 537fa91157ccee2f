// DB::Compact and DB::Backup: a compacted copy of the database (compact_copy.h),
// put in place of the file or written to a new one.
#include <thread>
#include <utility>
#include <vector>

#include "src/db/compact_copy.h"
#include "src/db/database.h"

namespace vexa::core {

namespace {

class BesideTarget : public CompactTarget {
 public:
  explicit BesideTarget(std::string path) : path_(std::move(path)), copy_(path_ + "-compact") {}

  Result<std::unique_ptr<OsFile>> Create() override {
    // What an interrupted compaction left is an unfinished copy: never in use.
    (void)RemoveFile(copy_);
    return CreatePosixFile(copy_);
  }
  Result<void> Replace() override { return RenameFile(copy_, path_); }
  Result<void> SyncReplace() override { return SyncDirectoryOf(path_); }
  void Discard() override { (void)RemoveFile(copy_); }

 private:
  std::string path_;
  std::string copy_;
};

}  // namespace

std::unique_ptr<CompactTarget> CompactBeside(const std::string& path) {
  return std::make_unique<BesideTarget>(path);
}

Result<void> DB::Compact() {
  if (path_.empty()) return Fail(Error::Wrap("compact: no path to write beside", util::ErrInvalid));
  return Compact(*CompactBeside(path_));
}

Result<void> DB::Compact(CompactTarget& target) {
  std::unique_lock<std::mutex> lk = lockOp();
  if (readOnly_ && !closed_) return Fail(util::ErrReadOnly);
  if (auto r = commitForCopy(); !r) return r;
  auto os = target.Create();
  if (!os) return Fail(os.error());
  // The copy is locked before it takes the file's name, so that no other open ever
  // finds it unlocked.
  if (auto r = (*os)->Lock(LockMode::Exclusive); !r) {
    target.Discard();
    return r;
  }
  std::unique_ptr<File> out = File::Adopt(std::move(*os));
  auto h = writeCopyLocked(*out);
  Result<void> replaced = h ? target.Replace() : Result<void>(Fail(h.error()));
  if (!replaced) {
    out->ClearCache();
    (void)out->Close();
    target.Discard();
    return replaced;
  }
  adoptFile(std::move(out), *h);
  return target.SyncReplace();
}

Result<void> DB::Backup(const std::string& path) {
  auto os = CreatePosixFile(path);
  if (!os) return Fail(os.error());
  auto r = Backup(**os);
  if (r) r = (*os)->Close();
  if (r) r = SyncDirectoryOf(path);
  if (!r) {
    os->reset();
    (void)RemoveFile(path);
  }
  return r;
}

Result<void> DB::Backup(OsFile& out) {
  std::unique_lock<std::mutex> lk = lockOp();
  if (auto r = commitForCopy(); !r) return r;
  // A File over `out` that leaves it open: the caller's to close.
  class Borrowed : public OsFile {
   public:
    explicit Borrowed(OsFile& f) : f_(f) {}
    Result<void> ReadAt(uint64_t off, std::span<uint8_t> b) override { return f_.ReadAt(off, b); }
    Result<void> WriteAt(uint64_t off, std::span<const uint8_t> b) override {
      return f_.WriteAt(off, b);
    }
    Result<void> WriteAtV(uint64_t off, std::span<const std::span<const uint8_t>> b) override {
      return f_.WriteAtV(off, b);
    }
    Result<uint64_t> Size() override { return f_.Size(); }
    Result<void> Sync() override { return f_.Sync(); }
    Result<void> Lock(LockMode m) override { return f_.Lock(m); }
    Result<void> Close() override { return {}; }

   private:
    OsFile& f_;
  };
  std::unique_ptr<File> file = File::Adopt(std::make_unique<Borrowed>(out));
  auto h = writeCopyLocked(*file);
  file->ClearCache();
  (void)file->Close();
  if (!h) return Fail(h.error());
  return {};
}

Result<void> DB::commitForCopy() {
  if (closed_) return Fail(util::ErrClosed);
  if (ownsTxn()) return Fail(util::ErrTxnOpen);
  return commitLocked();
}

Result<HeaderPage> DB::writeCopyLocked(File& out) {
  std::vector<Table*> tables;
  for (const auto& t : tables_->Tables()) tables.push_back(t.get());
  // The copy reads the tables through their gate with the lock already held: the
  // gate lets this thread's reads through meanwhile (Enter).
  copier_ = std::this_thread::get_id();
  auto h = WriteCompactCopy(header_, tables, out);
  copier_ = std::thread::id();
  return h;
}

void DB::adoptFile(std::unique_ptr<File> file, const HeaderPage& h) {
  const int64_t cacheSize = file_->CacheSize();
  // The old file holds nothing uncommitted; closing it drops its lock, which the
  // file now at its path (the copy) already holds.
  file_->ClearCache();
  (void)file_->Close();
  file_ = std::move(file);
  header_ = h;
  handle_ = NewHandleDb(*file_, header_);
  file_->SetCacheSize(cacheSize);
  file_->SetDirtyThreshold(dirtyThreshold_, [this] { commitDue_ = true; });
  auto loaded = std::make_unique<TablePage>(handle_);
  loaded->Init(header_.TablePage);
  loaded->TakeOverTables(*tables_);
  tables_ = std::move(loaded);
  for (const auto& t : tables_->Tables()) t->SetOpGate(this);
}

}  // namespace vexa::core
