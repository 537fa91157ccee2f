// A time-series logger with one day of retention, through vexa and through SQLite:
// how the file grows when old readings are deleted every day.
//
// The scenario: 10 simulated days (--days); every simulated second brings one reading,
// the 8 sensors taking turns (86,400 readings a day, as in the report that asked for
// this program; --per-second 8 gives every sensor a reading each second); a commit
// every 10 simulated seconds; once a day, after its
// last reading, every reading older than one day is deleted (vexa: DeleteBefore;
// SQLite: DELETE ... WHERE ts < ?) and committed. After each day the program prints
// both files' sizes (SQLite's main file plus its -wal and -shm files). Nothing is
// timed: the figures are sizes.
//
// vexa: a time-series table (vexa::TimeSeriesModel, TS in milliseconds) with Sensor
// (8-byte integer) and Value (float64), the auto-commit timer off, explicit commits.
// SQLite: WAL, synchronous=NORMAL, readings(_id INTEGER PRIMARY KEY, ts, sensor,
// value) with an index on ts (found by time through an index, as vexa's readings
// are), one transaction per commit, a checkpoint after each day's delete.
//
// The target: vexa's file after the last day at most 1.3 times its size after day 2.
// The program exits with 3 when that does not hold.
//
// Run: build/bin/retention_logger [--days N] [--per-second N] [--dir DIR] [--quick]
//   --dir    where the files are built (default: a new directory under TMPDIR or
//            /tmp); they are removed at the end
//   --quick  a smoke test: 3 days of one reading a minute
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vexa/vexa.h>

namespace {

struct Reading : vexa::TimeSeriesModel {
  int64_t Sensor = 0;
  double Value = 0;
};
VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Sensor, "8byte"), (Value, "float64"));

constexpr uint64_t kStart = 1767225600000;  // 2026-01-01 00:00 UTC, in milliseconds
constexpr uint64_t kSecond = 1000;
constexpr uint64_t kDay = 86400 * kSecond;
constexpr int kSensors = 8;
constexpr int kCommitSeconds = 10;

struct Options {
  int days = 10;
  int perSecond = 1;
  uint64_t stepMs = kSecond;  // simulated time between two batches of readings
  std::string dir;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "retention_logger: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(vexa::Result<T> r) {
  if (!r) die(r.error().Text());
  return std::move(*r);
}
void must(vexa::Result<void> r) {
  if (!r) die(r.error().Text());
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--days") {
      o.days = std::atoi(value().c_str());
    } else if (a == "--per-second") {
      o.perSecond = std::atoi(value().c_str());
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--quick") {
      o.days = 3;
      o.perSecond = 1;
      o.stepMs = 60 * kSecond;
    } else {
      die("unknown option " + a);
    }
  }
  if (o.days < 2 || o.perSecond < 1) die("--days must be at least 2, --per-second at least 1");
  return o;
}

// The value of reading `n` (any deterministic number will do).
double valueOf(uint64_t n) { return double(n % 1000) / 10.0; }

uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : uint64_t(n);
}

uint64_t sqliteSize(const std::string& path) {
  uint64_t n = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) n += fileSize(path + suffix);
  return n;
}

class Sqlite {
 public:
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("sqlite3_open failed");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("CREATE TABLE readings(_id INTEGER PRIMARY KEY, ts INTEGER, sensor INTEGER, value REAL)");
    exec("CREATE INDEX readings_ts ON readings(ts)");
    prepare("INSERT INTO readings(ts, sensor, value) VALUES(?, ?, ?)", &insert_);
    prepare("DELETE FROM readings WHERE ts < ?", &erase_);
  }
  ~Sqlite() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(erase_);
    sqlite3_close(db_);
  }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string what = err != nullptr ? err : "?";
      sqlite3_free(err);
      die(std::string(sql) + ": " + what);
    }
  }
  void insert(uint64_t ts, int64_t sensor, double value) {
    sqlite3_bind_int64(insert_, 1, int64_t(ts));
    sqlite3_bind_int64(insert_, 2, sensor);
    sqlite3_bind_double(insert_, 3, value);
    step(insert_);
  }
  void deleteBefore(uint64_t ts) {
    sqlite3_bind_int64(erase_, 1, int64_t(ts));
    step(erase_);
  }

 private:
  void prepare(const char* sql, sqlite3_stmt** st) {
    if (sqlite3_prepare_v2(db_, sql, -1, st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
  }
  void step(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    sqlite3_reset(st);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* erase_ = nullptr;
};

std::string megabytes(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1e6);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::string dir = o.dir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/retention_logger.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    dir = tmpl;
  }
  std::filesystem::create_directories(dir);
  const std::string vexaPath = dir + "/logger.vexa";
  const std::string sqlitePath = dir + "/logger.sqlite";
  for (const std::string& p : {vexaPath, sqlitePath, sqlitePath + "-wal", sqlitePath + "-shm"})
    std::filesystem::remove(p);

  auto db = must(vexa::DB::Open(vexaPath));
  db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  std::optional<vexa::Table<Reading>> readings = must(vexa::UseTable<Reading>(*db, "readings"));
  auto lite = std::make_unique<Sqlite>(sqlitePath);

  const uint64_t stepsPerDay = kDay / o.stepMs;
  const uint64_t commitSteps = std::max<uint64_t>(1, kCommitSeconds * kSecond / o.stepMs);
  std::printf(
      "retention logger: %d days, %d readings every %llu ms (%d sensors), a commit every "
      "%d s, DeleteBefore(now - 1 day) once a day\n",
      o.days, o.perSecond, static_cast<unsigned long long>(o.stepMs), kSensors, kCommitSeconds);
  std::printf("%-5s %14s %14s %10s\n", "day", "vexa", "SQLite", "vexa rows");
  std::vector<uint64_t> sizes;
  uint64_t n = 0;
  int64_t deleted = 0;
  Reading r;
  for (int day = 1; day <= o.days; ++day) {
    const uint64_t dayStart = kStart + uint64_t(day - 1) * kDay;
    lite->exec("BEGIN");
    for (uint64_t s = 0; s < stepsPerDay; ++s) {
      const uint64_t ts = dayStart + s * o.stepMs;
      for (int k = 0; k < o.perSecond; ++k, ++n) {
        r = Reading{};
        r.TS = ts;
        r.Sensor = int64_t(n % kSensors);
        r.Value = valueOf(n);
        must(readings->Insert(r));
        lite->insert(ts, r.Sensor, r.Value);
      }
      if ((s + 1) % commitSteps == 0) {
        must(db->Commit());
        lite->exec("COMMIT");
        lite->exec("BEGIN");
      }
    }
    const uint64_t cut = dayStart;  // keeps the day just logged
    deleted += must(readings->DeleteBefore(cut));
    must(db->Commit());
    lite->deleteBefore(cut);
    lite->exec("COMMIT");
    lite->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const uint64_t vexaBytes = fileSize(vexaPath);
    sizes.push_back(vexaBytes);
    std::printf("%-5d %14s %14s %10llu\n", day, megabytes(vexaBytes).c_str(),
                megabytes(sqliteSize(sqlitePath)).c_str(),
                static_cast<unsigned long long>(n - uint64_t(deleted)));
    std::fflush(stdout);
  }
  readings.reset();
  must(db->Close());
  lite.reset();
  const double ratio = double(sizes.back()) / double(sizes[1]);
  std::printf("vexa: the file after day %d is %.2fx its size after day 2 (target: at most 1.3x)\n",
              o.days, ratio);
  if (o.dir.empty()) std::filesystem::remove_all(dir);
  return ratio <= 1.3 ? 0 : 3;
}
