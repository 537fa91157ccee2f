// vexa against SQLite on long values: text and blob columns written, read back and
// rewritten as an application would (vexa through Table<T>, SQLite through prepared
// statements), timed, with the files' sizes.
//
// The data:
//   text   100,000 rows (--text-rows), each an ID, a 4-byte Tag and a 1,000-byte
//          text (vexa "text" column; SQLite TEXT)
//   blob   10,000 rows (--blob-rows), each an ID, a 4-byte Tag and a 100,000-byte
//          blob (vexa "blob" column; SQLite BLOB)
// Row i's value is a deterministic pattern of i, so every read is checked.
//
// The steps, for each data set and side:
//   insert   every row, then a commit (vexa: the dirty threshold's commits along the
//            way and Commit at the end; SQLite: one transaction)
//   read     every row read back whole (vexa: Query().ForEach; SQLite: SELECT all),
//            once untimed (warm caches), then timed;
//            the values summed into a checksum that both sides must agree on
//   update   every row's value replaced by another of the same length (vexa:
//            Update(record); SQLite: UPDATE ... WHERE _id = ? in one transaction)
// The file sizes are taken after the insert and after the update (SQLite's after a
// TRUNCATE checkpoint, so its WAL is in the file), vexa's also without its free
// pages: the log pages its commits returned, which stay in the file for the next
// commits (up to twice the dirty threshold), and the pages of released chains.
//
// SQLite: WAL, synchronous=NORMAL, cache_size 64 MB (vexa's cache size).
//
// Run: build/bin/vexa_vs_sqlite_values [--text-rows N] [--blob-rows N] [--dir DIR]
//                                      [--quick]
//   --quick   a smoke test: 2,000 text rows and 200 blob rows
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vexa/vexa.h>

namespace {

struct TextRow : vexa::BaseModel {
  int32_t Tag = 0;
  std::string Body;
};
VEXA_MODEL(TextRow, vexa::base<vexa::BaseModel>, (Tag, "4byte"), (Body, "text"));

struct BlobRow : vexa::BaseModel {
  int32_t Tag = 0;
  std::vector<uint8_t> Data;
};
VEXA_MODEL(BlobRow, vexa::base<vexa::BaseModel>, (Tag, "4byte"), (Data, "blob"));

constexpr int64_t kCacheBytes = int64_t{64} << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vexa_vs_sqlite_values: %s\n", what.c_str());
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

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `n` printable bytes of row `i`, version `v` (0: inserted, 1: updated).
void fill(char* out, size_t n, int64_t i, int v) {
  uint32_t x = uint32_t(i) * 2654435761u + uint32_t(v) * 40503u + 1;
  for (size_t k = 0; k < n; ++k) {
    x = x * 1103515245u + 12345u;
    out[k] = static_cast<char>('a' + (x >> 24) % 26);
  }
}

// A checksum of a value: its length and a few of its bytes.
uint64_t sumOf(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t s = n;
  for (size_t k = 0; k < n; k += 97) s = s * 31 + b[k];
  return s;
}

struct Figures {
  double insert = 0, read = 0, update = 0;
  uintmax_t sizeInserted = 0, sizeUpdated = 0;
  uintmax_t freeInserted = 0, freeUpdated = 0;  // vexa: bytes of the free pages
  uint64_t sum = 0;
};

// The bytes of a vexa file's free pages (the header's FreePageCount, bytes 44-47,
// little-endian): mostly the log pages its commits returned.
uintmax_t freeBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[48] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  const uint32_t n =
      uint32_t(h[44]) | uint32_t(h[45]) << 8 | uint32_t(h[46]) << 16 | uint32_t(h[47]) << 24;
  return uintmax_t(n) * 16384;
}

// Runs `read` once untimed (the pages in the caches) and once timed into f.read; the
// checksum is the timed run's.
template <class Read>
void warmThenTime(Figures& f, Read read) {
  read();
  f.sum = 0;
  auto t0 = std::chrono::steady_clock::now();
  read();
  f.read = since(t0);
}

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

sqlite3_stmt* prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(gSqlite, sql, -1, &s, nullptr) != SQLITE_OK)
    die(std::string(sql) + ": " + sqlite3_errmsg(gSqlite));
  return s;
}

void step(sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(gSqlite));
  sqlite3_reset(s);
}

// ---- one data set ----

// The SQLite side: the table "v" (_id INTEGER PRIMARY KEY, tag, val) of `rows` rows
// of `len`-byte values, as text or as blobs.
Figures runSqlite(const std::string& path, int64_t rows, size_t len, bool blob) {
  Figures f;
  if (sqlite3_open(path.c_str(), &gSqlite) != SQLITE_OK) die("sqlite3_open failed");
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  char sql[96];
  std::snprintf(sql, sizeof sql, "PRAGMA cache_size=-%lld",
                static_cast<long long>(kCacheBytes >> 10));
  exec(sql);
  exec(blob ? "CREATE TABLE v (_id INTEGER PRIMARY KEY, tag INTEGER, val BLOB)"
            : "CREATE TABLE v (_id INTEGER PRIMARY KEY, tag INTEGER, val TEXT)");
  std::string buf(len, ' ');
  auto bind = [&](sqlite3_stmt* s, int at) {
    if (blob)
      sqlite3_bind_blob(s, at, buf.data(), int(len), SQLITE_STATIC);
    else
      sqlite3_bind_text(s, at, buf.data(), int(len), SQLITE_STATIC);
  };
  // Every row through `sql` (?1 the key, ?2 the tag, ?3 the value) in one
  // transaction, with version `v` of the values; the seconds it took and the file's
  // size after a checkpoint.
  auto writeAll = [&](const char* sql, int v, double& seconds, uintmax_t& size) {
    auto t0 = std::chrono::steady_clock::now();
    exec("BEGIN");
    sqlite3_stmt* s = prepare(sql);
    for (int64_t i = 1; i <= rows; ++i) {
      fill(buf.data(), len, i, v);
      sqlite3_bind_int64(s, 1, i);
      sqlite3_bind_int64(s, 2, i % 100);
      bind(s, 3);
      step(s);
    }
    sqlite3_finalize(s);
    exec("COMMIT");
    seconds = since(t0);
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    size = std::filesystem::file_size(path);
  };
  writeAll("INSERT INTO v (_id, tag, val) VALUES (?1, ?2, ?3)", 0, f.insert, f.sizeInserted);

  warmThenTime(f, [&] {
    sqlite3_stmt* sel = prepare("SELECT _id, val FROM v");
    while (sqlite3_step(sel) == SQLITE_ROW) {
      const void* p = blob ? sqlite3_column_blob(sel, 1) : sqlite3_column_text(sel, 1);
      f.sum +=
          uint64_t(sqlite3_column_int64(sel, 0)) + sumOf(p, size_t(sqlite3_column_bytes(sel, 1)));
    }
    sqlite3_finalize(sel);
  });

  writeAll("UPDATE v SET tag = ?2, val = ?3 WHERE _id = ?1", 1, f.update, f.sizeUpdated);
  sqlite3_close(gSqlite);
  return f;
}

// The vexa side: the same rows through Table<Row>, whose value member `Val` is set
// by `set(row, bytes, len)` and read by `get(row)` as (pointer, length).
template <class Row, class Set, class Get>
Figures runVexa(const std::string& path, int64_t rows, size_t len, Set set, Get get) {
  Figures f;
  auto db = must(vexa::DB::Open(path));
  db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  db->SetCacheSize(size_t(kCacheBytes));
  auto t = must(vexa::UseTable<Row>(*db, "v"));
  std::string buf(len, ' ');
  Row r;
  // Every row inserted (version 0 of the values) or updated (version 1), then a
  // commit; the seconds it took, the file's size and its free pages' bytes.
  auto writeAll = [&](int v, double& seconds, uintmax_t& size, uintmax_t& free) {
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 1; i <= rows; ++i) {
      fill(buf.data(), len, i, v);
      r.ID = v == 0 ? 0 : uint64_t(i);
      r.Tag = int32_t(i % 100);
      set(r, buf);
      must(v == 0 ? t.Insert(r) : t.Update(r));
    }
    must(db->Commit());
    seconds = since(t0);
    size = std::filesystem::file_size(path);
    free = freeBytes(path);
  };
  writeAll(0, f.insert, f.sizeInserted, f.freeInserted);

  warmThenTime(f, [&] {
    must(t.Query().ForEach([&](const Row& row) {
      auto [p, n] = get(row);
      f.sum += row.ID + sumOf(p, n);
      return true;
    }));
  });

  writeAll(1, f.update, f.sizeUpdated, f.freeUpdated);
  must(db->Close());
  return f;
}

void report(const char* name, const Figures& v, const Figures& s) {
  auto line = [](const char* step, double a, double b) {
    std::printf("  %-22s %10.3f s %10.3f s %7.2fx\n", step, a, b, a / b);
  };
  auto size = [](const char* step, uintmax_t a, uintmax_t b) {
    std::printf("  %-22s %9.1f MB %9.1f MB %7.2fx\n", step, double(a) / 1e6, double(b) / 1e6,
                double(a) / double(b));
  };
  std::printf("%s%s\n", name, v.sum == s.sum ? "" : "  MISMATCH");
  std::printf("  %-22s %12s %12s %8s\n", "", "vexa", "SQLite", "ratio");
  line("insert", v.insert, s.insert);
  line("read back", v.read, s.read);
  line("update", v.update, s.update);
  size("file after insert", v.sizeInserted, s.sizeInserted);
  size("  without free pages", v.sizeInserted - v.freeInserted, s.sizeInserted);
  size("file after update", v.sizeUpdated, s.sizeUpdated);
  size("  without free pages", v.sizeUpdated - v.freeUpdated, s.sizeUpdated);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t textRows = 100000, blobRows = 10000;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--text-rows" && i + 1 < argc) {
      textRows = std::atoll(argv[++i]);
    } else if (a == "--blob-rows" && i + 1 < argc) {
      blobRows = std::atoll(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--quick") {
      textRows = 2000;
      blobRows = 200;
    } else {
      die("unknown argument " + a);
    }
  }
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/vexa_values_XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) die("mkdtemp failed");
    dir = templ;
  }
  bool ok = true;
  struct Set {
    const char* name;
    int64_t rows;
    size_t len;
    bool blob;
  };
  for (const Set& s : {Set{"text: 1 KB values", textRows, 1000, false},
                       Set{"blob: 100 KB values", blobRows, 100000, true}}) {
    const std::string vp = dir + "/values.vexa", sp = dir + "/values.sqlite";
    std::filesystem::remove(vp);
    std::filesystem::remove(sp);
    Figures v, q;
    if (s.blob) {
      v = runVexa<BlobRow>(
          vp, s.rows, s.len,
          [](BlobRow& r, const std::string& b) { r.Data.assign(b.begin(), b.end()); },
          [](const BlobRow& r) {
            return std::pair(static_cast<const void*>(r.Data.data()), r.Data.size());
          });
    } else {
      v = runVexa<TextRow>(
          vp, s.rows, s.len, [](TextRow& r, const std::string& b) { r.Body = b; },
          [](const TextRow& r) {
            return std::pair(static_cast<const void*>(r.Body.data()), r.Body.size());
          });
    }
    q = runSqlite(sp, s.rows, s.len, s.blob);
    std::printf("%lld rows, ", static_cast<long long>(s.rows));
    report(s.name, v, q);
    ok = ok && v.sum == q.sum;
    std::filesystem::remove(vp);
    std::filesystem::remove(sp);
    std::filesystem::remove(sp + "-wal");
    std::filesystem::remove(sp + "-shm");
  }
  std::filesystem::remove(dir);
  return ok ? 0 : 2;
}
