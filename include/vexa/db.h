// The model-layer database: the face of vexa for applications.
//
//   auto db = vexa::DB::Open("app.db");            // Result<std::unique_ptr<vexa::DB>>
//   auto people = vexa::UseTable<Person>(**db);     // Result<vexa::Table<Person>>
//   Person p{...};
//   people->Insert(p);                              // assigns p.ID when it is 0
//   (*db)->Close();
//
// A DB owns the open database file: one file of 16 KB pages with its write-ahead log
// inside it. Changed pages collect in the page cache. A commit writes them and the
// header into the log, syncs, marks the log committed, syncs, writes the pages home,
// syncs, then clears the log from the header and syncs, so a crash at any point
// leaves either the state before the commit or the state after it, never a mix.
// Commits run when the application calls Commit or Close, when the pages changed
// since the last commit reach the dirty threshold (at the end of the operation that
// reached it), and when the auto-commit delay passes after the last row insert
// (creating a table or changing its columns does not start the delay). Opening a
// file that was left with a committed log replays the log first.
//
// UseTable (include/vexa/table.h) binds a described record type to a stored table.
//
// Every operation is atomic on its own: one that fails (an unreadable page halfway
// through an insert, say) undoes what it had changed before it returns its error,
// so no commit ever makes part of it durable. To make several operations durable
// together, or to abandon them, use a transaction:
//
//   auto txn = db->Begin();                        // Result<vexa::Txn>
//   orders.Insert(order); lines.Insert(line);      // through the usual handles
//   txn->Commit();                                 // both durable, in one commit
//
// or db->Update([&]() -> vexa::Result<void> { ...; return {}; }), which commits when
// the function succeeds and rolls back when it returns an error. Rollback (or the
// Txn going out of scope without Commit) puts everything back as it was at Begin.
// While a transaction is open neither the timer nor the dirty threshold commits
// (a commit that falls due is taken when it ends). A transaction belongs to the
// thread that began it: the operations of that thread are its work, and every other
// thread that uses the database (to write or to read) waits until it ends, so no
// other thread ever sees its uncommitted work. A transaction that changes more
// pages than its limit (SetTxnLimit) fails its next operation with
// vexa::ErrTxnTooLarge; it stays open, for Rollback.
//
// Lifetime: the DB object owns the database; when it goes (or Close is called) the
// database is closed, whatever tables and queries are left: they hold no file open,
// and every later operation through them returns vexa::ErrClosed. Destroying a DB
// commits what is pending first, as Close does, but its error is lost. To share the
// database between owners, move the unique_ptr into a std::shared_ptr: the database
// closes when the last owner goes.
//
// Thread-safety: every page access of a DB and of its tables takes one database-wide
// lock (and waits while another thread's transaction is open), so the handle may be shared between
// threads, and inserts and reads through different Table handles may run at once; the auto-commit
// timer commits on a thread of its own. A Table handle itself is used by one thread at a time.
// Changes of a table's columns or indexes (UseTable of a record type that differs from the table's
// columns, CreateIndex) must not run while other threads use that table. Close (or the destruction
// of the DB) may run while other threads use its tables: their operations then return
// vexa::ErrClosed.
#ifndef VEXA_DB_H_
#define VEXA_DB_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <vexa/error.h>

namespace vexa {

namespace detail {
struct DBState;  // the database that a DB shares with its tables and queries
}
namespace internal {
struct Access;  // the library's own tools and tests (not installed)
}

// One column of a stored table, as DB::Tables lists it.
struct ColumnListing {
  std::string Name;
  // The column type as an annotation names it: "1byte", "2byte", "4byte", "8byte",
  // "16byte" ... "256byte", "dynamic", "float32", "float64", "text", "blob" ("unknown" for a code
  // this version does not know).
  std::string Type;
};

// One index of a stored table.
struct IndexListing {
  std::string Name;
  // "primary" (rows by key), "time" (rows by time), "btree", "compose" or "str";
  // "unknown" for a code this version does not know.
  std::string Kind;
  std::vector<std::string> Columns;  // the key columns, in key order
  bool Unique = false;               // refuses a row whose key it holds
};

// One stored table.
struct TableListing {
  std::string Name;
  std::vector<ColumnListing> Columns;  // the live columns, in row order
  // Live rows: Inserted - Deleted.
  uint64_t Rows = 0;
  // Rows inserted (the counter from which inserts take their keys) and rows deleted.
  uint64_t Inserted = 0;
  uint64_t Deleted = 0;
  std::vector<IndexListing> Indexes;  // the live indexes, in order of declaration
};

class DB;

// How DB::Open opens a database. Every member has the default that Open(path) uses,
// so options are added without changing the callers that set none:
//
//   vexa::Options opts;
//   opts.Strict = true;
//   auto db = vexa::DB::Open("app.db", opts);
struct Options {
  // Values are stored as given or refused. Off (the default), an insert or update
  // converts each value into its column by the stored format's rules (text and bytes
  // cut to the column, integers cut to its width, fractions truncated, ...; see
  // include/vexa/table.h) and never fails for it. On:
  //   - Insert and Update refuse, before anything is written, a value its column cannot
  //     hold exactly (vexa::ErrValueDoesNotFit, naming the field, the column type and
  //     the value's size or kind);
  //   - UseTable refuses a record type whose field asks for another column type (or
  //     width) than the stored column has (vexa::ErrColumnTypeDiffers, naming the
  //     field and both types), instead of keeping the stored column silently, and an
  //     annotation word that looks like a type word but is none ("32bytes", "8 byte";
  //     vexa::ErrTypeWordUnknown), instead of taking it for a column name.
  // What is stored is the same in both modes: a file written in one is read in the other.
  bool Strict = false;
};

// A transaction guard (DB::Begin). Used by the thread that began it.
class Txn {
 public:
  Txn(Txn&& o) noexcept;
  Txn& operator=(Txn&& o) noexcept;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  // Rolls the transaction back unless Commit or Rollback ended it.
  ~Txn();

  // Makes the transaction's work (and anything pending from before Begin) durable
  // in one commit, and ends the transaction. The commit's error as DB::Commit
  // returns it: the work then stays pending, for the next commit.
  // vexa::ErrTxnDone once the transaction has ended; vexa::ErrClosed after Close.
  [[nodiscard]] Result<void> Commit();
  // Puts back everything as it was at Begin and ends the transaction.
  // vexa::ErrTxnDone once the transaction has ended; vexa::ErrClosed after Close
  // (which rolled it back).
  [[nodiscard]] Result<void> Rollback();

 private:
  friend class DB;
  explicit Txn(std::shared_ptr<detail::DBState> state) : state_(std::move(state)) {}
  // Commit or Rollback: ends the transaction, errors wrapped as "<op>: %w".
  Result<void> end(const char* op, bool commit);

  std::shared_ptr<detail::DBState> state_;  // null once ended
};

class DB {
 public:
  // Opens the database file at `path`, creating it when it does not exist, and
  // recovers a committed log left by a crash. The file stays locked until the
  // database is closed: one open at a time, in any process, may use it. Errors:
  // "vexa: open <path>: %w" around the storage error: the file cannot be opened or
  // created, vexa::ErrNotAFile (the path names a directory or another thing that is
  // not a regular file: "vexa: open data: not a regular file"), vexa::ErrLocked (it
  // is open elsewhere), vexa::ErrNotDatabase (it is not a vexa database),
  // vexa::ErrDamaged (its catalog or its log is damaged); a refused open leaves the
  // file as it was.
  [[nodiscard]] static Result<std::unique_ptr<DB>> Open(const std::string& path);
  // The same with options (see Options above); Open(path) is Open(path, {}).
  [[nodiscard]] static Result<std::unique_ptr<DB>> Open(const std::string& path,
                                                        const Options& options);

  // Closes the database if Close was not called; the final commit's error is lost.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Stops the auto-commit timer, commits what is pending and closes the file.
  // Returns the final commit's error, after which nothing more is written home: the
  // file keeps the last commit that succeeded, or the failed one when it failed after
  // marking its log committed (the next open replays it). Every later operation of
  // the DB, its tables and their queries fails with vexa::ErrClosed (a second Close
  // too).
  [[nodiscard]] Result<void> Close();
  // Sets the delay after the last row insert at which the timer commits (1 second by
  // default) and cancels a pending timer commit; 0 or less turns the timer off.
  void SetAutoCommitDelay(std::chrono::nanoseconds d);
  // Sets the number of pages at which a commit runs, at the end of the operation that
  // reached it (2000 by default; 0 or less: never). The pages counted are those
  // changed since the last commit and the log pages that commit freed.
  void SetDirtyThreshold(int threshold);
  // Sets how much memory the cache may keep of pages that need no writing (pages read
  // from the file, pages a commit wrote home), in whole 16 KB pages: 64 MB by
  // default; below one page, none beyond the pages in use. Changed pages stay cached
  // until their commit whatever the size, and the size plays no part in when commits
  // run. A scan of a table larger than the cache keeps the pages it read first (up to
  // 7/8 of the cache) and recycles its own later ones, so that scanning it again
  // reads from the file only what did not fit.
  void SetCacheSize(std::size_t bytes);
  // Commits every change made so far: durable once it returns without error. A
  // failed commit keeps its pages changed in the cache, to be committed again.
  [[nodiscard]] Result<void> Commit();

  // The live tables of the file, in catalog order (the order of creation), with
  // their columns, row counts (live, inserted, deleted) and indexes (which of them are
  // unique); uncommitted changes included. Error:
  // "vexa: tables: %w" around vexa::ErrClosed.
  [[nodiscard]] Result<std::vector<TableListing>> Tables() const;
  // Drops the table `name`: its catalog record is marked deleted, after which the
  // table is not found, Tables() does not list it and its name can be used again.
  // Its pages go to the free list with the next commit, for later inserts to reuse
  // (a table whose pages vexa verify would find damaged keeps them). Tables and
  // queries of it that are left get vexa::ErrTableDropped. Like any change it is
  // durable at the next commit. Errors: "vexa: drop table <name>:
  // %w" around vexa::ErrTableNotFound, vexa::ErrReadOnly or vexa::ErrClosed.
  [[nodiscard]] Result<void> DropTable(std::string_view name);
  // Rewrites the database file so that it holds only what is live, densely: commits
  // what is pending, writes a fresh copy of the live rows, tables, schema versions
  // and indexes beside the file (PATH-compact), syncs it, renames it over the file
  // and syncs the directory, so that a crash at any moment leaves the old file or
  // the new one, each whole. The file shrinks to what its live data needs: free
  // pages, deleted rows, dropped tables and half-filled index pages are left behind.
  // Keys and record ids stay; the key index no longer names deleted keys (they are
  // never given again). The database stays open on the new file, tables and queries
  // included. Holds the database lock throughout: other threads wait.
  //
  //   auto ok = db->Compact();                        // Result<void>
  //
  // Errors: "vexa: compact: %w" around vexa::ErrTxnOpen (this thread has a
  // transaction open), vexa::ErrReadOnly, vexa::ErrClosed, or the commit's, the
  // copy's or the file system's error; the database and its file are then as before
  // (but for a failed sync of the directory, reported after the database went on with
  // the new file).
  [[nodiscard]] Result<void> Compact();
  // Writes a consistent copy of the database, as of its last commit (what is pending
  // is committed first), to a new file at `path`: compacted as Compact writes it, so
  // it is often smaller than the file; it opens and verifies as any database. The
  // database stays open and usable; other threads wait while the copy is written.
  //
  //   auto ok = db->Backup("app-backup.db");          // Result<void>
  //
  // Errors: "vexa: backup <path>: %w" around vexa::ErrFileExists (`path` names a file
  // already; nothing is written), vexa::ErrTxnOpen, vexa::ErrClosed, or the commit's,
  // the copy's or the file system's error (the new file is then removed).
  [[nodiscard]] Result<void> Backup(const std::string& path);
  // Opens a transaction on this thread (see above), waiting while another thread
  // has one open. vexa::ErrTxnOpen when this thread already has one.
  [[nodiscard]] Result<Txn> Begin();
  // The same without waiting: vexa::ErrTxnBusy while another thread has one open.
  [[nodiscard]] Result<Txn> TryBegin();
  // Runs `fn` in a transaction: commits when it returns success, rolls back and
  // returns its error when it fails. Errors of Begin and of the commit as above.
  [[nodiscard]] Result<void> Update(const std::function<Result<void>()>& fn);
  // Sets how many pages a transaction may change before its next operation fails
  // with vexa::ErrTxnTooLarge (0 or less: 8 times the dirty threshold, at least
  // 16000 pages, 256 MB).
  void SetTxnLimit(int64_t pages);

 private:
  friend struct internal::Access;
  explicit DB(std::shared_ptr<detail::DBState> state);

  std::shared_ptr<detail::DBState> state_;
};

}  // namespace vexa

#endif  // VEXA_DB_H_
