#include "src/db/database.h"

#include <algorithm>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/long_value.h"
#include "src/check/verify.h"
#include "src/storage/file_check.h"
#include "src/storage/overlay_file.h"
#include "src/storage/page_chain.h"
#include "src/util/bytes.h"
#include "src/wal/wal.h"
#include "src/wal/wal_recovery.h"

namespace vexa::core {

namespace {

using util::Sprintf;

Error damaged(std::string what) { return Error::Wrap(std::move(what), util::ErrDamaged); }

// The gate of a table that a rolled-back transaction (or a failed CreateTable) took
// out of the catalog: every operation of it fails with ErrClosed.
class RetiredGate : public OpGate {
 public:
  bool Enter() override { return false; }
  void Leave() override {}
};
RetiredGate retiredGate;

}  // namespace

DB::DB(std::unique_ptr<File> file) : file_(std::move(file)), timer_([this] { timerCommit(); }) {}

DB::~DB() {
  if (!closed_) (void)Close();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  auto file = OpenFile(path);
  if (!file) return Fail(file.error());
  auto db = Open(std::move(*file));
  if (db) (*db)->path_ = path;
  return db;
}

Result<std::unique_ptr<DB>> DB::Open(std::unique_ptr<File> file) {
  std::unique_ptr<DB> db(new DB(std::move(file)));
  if (auto r = db->open(LockMode::Exclusive); !r) {
    // Nothing of a failed open reaches the file through the cache.
    db->closed_ = true;
    db->timer_.Shutdown();
    db->file_->ClearCache();
    (void)db->file_->Close();
    return Fail(r.error());
  }
  return db;
}

Result<std::unique_ptr<DB>> DB::OpenReadOnly(const std::string& path) {
  auto os = OpenPosixFileReadOnly(path);
  if (!os) return Fail(os.error());
  return OpenReadOnly(std::move(*os));
}

Result<std::unique_ptr<DB>> DB::OpenReadOnly(std::unique_ptr<OsFile> file) {
  // Locked before the overlay takes the size, so that no writer changes it meanwhile.
  if (auto r = file->Lock(LockMode::Shared); !r) return Fail(r.error());
  auto overlay = std::make_unique<OverlayFile>(std::move(file));
  if (auto r = overlay->Init(); !r) return Fail(r.error());
  OverlayFile* seal = overlay.get();
  std::unique_ptr<DB> db(new DB(File::Adopt(std::move(overlay))));
  if (auto r = db->open(LockMode::Shared); !r) {
    db->closed_ = true;
    db->timer_.Shutdown();
    (void)db->file_->Close();
    return Fail(r.error());
  }
  seal->Seal();
  db->readOnly_ = true;
  return db;
}

Result<void> DB::trialOpen(OsFile& os) {
  auto overlay = std::make_unique<OverlayFile>(os);
  if (auto r = overlay->Init(); !r) return r;
  DB trial(File::Adopt(std::move(overlay)));
  trial.trial_ = true;
  auto r = trial.open(LockMode::Shared);
  trial.closed_ = true;
  trial.timer_.Shutdown();
  trial.file_->ClearCache();
  (void)trial.file_->Close();
  return r;
}

Result<void> DB::open(LockMode lock) {
  if (!trial_) {
    if (auto r = file_->Lock(lock); !r) return r;
  }
  file_->InitBufferPool(DefaultCachePages);
  auto start = CheckFileStart(*file_);
  if (!start) return Fail(start.error());

  handle_ = NewHandleDb(*file_, header_);
  tables_ = std::make_unique<TablePage>(handle_);
  if (start->state == FileState::New) {
    if (auto r = create(); !r) return r;
  } else {
    header_ = start->header;
    // A pending log is replayed in memory first: recovery writes only if the
    // database it leaves passes the open's checks.
    if (lock == LockMode::Exclusive && header_.FirstWALPage != 0) {
      if (auto r = trialOpen(file_->Os()); !r) return r;
    }
    // Recovery first, so that the catalog shows a replayed commit.
    if (auto r = RecoverWAL(*file_, header_); !r) return r;
    if (auto r = checkCatalogPage(); !r) return r;
  }
  tables_->Init(header_.TablePage);
  if (auto r = checkNamedPages(); !r) return r;
  for (const auto& t : tables_->Tables()) t->SetOpGate(this);

  // The count of tables follows the catalog that was committed.
  auto loaded = static_cast<uint32_t>(tables_->Tables().size());
  if (header_.TableCount != loaded) {
    header_.TableCount = loaded;
    if (auto r = file_->WriteHeader(header_); !r) return r;
  }
  file_->SetDirtyThreshold(DefaultDirtyThreshold, [this] { commitDue_ = true; });
  return {};
}

// Page 2 first, synced, then the header naming it, synced: a crash before the header
// reaches the disk leaves a file that is still new (file_check.h), after it a
// complete empty database. The catalog page also goes into the cache, so that the
// first commit logs it as on every new database.
Result<void> DB::create() {
  auto h = newHeader(DefaultDescription);
  if (!h) return Fail(h.error());
  header_ = *h;
  header_.TablePage = header_.newPage();
  if (auto r =
          file_->WritePageDirect(header_.TablePage, EmptyPage(header_.TablePage, page::TableIndex));
      !r)
    return r;
  if (auto r = file_->sync(); !r) return r;
  if (auto r = file_->WriteHeader(header_); !r) return r;
  if (auto r = file_->sync(); !r) return r;
  if (auto r = tables_->InitHeader(header_.TablePage); !r) return Fail(r.error());
  return {};
}

Result<void> DB::checkCatalogPage() {
  const uint32_t id = header_.TablePage;
  if (id < 2) return Fail(damaged(Sprintf("the header names page %u as the table catalog", id)));
  page::Buffer img = page::NewBuffer();
  if (auto r = file_->ReadPage(id, img); !r) {
    if (!r.error().Is(util::ErrEOF)) return r;
    return Fail(damaged(Sprintf("table catalog page %u lies beyond the end of the file", id)));
  }
  if (img[0] != page::TableIndex) {
    return Fail(damaged(
        Sprintf("page %u, named as the table catalog, is %s", id,
                util::AllZero(img) ? "all zero" : Sprintf("of page type %u", img[0]).c_str())));
  }
  return {};
}

// NextFreePage must lie above every page in use, or allocation would hand one out
// again; pages in use lie within the file, since a commit writes them all. It may
// run ahead of the end of the file only by what a cache can hold (MaxPagesAhead):
// further is damage, and allocation would grow the file by gigabytes.
Result<void> DB::checkNamedPages() {
  auto size = file_->Size();
  if (!size) return Fail(size.error());
  const uint64_t inFile = PagesInFile(*size);
  if (header_.NextFreePage > inFile + 1 + MaxPagesAhead) {
    return Fail(damaged(
        Sprintf("NextFreePage %u lies %llu pages beyond the end of the file", header_.NextFreePage,
                static_cast<unsigned long long>(header_.NextFreePage - inFile - 1))));
  }
  auto check = [&](uint32_t id, const std::string& by) -> Result<void> {
    if (id == 0) return {};
    if (id >= header_.NextFreePage) {
      return Fail(damaged(Sprintf("NextFreePage %u does not lie above page %u, which %s names",
                                  header_.NextFreePage, id, by.c_str())));
    }
    if (id > inFile)
      return Fail(damaged(
          Sprintf("page %u, which %s names, lies beyond the end of the file", id, by.c_str())));
    return {};
  };
  if (auto r = check(header_.TablePage, "the header"); !r) return r;
  if (auto r = check(tables_->LastPageID(), "the table catalog"); !r) return r;
  for (const auto& t : tables_->Tables()) {
    const TableInfo& i = t->Info();
    const std::string by = "table \"" + i.NameString() + "\"";
    for (uint32_t id :
         {i.FirstHeap, i.LastHeap, i.FirstData, i.LastData, i.FirstIndexID, i.LastIndexID,
          i.FirstOverflow, i.LastOverflow, t->IndexCatalog().LastPageID()}) {
      if (auto r = check(id, by); !r) return r;
    }
    for (const IndexMeta& m : t->IndexCatalog().Metas()) {
      if (auto r = check(m.EntryPage, by + ", index \"" + m.Name() + "\""); !r) return r;
    }
  }
  return {};
}

Result<void> DB::Close() {
  // Stop the timer first, without the lock: a timer commit that is running needs it.
  stopAutoCommit();
  timer_.Shutdown();
  std::unique_lock<std::mutex> lk = lockOp();
  if (closed_) return Fail(util::ErrClosed);
  // A transaction still open on this thread is rolled back: only a transaction's
  // Commit makes its work durable.
  if (ownsTxn()) endTxnLocked(false);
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
  std::unique_lock<std::mutex> lk = lockOp();
  if (closed_) return nullptr;
  Table* t = tables_->Find(name);
  if (t != nullptr && !t->HasOnWrite()) t->SetOnWrite([this] { NotifyWrite(); });
  return t;
}

Result<Table*> DB::CreateTable(std::string_view name, std::vector<types::FieldInfo> fields) {
  std::unique_lock<std::mutex> lk = lockOp();
  if (closed_) return Fail(util::ErrClosed);
  if (readOnly_) return Fail(util::ErrReadOnly);
  if (auto r = beginChange(nullptr); !r) return Fail(r.error());
  auto t = tables_->Create(name, std::move(fields));
  if (t && allocationFailed()) t = Fail(ErrNoPageLeft);
  if (t) {
    (*t)->SetOnWrite([this] { NotifyWrite(); });
    (*t)->SetOpGate(this);
    header_.TableCount += 1;
    (void)file_->WriteHeader(header_);
    updateTime();
  }
  endChange(nullptr, t.has_value());
  finishOpLocked();
  return t;
}

Result<void> DB::DropTable(std::string_view name) {
  std::unique_lock<std::mutex> lk = lockOp();
  if (closed_) return Fail(util::ErrClosed);
  if (readOnly_) return Fail(util::ErrReadOnly);
  // A drop fails before it marks the table, so undoing it needs only the catalog;
  // a rolled-back transaction puts the table's own state back with every table's.
  if (auto r = beginChange(nullptr); !r) return r;
  Table* t = tables_->Find(name);
  Result<std::optional<std::vector<uint32_t>>> pages = std::nullopt;
  if (t != nullptr) pages = tablePages(*t);
  auto r = pages ? tables_->Drop(name) : Result<void>(Fail(pages.error()));
  if (r) {
    // The table's pages go to the free list with the commit; a table whose pages
    // could not be walked whole keeps them.
    if (*pages && t->ForgetPages()) {
      for (uint32_t p : **pages) file_->Pool()->DeferFree(p);
    }
    header_.TableCount -= 1;
    updateTime();
  }
  endChange(nullptr, r.has_value());
  finishOpLocked();
  return r;
}

Result<std::optional<std::vector<uint32_t>>> DB::tablePages(const Table& t) {
  page::Buffer catalog = page::NewBuffer();
  if (auto r = file_->ReadPage(t.TablePageID(), catalog); !r) return Fail(r.error());
  std::optional<Error> failed;
  PageReader read = [&](uint32_t p, std::span<uint8_t> buf) {
    auto r = file_->ReadPage(p, buf);
    if (!r && !failed) failed = r.error();
    return r;
  };
  auto pages = TablePages(std::move(read), header_.NextFreePage, catalog, t.TablePageID(),
                          t.TableStartOffset());
  if (failed) return Fail(*failed);
  return pages;
}

Result<void> DB::Commit() {
  std::unique_lock<std::mutex> lk = lockOp();
  if (closed_) return Fail(util::ErrClosed);
  if (ownsTxn()) return Fail(util::ErrTxnOpen);
  return commitLocked();
}

void DB::SetAutoCommitDelay(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lk(autoCommitMu_);
  autoCommitDelay_ = d;
  timer_.Stop();
}

void DB::SetDirtyThreshold(int64_t threshold) {
  std::unique_lock<std::mutex> lk = lockOp();
  if (closed_) return;
  dirtyThreshold_ = threshold;
  file_->SetDirtyThreshold(threshold, [this] { commitDue_ = true; });
}

void DB::SetCacheSize(int64_t pages) {
  std::unique_lock<std::mutex> lk = lockOp();
  if (closed_) return;
  file_->SetCacheSize(pages);
}

int64_t DB::CacheSize() {
  std::lock_guard<std::mutex> lk(mu_);
  return file_->CacheSize();
}

int64_t DB::CacheFrames() {
  std::lock_guard<std::mutex> lk(mu_);
  return file_->Pool() ? file_->Pool()->Frames() : 0;
}

void DB::NotifyWrite() {
  std::lock_guard<std::mutex> lk(autoCommitMu_);
  if (autoCommitDelay_ <= std::chrono::nanoseconds::zero()) return;
  timer_.Reset(autoCommitDelay_);
}

HeaderPage DB::Header() {
  std::unique_lock<std::mutex> lk = lockOp();
  return header_;
}

void DB::SetAllocFault(std::function<bool(uint64_t)> fn) {
  std::unique_lock<std::mutex> lk = lockOp();
  file_->SetAllocFault(std::move(fn));
}

Result<void> DB::ReadPage(uint32_t pageID, std::span<uint8_t> buf) {
  std::unique_lock<std::mutex> lk = lockOp();
  if (closed_) return Fail(util::ErrClosed);
  return file_->ReadPage(pageID, buf);
}

std::vector<Table*> DB::Tables() {
  std::unique_lock<std::mutex> lk = lockOp();
  std::vector<Table*> out;
  for (const auto& t : tables_->Tables()) out.push_back(t.get());
  return out;
}

Result<void> DB::VisitTables(util::FunctionRef<void(const Table&)> fn) {
  std::unique_lock<std::mutex> lk = lockOp();
  if (closed_) return Fail(util::ErrClosed);
  for (const auto& t : tables_->Tables()) fn(*t);
  return {};
}

std::unique_lock<std::mutex> DB::lockOp() {
  std::unique_lock<std::mutex> lk(mu_);
  txnEnded_.wait(lk, [this] { return !txnOpen_ || txnOwner_ == std::this_thread::get_id(); });
  return lk;
}

bool DB::Enter() {
  // A compaction's or backup's reads, on the thread that holds the lock for them.
  if (copier_.load() == std::this_thread::get_id()) return true;
  std::unique_lock<std::mutex> lk = lockOp();
  if (closed_) return false;
  lk.release();
  return true;
}

void DB::Leave() {
  if (copier_.load() == std::this_thread::get_id()) return;
  finishOpLocked();
  mu_.unlock();
}

Result<void> DB::EnterChange(Table& t) {
  std::unique_lock<std::mutex> lk = lockOp();
  if (auto r = beginChange(&t); !r) return r;
  lk.release();
  return {};
}

Result<void> DB::CheckChange() {
  if (allocationFailed()) return Fail(ErrNoPageLeft);
  return {};
}

void DB::LeaveChange(Table& t, bool ok) {
  endChange(&t, ok);
  finishOpLocked();
  mu_.unlock();
}

Result<void> DB::beginChange(Table* t) {
  if (closed_) return Fail(util::ErrClosed);
  if (txnOpen_ && file_->Pool()->TxnPages() > txnLimit()) return Fail(util::ErrTxnTooLarge);
  op_.mark = file_->Pool()->BeginOp();
  op_.header = counters();
  if (t != nullptr) {
    t->SaveState(snapshotOf(op_, t));
  } else {
    tables_->SaveState(op_.catalog);
  }
  return {};
}

void DB::endChange(Table* t, bool ok) {
  file_->Pool()->EndOp(op_.mark, ok);
  if (ok) return;
  if (t != nullptr) t->RestoreState(snapshotOf(op_, t));
  restore(op_, t == nullptr);
  // The threshold counts went back with the pages.
  commitDue_ = file_->Pool()->ThresholdReached();
}

TableSnapshot& DB::snapshotOf(Undo& u, Table* t) {
  for (auto& [table, snap] : u.tables) {
    if (table == t) return snap;
  }
  return u.tables.emplace_back(t, TableSnapshot{}).second;
}

DB::HeaderCounters DB::counters() const {
  return HeaderCounters{header_.NextFreePage, header_.FreePageStart, header_.FreePageCount,
                        header_.TablePage,    header_.TableCount,    header_.ModifyTime,
                        header_.Exhausted};
}

bool DB::allocationFailed() const { return header_.Exhausted && !op_.header.Exhausted; }

void DB::restore(Undo& u, bool withTables) {
  if (withTables) {
    for (auto& t : tables_->RestoreState(u.catalog)) {
      t->SetOpGate(&retiredGate);
      retired_.push_back(std::move(t));
    }
  }
  const HeaderCounters& h = u.header;
  if (counters() == h) return;
  header_.NextFreePage = h.NextFreePage;
  header_.FreePageStart = h.FreePageStart;
  header_.FreePageCount = h.FreePageCount;
  header_.TablePage = h.TablePage;
  header_.TableCount = h.TableCount;
  header_.ModifyTime = h.ModifyTime;
  header_.Exhausted = h.Exhausted;
  // Allocation wrote the header record at once; the file gets it back too.
  (void)file_->WriteHeader(header_);
}

void DB::finishOpLocked() {
  // A threshold commit that falls due inside a transaction waits for its end.
  if (txnOpen_) return;
  if (commitDue_.exchange(false) && !closed_) (void)commitLocked();
}

// ---------------------------------------------------------------------------
// Transactions

Result<void> DB::Begin() {
  std::unique_lock<std::mutex> lk(mu_);
  return beginLocked(lk, true);
}

Result<void> DB::TryBegin() {
  std::unique_lock<std::mutex> lk(mu_);
  return beginLocked(lk, false);
}

Result<void> DB::beginLocked(std::unique_lock<std::mutex>& lk, bool wait) {
  if (ownsTxn()) return Fail(util::ErrTxnOpen);
  if (txnOpen_ && !wait) return Fail(util::ErrTxnBusy);
  txnEnded_.wait(lk, [this] { return !txnOpen_; });
  if (closed_) return Fail(util::ErrClosed);
  txnOpen_ = true;
  txnOwner_ = std::this_thread::get_id();
  timerSkipped_ = false;
  file_->Pool()->BeginTxn();
  txn_.header = counters();
  tables_->SaveState(txn_.catalog);
  for (const auto& t : tables_->Tables()) t->SaveState(snapshotOf(txn_, t.get()));
  return {};
}

Result<void> DB::CommitTxn() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!ownsTxn()) return Fail(util::ErrTxnDone);
  endTxnLocked(true);
  if (closed_) return Fail(util::ErrClosed);
  return commitLocked();
}

Result<void> DB::RollbackTxn() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!ownsTxn()) return Fail(util::ErrTxnDone);
  endTxnLocked(false);
  finishOpLocked();
  return {};
}

bool DB::InTxn() {
  std::lock_guard<std::mutex> lk(mu_);
  return ownsTxn();
}

void DB::SetTxnLimit(int64_t pages) {
  std::unique_lock<std::mutex> lk = lockOp();
  txnLimit_ = pages;
}

int64_t DB::txnLimit() const {
  if (txnLimit_ > 0) return txnLimit_;
  return std::max<int64_t>(DefaultTxnLimit, 8 * dirtyThreshold_);
}

void DB::endTxnLocked(bool keep) {
  file_->Pool()->EndTxn(keep);
  if (!keep) {
    for (auto& [t, snap] : txn_.tables) t->RestoreState(snap);
    restore(txn_, true);
    commitDue_ = file_->Pool()->ThresholdReached();
  }
  txn_.tables.clear();
  txnOpen_ = false;
  txnOwner_ = {};
  txnEnded_.notify_all();
  // The timer commit skipped during the transaction comes again.
  if (timerSkipped_ && !keep) NotifyWrite();
  timerSkipped_ = false;
}

Result<void> DB::commitLocked() {
  {
    std::lock_guard<std::mutex> lk(autoCommitMu_);
    timer_.Stop();
  }
  commitDue_ = false;
  if (closed_) return Fail(util::ErrClosed);
  // The released chains' pages are freed before the commit: a freed page joins the
  // free list once the commit that stops naming it is durable, this one.
  freeReleasedChains();
  if (auto r = CommitDirty(*file_, header_); !r) return r;
  return {};
}

// The rows the commit writes no longer name the released chains, so their pages are
// freed (they reach the free list when it is durable). A chain that does not read as
// the value it held (damaged) is left as it is: freeing a page that something else
// uses would hand it out twice.
void DB::freeReleasedChains() {
  std::vector<uint32_t> pages;
  for (const auto& t : tables_->Tables()) {
    for (const Table::ReleasedChain& c : t->TakeReleasedChains()) {
      pages.clear();
      auto walked = WalkChain(handle_, c.first, c.length,
                              [&](uint32_t id, std::span<const uint8_t>) { pages.push_back(id); });
      if (!walked) continue;
      for (uint32_t id : pages) handle_.FreePage(id);
    }
  }
}

void DB::timerCommit() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  // No commit splits a transaction: the commit comes again when it ends.
  if (txnOpen_) {
    timerSkipped_ = true;
    return;
  }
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
