#include "src/db/database.h"

#include <algorithm>

#include "src/catalog/errors.h"
#include "src/util/bytes.h"
#include "src/wal/wal.h"
#include "src/wal/wal_recovery.h"

namespace vexa::core {

namespace {

bool headerIsZero(const HeaderPage& h) {
  std::array<uint8_t, PageSize4K> raw;
  h.Encode(raw);
  return util::AllZero(raw);
}

}  // namespace

DB::DB(std::unique_ptr<File> file) : file_(std::move(file)), timer_([this] { timerCommit(); }) {}

DB::~DB() {
  if (!closed_) (void)Close();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  auto file = OpenFile(path);
  if (!file) return Fail(file.error());
  return Open(std::move(*file));
}

Result<std::unique_ptr<DB>> DB::Open(std::unique_ptr<File> file) {
  std::unique_ptr<DB> db(new DB(std::move(file)));
  if (auto r = db->open(); !r) {
    // Nothing of a failed open reaches the file through the cache.
    db->closed_ = true;
    db->timer_.Shutdown();
    db->file_->ClearCache();
    (void)db->file_->Close();
    return Fail(r.error());
  }
  return db;
}

Result<void> DB::open() {
  file_->InitBufferPool(DefaultCachePages);
  auto size = file_->Size();
  if (!size) return Fail(size.error());

  // A file whose header never reached the disk is a new file.
  bool fresh = *size == 0;
  if (!fresh) {
    auto h = file_->ReadHeader();
    if (!h) return Fail(h.error());
    header_ = *h;
    fresh = headerIsZero(header_);
  }
  if (fresh) {
    auto h = newHeader(DefaultDescription);
    if (!h) return Fail(h.error());
    header_ = *h;
    if (auto r = file_->WriteHeader(header_); !r) return r;
  }

  // Recovery first, so that the catalog shows a replayed commit.
  if (auto r = RecoverWAL(*file_, header_); !r) return r;

  handle_ = NewHandleDb(*file_, header_);
  tables_ = std::make_unique<TablePage>(handle_);
  bool writeHeader = false;
  if (header_.TablePage == 0) {
    header_.TablePage = header_.newPage();
    if (auto r = tables_->InitHeader(header_.TablePage); !r) return Fail(r.error());
    writeHeader = true;
  } else {
    // A catalog page that never reached the disk is formatted afresh; anything
    // else that is not a catalog page is left alone.
    auto catalog = handle_.Read(header_.TablePage);
    if (!catalog && !catalog.error().Is(util::ErrEOF)) return Fail(catalog.error());
    if (!catalog || util::AllZero(catalog->bytes())) {
      if (auto f = tables_->InitHeader(header_.TablePage); !f) return Fail(f.error());
    } else if (catalog->data()[0] != page::TableIndex) {
      return Fail(ErrNotCatalogPage);
    }
  }
  tables_->Init(header_.TablePage);
  for (const auto& t : tables_->Tables()) t->SetOpGate(this);

  // The count of tables follows the catalog that was committed.
  auto loaded = static_cast<uint32_t>(tables_->Tables().size());
  if (header_.TableCount != loaded) {
    header_.TableCount = loaded;
    writeHeader = true;
  }
  if (writeHeader) {
    if (auto r = file_->WriteHeader(header_); !r) return r;
  }
  file_->SetDirtyThreshold(DefaultDirtyThreshold, [this] { commitDue_ = true; });
  return {};
}

Result<void> DB::Close() {
  // Stop the timer first, without the lock: a timer commit that is running needs it.
  stopAutoCommit();
  timer_.Shutdown();
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return Fail(util::ErrClosed);
  auto committed = commitLocked();
  closed_ = true;
  if (!committed) {
    // Pages the commit could not make durable are not written home without the log.
    file_->ClearCache();
    (void)file_->Close();
    return committed;
  }
  file_->FlushBufferPool();
  return file_->Close();
}

Table* DB::FindTable(std::string_view name) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return nullptr;
  Table* t = tables_->Find(name);
  if (t != nullptr && !t->HasOnWrite()) t->SetOnWrite([this] { NotifyWrite(); });
  return t;
}

Result<Table*> DB::CreateTable(std::string_view name, std::vector<types::FieldInfo> fields) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return Fail(util::ErrClosed);
  auto t = tables_->Create(name, std::move(fields));
  if (t) {
    (*t)->SetOnWrite([this] { NotifyWrite(); });
    (*t)->SetOpGate(this);
    header_.TableCount += 1;
    (void)file_->WriteHeader(header_);
    updateTime();
  }
  finishOpLocked();
  return t;
}

Result<void> DB::Commit() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return Fail(util::ErrClosed);
  return commitLocked();
}

void DB::SetAutoCommitDelay(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lk(autoCommitMu_);
  autoCommitDelay_ = d;
  timer_.Stop();
}

void DB::SetDirtyThreshold(int64_t threshold) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  file_->SetDirtyThreshold(threshold, [this] { commitDue_ = true; });
}

void DB::SetCacheSize(int64_t pages) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  file_->SetCacheSize(pages);
}

void DB::NotifyWrite() {
  std::lock_guard<std::mutex> lk(autoCommitMu_);
  if (autoCommitDelay_ <= std::chrono::nanoseconds::zero()) return;
  timer_.Reset(autoCommitDelay_);
}

HeaderPage DB::Header() {
  std::lock_guard<std::mutex> lk(mu_);
  return header_;
}

std::vector<Table*> DB::Tables() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Table*> out;
  for (const auto& t : tables_->Tables()) out.push_back(t.get());
  return out;
}

bool DB::Enter() {
  mu_.lock();
  if (!closed_) return true;
  mu_.unlock();
  return false;
}

void DB::Leave() {
  finishOpLocked();
  mu_.unlock();
}

void DB::finishOpLocked() {
  if (commitDue_.exchange(false) && !closed_) (void)commitLocked();
}

Result<void> DB::commitLocked() {
  {
    std::lock_guard<std::mutex> lk(autoCommitMu_);
    timer_.Stop();
  }
  commitDue_ = false;
  if (closed_) return Fail(util::ErrClosed);
  return CommitDirty(*file_, header_);
}

void DB::timerCommit() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  (void)commitLocked();
}

void DB::updateTime() {
  header_.ModifyTime = NowNanos();
  (void)file_->WriteHeader(header_);
}

void DB::stopAutoCommit() {
  std::lock_guard<std::mutex> lk(autoCommitMu_);
  timer_.Stop();
}

}  // namespace vexa::core
