// vexa against SQLite on the dirty-threshold benchmark's inserts.
//
// For each threshold (20, 100, 500, 2000, 5000 pages), in one process:
//   - vexa: a fresh file, auto-commit off, the threshold set, 50,000 benchmark
//     records inserted through the model layer, then Commit; the commits are the
//     transactions the header counts (threshold commits and the final one);
//   - SQLite: a fresh file in WAL mode with synchronous=FULL (every commit reaches
//     stable storage, as vexa's do), the same rows through one prepared INSERT,
//     once in a single transaction and once committing as often as vexa did.
// Each of the three runs is repeated (5 times by default, interleaved) and the
// median time is reported. Times cover the inserts and the final commit. Each line
// prints rows per second, commits, vexa's rows per second divided by SQLite's
// (above 1: vexa is faster), the process's peak resident memory during that line's
// runs (the peak is reset before each line), and what vexa's file asked of the
// disk in one run: reads, pages written, write calls and syncs (the same in every
// run).
//
// The files are created in the working directory (so that syncs reach the disk the
// benchmark would use) and removed afterwards.
// Run: build/bin/vexa_vs_sqlite [rows [runs]]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vexa/db.h>
#include <vexa/table.h>
#include "demo/dirty_threshold_test/trial.h"
#include "src/db/database.h"
#include "src/model/internal_access.h"

namespace {

using dirty_threshold::Record;

constexpr const char* kVexaPath = "vexa_vs_sqlite.vexa.db";
constexpr const char* kSqlitePath = "vexa_vs_sqlite.sqlite.db";

struct Run {
  double seconds = 0;
  int64_t commits = 0;
  vexa::core::DiskCounts io;  // vexa's runs only
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vexa_vs_sqlite: %s\n", what.c_str());
  std::exit(1);
}

void removeFiles(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path + suffix, ec);
  }
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Run runVexa(int threshold, int rows) {
  removeFiles(kVexaPath);
  auto db = vexa::DB::Open(kVexaPath);
  if (!db) die(db.error().Text());
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  (*db)->SetDirtyThreshold(threshold);
  auto tbl = vexa::UseTable<Record>(**db, dirty_threshold::kTableName);
  if (!tbl) die(tbl.error().Text());
  Run run;
  Record r;
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= rows; i++) {
    dirty_threshold::FillRecord(r, i);
    if (auto ok = tbl->Insert(r); !ok) die(ok.error().Text());
  }
  if (auto ok = (*db)->Commit(); !ok) die(ok.error().Text());
  run.seconds = since(start);
  // Every commit that wrote something took one transaction id.
  run.commits = static_cast<int64_t>(vexa::internal::Core(**db).Header().NextTxnID);
  run.io = vexa::internal::Core(**db).Counts();
  if (auto ok = (*db)->Close(); !ok) die(ok.error().Text());
  removeFiles(kVexaPath);
  return run;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    die(std::string(sql) + ": " + msg);
  }
}

// `commits` evenly spread transactions (at least one).
Run runSqlite(int rows, int64_t commits) {
  removeFiles(kSqlitePath);
  sqlite3* db = nullptr;
  if (sqlite3_open(kSqlitePath, &db) != SQLITE_OK) die("sqlite3_open failed");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=FULL");
  exec(db, "CREATE TABLE test (_id INTEGER PRIMARY KEY, Name TEXT, Age INTEGER, Score INTEGER)");
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO test (_id, Name, Age, Score) VALUES (?, ?, ?, ?)", -1,
                         &ins, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  if (commits < 1) commits = 1;
  int64_t every = (rows + commits - 1) / commits;
  char name[32];
  Run run;
  auto start = std::chrono::steady_clock::now();
  exec(db, "BEGIN");
  for (int i = 1; i <= rows; i++) {
    std::snprintf(name, sizeof name, "Emp%07d", i);
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_text(ins, 2, name, -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 3, i % 40 + 20);
    sqlite3_bind_int64(ins, 4, int64_t{i} * 10);
    if (sqlite3_step(ins) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(ins);
    if (i % every == 0 && i < rows) {
      exec(db, "COMMIT");
      run.commits++;
      exec(db, "BEGIN");
    }
  }
  exec(db, "COMMIT");
  run.commits++;
  run.seconds = since(start);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  removeFiles(kSqlitePath);
  return run;
}

// Resets the process's peak resident size to its current size (Linux).
void resetPeakMemory() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// The peak resident size since the last reset, in MB (Linux), or -1.
double peakMemoryMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return -1;
}

// The run of median time (the upper one of the middle two for an even count).
Run median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : dirty_threshold::kRows;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (rows <= 0) die("rows must be positive");
  if (runs <= 0) die("runs must be positive");
  std::printf(
      "%d rows (Name 32-byte text, Age, Score; key 1..%d); SQLite %s, WAL, synchronous=FULL\n"
      "rows/s: median of %d runs; ratio: vexa's rows/s / SQLite's (above 1: vexa faster);\n"
      "peak MB: the process's peak resident memory during the line's runs;\n"
      "vexa I/O: one run's reads / pages written / write calls / syncs of vexa's file\n",
      rows, rows, sqlite3_libversion(), runs);
  std::printf("%-9s | %12s %7s | %12s %7s | %12s %7s %7s | %8s | %s\n", "threshold", "vexa rows/s",
              "commits", "SQLite 1 txn", "ratio", "SQLite same", "commits", "ratio", "peak MB",
              "vexa I/O");
  for (int threshold : dirty_threshold::kThresholds) {
    resetPeakMemory();
    std::vector<Run> vexaRuns, oneRuns, sameRuns;
    for (int i = 0; i < runs; ++i) {
      vexaRuns.push_back(runVexa(threshold, rows));
      oneRuns.push_back(runSqlite(rows, 1));
      sameRuns.push_back(runSqlite(rows, vexaRuns.back().commits));
    }
    Run v = median(vexaRuns), one = median(oneRuns), same = median(sameRuns);
    double vr = rows / v.seconds, onr = rows / one.seconds, samer = rows / same.seconds;
    std::printf(
        "%9d | %12.0f %7lld | %12.0f %6.2fx | %12.0f %7lld %6.2fx | %8.1f | %llu/%llu/%llu/%llu\n",
        threshold, vr, static_cast<long long>(v.commits), onr, vr / onr, samer,
        static_cast<long long>(same.commits), vr / samer, peakMemoryMB(),
        static_cast<unsigned long long>(v.io.Reads),
        static_cast<unsigned long long>(v.io.PagesWritten),
        static_cast<unsigned long long>(v.io.Writes), static_cast<unsigned long long>(v.io.Syncs));
  }
  return 0;
}
