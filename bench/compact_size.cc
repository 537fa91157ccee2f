// File sizes before and after DB::Compact, against SQLite and against the pages the
// live data needs.
//
// vexa: a fresh file, auto-commit off, the benchmark's record (bench/vexa_vs_sqlite.cc:
// Name 32-byte text, Age, Score; keys 1..N) with a B-tree index on Age, N rows
// inserted and committed (with --one-commit: the dirty threshold off, so that all of
// it is one commit whose log pages stay in the file as free pages), then Compact.
// SQLite: the same rows and an index on Age in a fresh file (rollback journal), its
// size after the commit. "Needed" is the pages the live rows and index entries fill
// when packed as tightly as the format allows: data pages of whole row slots, primary
// leaves of 12-byte entries, Age leaves of 16-byte entries (inner nodes and the
// table's fixed pages not counted).
//
// The files are created in the working directory and removed afterwards.
// Run: build/bin/vexa_compact_size [rows] [--one-commit]
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <vexa/db.h>
#include <vexa/table.h>
#include "demo/dirty_threshold_test/trial.h"
#include "src/catalog/stored_table.h"
#include "src/index/btree/primary.h"
#include "src/index/datapage/data_page.h"
#include "src/model/internal_access.h"

namespace {

using dirty_threshold::Record;

constexpr const char* kVexaPath = "compact_size.vexa.db";
constexpr const char* kSqlitePath = "compact_size.sqlite.db";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vexa_compact_size: %s\n", what.c_str());
  std::exit(1);
}

uint64_t fileSize(const char* path) { return std::filesystem::file_size(path); }

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

void removeFiles(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal", "-compact"})
    std::filesystem::remove(path + suffix, ec);
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    die(std::string(sql) + ": " + msg);
  }
}

uint64_t sqliteSize(int rows) {
  removeFiles(kSqlitePath);
  sqlite3* db = nullptr;
  if (sqlite3_open(kSqlitePath, &db) != SQLITE_OK) die("sqlite3_open failed");
  exec(db, "CREATE TABLE test (_id INTEGER PRIMARY KEY, Name TEXT, Age INTEGER, Score INTEGER)");
  exec(db, "CREATE INDEX test_age ON test (Age)");
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO test (_id, Name, Age, Score) VALUES (?, ?, ?, ?)", -1,
                         &ins, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  // The rows vexa stores, field for field.
  Record rec;
  exec(db, "BEGIN");
  for (int i = 1; i <= rows; i++) {
    dirty_threshold::FillRecord(rec, i);
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_text(ins, 2, rec.Name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 3, rec.Age);
    sqlite3_bind_int64(ins, 4, rec.Score);
    if (sqlite3_step(ins) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(ins);
  }
  exec(db, "COMMIT");
  sqlite3_finalize(ins);
  sqlite3_close(db);
  const uint64_t size = fileSize(kSqlitePath);
  removeFiles(kSqlitePath);
  return size;
}

// Pages of `perPage` entries that `n` entries fill.
uint64_t pagesFor(uint64_t n, uint64_t perPage) { return (n + perPage - 1) / perPage; }

}  // namespace

int main(int argc, char** argv) {
  int rows = 1000000;
  bool oneCommit = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--one-commit") == 0)
      oneCommit = true;
    else
      rows = std::atoi(argv[i]);
  }
  if (rows <= 0) die("rows must be positive");

  removeFiles(kVexaPath);
  auto db = vexa::DB::Open(kVexaPath);
  if (!db) die(db.error().Text());
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  if (oneCommit) {
    (*db)->SetDirtyThreshold(0);
  }
  auto tbl = vexa::UseTable<Record>(**db, dirty_threshold::kTableName);
  if (!tbl) die(tbl.error().Text());
  if (auto ok = tbl->CreateIndex("Age"); !ok) die(ok.error().Text());
  Record r;
  for (int i = 1; i <= rows; i++) {
    dirty_threshold::FillRecord(r, i);
    if (auto ok = tbl->Insert(r); !ok) die(ok.error().Text());
  }
  if (auto ok = (*db)->Commit(); !ok) die(ok.error().Text());
  const uint64_t before = fileSize(kVexaPath);
  const auto start = std::chrono::steady_clock::now();
  if (auto ok = (*db)->Compact(); !ok) die(ok.error().Text());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t after = fileSize(kVexaPath);

  // What the live rows and index entries need, packed.
  const vexa::core::Table& core = vexa::internal::CoreTable(*tbl);
  const uint64_t slot = 4 + vexa::datapage::StoredRowPrefixLen + core.calcRowDataSize();
  // A row fits while its slot ends before the page's last byte (DataPage::IsFull).
  const uint64_t rowsPerPage = (vexa::datapage::PageSize - vexa::datapage::HdrSize - 1) / slot;
  const uint64_t perLeafPK = (16384 - 32) / vexa::btree::PKEntryLen;
  const uint64_t perLeafAge = (16384 - 32) / 16;
  const uint64_t needed =
      pagesFor(rows, rowsPerPage) + pagesFor(rows, perLeafPK) + pagesFor(rows, perLeafAge);
  const uint64_t pagesAfter = (after - 4096) / 16384;
  if (auto ok = (*db)->Close(); !ok) die(ok.error().Text());
  removeFiles(kVexaPath);

  const uint64_t sqlite = sqliteSize(rows);
  std::printf("%d rows of the benchmark's record, B-tree index on Age%s\n", rows,
              oneCommit ? ", inserted as one commit" : "");
  std::printf("vexa before compact   %10.1f MB\n", mb(before));
  std::printf("vexa after compact    %10.1f MB  (%.2f s)\n", mb(after), seconds);
  std::printf("SQLite                %10.1f MB\n", mb(sqlite));
  std::printf("after / SQLite        %10.2fx  (target at most 2.50x)\n",
              static_cast<double>(after) / static_cast<double>(sqlite));
  std::printf("pages after compact   %10llu\n", static_cast<unsigned long long>(pagesAfter));
  std::printf("pages needed          %10llu  (%llu rows a data page)\n",
              static_cast<unsigned long long>(needed),
              static_cast<unsigned long long>(rowsPerPage));
  std::printf("pages / needed        %10.3fx  (target at most 1.10x)\n",
              static_cast<double>(pagesAfter) / static_cast<double>(needed));
  return 0;
}
