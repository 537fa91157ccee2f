// vexa against SQLite on writes: loads with indexes, updates and deletes by key,
// batched commits and small durable transactions, the same rows in both, written as
// an application would write them (vexa through Table<T> and DB::Begin, SQLite
// through prepared statements).
//
// Both sides make every commit durable: SQLite in WAL mode with synchronous=FULL,
// its cache set to vexa's (64 MB); vexa with the auto-commit timer off.
//
// The data (N = --rows, 1,000,000 by default):
//   people    an ID-keyed table (vexa::BaseModel): Name 32-byte text, Age and Score
//             8-byte integers, a B-tree index on Age; row i (1..N) has Name
//             "Name<i>", Age (i * 7919) % 1000, Score (i * 2654435761) % 1000000.
//             Loaded once, untimed; the update and delete workloads change it.
//   shop      products (SKU 16-byte text, Category, Price, Name 32-byte text) with
//             three B-tree indexes: SKU (unique), Category, Price; stock (ProductID,
//             Warehouse, Bin 16-byte text, Qty) with ProductID and Warehouse indexes
//             and a unique index on Bin: 3 + 2 + 1 indexes, 2 unique. SKUs, Bins,
//             Prices and ProductIDs come in a scattered order (random keys in every
//             index). N / 50 products and N / 25 stock rows, in a new file per run,
//             the tables and indexes declared before the timing.
//   batch     N / 2 rows of the people schema without a secondary index, in a new
//             file per run.
//   bank      1,000 accounts (Owner 16-byte text, Balance) and a ledger (From, To,
//             Amount) that every transfer adds a row to.
//
// The workloads (vexa's calls; SQLite's statements do the same):
//   shop load in txn      Begin, every product and stock row inserted, Commit
//   shop load no txn      the same inserts outside a transaction, then DB::Commit;
//                         SQLite runs the one transaction of the line above (what it
//                         prints after the table is the per-row cost of a row inserted
//                         inside a transaction against one outside it)
//   update plain N/10     in one transaction: Get(key), Score changed, Update, for
//                         random keys; SQLite UPDATE people SET Score = ? WHERE _id = ?
//   update indexed N/10   the same on Age (its index follows)
//   delete N/10           in one transaction: Delete(key) of distinct random keys
//                         (each run its own keys); SQLite DELETE ... WHERE _id = ?
//   insert N/2 commit 10k  the batch rows, Begin .. Commit around every N/100 rows
//   transfers 400         400 transactions, each committed: Get two accounts, Update
//                         both balances, Insert a ledger row; SQLite BEGIN, two
//                         UPDATE ... SET Balance = Balance -/+ ?, INSERT, COMMIT
//
// Each workload runs once on each side untimed, then `runs` times (5 by default),
// alternating vexa and SQLite; the median time of each side is printed with the ratio
// vexa / SQLite (below 1: vexa faster). Every run of both sides reports the same
// outcome (rows written and a checksum of the values), the tables a run loaded are
// read back and compared, and at the end the people and bank tables of both files
// are compared row by row (checksums); a difference is flagged "MISMATCH" and the
// program exits with 2.
//
// Peak memory, per workload and side, the highest of its runs: how far memory rose
// above where it stood when the run began (vexa: the heap through operator new,
// bench/count_allocations, plus the page frames the cache mapped; SQLite: its
// allocator's high-water mark). vexa's I/O: what the last run asked of the file:
// pages written / write calls / syncs.
//
// Run: build/bin/vexa_vs_sqlite_writes [--rows N] [--runs N] [--only TEXT] [--dir DIR]
//                                      [--quick]
//   --only    runs the workloads whose name contains TEXT (repeatable)
//   --dir     where the files are built (default: a new directory under TMPDIR or
//             /tmp); they are removed at the end
//   --quick   a smoke test: 5,000 rows, one run, 20 transfers
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <vexa/vexa.h>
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

struct Product : vexa::BaseModel {
  std::string SKU;
  int64_t Category = 0;
  int64_t Price = 0;
  std::string Name;
};
VEXA_MODEL(Product, vexa::base<vexa::BaseModel>, (SKU, "16byte"), (Category, "8byte"),
           (Price, "8byte"), (Name, "32byte"));

struct Stock : vexa::BaseModel {
  int64_t ProductID = 0;
  int64_t Warehouse = 0;
  std::string Bin;
  int64_t Qty = 0;
};
VEXA_MODEL(Stock, vexa::base<vexa::BaseModel>, (ProductID, "8byte"), (Warehouse, "8byte"),
           (Bin, "16byte"), (Qty, "8byte"));

struct Account : vexa::BaseModel {
  std::string Owner;
  int64_t Balance = 0;
};
VEXA_MODEL(Account, vexa::base<vexa::BaseModel>, (Owner, "16byte"), (Balance, "8byte"));

struct Entry : vexa::BaseModel {
  int64_t From = 0;
  int64_t To = 0;
  int64_t Amount = 0;
};
VEXA_MODEL(Entry, vexa::base<vexa::BaseModel>, (From, "8byte"), (To, "8byte"), (Amount, "8byte"));

constexpr int64_t kCacheBytes = int64_t{64} << 20;
constexpr int64_t kAccounts = 1000;
constexpr int64_t kOpening = 1000000;  // every account's first balance

struct Options {
  int64_t rows = 1000000;
  int runs = 5;
  int64_t transfers = 400;
  std::vector<std::string> only;
  std::string dir;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vexa_vs_sqlite_writes: %s\n", what.c_str());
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

// ---- the data ----

// "500", "100k": a count for a workload's name.
std::string kilo(int64_t n) {
  return n % 1000 == 0 ? std::to_string(n / 1000) + "k" : std::to_string(n);
}

// A bijection of [0, 2^31 - 1): scattered but distinct values for distinct i.
uint64_t scatter(int64_t i, uint64_t mult) { return (uint64_t(i) * mult) % 2147483647u; }

std::string text(const char* prefix, uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%010llu", prefix, static_cast<unsigned long long>(v));
  return buf;
}

Person person(int64_t i) {
  Person p;
  char name[32];
  std::snprintf(name, sizeof name, "Name%07lld", static_cast<long long>(i));
  p.Name = name;
  p.Age = (i * 7919) % 1000;
  p.Score = static_cast<int64_t>((uint64_t(i) * 2654435761u) % 1000000);
  return p;
}

Product product(int64_t i) {
  Product p;
  p.SKU = text("SKU", scatter(i, 48271));
  p.Category = (i * 37) % 50;
  p.Price = int64_t(scatter(i, 69621) % 100000);
  p.Name = text("Product", uint64_t(i));
  return p;
}

Stock stock(int64_t j, int64_t products) {
  Stock s;
  s.ProductID = int64_t(scatter(j / 2, 16807) % uint64_t(products)) + 1;
  s.Warehouse = (j * 3 + 1) % 8;
  s.Bin = text("BIN", scatter(j, 39373));
  s.Qty = j % 500;
  return s;
}

// ---- what a run wrote, compared between vexa and SQLite ----

struct Outcome {
  int64_t rows = 0;
  uint64_t sum = 0;  // a wrapping checksum of the values

  bool operator==(const Outcome&) const = default;
  void add(uint64_t v) {
    rows++;
    sum = sum * 1000003 + v;
  }
  void add(const Person& p) {
    add(p.ID * 31 + uint64_t(p.Age) * 7 + uint64_t(p.Score) + p.Name.size());
  }
  void add(const Product& p) {
    add(p.ID * 31 + uint64_t(p.Category) * 7 + uint64_t(p.Price) + std::hash<std::string>{}(p.SKU));
  }
  void add(const Stock& s) {
    add(s.ID * 31 + uint64_t(s.ProductID) * 7 + uint64_t(s.Warehouse) * 3 + uint64_t(s.Qty) +
        std::hash<std::string>{}(s.Bin));
  }
  void add(const Account& a) { add(a.ID * 31 + uint64_t(a.Balance)); }
  void add(const Entry& e) {
    add(e.ID * 31 + uint64_t(e.From) * 7 + uint64_t(e.To) * 3 + uint64_t(e.Amount));
  }
  // Another outcome folded in (a run's several tables).
  void add(const Outcome& o) {
    rows += o.rows;
    sum = sum * 1000003 + o.sum;
  }
};

// ---- SQLite ----

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    die(std::string(sql) + ": " + msg);
  }
}

// A prepared statement, reset and bound afresh for each use.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
      die(std::string(sql) + ": " + sqlite3_errmsg(db));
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
  Stmt& text(int n, const std::string& s) {
    sqlite3_bind_text(s_, n, s.data(), int(s.size()), SQLITE_STATIC);
    return *this;
  }
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(db_));
    return false;
  }
  // Runs a statement that returns no row; how many rows it changed.
  int64_t run() {
    step();
    return sqlite3_changes(db_);
  }
  int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
  std::string str(int col) const {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return std::string(t ? t : "", size_t(sqlite3_column_bytes(s_, col)));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

sqlite3* openSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite3_open failed");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=FULL");
  char sql[64];
  std::snprintf(sql, sizeof sql, "PRAGMA cache_size=-%lld",
                static_cast<long long>(kCacheBytes >> 10));
  exec(db, sql);
  return db;
}

// Every row of a SQLite table in key order, as vexa's records.
template <class T>
Outcome sqliteRows(sqlite3* db, const char* sql) {
  Stmt s(db, sql);
  Outcome o;
  T r;
  s.bind({});
  while (s.step()) {
    r.ID = uint64_t(s.i64(0));
    if constexpr (std::is_same_v<T, Person>) {
      r.Name = s.str(1), r.Age = s.i64(2), r.Score = s.i64(3);
    } else if constexpr (std::is_same_v<T, Product>) {
      r.SKU = s.str(1), r.Category = s.i64(2), r.Price = s.i64(3);
    } else if constexpr (std::is_same_v<T, Stock>) {
      r.ProductID = s.i64(1), r.Warehouse = s.i64(2), r.Bin = s.str(3), r.Qty = s.i64(4);
    } else if constexpr (std::is_same_v<T, Account>) {
      r.Balance = s.i64(2);
    } else {
      r.From = s.i64(1), r.To = s.i64(2), r.Amount = s.i64(3);
    }
    o.add(r);
  }
  return o;
}

constexpr const char* kPeopleRows = "SELECT _id, Name, Age, Score FROM people ORDER BY _id";
constexpr const char* kProductRows = "SELECT _id, SKU, Category, Price FROM products ORDER BY _id";
constexpr const char* kStockRows =
    "SELECT _id, ProductID, Warehouse, Bin, Qty FROM stock ORDER BY _id";
constexpr const char* kAccountRows = "SELECT _id, Owner, Balance FROM accounts ORDER BY _id";
constexpr const char* kLedgerRows = "SELECT _id, From_, To_, Amount FROM ledger ORDER BY _id";

// ---- vexa ----

std::unique_ptr<vexa::DB> openVexa(const std::string& path) {
  auto db = must(vexa::DB::Open(path));
  db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  db->SetCacheSize(size_t(kCacheBytes));
  return db;
}

// Every record of a vexa table in key order.
template <class T>
Outcome vexaRows(vexa::Table<T>& t) {
  Outcome o;
  must(t.Query().ForEach([&](const T& r) { o.add(r); }));
  return o;
}

// ---- files ----

void removeFiles(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
}

// ---- the workloads ----

// One side of a workload, for run `r` (0 is the untimed warm run): `prepare` sets the
// run up untimed, `run` is timed and returns what it wrote, `check` (untimed) reads
// back what the run left, to compare with the other side.
struct SideWork {
  std::function<void(int r)> prepare = [](int) {};
  std::function<Outcome(int r)> run;
  std::function<Outcome()> check = [] { return Outcome{}; };
};

struct Workload {
  std::string name;
  SideWork vexa;
  SideWork sqlite;
  std::function<vexa::DB&()> db;         // vexa's database the workload writes
  std::function<void()> finish = [] {};  // closes what the workload opened
};

struct Env {
  Options opt;
  std::filesystem::path dir;
  std::unique_ptr<vexa::DB> db;  // people and bank
  std::optional<vexa::Table<Person>> people;
  std::optional<vexa::Table<Account>> accounts;
  std::optional<vexa::Table<Entry>> ledger;
  sqlite3* lite = nullptr;
  std::string path(const char* name) const { return (dir / name).string(); }
};

void loadPeople(Env& e) {
  const int64_t n = e.opt.rows;
  e.people = must(vexa::UseTable<Person>(*e.db, "people"));
  must(e.people->CreateIndex("Age"));
  for (int64_t i = 1; i <= n; i++) {
    Person p = person(i);
    must(e.people->Insert(p));
  }
  must(e.db->Commit());

  exec(e.lite,
       "CREATE TABLE people (_id INTEGER PRIMARY KEY, Name TEXT, Age INTEGER, Score INTEGER)");
  exec(e.lite, "BEGIN");
  {
    Stmt ins(e.lite, "INSERT INTO people (_id, Name, Age, Score) VALUES (?, ?, ?, ?)");
    for (int64_t i = 1; i <= n; i++) {
      Person p = person(i);
      ins.bind({i, 0, p.Age, p.Score}).text(2, p.Name).run();
    }
  }
  exec(e.lite, "COMMIT");
  exec(e.lite, "CREATE INDEX people_age ON people(Age)");
  exec(e.lite, "PRAGMA wal_checkpoint(TRUNCATE)");
}

void loadBank(Env& e) {
  e.accounts = must(vexa::UseTable<Account>(*e.db, "accounts"));
  e.ledger = must(vexa::UseTable<Entry>(*e.db, "ledger"));
  exec(e.lite, "CREATE TABLE accounts (_id INTEGER PRIMARY KEY, Owner TEXT, Balance INTEGER)");
  exec(e.lite,
       "CREATE TABLE ledger (_id INTEGER PRIMARY KEY, From_ INTEGER, To_ INTEGER, Amount INTEGER)");
  exec(e.lite, "BEGIN");
  {
    Stmt ins(e.lite, "INSERT INTO accounts (_id, Owner, Balance) VALUES (?, ?, ?)");
    for (int64_t i = 1; i <= kAccounts; i++) {
      Account a;
      a.Owner = text("Owner", uint64_t(i));
      a.Balance = kOpening;
      must(e.accounts->Insert(a));
      ins.bind({i, 0, a.Balance}).text(2, a.Owner).run();
    }
  }
  exec(e.lite, "COMMIT");
  must(e.db->Commit());
}

// A workload on a new pair of files per run (the shop load, the batched inserts):
// `declare` makes the vexa tables, `schema` the SQLite ones, untimed.
template <class Tables>
struct FreshFiles {
  std::string vpath, spath;
  std::unique_ptr<vexa::DB> db;
  Tables tables;
  sqlite3* lite = nullptr;

  void openVexaFile(const std::function<void(vexa::DB&, Tables&)>& declare) {
    closeVexaFile();
    removeFiles(vpath);
    db = openVexa(vpath);
    declare(*db, tables);
    must(db->Commit());
  }
  void closeVexaFile() {
    if (!db) return;
    tables = Tables{};
    must(db->Close());
    db.reset();
    removeFiles(vpath);
  }
  void openSqliteFile(const char* schema) {
    closeSqliteFile();
    removeFiles(spath);
    lite = openSqlite(spath);
    exec(lite, schema);
  }
  void closeSqliteFile() {
    if (!lite) return;
    sqlite3_close(lite);
    lite = nullptr;
    removeFiles(spath);
  }
};

// Wires a FreshFiles workload: set-up per run, the files' closing at the end.
template <class Tables>
Workload freshWorkload(std::string name, std::shared_ptr<FreshFiles<Tables>> f,
                       std::function<void(vexa::DB&, Tables&)> declare, const char* schema) {
  Workload w;
  w.name = std::move(name);
  w.vexa.prepare = [f, declare](int) { f->openVexaFile(declare); };
  w.sqlite.prepare = [f, schema](int) { f->openSqliteFile(schema); };
  w.db = [f]() -> vexa::DB& { return *f->db; };
  w.finish = [f] {
    f->closeVexaFile();
    f->closeSqliteFile();
  };
  return w;
}

struct ShopTables {
  std::optional<vexa::Table<Product>> products;
  std::optional<vexa::Table<Stock>> stock;
};

constexpr const char* kShopSchema =
    "CREATE TABLE products (_id INTEGER PRIMARY KEY, SKU TEXT, Category INTEGER, "
    "Price INTEGER, Name TEXT);"
    "CREATE TABLE stock (_id INTEGER PRIMARY KEY, ProductID INTEGER, Warehouse INTEGER, "
    "Bin TEXT, Qty INTEGER);"
    "CREATE UNIQUE INDEX products_sku ON products(SKU);"
    "CREATE INDEX products_category ON products(Category);"
    "CREATE INDEX products_price ON products(Price);"
    "CREATE INDEX stock_product ON stock(ProductID);"
    "CREATE INDEX stock_warehouse ON stock(Warehouse);"
    "CREATE UNIQUE INDEX stock_bin ON stock(Bin);";

void declareShop(vexa::DB& db, ShopTables& t) {
  t.products = must(vexa::UseTable<Product>(db, "products"));
  t.stock = must(vexa::UseTable<Stock>(db, "stock"));
  must(t.products->CreateIndex("SKU", true));
  must(t.products->CreateIndex("Category"));
  must(t.products->CreateIndex("Price"));
  must(t.stock->CreateIndex("ProductID"));
  must(t.stock->CreateIndex("Warehouse"));
  must(t.stock->CreateIndex("Bin", true));
}

// The shop load, inside one transaction (`txn`) or outside any, then committed.
Workload shopWorkload(const Env& e, const char* name, const char* file, bool txn) {
  const int64_t products = std::max<int64_t>(10, e.opt.rows / 50);
  const int64_t stocks = products * 2;
  auto f = std::make_shared<FreshFiles<ShopTables>>();
  f->vpath = e.path(file);
  f->spath = f->vpath + ".sqlite";
  Workload w = freshWorkload<ShopTables>(name, f, declareShop, kShopSchema);
  w.vexa.run = [f, products, stocks, txn](int) {
    Outcome o;
    std::optional<vexa::Txn> t;
    if (txn) t.emplace(must(f->db->Begin()));
    for (int64_t i = 1; i <= products; i++) {
      Product p = product(i);
      must(f->tables.products->Insert(p));
      o.add(p.ID);
    }
    for (int64_t j = 0; j < stocks; j++) {
      Stock s = stock(j, products);
      must(f->tables.stock->Insert(s));
      o.add(s.ID);
    }
    must(t ? t->Commit() : f->db->Commit());
    return o;
  };
  w.sqlite.run = [f, products, stocks](int) {
    Outcome o;
    exec(f->lite, "BEGIN");
    {
      Stmt ins(f->lite,
               "INSERT INTO products (_id, SKU, Category, Price, Name) VALUES (?, ?, ?, ?, ?)");
      for (int64_t i = 1; i <= products; i++) {
        Product p = product(i);
        ins.bind({i, 0, p.Category, p.Price}).text(2, p.SKU).text(5, p.Name).run();
        o.add(uint64_t(i));
      }
      Stmt ins2(f->lite,
                "INSERT INTO stock (_id, ProductID, Warehouse, Bin, Qty) VALUES (?, ?, ?, ?, ?)");
      for (int64_t j = 0; j < stocks; j++) {
        Stock s = stock(j, products);
        ins2.bind({j + 1, s.ProductID, s.Warehouse, 0, s.Qty}).text(4, s.Bin).run();
        o.add(uint64_t(j + 1));
      }
    }
    exec(f->lite, "COMMIT");
    return o;
  };
  w.vexa.check = [f] {
    Outcome o = vexaRows(*f->tables.products);
    o.add(vexaRows(*f->tables.stock));
    return o;
  };
  w.sqlite.check = [f] {
    Outcome o = sqliteRows<Product>(f->lite, kProductRows);
    o.add(sqliteRows<Stock>(f->lite, kStockRows));
    return o;
  };
  return w;
}

struct BatchTables {
  std::optional<vexa::Table<Person>> batch;
};

// N / 2 rows, a transaction committed around every N / 100.
Workload batchWorkload(const Env& e) {
  const int64_t rows = e.opt.rows / 2, every = std::max<int64_t>(1, e.opt.rows / 100);
  auto f = std::make_shared<FreshFiles<BatchTables>>();
  f->vpath = e.path("batch.vexa");
  f->spath = e.path("batch.sqlite");
  Workload w = freshWorkload<BatchTables>(
      "insert " + kilo(rows) + " commit " + kilo(every), f,
      [](vexa::DB& db, BatchTables& t) { t.batch = must(vexa::UseTable<Person>(db, "people")); },
      "CREATE TABLE people (_id INTEGER PRIMARY KEY, Name TEXT, Age INTEGER, Score INTEGER)");
  w.vexa.run = [f, rows, every](int) {
    Outcome o;
    for (int64_t from = 1; from <= rows; from += every) {
      vexa::Txn t = must(f->db->Begin());
      for (int64_t i = from; i < from + every && i <= rows; i++) {
        Person p = person(i);
        must(f->tables.batch->Insert(p));
        o.add(p.ID);
      }
      must(t.Commit());
    }
    return o;
  };
  w.sqlite.run = [f, rows, every](int) {
    Outcome o;
    Stmt ins(f->lite, "INSERT INTO people (_id, Name, Age, Score) VALUES (?, ?, ?, ?)");
    for (int64_t from = 1; from <= rows; from += every) {
      exec(f->lite, "BEGIN");
      for (int64_t i = from; i < from + every && i <= rows; i++) {
        Person p = person(i);
        ins.bind({i, 0, p.Age, p.Score}).text(2, p.Name).run();
        o.add(uint64_t(i));
      }
      exec(f->lite, "COMMIT");
    }
    return o;
  };
  w.vexa.check = [f] { return vexaRows(*f->tables.batch); };
  w.sqlite.check = [f] { return sqliteRows<Person>(f->lite, kPeopleRows); };
  return w;
}

// Updates of one column of people by key, in one transaction: `column` is "Score" or
// "Age", `value(key, run)` the new value.
Workload updateWorkload(Env& e, const char* column) {
  const int64_t n = e.opt.rows, count = n / 10;
  const bool age = std::string(column) == "Age";
  auto value = [age](int64_t k, int r) {
    return age ? (k * 13 + r * 101) % 1000 : (k * 31 + r * 7919) % 1000000;
  };
  auto keys = [n, count, age](int r) {
    std::mt19937_64 rng(uint64_t(r) * 2 + (age ? 1 : 0));
    std::vector<int64_t> k(static_cast<size_t>(count));
    for (int64_t& x : k) x = int64_t(rng() % uint64_t(n)) + 1;
    return k;
  };
  Workload w;
  w.name = std::string(age ? "update indexed " : "update plain ") + kilo(n / 10);
  Env* env = &e;
  w.vexa.run = [env, keys, value, age](int r) {
    Outcome o;
    vexa::Txn t = must(env->db->Begin());
    for (int64_t k : keys(r)) {
      std::optional<Person> p = must(env->people->Get(uint64_t(k)));
      if (!p) die("update: no record " + std::to_string(k));
      (age ? p->Age : p->Score) = value(k, r);
      must(env->people->Update(*p));
      o.add(uint64_t(k) * 1000003 + uint64_t(value(k, r)));
    }
    must(t.Commit());
    return o;
  };
  auto sql = std::string("UPDATE people SET ") + column + " = ? WHERE _id = ?";
  w.sqlite.run = [env, keys, value, sql](int r) {
    Outcome o;
    Stmt up(env->lite, sql.c_str());
    exec(env->lite, "BEGIN");
    for (int64_t k : keys(r)) {
      if (up.bind({value(k, r), k}).run() != 1) die("update: no row " + std::to_string(k));
      o.add(uint64_t(k) * 1000003 + uint64_t(value(k, r)));
    }
    exec(env->lite, "COMMIT");
    return o;
  };
  w.db = [env]() -> vexa::DB& { return *env->db; };
  return w;
}

// Deletes of people by key in one transaction, each run its own distinct keys.
Workload deleteWorkload(Env& e) {
  const int64_t n = e.opt.rows, count = n / 10;
  if (count * (e.opt.runs + 1) > n) die("--runs leaves too few rows to delete");
  auto order = std::make_shared<std::vector<int64_t>>(size_t(n));
  std::iota(order->begin(), order->end(), 1);
  std::shuffle(order->begin(), order->end(), std::mt19937_64(7));
  auto keys = [order, count](int r) {
    return std::span<const int64_t>(*order).subspan(size_t(r * count), size_t(count));
  };
  Workload w;
  w.name = "delete " + kilo(n / 10);
  Env* env = &e;
  w.vexa.run = [env, keys](int r) {
    Outcome o;
    vexa::Txn t = must(env->db->Begin());
    for (int64_t k : keys(r)) {
      must(env->people->Delete(uint64_t(k)));
      o.add(uint64_t(k));
    }
    must(t.Commit());
    return o;
  };
  w.sqlite.run = [env, keys](int r) {
    Outcome o;
    Stmt del(env->lite, "DELETE FROM people WHERE _id = ?");
    exec(env->lite, "BEGIN");
    for (int64_t k : keys(r)) {
      if (del.bind({k}).run() != 1) die("delete: no row " + std::to_string(k));
      o.add(uint64_t(k));
    }
    exec(env->lite, "COMMIT");
    return o;
  };
  w.db = [env]() -> vexa::DB& { return *env->db; };
  return w;
}

// One transfer of run `r`: from, to, amount.
struct Transfer {
  int64_t from, to, amount;
};
std::vector<Transfer> transfers(int r, int64_t count) {
  std::mt19937_64 rng(uint64_t(r) + 100);
  std::vector<Transfer> t(static_cast<size_t>(count));
  for (Transfer& x : t) {
    x.from = int64_t(rng() % kAccounts) + 1;
    x.to = (x.from + int64_t(rng() % (kAccounts - 1))) % kAccounts + 1;  // another account
    x.amount = int64_t(rng() % 1000) + 1;
  }
  return t;
}

// Transfers between accounts, each one durable transaction.
Workload transferWorkload(Env& e) {
  const int64_t n = e.opt.transfers;
  Workload w;
  w.name = "transfers " + std::to_string(n);
  Env* env = &e;
  w.vexa.run = [env, n](int r) {
    Outcome o;
    for (const Transfer& x : transfers(r, n)) {
      vexa::Txn t = must(env->db->Begin());
      std::optional<Account> from = must(env->accounts->Get(uint64_t(x.from)));
      std::optional<Account> to = must(env->accounts->Get(uint64_t(x.to)));
      if (!from || !to) die("transfer: no account");
      from->Balance -= x.amount;
      to->Balance += x.amount;
      must(env->accounts->Update(*from));
      must(env->accounts->Update(*to));
      Entry entry;
      entry.From = x.from, entry.To = x.to, entry.Amount = x.amount;
      must(env->ledger->Insert(entry));
      must(t.Commit());
      o.add(entry.ID * 31 + uint64_t(x.from) * 7 + uint64_t(x.to) * 3 + uint64_t(x.amount));
    }
    return o;
  };
  w.sqlite.run = [env, n](int r) {
    Outcome o;
    Stmt debit(env->lite, "UPDATE accounts SET Balance = Balance - ? WHERE _id = ?");
    Stmt credit(env->lite, "UPDATE accounts SET Balance = Balance + ? WHERE _id = ?");
    Stmt ins(env->lite, "INSERT INTO ledger (From_, To_, Amount) VALUES (?, ?, ?)");
    for (const Transfer& x : transfers(r, n)) {
      exec(env->lite, "BEGIN");
      if (debit.bind({x.amount, x.from}).run() != 1 || credit.bind({x.amount, x.to}).run() != 1) {
        die("transfer: no account");
      }
      ins.bind({x.from, x.to, x.amount}).run();
      const uint64_t id = uint64_t(sqlite3_last_insert_rowid(env->lite));
      exec(env->lite, "COMMIT");
      o.add(id * 31 + uint64_t(x.from) * 7 + uint64_t(x.to) * 3 + uint64_t(x.amount));
    }
    return o;
  };
  w.db = [env]() -> vexa::DB& { return *env->db; };
  return w;
}

// ---- measuring ----

// One side's runs of a workload.
struct Side {
  std::vector<double> seconds;
  double peakMB = 0;
};

constexpr double kMB = 1024.0 * 1024.0;

int64_t framesOf(const Workload& w) { return vexa::internal::Core(w.db()).CacheFrames(); }
vexa::core::DiskCounts countsOf(const Workload& w) { return vexa::internal::Core(w.db()).Counts(); }

// One timed run of vexa's side: its time, how far the heap and the cache's frames
// rose, and what it asked of the file.
Outcome runVexa(const Workload& w, int r, Side& side, vexa::core::DiskCounts& io) {
  w.vexa.prepare(r);
  const int64_t frames = framesOf(w);
  const vexa::core::DiskCounts before = countsOf(w);
  bench::ResetHeapPeak();
  const uint64_t heap = bench::HeapInUse();
  const auto start = std::chrono::steady_clock::now();
  Outcome o = w.vexa.run(r);
  side.seconds.push_back(since(start));
  const double grown =
      double(bench::HeapPeak() - heap) +
      double(std::max<int64_t>(0, framesOf(w) - frames)) * double(vexa::core::PageSize);
  side.peakMB = std::max(side.peakMB, grown / kMB);
  const vexa::core::DiskCounts after = countsOf(w);
  io = {after.Reads - before.Reads, after.PagesWritten - before.PagesWritten,
        after.Writes - before.Writes, after.Syncs - before.Syncs};
  return o;
}

// One timed run of SQLite's side: its time, and how far SQLite's memory rose.
Outcome runSqlite(const Workload& w, int r, Side& side) {
  w.sqlite.prepare(r);
  sqlite3_int64 before = 0, used = 0, high = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &high, 1);  // the mark starts here
  const auto start = std::chrono::steady_clock::now();
  Outcome o = w.sqlite.run(r);
  side.seconds.push_back(since(start));
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &high, 0);
  side.peakMB = std::max(side.peakMB, double(high - before) / kMB);
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool selected(const Options& opt, const std::string& name) {
  if (opt.only.empty()) return true;
  return std::any_of(opt.only.begin(), opt.only.end(),
                     [&](const std::string& o) { return name.find(o) != std::string::npos; });
}

Options parse(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--rows") {
      opt.rows = std::atoll(value().c_str());
    } else if (a == "--runs") {
      opt.runs = std::atoi(value().c_str());
    } else if (a == "--only") {
      opt.only.push_back(value());
    } else if (a == "--dir") {
      opt.dir = value();
    } else if (a == "--quick") {
      opt.rows = 5000;
      opt.runs = 1;
      opt.transfers = 20;
    } else {
      die("unknown argument " + a +
          " (usage: [--rows N] [--runs N] [--only TEXT] [--dir DIR] [--quick])");
    }
  }
  if (opt.rows < 1000) die("--rows must be at least 1000");
  if (opt.runs < 1) die("--runs must be positive");
  return opt;
}

// A new directory for the files: under TMPDIR, or /tmp.
std::string tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexa_writes_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("cannot make a directory under " + pattern);
  return pattern;
}

// Whether the people and bank tables hold the same rows on both sides.
bool sameTables(Env& e) {
  bool same = true;
  auto compare = [&](const char* table, Outcome v, Outcome s) {
    if (v == s) return;
    same = false;
    std::fprintf(stderr, "%s: vexa %lld rows, %llu; SQLite %lld rows, %llu  MISMATCH\n", table,
                 static_cast<long long>(v.rows), static_cast<unsigned long long>(v.sum),
                 static_cast<long long>(s.rows), static_cast<unsigned long long>(s.sum));
  };
  compare("people", vexaRows(*e.people), sqliteRows<Person>(e.lite, kPeopleRows));
  compare("accounts", vexaRows(*e.accounts), sqliteRows<Account>(e.lite, kAccountRows));
  compare("ledger", vexaRows(*e.ledger), sqliteRows<Entry>(e.lite, kLedgerRows));
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  Env e;
  e.opt = parse(argc, argv);
  const bool ownDir = e.opt.dir.empty();
  e.dir = ownDir ? tempDir() : e.opt.dir;
  const std::string vexaPath = e.path("writes.vexa"), sqlitePath = e.path("writes.sqlite");
  removeFiles(vexaPath);
  removeFiles(sqlitePath);

  auto start = std::chrono::steady_clock::now();
  e.db = openVexa(vexaPath);
  e.lite = openSqlite(sqlitePath);
  loadPeople(e);
  loadBank(e);
  std::printf(
      "people: %lld rows; SQLite %s (WAL, synchronous=FULL), both caches %lld MB; set up in "
      "%.1f s\n"
      "time: median of %d runs, alternating; ratio: vexa / SQLite (below 1: vexa faster)\n"
      "peak MB: the most memory rose during a run (vexa: operator new heap + cache frames "
      "mapped; SQLite: its allocator)\n"
      "vexa I/O: one run's pages written / write calls / syncs\n",
      static_cast<long long>(e.opt.rows), sqlite3_libversion(),
      static_cast<long long>(kCacheBytes >> 20), since(start), e.opt.runs);
  std::printf("%-24s | %11s %11s %9s | %9s %9s | %8s | %s\n", "workload", "vexa ms", "SQLite ms",
              "ratio", "vexa MB", "SQLite MB", "rows", "vexa I/O");

  std::vector<Workload> all;
  all.push_back(shopWorkload(e, "shop load in txn", "shop_txn.vexa", true));
  all.push_back(shopWorkload(e, "shop load no txn", "shop_notxn.vexa", false));
  all.push_back(updateWorkload(e, "Score"));
  all.push_back(updateWorkload(e, "Age"));
  all.push_back(deleteWorkload(e));
  all.push_back(batchWorkload(e));
  all.push_back(transferWorkload(e));

  bool mismatch = false;
  std::vector<double> shopTimes;  // vexa's shop loads, in a transaction and outside
  int64_t shopRows = 0;
  for (const Workload& w : all) {
    if (!selected(e.opt, w.name)) continue;
    Side vs, ss, warm;
    vexa::core::DiskCounts io;
    bool same = true;
    int64_t rows = 0;
    for (int r = 0; r <= e.opt.runs; r++) {  // run 0 warms both sides, untimed
      const Outcome vo = runVexa(w, r, r == 0 ? warm : vs, io);
      const Outcome so = runSqlite(w, r, r == 0 ? warm : ss);
      const Outcome vc = w.vexa.check(), sc = w.sqlite.check();
      if (vo != so || vc != sc) {
        same = false;
        std::fprintf(stderr,
                     "%s run %d: vexa %lld rows, %llu, left %lld, %llu; SQLite %lld rows, "
                     "%llu, left %lld, %llu\n",
                     w.name.c_str(), r, static_cast<long long>(vo.rows),
                     static_cast<unsigned long long>(vo.sum), static_cast<long long>(vc.rows),
                     static_cast<unsigned long long>(vc.sum), static_cast<long long>(so.rows),
                     static_cast<unsigned long long>(so.sum), static_cast<long long>(sc.rows),
                     static_cast<unsigned long long>(sc.sum));
      }
      rows = so.rows;
    }
    w.finish();
    const double vt = median(vs.seconds), st = median(ss.seconds);
    if (w.name.starts_with("shop")) {
      shopTimes.push_back(vt);
      shopRows = rows;
    }
    std::printf("%-24s | %11.1f %11.1f %8.2fx | %9.1f %9.1f | %8lld | %llu/%llu/%llu%s\n",
                w.name.c_str(), vt * 1e3, st * 1e3, vt / st, vs.peakMB, ss.peakMB,
                static_cast<long long>(rows), static_cast<unsigned long long>(io.PagesWritten),
                static_cast<unsigned long long>(io.Writes),
                static_cast<unsigned long long>(io.Syncs), same ? "" : "  MISMATCH");
    std::fflush(stdout);
    mismatch = mismatch || !same;
  }
  if (shopTimes.size() == 2 && shopRows > 0) {
    std::printf("a shop row inside a transaction: %.2f us, outside one: %.2f us (%.2fx)\n",
                shopTimes[0] * 1e6 / double(shopRows), shopTimes[1] * 1e6 / double(shopRows),
                shopTimes[0] / shopTimes[1]);
  }
  if (!sameTables(e)) mismatch = true;

  e.people.reset();
  e.accounts.reset();
  e.ledger.reset();
  must(e.db->Close());
  e.db.reset();
  sqlite3_close(e.lite);
  removeFiles(vexaPath);
  removeFiles(sqlitePath);
  std::error_code ec;
  if (ownDir) std::filesystem::remove(e.dir, ec);
  return mismatch ? 2 : 0;
}
