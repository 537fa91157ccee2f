// vexa against SQLite on reads: the same rows in both, the same questions asked of
// each, written as an application would write them (vexa through Query<T> and
// Table<T>, SQLite through prepared statements).
//
// The data (N rows each, 1,000,000 by default):
//   people    an ID-keyed table (vexa::BaseModel): Name 32-byte text, Age and Score
//             8-byte integers, a B-tree index on Age. Row i (1..N) has key i, Name
//             "Name<i>", Age (i * 7919) % 1000 (each of 0..999 on N/1000 rows, spread
//             over the keys) and Score (i * 2654435761) % 1000000. Age also stands for
//             the "price" of the shop workloads, so that the table keeps its
//             three columns and one index.
//   readings  a time-series table (vexa::TimeSeriesModel): N readings over 24 hours
//             in time order, TS in milliseconds from 2026-01-01 00:00 UTC (reading i
//             at i * 86400000 / N), Sensor (i % 8, 8-byte integer, a B-tree index)
//             and Temp (float64).
// SQLite (WAL, cache_size set to vexa's cache size, 64 MB): people(_id INTEGER
// PRIMARY KEY, Name, Age, Score) with an index on Age; readings(_id INTEGER PRIMARY
// KEY, ts, sensor, temp) with an index on ts (rows with a record id, found by time
// through an index, as vexa's are) and one on sensor.
//
// Each workload runs once on each side untimed (both warm: the files' pages in the
// caches), then `runs` times (5 by default), alternating vexa and SQLite; the median
// time of each side is printed with the ratio vexa / SQLite (below 1: vexa faster).
// Every run of both sides computes the same result (a row count and checksums of
// the rows read); a workload whose results differ is flagged "MISMATCH" and the
// program exits with 2.
//
// Peak memory, per workload and side, the highest of its runs: how far memory rose
// above where it stood when the run began.
//   vexa    the heap through operator new (bench/count_allocations: the high-water
//           mark of the bytes held) plus the page frames the cache mapped during the
//           run (16 KB each).
//   SQLite  SQLite's own allocator's high-water mark (sqlite3_status64
//           SQLITE_STATUS_MEMORY_USED), its page cache included.
// Both exclude what the caches held before the run: warm reads re-use those frames.
//
// The workloads (vexa's call; SQLite's statement follows the same rows):
//   ts newest 100        OrderBy("TS", true).Limit(100)
//   ts newest 100 in 1m  Where TS >= end - 1 min, OrderBy TS desc, Limit 100
//   ts 1 hour of 24      Where TS in [12:00, 13:00), in time order
//   ts per-minute agg    min/max/avg of Temp per minute over [12:00, 13:00): vexa by
//                        GroupByTime(1 min).Stats("Temp"), SQLite GROUP BY ts / 60000
//   ts count 24h         Where TS in [00:00, 24:00) Count
//   ts sensor = 3        Where("Sensor", "=", 3), in time order (B-tree index on Sensor)
//   ts latest of sensor 3  Where Sensor = 3, OrderBy TS desc, Limit 1
//   ts full scan         ForEach over the whole table
//   shop 20 cheapest     Where Age in [300, 400), OrderBy Age, Limit 20
//   shop top 10          OrderBy Age desc, Limit 10
//   full scan            ForEach over the whole people table
//   pk range 10%         Where _id in [0.45 N, 0.55 N)
//   index eq 0.1%        Where Age = 500
//   index range 10%      Where Age in [100, 200)
//   noindex count 10%    Where Score < 100000 Count
//   noindex 0.1%         Where Score < 1000
//   noindex 10%          Where Score < 100000
//   get random           Get(key) for 10,000 keys drawn at random (fixed seed)
// Ordered workloads with a limit compare the sum of the ordered column (rows of equal
// Age may come in another order); the others compare keys and values.
//
// Run: build/bin/vexa_vs_sqlite_reads [--rows N] [--runs N] [--only TEXT] [--dir DIR]
//                                     [--quick]
//   --only    runs the workloads whose name contains TEXT (repeatable)
//   --dir     where the two files are built (default: a new directory under TMPDIR
//             or /tmp); they are removed at the end
//   --quick   a smoke test: 2,000 rows, one run, 200 gets
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include "bench/compare_options.h"
#include "bench/count_allocations.h"
#include "src/db/database.h"
#include "src/model/internal_access.h"

namespace {

struct Person : vexa::BaseModel {
  std::string Name;
  int64_t Age = 0;
  int64_t Score = 0;
};
VEXA_MODEL(Person, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Age, "8byte"), (Score, "8byte"));

struct Reading : vexa::TimeSeriesModel {
  int64_t Sensor = 0;
  double Temp = 0;
};
VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Sensor, "8byte"), (Temp, "float64"));

constexpr uint64_t kStart = 1767225600000;  // 2026-01-01 00:00 UTC, in milliseconds
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;
constexpr int64_t kCacheBytes = int64_t{64} << 20;

struct Options : bench::CompareOptions {
  int64_t gets = 10000;
};

[[noreturn]] void die(const std::string& what) { bench::Die("vexa_vs_sqlite_reads", what); }

template <class T>
T must(vexa::Result<T> r) {
  if (!r) die(r.error().Text());
  return std::move(*r);
}
void must(vexa::Result<void> r) {
  if (!r) die(r.error().Text());
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- the data set ----

Person person(int64_t i) {
  Person p;
  char name[32];
  std::snprintf(name, sizeof name, "Name%07lld", static_cast<long long>(i));
  p.Name = name;
  p.Age = (i * 7919) % 1000;
  p.Score = static_cast<int64_t>((uint64_t(i) * 2654435761u) % 1000000);
  return p;
}

Reading reading(int64_t i, int64_t rows) {
  Reading r;
  r.TS = kStart + uint64_t(i) * kDay / uint64_t(rows);
  r.Sensor = i % 8;
  r.Temp = 15.0 + double((uint64_t(i) * 40503u) % 2000) / 100.0;
  return r;
}

// ---- what a run read, compared between vexa and SQLite ----

struct Outcome {
  int64_t rows = 0;
  uint64_t keys = 0;  // a wrapping sum of integer values
  double values = 0;  // a sum of floating-point values

  bool same(const Outcome& o) const {
    return rows == o.rows && keys == o.keys &&
           std::fabs(values - o.values) <= 1e-9 * std::max(1.0, std::fabs(values));
  }
  void add(const Person& p) {
    rows++;
    keys += p.ID + uint64_t(p.Age) * 1000003 + uint64_t(p.Score) + p.Name.size();
  }
  // Rows whose order among equals may differ: only the ordered column counts.
  void addAge(const Person& p) {
    rows++;
    keys += uint64_t(p.Age);
  }
  void add(const Reading& r) {
    rows++;
    keys += r.TS + uint64_t(r.Sensor);
    values += r.Temp;
  }
};

// ---- SQLite ----

sqlite3* gSqlite = nullptr;

void exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(gSqlite, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    die(std::string(sql) + ": " + msg);
  }
}

// A prepared statement, reset and bound afresh for each run.
class Stmt {
 public:
  explicit Stmt(const char* sql) {
    if (sqlite3_prepare_v2(gSqlite, sql, -1, &s_, nullptr) != SQLITE_OK) {
      die(std::string(sql) + ": " + sqlite3_errmsg(gSqlite));
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }

  // Resets the statement and binds `args` to its first parameters.
  Stmt& bind(std::initializer_list<int64_t> args) {
    sqlite3_reset(s_);
    int n = 1;
    for (int64_t a : args) sqlite3_bind_int64(s_, n++, a);
    return *this;
  }
  void bindText(int n, const std::string& s) {
    sqlite3_bind_text(s_, n, s.data(), int(s.size()), SQLITE_STATIC);
  }
  void bindDouble(int n, double d) { sqlite3_bind_double(s_, n, d); }
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(gSqlite));
    return false;
  }
  int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
  double f64(int col) const { return sqlite3_column_double(s_, col); }

  // The current row of a "SELECT _id, Name, Age, Score" as the record vexa returns.
  void person(Person& p) const {
    p.ID = uint64_t(i64(0));
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s_, 1));
    p.Name.assign(name ? name : "", size_t(sqlite3_column_bytes(s_, 1)));
    p.Age = i64(2);
    p.Score = i64(3);
  }
  // The current row of a "SELECT ts, sensor, temp".
  void reading(Reading& r) const {
    r.TS = uint64_t(i64(0));
    r.Sensor = i64(1);
    r.Temp = f64(2);
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

void openSqlite(const std::string& path) {
  if (sqlite3_open(path.c_str(), &gSqlite) != SQLITE_OK) die("sqlite3_open failed");
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  char sql[64];
  std::snprintf(sql, sizeof sql, "PRAGMA cache_size=-%lld",
                static_cast<long long>(kCacheBytes >> 10));
  exec(sql);
}

void loadSqlite(int64_t rows) {
  exec("CREATE TABLE people (_id INTEGER PRIMARY KEY, Name TEXT, Age INTEGER, Score INTEGER)");
  exec(
      "CREATE TABLE readings (_id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, sensor INTEGER, "
      "temp REAL)");
  exec("BEGIN");
  {
    Stmt ins("INSERT INTO people (_id, Name, Age, Score) VALUES (?, ?, ?, ?)");
    for (int64_t i = 1; i <= rows; i++) {
      Person p = person(i);
      ins.bind({i, 0, p.Age, p.Score});
      ins.bindText(2, p.Name);
      ins.step();
    }
    Stmt insr("INSERT INTO readings (_id, ts, sensor, temp) VALUES (?, ?, ?, ?)");
    for (int64_t i = 0; i < rows; i++) {
      Reading r = reading(i, rows);
      insr.bind({i + 1, int64_t(r.TS), r.Sensor});
      insr.bindDouble(4, r.Temp);
      insr.step();
    }
  }
  exec("COMMIT");
  exec("CREATE INDEX people_age ON people(Age)");
  exec("CREATE INDEX readings_ts ON readings(ts)");
  exec("CREATE INDEX readings_sensor ON readings(sensor)");
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// ---- vexa ----

struct Vexa {
  std::unique_ptr<vexa::DB> db;
  std::optional<vexa::Table<Person>> people;
  std::optional<vexa::Table<Reading>> readings;

  void open(const std::string& path) {
    db = must(vexa::DB::Open(path));
    db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    db->SetCacheSize(size_t(kCacheBytes));
    people = must(vexa::UseTable<Person>(*db, "people"));
    readings = must(vexa::UseTable<Reading>(*db, "readings"));
  }
  void close() {
    people.reset();
    readings.reset();
    must(db->Close());
    db.reset();
  }
  int64_t frames() { return vexa::internal::Core(*db).CacheFrames(); }
};

void loadVexa(Vexa& v, int64_t rows) {
  must(v.people->CreateIndex("Age"));
  for (int64_t i = 1; i <= rows; i++) {
    Person p = person(i);
    must(v.people->Insert(p));
  }
  must(v.readings->CreateIndex("Sensor"));
  for (int64_t i = 0; i < rows; i++) {
    Reading r = reading(i, rows);
    must(v.readings->Insert(r));
  }
  must(v.db->Commit());
}

// ---- the workloads ----

struct Workload {
  const char* name;
  std::function<Outcome()> vexa;
  std::function<Outcome()> sqlite;
};

// Every record of a vexa query, through ForEach.
template <class T>
Outcome forEach(const vexa::Query<T>& q) {
  Outcome o;
  must(q.ForEach([&](const T& r) { o.add(r); }));
  return o;
}

// Every row of a SQLite query of people or readings.
template <class T>
Outcome steps(Stmt& s) {
  Outcome o;
  T r;
  while (s.step()) {
    if constexpr (std::is_same_v<T, Person>) {
      s.person(r);
    } else {
      s.reading(r);
    }
    o.add(r);
  }
  return o;
}

// The Age column of the records of a vexa query with a limit, through All.
Outcome agesOf(const vexa::Query<Person>& q) {
  Outcome o;
  for (const Person& p : must(q.All())) o.addAge(p);
  return o;
}
Outcome agesOf(Stmt& s) {
  Outcome o;
  Person p;
  while (s.step()) {
    s.person(p);
    o.addAge(p);
  }
  return o;
}

Outcome countOf(int64_t n) {
  Outcome o;
  o.rows = n;
  return o;
}
// The count a SQLite "SELECT count(*)" returns.
Outcome countOf(Stmt& s) {
  s.step();
  return countOf(s.i64(0));
}

std::vector<Workload> workloads(Vexa& v, const Options& opt) {
  const int64_t n = opt.rows;
  auto stmt = [](const char* sql) { return std::make_shared<Stmt>(sql); };
  const uint64_t end = kStart + kDay;
  const uint64_t noon = kStart + 12 * kHour;
  const int64_t pkFrom = std::max<int64_t>(1, n * 45 / 100);
  const int64_t pkTo = pkFrom + n / 10;
  std::vector<int64_t> keys(size_t(opt.gets));
  std::mt19937_64 rng(42);
  for (int64_t& k : keys) k = int64_t(rng() % uint64_t(n)) + 1;

  const char* kPersonCols = "SELECT _id, Name, Age, Score FROM people ";
  auto personSql = [&](const char* rest) {
    return stmt((std::string(kPersonCols) + rest).c_str());
  };
  auto readingSql = [&](const char* rest) {
    return stmt((std::string("SELECT ts, sensor, temp FROM readings ") + rest).c_str());
  };

  std::vector<Workload> w;
  {
    auto s = readingSql("ORDER BY ts DESC LIMIT 100");
    w.push_back({"ts newest 100",
                 [&v] { return forEach(v.readings->Query().OrderBy("TS", true).Limit(100)); },
                 [s] { return steps<Reading>(s->bind({})); }});
  }
  {
    auto s = readingSql("WHERE ts >= ? ORDER BY ts DESC LIMIT 100");
    w.push_back(
        {"ts newest 100 in 1m",
         [&v, end] {
           return forEach(
               v.readings->Query().Where("TS", ">=", end - kMinute).OrderBy("TS", true).Limit(100));
         },
         [s, end] { return steps<Reading>(s->bind({int64_t(end - kMinute)})); }});
  }
  {
    auto s = readingSql("WHERE ts >= ? AND ts < ? ORDER BY ts");
    w.push_back({"ts 1 hour of 24",
                 [&v, noon] {
                   return forEach(
                       v.readings->Query().Where("TS", ">=", noon).Where("TS", "<", noon + kHour));
                 },
                 [s, noon] {
                   return steps<Reading>(s->bind({int64_t(noon), int64_t(noon + kHour)}));
                 }});
  }
  {
    auto s = stmt(
        "SELECT ts / 60000, count(*), min(temp), max(temp), avg(temp) FROM readings "
        "WHERE ts >= ? AND ts < ? GROUP BY ts / 60000");
    w.push_back({"ts per-minute agg 1h",
                 [&v, noon] {
                   Outcome o;
                   for (const vexa::GroupStats& g : must(v.readings->Query()
                                                             .Where("TS", ">=", noon)
                                                             .Where("TS", "<", noon + kHour)
                                                             .GroupByTime(kMinute)
                                                             .Stats("Temp"))) {
                     o.rows++;
                     o.keys += uint64_t(g.Stats.Count);
                     o.values +=
                         vexa::AsDouble(*g.Stats.Min) + vexa::AsDouble(*g.Stats.Max) + *g.Stats.Avg;
                   }
                   return o;
                 },
                 [s, noon] {
                   Outcome o;
                   s->bind({int64_t(noon), int64_t(noon + kHour)});
                   while (s->step()) {
                     o.rows++;
                     o.keys += uint64_t(s->i64(1));
                     o.values += s->f64(2) + s->f64(3) + s->f64(4);
                   }
                   return o;
                 }});
  }
  {
    auto s = stmt("SELECT count(*) FROM readings WHERE ts >= ? AND ts < ?");
    w.push_back(
        {"ts count 24h",
         [&v, end] {
           return countOf(
               must(v.readings->Query().Where("TS", ">=", kStart).Where("TS", "<", end).Count()));
         },
         [s, end] {
           return countOf(s->bind({int64_t(kStart), int64_t(end)}));
         }});
  }
  {
    auto s = readingSql("WHERE sensor = ? ORDER BY ts");
    w.push_back({"ts sensor = 3",
                 [&v] { return forEach(v.readings->Query().Where("Sensor", "=", 3)); },
                 [s] { return steps<Reading>(s->bind({3})); }});
  }
  {
    auto s = readingSql("WHERE sensor = ? ORDER BY ts DESC LIMIT 1");
    w.push_back({"ts latest of sensor 3",
                 [&v] {
                   return forEach(
                       v.readings->Query().Where("Sensor", "=", 3).OrderBy("TS", true).Limit(1));
                 },
                 [s] { return steps<Reading>(s->bind({3})); }});
  }
  {
    auto s = readingSql("ORDER BY ts");
    w.push_back({"ts full scan", [&v] { return forEach(v.readings->Query()); },
                 [s] { return steps<Reading>(s->bind({})); }});
  }
  {
    auto s = personSql("WHERE Age >= ? AND Age < ? ORDER BY Age LIMIT 20");
    w.push_back({"shop 20 cheapest",
                 [&v] {
                   return agesOf(v.people->Query()
                                     .Where("Age", ">=", 300)
                                     .Where("Age", "<", 400)
                                     .OrderBy("Age")
                                     .Limit(20));
                 },
                 [s] {
                   return agesOf(s->bind({300, 400}));
                 }});
  }
  {
    auto s = personSql("ORDER BY Age DESC LIMIT 10");
    w.push_back({"shop top 10",
                 [&v] { return agesOf(v.people->Query().OrderBy("Age", true).Limit(10)); },
                 [s] { return agesOf(s->bind({})); }});
  }
  {
    auto s = personSql("");
    w.push_back({"full scan", [&v] { return forEach(v.people->Query()); },
                 [s] { return steps<Person>(s->bind({})); }});
  }
  {
    auto s = personSql("WHERE _id >= ? AND _id < ?");
    w.push_back({"pk range 10%",
                 [&v, pkFrom, pkTo] {
                   return forEach(
                       v.people->Query().Where("_id", ">=", pkFrom).Where("_id", "<", pkTo));
                 },
                 [s, pkFrom, pkTo] {
                   return steps<Person>(s->bind({pkFrom, pkTo}));
                 }});
  }
  {
    auto s = personSql("WHERE Age = ?");
    w.push_back({"index eq 0.1%",
                 [&v] { return forEach(v.people->Query().Where("Age", "=", 500)); },
                 [s] { return steps<Person>(s->bind({500})); }});
  }
  {
    auto s = personSql("WHERE Age >= ? AND Age < ?");
    w.push_back(
        {"index range 10%",
         [&v] { return forEach(v.people->Query().Where("Age", ">=", 100).Where("Age", "<", 200)); },
         [s] {
           return steps<Person>(s->bind({100, 200}));
         }});
  }
  {
    auto s = stmt("SELECT count(*) FROM people WHERE Score < ?");
    w.push_back(
        {"noindex count 10%",
         [&v] { return countOf(must(v.people->Query().Where("Score", "<", 100000).Count())); },
         [s] { return countOf(s->bind({100000})); }});
  }
  {
    auto s = personSql("WHERE Score < ?");
    w.push_back({"noindex 0.1%",
                 [&v] { return forEach(v.people->Query().Where("Score", "<", 1000)); },
                 [s] { return steps<Person>(s->bind({1000})); }});
    w.push_back({"noindex 10%",
                 [&v] { return forEach(v.people->Query().Where("Score", "<", 100000)); },
                 [s] { return steps<Person>(s->bind({100000})); }});
  }
  {
    auto s = personSql("WHERE _id = ?");
    w.push_back({"get random",
                 [&v, keys] {
                   Outcome o;
                   for (int64_t k : keys) {
                     if (std::optional<Person> p = must(v.people->Get(uint64_t(k)))) o.add(*p);
                   }
                   return o;
                 },
                 [s, keys] {
                   Outcome o;
                   Person p;
                   for (int64_t k : keys) {
                     if (s->bind({k}).step()) {
                       s->person(p);
                       o.add(p);
                     }
                   }
                   return o;
                 }});
  }
  return w;
}

// ---- measuring ----

// One side's runs of a workload.
struct Side {
  std::vector<double> seconds;
  double peakMB = 0;
};

constexpr double kMB = 1024.0 * 1024.0;

// One timed run of vexa's side: its time, and how far the heap and the cache's
// frames rose above where they stood.
Outcome runVexa(Vexa& v, const Workload& w, Side& side) {
  const int64_t frames = v.frames();
  bench::ResetHeapPeak();
  const uint64_t heap = bench::HeapInUse();
  const auto start = std::chrono::steady_clock::now();
  Outcome o = w.vexa();
  side.seconds.push_back(since(start));
  const double grown =
      double(bench::HeapPeak() - heap) + double(v.frames() - frames) * double(vexa::core::PageSize);
  side.peakMB = std::max(side.peakMB, grown / kMB);
  return o;
}

// One timed run of SQLite's side: its time, and how far SQLite's memory rose.
Outcome runSqlite(const Workload& w, Side& side) {
  sqlite3_int64 before = 0, used = 0, high = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &high, 1);  // the mark starts here
  const auto start = std::chrono::steady_clock::now();
  Outcome o = w.sqlite();
  side.seconds.push_back(since(start));
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &high, 0);
  side.peakMB = std::max(side.peakMB, double(high - before) / kMB);
  return o;
}

Options parse(int argc, char** argv) {
  Options opt;
  static_cast<bench::CompareOptions&>(opt) =
      bench::ParseCompareOptions(argc, argv, "vexa_vs_sqlite_reads", 1000000, 2000);
  if (opt.quick) opt.gets = 200;
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const bool ownDir = opt.dir.empty();
  const std::filesystem::path dir =
      ownDir ? bench::TempDir("vexa_vs_sqlite_reads", "vexa_reads") : opt.dir;
  const std::string vexaPath = (dir / "reads.vexa").string();
  const std::string sqlitePath = (dir / "reads.sqlite").string();
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(vexaPath + suffix, ec);
    std::filesystem::remove(sqlitePath + suffix, ec);
  }

  auto start = std::chrono::steady_clock::now();
  Vexa v;
  v.open(vexaPath);
  loadVexa(v, opt.rows);
  v.close();
  const double vexaLoad = since(start);
  start = std::chrono::steady_clock::now();
  openSqlite(sqlitePath);
  loadSqlite(opt.rows);
  sqlite3_close(gSqlite);
  const double sqliteLoad = since(start);

  v.open(vexaPath);
  openSqlite(sqlitePath);
  std::printf(
      "%lld rows per table; SQLite %s (WAL), both caches %lld MB; loaded in %.1f s (vexa) and "
      "%.1f s (SQLite)\n"
      "time: median of %d warm runs, alternating; ratio: vexa / SQLite (below 1: vexa faster)\n"
      "peak MB: the most memory rose during a run (vexa: operator new heap + cache frames "
      "mapped; SQLite: its allocator)\n",
      static_cast<long long>(opt.rows), sqlite3_libversion(),
      static_cast<long long>(kCacheBytes >> 20), vexaLoad, sqliteLoad, opt.runs);
  std::printf("%-22s | %11s %11s %11s | %9s %9s | %s\n", "workload", "vexa ms", "SQLite ms",
              "ratio", "vexa MB", "SQLite MB", "rows");
  bool mismatch = false;
  {
    std::vector<Workload> all = workloads(v, opt);
    for (const Workload& w : all) {
      if (!bench::Selected(opt, w.name)) continue;
      Side vs, ss;
      Outcome vo = w.vexa(), so = w.sqlite();  // warm both
      bool same = vo.same(so);
      for (int r = 0; r < opt.runs; r++) {
        same = runVexa(v, w, vs).same(vo) && same;
        same = runSqlite(w, ss).same(so) && same;
      }
      const double vt = bench::Median(vs.seconds), st = bench::Median(ss.seconds);
      std::printf("%-22s | %11.3f %11.3f %10.2fx | %9.1f %9.1f | %lld%s\n", w.name, vt * 1e3,
                  st * 1e3, vt / st, vs.peakMB, ss.peakMB, static_cast<long long>(so.rows),
                  same ? "" : "  MISMATCH");
      std::fflush(stdout);
      if (!same) {
        mismatch = true;
        std::fprintf(
            stderr, "%s: vexa %lld rows, %llu, %.17g; SQLite %lld rows, %llu, %.17g\n", w.name,
            static_cast<long long>(vo.rows), static_cast<unsigned long long>(vo.keys), vo.values,
            static_cast<long long>(so.rows), static_cast<unsigned long long>(so.keys), so.values);
      }
    }
  }
  v.close();
  sqlite3_close(gSqlite);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(vexaPath + suffix, ec);
    std::filesystem::remove(sqlitePath + suffix, ec);
  }
  if (ownDir) std::filesystem::remove(dir, ec);
  return mismatch ? 2 : 0;
}
