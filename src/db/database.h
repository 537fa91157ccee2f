// DB: an open database. It owns the file with its page cache, the one in-memory
// header record and the table catalog, and decides when to commit.
//
// Commits run on Commit, on Close, when the auto-commit timer fires (once no row
// has been inserted for the auto-commit delay; 1 s by default, 0 or less disables
// it; only row inserts arm it, through the write callback that FindTable and
// CreateTable install) and when the cache reaches its dirty threshold (2000 pages
// by default, 0 or less disables it). A threshold commit does not run inside the
// page save that reached the threshold: the save only notes that a commit is due,
// and the commit runs once when the operation that made the save (CreateTable, or
// a Table's CreateIndex, AddField, DropField, InsertRow) has made all its saves,
// just before it returns (also when it fails). Commits therefore always hold whole
// operations.
//
// Open, before anything is written: locks the file (exclusively; shared for a
// read-only open), then checks what it holds (file_check.h). A file that is not a
// vexa database is refused (util::ErrNotDatabase). A new file (empty, or left by a
// creation that a crash cut short) becomes an empty database: page 2, the empty
// table catalog, is written and synced first, then the header naming it, and
// synced, so that a crash at any point leaves a file that is still new or a
// complete empty database. A database has an interrupted commit recovered, then its
// catalog page must be a catalog page within the file, and NextFreePage must lie
// above every page the catalog names, each of which must lie within the file, and
// at most MaxPagesAhead (file_check.h) beyond the end of the file; otherwise the
// open fails with util::ErrDamaged and the file keeps every byte. TableCount is set
// to the tables loaded. The header is written straight to the file (no sync)
// whenever it changes outside a commit: at open (a corrected TableCount), at every
// page allocation and by CreateTable.
//
// Locks: one open of a file holds an exclusive lock until Close, so a second open
// for writing, in this process or another, fails with util::ErrLocked, and so does a
// read-only open, which takes a shared lock (several may read at once).
//
// A read-only open (OpenReadOnly) reads the file through an overlay that keeps
// every write in memory: recovery of a pending log and the formatting of a new file
// happen there, and the file is never written. After the open the overlay refuses
// writes, so CreateTable fails with util::ErrReadOnly and a commit of anything a
// read-only database was given fails too.
//
// Every change is atomic on its own: a change of a table (through its gate) or
// CreateTable that fails undoes everything it did before it returns its error: the
// pages (the page cache's undo, buffer_pool.h), the header record in memory (and
// on disk, where allocation wrote it), the catalog and the table's state in memory.
// A change during which allocation found no page left (it hands out page 0 and
// marks the header Exhausted) fails with ErrNoPageLeft and is undone the same way,
// so the pages it was handed never reach a commit. Reads need no undo.
//
// Transactions. Begin opens a transaction on the calling thread: its changes stay in
// the cache, and neither the timer nor the dirty threshold commits while it is open
// (a threshold commit that falls due is taken when it ends; a timer commit that came
// due is re-armed). CommitTxn makes all of it durable in one commit; RollbackTxn
// puts back the pages, the header record, the catalog and every table's state as
// they were at Begin. Pages that the rolled-back work allocated go back to where
// they came from (the header record is restored), and nothing of it is written. A
// change that fails inside a transaction is undone alone; the transaction stays
// open. One transaction at a time: while one is open, every other thread that uses
// the database, to write or to read, waits in the lock until it ends (TryBegin
// instead fails with ErrTxnBusy), so other threads never see uncommitted work of a
// transaction. A transaction that has changed more than its limit of pages
// (SetTxnLimit; by default 8 times the dirty threshold, at least DefaultTxnLimit)
// fails its next change with
// ErrTxnTooLarge, and stays open for the rollback.
//
// Thread-safety: one database-wide lock guards the header, the catalog, the tables'
// pages and the file. Every operation that reads or changes pages takes it (table
// creation and lookup, a Table's page operations through the gate the database
// installs, Commit, Close), and so does the timer's commit; a threshold commit runs
// at the end of its operation on the thread that holds the lock. A second lock
// guards only the auto-commit delay and the timer. Table handles stay valid until
// the DB is destroyed; after Close their page operations fail with util::ErrClosed
// (the gate refuses them).
#ifndef VEXA_DB_DATABASE_H_
#define VEXA_DB_DATABASE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/catalog/field_types.h"
#include "src/catalog/stored_table.h"
#include "src/catalog/table_page.h"
#include "src/catalog/table_snapshot.h"
#include "src/db/timer.h"
#include "src/storage/file.h"
#include "src/storage/header_page.h"
#include "src/storage/os_file.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::core {

// The clean pages the cache keeps by default: 64 MB of frames.
inline constexpr int64_t DefaultCachePages = pool::DefaultCachePages;
inline constexpr int64_t DefaultDirtyThreshold = 2000;
// The least page limit of a transaction by default (256 MB of pages).
inline constexpr int64_t DefaultTxnLimit = 16000;
inline constexpr std::chrono::nanoseconds DefaultAutoCommitDelay = std::chrono::seconds(1);
// The description a new header record carries.
inline constexpr std::string_view DefaultDescription = "vexa";

// Where a compaction writes its new file and how that file takes the database's
// place. CompactBeside is the one beside a database file; tests give their own.
class CompactTarget {
 public:
  virtual ~CompactTarget() = default;
  // A new empty file for the copy (a leftover of an interrupted compaction is
  // replaced).
  virtual Result<std::unique_ptr<OsFile>> Create() = 0;
  // Puts the new file, written whole and synced, in the database's place in one step;
  // on failure nothing moved.
  virtual Result<void> Replace() = 0;
  // Makes the replacement durable (the directory's sync).
  virtual Result<void> SyncReplace() = 0;
  // Removes the new file after a failure before Replace.
  virtual void Discard() = 0;
};

// The target of the database file at `path`: the copy is written to `path` +
// "-compact", renamed over `path`, and the directory synced.
std::unique_ptr<CompactTarget> CompactBeside(const std::string& path);

class DB : private OpGate {
 public:
  // Opens (creating when missing) the database file at `path` for reading and
  // writing, recovering an interrupted commit. Errors of the file and of recovery
  // are returned, and util::ErrLocked, util::ErrNotDatabase, util::ErrDamaged (see
  // above); a refused open leaves the file as it was.
  static Result<std::unique_ptr<DB>> Open(const std::string& path);
  // The same over an already open file (e.g. one on a fault-injecting disk).
  static Result<std::unique_ptr<DB>> Open(std::unique_ptr<File> file);
  // Opens the existing database file at `path` for reading only (see above).
  static Result<std::unique_ptr<DB>> OpenReadOnly(const std::string& path);
  // The same over an already open file, which is only read.
  static Result<std::unique_ptr<DB>> OpenReadOnly(std::unique_ptr<OsFile> file);

  // Closes the database if Close was not called (its error is lost).
  ~DB() override;

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Stops the timer (waiting for a timer commit that is running), commits and
  // closes the file. When the final commit fails its error is returned and nothing
  // uncommitted is written: the file stays as the last successful commit (and the
  // log recovery will handle) left it. Otherwise the result of closing the file.
  Result<void> Close();

  // The first live table named `name`, or nullptr. Installs the write notification
  // as the table's write callback when it has none.
  Table* FindTable(std::string_view name);
  // Creates a table (errors of TablePage::Create; util::ErrReadOnly), counts it in
  // the header and stamps the modification time.
  Result<Table*> CreateTable(std::string_view name, std::vector<types::FieldInfo> fields);
  // Drops the live table named `name` (TablePage::Drop), counts it off in the
  // header and stamps the modification time. Every page the table held goes to the
  // free list with the next commit and its record stops naming them
  // (Table::ForgetPages); a table whose pages the integrity check finds damaged keeps
  // them. util::ErrClosed once closed, util::ErrReadOnly for a read-only open, the
  // read error of a page of the table that cannot be read (nothing is dropped).
  Result<void> DropTable(std::string_view name);
  // Commits every page saved since the last commit (stops a pending auto-commit).
  Result<void> Commit();
  // Sets the auto-commit delay (0 or less: no auto-commit); cancels a pending one.
  void SetAutoCommitDelay(std::chrono::nanoseconds d);
  // Sets the dirty threshold (0 or less: no threshold commits).
  void SetDirtyThreshold(int64_t threshold);
  // Sets how many clean pages the cache keeps (DefaultCachePages at open; 0 or less:
  // none beyond the pages in use). Dirty pages are kept until a commit whatever the
  // size, and the size plays no part in when commits happen.
  void SetCacheSize(int64_t pages);
  // The cache size in pages.
  int64_t CacheSize();
  // The write notification: (re)arms the auto-commit timer when the delay is
  // positive. Every table's write callback.
  void NotifyWrite();

  // A copy of the in-memory header record.
  HeaderPage Header();
  // Copies the page as the database sees it now (through the cache): for checks and
  // tests that compare states.
  Result<void> ReadPage(uint32_t pageID, std::span<uint8_t> buf);
  // Every live table, in catalog order.
  std::vector<Table*> Tables();
  // Calls `fn` with every live table, in catalog order, holding the database lock
  // (so no operation changes a table meanwhile). util::ErrClosed once closed.
  Result<void> VisitTables(util::FunctionRef<void(const Table&)> fn);
  // The pages the database's structures have read so far (from the cache or the
  // disk): for measuring what an operation reads.
  uint64_t PageReads() const { return file_->PageReads(); }
  // What the database's file has asked of the disk so far: reads, pages written,
  // write calls and syncs.
  DiskCounts Counts() const { return file_->Counts(); }
  // The page frames the cache has made so far (each PageSize bytes, never given
  // back before close): for measuring the memory an operation maps.
  int64_t CacheFrames();
  // For tests: makes chosen allocations find no page left (File::SetAllocFault).
  void SetAllocFault(std::function<bool(uint64_t)> fn);
  // True while an auto-commit is pending.
  bool AutoCommitPending() const { return timer_.Pending(); }

  // --- compaction and backup (database_compact.cc) ---

  // Commits what is pending, then rewrites the database into a new file that holds
  // only its live rows, densely (compact_copy.h says what is kept and what changes),
  // and puts it in the place of the file in one step: the copy is written beside the
  // file and synced, renamed over it, and the directory synced, so that a crash
  // leaves the old file or the new one, each whole. The database then goes on with
  // the new file: tables and handles stay valid. Holds the database lock throughout
  // (other threads wait). ErrTxnOpen inside this thread's transaction, ErrReadOnly,
  // ErrClosed, util::ErrInvalid for a database not opened by path; the commit's, the
  // copy's and the file system's errors, after which the database is as before and
  // the new file removed. Only a failed sync of the directory comes after the
  // database went on with the new file: it is returned then (a crash may still
  // bring back the old file, whole).
  Result<void> Compact();
  // The same with the new file where `target` puts it.
  Result<void> Compact(CompactTarget& target);
  // Commits what is pending, then writes a compacted copy of the database (as
  // Compact writes it) into a new file at `path`, syncs it and its directory. The
  // database stays as it is. Holds the database lock while it copies (other threads
  // wait), so the copy holds exactly the last commit. util::ErrFileExists (nothing
  // written) when `path` names anything; on another failure the new file is removed.
  // ErrTxnOpen inside this thread's transaction, ErrClosed.
  Result<void> Backup(const std::string& path);
  // The same into `out`, an empty file (synced; the caller syncs its directory).
  Result<void> Backup(OsFile& out);

  // --- transactions (see above) ---

  // Opens a transaction on this thread, waiting while another thread has one open.
  // ErrTxnOpen when this thread has one; ErrClosed after Close.
  Result<void> Begin();
  // The same without waiting: ErrTxnBusy while another thread has one open.
  Result<void> TryBegin();
  // Ends this thread's transaction with one commit of everything pending; the
  // commit's error as Commit returns it (the work then stays in the cache, for the
  // next commit). ErrTxnDone when this thread has no transaction open.
  Result<void> CommitTxn();
  // Ends this thread's transaction, undoing its work. ErrTxnDone when there is none.
  Result<void> RollbackTxn();
  // Whether this thread has a transaction open.
  bool InTxn();
  // Pages a transaction may change before its next change fails with ErrTxnTooLarge
  // (0 or less: 8 times the dirty threshold, at least DefaultTxnLimit).
  void SetTxnLimit(int64_t pages);

 private:
  explicit DB(std::unique_ptr<File> file);

  // Writes the compacted copy of the live tables into `out` (the lock held, the
  // commit made); returns the copy's header.
  Result<HeaderPage> writeCopyLocked(File& out);
  // Commits for a compaction or backup, with the lock held: ErrClosed, ErrTxnOpen.
  Result<void> commitForCopy();
  // Makes `file` (a compaction's copy, with header `h`) the database's file.
  void adoptFile(std::unique_ptr<File> file, const HeaderPage& h);

  // The steps of Open after the file is open.
  Result<void> open(LockMode lock);
  // Opens the file below through an overlay that keeps every write in memory: a
  // pending log is replayed and every check of an open made there first, so that a
  // log whose replay leaves a damaged database is refused before recovery writes.
  static Result<void> trialOpen(OsFile& os);
  // Formats a new file as an empty database (see above).
  Result<void> create();
  // The checks of an existing database at open (see above), before and after the
  // catalog is loaded.
  Result<void> checkCatalogPage();
  Result<void> checkNamedPages();
  // The values of the header record that changes and allocation move.
  struct HeaderCounters {
    uint32_t NextFreePage = 0;
    uint32_t FreePageStart = 0;
    uint32_t FreePageCount = 0;
    uint32_t TablePage = 0;
    uint32_t TableCount = 0;
    int64_t ModifyTime = 0;
    bool Exhausted = false;
    bool operator==(const HeaderCounters&) const = default;
  };
  // What undoing a change or a transaction puts back besides the pages.
  struct Undo {
    size_t mark = 0;  // the cache's operation mark
    HeaderCounters header;
    CatalogSnapshot catalog;
    std::vector<std::pair<Table*, TableSnapshot>> tables;
  };

  // The lock, once no other thread's transaction is open.
  std::unique_lock<std::mutex> lockOp();
  // The gate around a table's page operations.
  bool Enter() override;
  void Leave() override;
  Result<void> EnterChange(Table& t) override;
  Result<void> CheckChange() override;
  void LeaveChange(Table& t, bool ok) override;
  // Starts and ends a change (with the lock held): `ok` false undoes it.
  Result<void> beginChange(Table* t);
  void endChange(Table* t, bool ok);
  // The snapshot kept for `t` in `u` (added when missing).
  TableSnapshot& snapshotOf(Undo& u, Table* t);
  HeaderCounters counters() const;
  // Whether an allocation of the running change found no page left (it was handed
  // page 0): the change must fail, and be undone, before anything of it is committed.
  bool allocationFailed() const;
  // The pages live table `t` holds (check/verify.h TablePages), read through the
  // cache; none when the walk finds the table damaged, a read's error when a page
  // cannot be read.
  Result<std::optional<std::vector<uint32_t>>> tablePages(const Table& t);
  // Puts back what `u` saved besides the pages; tables created since it was taken
  // leave the catalog (their handles then fail with ErrClosed).
  void restore(Undo& u, bool withTables);
  // Begin with the lock held.
  Result<void> beginLocked(std::unique_lock<std::mutex>& lk, bool wait);
  // Ends the transaction (undone unless `keep`), and wakes the threads waiting.
  void endTxnLocked(bool keep);
  bool ownsTxn() const { return txnOpen_ && txnOwner_ == std::this_thread::get_id(); }
  int64_t txnLimit() const;
  // Runs the threshold commit that fell due during the operation (error dropped).
  void finishOpLocked();
  // The commit, with the lock held; after it, the released value chains are freed.
  Result<void> commitLocked();
  // Frees the pages of the value chains the tables released (Table::TakeReleasedChains).
  void freeReleasedChains();
  // The auto-commit timer's callback.
  void timerCommit();
  void updateTime();
  void stopAutoCommit();

  std::string path_;  // the file's path, when opened by path (Compact)
  // The thread that copies the tables for Compact or Backup, holding the lock: its
  // reads pass the gate without taking the lock again. No thread otherwise.
  std::atomic<std::thread::id> copier_{};
  std::mutex mu_;  // the database-wide lock
  std::unique_ptr<File> file_;
  HeaderPage header_;
  page::HandleDb handle_;
  std::unique_ptr<TablePage> tables_;
  bool closed_ = false;
  bool readOnly_ = false;
  bool trial_ = false;  // a trial open: the real open holds the lock
  std::atomic<bool> commitDue_{false};
  int64_t dirtyThreshold_ = DefaultDirtyThreshold;

  Undo op_;                                      // the running change
  std::vector<std::unique_ptr<Table>> retired_;  // tables an undo took out of the catalog
  bool txnOpen_ = false;
  std::thread::id txnOwner_;
  std::condition_variable txnEnded_;
  Undo txn_;  // the open transaction
  int64_t txnLimit_ = 0;
  bool timerSkipped_ = false;  // a timer commit came due during the transaction

  std::mutex autoCommitMu_;  // guards autoCommitDelay_ and the timer's arming
  std::chrono::nanoseconds autoCommitDelay_ = DefaultAutoCommitDelay;
  Timer timer_;
};

}  // namespace vexa::core

#endif  // VEXA_DB_DATABASE_H_
