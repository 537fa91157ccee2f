// Undo of failed changes and of transactions.
//
// Every change is atomic on its own: a read or an allocation that fails at any point
// of an insert, an update, a delete, an index declaration, a schema change or a
// table creation leaves the database as it was before the change (pages, header
// record, catalog, table state), and the file committed afterwards holds exactly the
// changes that succeeded. A transaction commits whole, is never split by the timer
// or the threshold, and a rollback puts back exactly the state at Begin.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/catalog/index_meta_page.h"
#include "src/check/verify.h"
#include "src/db/database.h"
#include "src/index/datapage/data_page.h"
#include "src/index/primary_handler.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/util/endian.h"
#include "testutil/fault_disk.h"

namespace vexa::core {
namespace {

using types::Bytes;
using types::FieldInfo;
using types::FieldValue;

// What the tests compare: the header record's counters, the meaningful bytes (up to
// UseSize) of every allocated page as the database sees it, and each table's state
// in memory with the keys its key index holds.
struct State {
  std::vector<uint64_t> header;
  std::map<uint32_t, Bytes> pages;
  std::vector<std::string> tables;
  bool operator==(const State&) const = default;
};

std::string Describe(Table& t) {
  std::string s = t.Info().NameString() + " rows=" + std::to_string(t.TotalRows()) +
                  " version=" + std::to_string(t.ActiveVersion()) +
                  " overflow=" + std::to_string(t.GetFirstOverflow());
  for (const FieldInfo& f : t.Fields()) s += " " + f.FieldName + ":" + std::to_string(f.FieldType);
  for (const SchemaVersion& v : t.Versions()) {
    s += " v" + std::to_string(v.Version) + "=";
    for (uint8_t p : v.FieldIndices) s += std::to_string(p) + ",";
  }
  for (const IndexMeta& m : t.IndexCatalog().Metas()) {
    s += " index " + m.Name() + "@" + std::to_string(m.EntryPage);
  }
  s += " keys";
  if (t.KeyIndex() != nullptr) {
    auto r = t.ScanRows(KeyRange::All(), [&](const Row& row) {
      s += ' ';
      s += std::to_string(row.PK);
      return true;
    });
    if (!r) s += " unreadable: " + r.error().Text();
  }
  return s;
}

State Capture(DB& db) {
  State st;
  HeaderPage h = db.Header();
  st.header = {h.NextFreePage, h.FreePageStart, h.FreePageCount,
               h.TablePage,    h.TableCount,    uint64_t(h.ModifyTime)};
  page::Buffer buf = page::NewBuffer();
  for (uint32_t p = 2; p < h.NextFreePage; ++p) {
    if (!db.ReadPage(p, buf)) continue;  // never written: beyond the end of the file
    uint32_t use = page::UseSizeOf(buf.data());
    if (use < page::PageHdrSize || use > page::PageSize) use = page::PageSize;
    st.pages[p] = Bytes(buf.begin(), buf.begin() + use);
  }
  for (Table* t : db.Tables()) st.tables.push_back(Describe(*t));
  return st;
}

// A time-series table "ticks" (_ts, V) with a B-tree index on V, holding `n`
// readings at times 1..n (V = time % 50): whole data pages lie before a time.
Table* Ticks(DB& db, uint64_t n) {
  auto created =
      db.CreateTable("ticks", {{types::FieldType_8byte, "_ts"}, {types::FieldType_8byte, "V"}});
  EXPECT_TRUE(created.has_value());
  Table* t = *created;
  const uint8_t ts[] = {0}, v[] = {1};
  EXPECT_TRUE(t->CreateIndex("ts", page::IndexTypeTime, ts));
  EXPECT_TRUE(t->CreateIndex("v", page::IndexTypeBTree, v));
  for (uint64_t i = 1; i <= n; ++i) {
    EXPECT_TRUE(t->InsertRow(std::vector<FieldValue>{{"_ts", i}, {"V", i % 50}}));
  }
  return t;
}

// Where a test stands: a database on a fault-injecting disk that keeps no clean page
// in its cache, so that a change reads from the disk at many points; no timer.
class AtomicChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(File::Adopt(disk_.Open()));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    db_->SetDirtyThreshold(0);
    db_->SetCacheSize(0);
  }

  // What fails: a disk read, or an allocation (it finds no page left).
  enum class Fault { Read, Alloc };

  // Runs `change` with the k-th disk read or allocation failing, for k = 0, 1, ...
  // until the change succeeds. Every failed run must leave the state as it was, and a
  // change whose allocation failed must fail. Returns the runs that failed, which
  // Failures(fault) also counts.
  int FailEvery(Fault fault, const std::function<bool()>& change) {
    int failures = 0;
    for (uint64_t k = 0;; ++k) {
      const State before = Capture(*db_);
      bool fired = false;
      if (fault == Fault::Read) {
        disk_.SetReadFault([k](uint64_t read, uint64_t) { return read == k; });
      } else {
        db_->SetAllocFault([k, &fired](uint64_t n) { return fired = n == k; });
      }
      const bool ok = change();
      disk_.SetReadFault(nullptr);
      db_->SetAllocFault(nullptr);
      if (ok) {
        EXPECT_FALSE(fired) << "a change succeeded without the page of allocation " << k;
        return failures;
      }
      ++failures;
      ++failures_[static_cast<int>(fault)];
      const State after = Capture(*db_);
      EXPECT_EQ(after.header, before.header) << "fault " << k;
      EXPECT_EQ(after.tables, before.tables) << "fault " << k;
      for (const auto& [id, bytes] : before.pages) {
        auto it = after.pages.find(id);
        EXPECT_TRUE(it != after.pages.end() && it->second == bytes)
            << "page " << id << " fault " << k;
      }
      if (::testing::Test::HasFailure() || k > 10000) return failures;
    }
  }

  // Commits, closes, checks the file (unless `check` is false) and opens it again.
  void Reopen(bool check = true) {
    ASSERT_TRUE(db_->Close());
    auto os = disk_.Open();
    auto report = VerifyOsFile(*os);
    ASSERT_TRUE(report.has_value());
    if (check) {
      EXPECT_TRUE(report->ok()) << report->Summary()
                                << (report->problems.empty() ? "" : "\n" + report->problems[0]);
    }
    SetUp();
  }

  Table* Keyed(std::string_view name) {
    auto t = db_->CreateTable(name, {{types::FieldType_8byte, "_id"},
                                     {types::FieldType_8byte, "Age"},
                                     {types::FieldType_128byte, "Name"}});
    EXPECT_TRUE(t.has_value());
    const uint8_t pk[] = {0}, age[] = {1};
    EXPECT_TRUE((*t)->CreateIndex("pk", page::IndexTypePrimary, pk));
    EXPECT_TRUE((*t)->CreateIndex("age", page::IndexTypeBTree, age));
    return *t;
  }

  static bool Insert(Table* t, uint64_t age) {
    const std::string name = "name " + std::to_string(age);
    std::vector<FieldValue> v = {{"Age", age}, {"Name", Bytes(name.begin(), name.end())}};
    return t->InsertRow(v).has_value();
  }

  int Failures(Fault fault) const { return failures_[static_cast<int>(fault)]; }

  // Tables whose changes free pages, committed: "people" (Keyed) with `people` rows,
  // "ticks" with 1500 readings and "gone" (Keyed) with 300 rows. Returns "people".
  Table* TablesToFree(uint64_t people) {
    Table* t = Keyed("people");
    for (uint64_t i = 0; i < people; ++i) EXPECT_TRUE(Insert(t, i % 90));
    Ticks(*db_, 1500);
    Table* gone = Keyed("gone");
    for (uint64_t i = 0; i < 300; ++i) EXPECT_TRUE(Insert(gone, i));
    EXPECT_TRUE(db_->Commit());
    return t;
  }

  FaultDisk disk_;
  std::unique_ptr<DB> db_;
  int failures_[2] = {0, 0};
};

TEST_F(AtomicChangeTest, InsertsThatFailAtAnyReadOrAllocationLeaveNoTrace) {
  Table* t = Keyed("people");
  // Enough rows for inner nodes, splits during the failing inserts, and pages that
  // are dirty (not only clean) when an insert fails.
  for (uint64_t i = 0; i < 1500; ++i) ASSERT_TRUE(Insert(t, (i * 7919) % 1000));
  ASSERT_TRUE(db_->Commit());
  // Reads fail at every point of some inserts; allocations at every point of more
  // (most inserts allocate nothing; a new data page or a split does).
  for (uint64_t i = 0; i < 1020; ++i) {
    if (i % 3 == 0) {
      ASSERT_TRUE(db_->Commit());  // every page clean again
    }
    const uint64_t age = (i * 104729) % 1000;
    FailEvery(i < 120 ? Fault::Read : Fault::Alloc, [&] { return Insert(t, age); });
    if (HasFailure()) return;
  }
  EXPECT_GT(Failures(Fault::Read), 120);
  EXPECT_GE(Failures(Fault::Alloc), 5);
  EXPECT_EQ(t->TotalRows(), 2520u);
  Reopen();
  Table* again = db_->FindTable("people");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->TotalRows(), 2520u);
  uint64_t rows = 0;
  ASSERT_TRUE(again->ScanRows(KeyRange::All(), [&](const Row&) { return ++rows, true; }));
  EXPECT_EQ(rows, 2520u);
}

TEST_F(AtomicChangeTest, TimeSeriesInsertsThatFailLeaveNoTrace) {
  auto t = db_->CreateTable("ticks", {{types::FieldType_8byte, "_ts"},
                                      {types::FieldType_8byte, "V"},
                                      {types::FieldType_256byte, "Pad"}});
  ASSERT_TRUE(t.has_value());
  const uint8_t ts[] = {0};
  ASSERT_TRUE((*t)->CreateIndex("time", page::IndexTypeTime, ts));
  // Rows at scattered times, then (from row 630 on) at later times than any: the
  // last data page fills and new ones follow.
  auto insert = [&](uint64_t i) {
    std::vector<FieldValue> v = {{"_ts", i < 630 ? (i * 7919) % 100000 : 100000 + i}, {"V", i}};
    return (*t)->InsertRow(v).has_value();
  };
  for (uint64_t i = 0; i < 600; ++i) ASSERT_TRUE(insert(i));
  for (uint64_t i = 600; i < 750; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(db_->Commit());
    }
    FailEvery(i < 630 ? Fault::Read : Fault::Alloc, [&] { return insert(i); });
    if (HasFailure()) return;
  }
  EXPECT_GT(Failures(Fault::Alloc), 0);
  // Retention: the rows before a time go whole, or not at all.
  ASSERT_TRUE(db_->Commit());
  uint64_t marked = 0;
  FailEvery(Fault::Read, [&] {
    auto n = (*t)->DeleteRowsBefore(50000);
    if (n) marked = *n;
    return n.has_value();
  });
  EXPECT_GT(marked, 200u);
  // An insert that cannot read the data page it chose stores the row on a new page
  // instead, with its record id: the file passes the check.
  Reopen();
  EXPECT_EQ(db_->FindTable("ticks")->TotalRows(), 750u);
  EXPECT_EQ(db_->FindTable("ticks")->Info().DeletedRows, marked);
}

// Every live row of `t` by key, with its column values.
std::map<uint64_t, std::vector<std::optional<types::Value>>> Rows(Table& t) {
  std::map<uint64_t, std::vector<std::optional<types::Value>>> rows;
  EXPECT_TRUE(t.ScanRows(KeyRange::All(), [&](const Row& row) {
    auto& cols = rows[row.PK];
    for (const ColumnValue& c : row.Columns) cols.push_back(c.Value);
    return true;
  }));
  return rows;
}

TEST_F(AtomicChangeTest, UpdatesAndDeletesThatFailAtAnyReadOrAllocationLeaveNoTrace) {
  auto created = db_->CreateTable("notes", {{types::FieldType_8byte, "_id"},
                                            {types::FieldType_8byte, "Age"},
                                            {types::FieldType_128byte, "Text"}});
  ASSERT_TRUE(created.has_value());
  Table* t = *created;
  const uint8_t pk[] = {0}, age[] = {1};
  ASSERT_TRUE(t->CreateIndex("pk", page::IndexTypePrimary, pk));
  ASSERT_TRUE(t->CreateIndex("age", page::IndexTypeBTree, age));
  auto row = [](uint64_t age, size_t textLen) {
    const std::string text(textLen, char('a' + age % 26));
    return std::vector<FieldValue>{{"Age", age}, {"Text", Bytes(text.begin(), text.end())}};
  };
  // Rows 1-600 are of the first version, the others of the second, one column
  // longer: an update of an old row moves it to the end of the data (new pages, in
  // time), an update of a new row stays in place.
  constexpr uint64_t kRows = 1200;
  for (uint64_t i = 0; i < kRows; ++i) {
    if (i == kRows / 2) {
      ASSERT_TRUE(t->AddField({types::FieldType_8byte, "Extra"}));
    }
    ASSERT_TRUE(t->InsertRow(row(i % 90, 20 + i % 50)));
  }
  ASSERT_TRUE(db_->Commit());

  // Each change works on a key of its own (37 and kRows share no factor); an update
  // of the indexed column also moves the row's index entry.
  using Change = std::function<bool(uint64_t key, uint64_t i)>;
  const std::vector<std::pair<std::string, Change>> changes = {
      {"delete", [&](uint64_t key, uint64_t) { return t->DeleteRow(key).has_value(); }},
      {"update", [&](uint64_t key,
                     uint64_t) { return t->UpdateRow(key, row((key - 1) % 90, 100)).has_value(); }},
      {"update of the indexed column",
       [&](uint64_t key, uint64_t i) {
         return t->UpdateRow(key, row(1000 + i, 20 + (key - 1) % 50)).has_value();
       }},
  };
  for (uint64_t i = 0; i < 240; ++i) {
    if (i % 3 == 0) {
      ASSERT_TRUE(db_->Commit());  // every page clean again
    }
    const uint64_t key = 1 + (i * 37) % kRows;
    const auto& [what, change] = changes[i % changes.size()];
    SCOPED_TRACE(what + " of key " + std::to_string(key));
    const bool reads = (i / changes.size()) % 2 == 0;
    FailEvery(reads ? Fault::Read : Fault::Alloc, [&] { return change(key, i); });
    if (HasFailure()) return;
  }
  EXPECT_GT(Failures(Fault::Read), 240);
  EXPECT_GT(Failures(Fault::Alloc), 0);
  const auto rows = Rows(*t);
  EXPECT_EQ(rows.size(), kRows - 80);
  Reopen();
  Table* again = db_->FindTable("notes");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Rows(*again), rows);
}

// The live readings of a time-series table by record id (time, V), checked against
// what the B-tree index on V holds.
std::map<uint64_t, std::pair<uint64_t, uint64_t>> Readings(Table& t) {
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> rows;
  std::map<uint64_t, uint64_t> fromRows, fromIndex;
  EXPECT_TRUE(t.ScanRows(KeyRange::All(), [&](const Row& row) {
    const uint64_t id = timedatapage::RecordIDOfPrefix(row.PK);
    const uint64_t v = std::get<uint64_t>(*row.Column(1)->Value);
    EXPECT_TRUE(rows.emplace(id, std::pair{std::get<uint64_t>(*row.Column(0)->Value), v}).second);
    fromRows[id] = v;
    return true;
  }));
  EXPECT_TRUE(t.ScanIndex(*t.FindIndex("v"), KeyRange::All(),
                          [&](std::span<const uint8_t> key, uint64_t id) {
                            EXPECT_TRUE(fromIndex.emplace(id, util::LoadBE64(key.data())).second);
                            return true;
                          }));
  EXPECT_EQ(fromIndex, fromRows) << "the index and the readings disagree";
  return rows;
}

TEST_F(AtomicChangeTest, ReadingEditsThatFailAtAnyReadOrAllocationLeaveNoTrace) {
  auto created = db_->CreateTable("ticks", {{types::FieldType_8byte, "_ts"},
                                            {types::FieldType_8byte, "V"},
                                            {types::FieldType_128byte, "Pad"}});
  ASSERT_TRUE(created.has_value());
  Table* t = *created;
  const uint8_t ts[] = {0}, v[] = {1};
  ASSERT_TRUE(t->CreateIndex("time", page::IndexTypeTime, ts));
  ASSERT_TRUE(t->CreateIndex("v", page::IndexTypeBTree, v));
  // Readings 1-400 are of the first version, the others one column longer: an
  // update of an older one stores it again (a new page in time), of a newer one in
  // place. Times repeat, so a reading is found by its record id among others.
  constexpr uint64_t kRows = 800;
  auto time = [](uint64_t id) { return (id * 7919) % 300; };
  for (uint64_t id = 1; id <= kRows; ++id) {
    if (id == kRows / 2 + 1) {
      ASSERT_TRUE(t->AddField({types::FieldType_8byte, "Extra"}));
    }
    std::vector<FieldValue> row = {{"_ts", time(id)}, {"V", id}};
    ASSERT_TRUE(t->InsertRow(row));
  }
  ASSERT_TRUE(db_->Commit());
  auto want = Readings(*t);
  ASSERT_EQ(want.size(), kRows);

  using Change = std::function<bool(uint64_t id, uint64_t i)>;
  const std::vector<std::pair<std::string, Change>> changes = {
      {"delete",
       [&](uint64_t id, uint64_t) {
         if (!t->DeleteReading(int64_t(time(id)), id)) return false;
         want.erase(id);
         return true;
       }},
      {"update",
       [&](uint64_t id, uint64_t i) {
         std::vector<FieldValue> row = {{"_ts", time(id)}, {"V", 5000 + i}};
         if (!t->UpdateReading(int64_t(time(id)), id, row)) return false;
         want[id] = {time(id), 5000 + i};
         return true;
       }},
  };
  // The first reading (stored without its record id) among them.
  std::vector<uint64_t> ids = {1};
  for (uint64_t i = 1; i < 160; ++i) ids.push_back(1 + (i * 37) % kRows);
  for (uint64_t i = 0; i < ids.size(); ++i) {
    if (i % 3 == 0) {
      ASSERT_TRUE(db_->Commit());  // every page clean again
    }
    const uint64_t id = ids[i];
    const auto& [what, change] = changes[(i + 1) % changes.size()];
    SCOPED_TRACE(what + " of record " + std::to_string(id));
    const bool reads = (i / changes.size()) % 2 == 0;
    FailEvery(reads ? Fault::Read : Fault::Alloc, [&] { return change(id, i); });
    if (HasFailure()) return;
    ASSERT_EQ(Readings(*t), want);
  }
  // (Allocations are rare here: a reading stored again mostly fits the data page its
  // time selects, so no allocation fault may fire.)
  EXPECT_GT(Failures(Fault::Read), 160);
  Reopen();
  Table* again = db_->FindTable("ticks");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Readings(*again), want);
  EXPECT_EQ(again->DeletedRows(), kRows - want.size());
}

TEST_F(AtomicChangeTest, DeclarationsSchemaChangesAndTablesThatFailLeaveNoTrace) {
  Table* t = Keyed("people");
  for (uint64_t i = 0; i < 900; ++i) ASSERT_TRUE(Insert(t, i % 50));
  ASSERT_TRUE(db_->Commit());
  // Changes that read every data page, write index pages, spill the schema into an
  // overflow page, and allocate the pages of a new table.
  auto addColumn = [t](size_t len, char c) {
    return [t, len, c] {
      return t->AddField({types::FieldType_8byte, std::string(len, c)}).has_value();
    };
  };
  const std::vector<std::pair<std::string, std::function<bool()>>> changes = {
      {"index over rows",
       [&] {
         const uint8_t name[] = {2};
         return t->CreateIndexOverRows("by_name", page::IndexTypeBTree, name).has_value();
       }},
      {"add column", addColumn(40, 'a')},
      {"add column", addColumn(60, 'b')},
      {"add column", addColumn(90, 'c')},
      {"drop column", [&] { return t->DropField(std::string(60, 'b')).has_value(); }},
      {"index",
       [&] {
         const uint8_t age[] = {1};
         return t->CreateIndex("age2", page::IndexTypeBTree, age).has_value();
       }},
      {"table",
       [&] {
         return db_->CreateTable("other", {{types::FieldType_8byte, "_id"}}).has_value();
       }},
  };
  // Every other change starts from a committed state, whose pages are read from the
  // disk and fail; the others find pages dirty in the cache. Allocations fail first,
  // in a transaction that puts back what the change finally did, then reads.
  bool committed = true;
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    if (committed) {
      ASSERT_TRUE(db_->Commit());
    }
    ASSERT_TRUE(db_->Begin());
    FailEvery(Fault::Alloc, change);
    ASSERT_TRUE(db_->RollbackTxn());
    const int readFailures = FailEvery(Fault::Read, change);
    EXPECT_TRUE(!committed || readFailures > 0);
    if (HasFailure()) return;
    ASSERT_TRUE(Insert(t, 7));  // the table takes rows of the new schema
    committed = !committed;
  }
  EXPECT_GT(Failures(Fault::Alloc), 3);
  ASSERT_NE(t->FindIndex("by_name"), nullptr);
  Reopen();
  Table* again = db_->FindTable("people");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->TotalRows(), 907u);
  EXPECT_NE(again->FindIndex("by_name"), nullptr);
  EXPECT_NE(db_->FindTable("other"), nullptr);
}

// Changes that free pages (the delete that empties a data page, DeleteRowsBefore of
// whole pages, a dropped table) and fail at any read leave no trace, and no page
// they would have freed reaches the free list: the file then checks clean.
TEST_F(AtomicChangeTest, ChangesThatFreePagesFailAtAnyReadLeaveNoTrace) {
  Table* t = TablesToFree(600);
  Table* ticks = db_->FindTable("ticks");
  const uint32_t freeBefore = db_->Header().FreePageCount;
  // Ascending deletes empty the first data pages one after the other.
  for (uint64_t key = 1; key <= 300; ++key) {
    if (key % 25 == 0) {
      ASSERT_TRUE(db_->Commit());
    }
    FailEvery(Fault::Read, [&] { return t->DeleteRow(key).has_value(); });
    if (HasFailure()) return;
  }
  for (int64_t cut : {400, 1100}) {
    FailEvery(Fault::Read, [&] { return ticks->DeleteRowsBefore(cut).has_value(); });
  }
  FailEvery(Fault::Read, [&] { return db_->DropTable("gone").has_value(); });
  // Deletes note a few bytes and take no new frame, so after the first of a commit
  // most of their pages are still in the cache: the reads that fail are mostly those
  // of DeleteRowsBefore and DropTable.
  EXPECT_GT(Failures(Fault::Read), 15);
  Reopen();
  EXPECT_GT(db_->Header().FreePageCount, freeBefore + 10) << "nothing was freed";
  EXPECT_EQ(Rows(*db_->FindTable("people")).size(), 300u);
  EXPECT_EQ(Readings(*db_->FindTable("ticks")).size(), 401u);
  EXPECT_EQ(db_->FindTable("gone"), nullptr);
}

// --- transactions ---

using TxnTest = AtomicChangeTest;

TEST_F(TxnTest, RollbackPutsBackExactlyTheStateAtBegin) {
  Table* t = Keyed("people");
  Table* kept = Keyed("kept");
  for (uint64_t i = 0; i < 1500; ++i) ASSERT_TRUE(Insert(t, i % 90));
  ASSERT_TRUE(Insert(kept, 1));
  ASSERT_TRUE(db_->Commit());
  for (uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(Insert(t, i));  // pending, not committed
  const State before = Capture(*db_);

  ASSERT_TRUE(db_->Begin());
  for (uint64_t i = 0; i < 1400; ++i) ASSERT_TRUE(Insert(t, i % 77));  // splits included
  for (uint64_t key = 1; key <= 1540; key += 7) ASSERT_TRUE(t->DeleteRow(key));
  for (uint64_t key = 3; key <= 1540; key += 7) {
    ASSERT_TRUE(t->UpdateRow(key, std::vector<FieldValue>{{"Age", key * 3}}));
  }
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, std::string(100, 'x')}));
  // Rows of the old version move when they are updated now.
  for (uint64_t key = 5; key <= 1540; key += 7) {
    ASSERT_TRUE(t->UpdateRow(key, std::vector<FieldValue>{{"Age", key}}));
  }
  const uint8_t name[] = {2};
  ASSERT_TRUE(t->CreateIndexOverRows("by_name", page::IndexTypeBTree, name));
  auto other = db_->CreateTable("other", {{types::FieldType_8byte, "_id"}});
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(db_->DropTable("kept"));
  ASSERT_TRUE(db_->CreateTable("dropped too", {{types::FieldType_8byte, "_id"}}));
  ASSERT_TRUE(db_->DropTable("dropped too"));
  ASSERT_TRUE(db_->RollbackTxn());

  EXPECT_EQ(Capture(*db_), before);
  EXPECT_EQ(db_->FindTable("other"), nullptr);
  EXPECT_EQ(db_->FindTable("dropped too"), nullptr);
  // The table dropped by the rolled-back work is live again, through its old handle.
  EXPECT_EQ(db_->FindTable("kept"), kept);
  ASSERT_TRUE(Insert(kept, 2));
  // A table the rolled-back work created is gone: its handle refuses.
  std::vector<FieldValue> v = {{"_id", uint64_t{1}}};
  EXPECT_TRUE((*other)->InsertRow(v).error().Is(util::ErrClosed));
  // The database goes on from there.
  ASSERT_TRUE(Insert(t, 5));
  Reopen();
  EXPECT_EQ(db_->FindTable("people")->TotalRows(), 1541u);
  EXPECT_EQ(db_->FindTable("people")->FindIndex("by_name"), nullptr);
  EXPECT_EQ(db_->FindTable("kept")->TotalRows(), 2u);
}

// Changes that fail inside a transaction are undone on their own, and the rollback
// still puts back the state at Begin: the transaction keeps notes apart from its
// operations (pages noted in pieces, then whole once the pieces grow), and what a
// failed change noted for the transaction must not spoil either undo.
TEST_F(TxnTest, ChangesThatFailInsideATransactionLeaveItsRollbackExact) {
  Table* t = Keyed("people");
  for (uint64_t i = 0; i < 1500; ++i) ASSERT_TRUE(Insert(t, (i * 7919) % 1000));
  ASSERT_TRUE(db_->Commit());
  for (uint64_t i = 0; i < 30; ++i) ASSERT_TRUE(Insert(t, i * 33));  // dirty before Begin
  const State before = Capture(*db_);

  ASSERT_TRUE(db_->Begin());
  for (uint64_t i = 0; i < 600; ++i) {
    const uint64_t age = (i * 104729) % 1000;  // keys all over the age index
    if (i % 50 == 0) {
      FailEvery(i % 100 == 0 ? Fault::Read : Fault::Alloc, [&] { return Insert(t, age); });
      if (HasFailure()) return;
    } else {
      ASSERT_TRUE(Insert(t, age));
    }
  }
  for (uint64_t key = 2; key <= 1500; key += 9) {
    FailEvery(Fault::Read, [&] {
      return t->UpdateRow(key, std::vector<FieldValue>{{"Age", key % 500}}).has_value();
    });
    if (HasFailure()) return;
  }
  for (uint64_t key = 4; key <= 1500; key += 11) ASSERT_TRUE(t->DeleteRow(key));
  EXPECT_GT(Failures(Fault::Read), 20);
  EXPECT_GT(Failures(Fault::Alloc), 0);
  ASSERT_TRUE(db_->RollbackTxn());
  EXPECT_EQ(Capture(*db_), before);
  Reopen();
  EXPECT_EQ(db_->FindTable("people")->TotalRows(), 1530u);
}

// Pages that deletes and drops inside a transaction freed come back exactly on
// rollback (none reaches the free list); committed, they do reach it.
TEST_F(TxnTest, RollbackPutsBackThePagesThatDeletesFreed) {
  Table* t = TablesToFree(1500);
  Table* ticks = db_->FindTable("ticks");
  const State before = Capture(*db_);
  auto work = [&] {
    for (uint64_t key = 1; key <= 1000; ++key) ASSERT_TRUE(t->DeleteRow(key));
    ASSERT_TRUE(ticks->DeleteRowsBefore(1200));
    ASSERT_TRUE(db_->DropTable("gone"));
    for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(Insert(t, i));
  };
  ASSERT_TRUE(db_->Begin());
  work();
  ASSERT_TRUE(db_->RollbackTxn());
  EXPECT_EQ(Capture(*db_), before);
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(Capture(*db_).header, before.header);
  Reopen();
  EXPECT_EQ(Rows(*db_->FindTable("people")).size(), 1500u);
  EXPECT_EQ(Readings(*db_->FindTable("ticks")).size(), 1500u);
  ASSERT_NE(db_->FindTable("gone"), nullptr);

  t = db_->FindTable("people");
  ticks = db_->FindTable("ticks");
  ASSERT_TRUE(db_->Begin());
  work();
  ASSERT_TRUE(db_->CommitTxn());
  Reopen();
  EXPECT_GT(db_->Header().FreePageCount, before.header[2] + 10);
  EXPECT_EQ(Rows(*db_->FindTable("people")).size(), 700u);
  EXPECT_EQ(Readings(*db_->FindTable("ticks")).size(), 301u);
}

TEST_F(TxnTest, AFileAfterARollbackHoldsWhatARunWithoutItHolds) {
  // The same work twice, once with a rolled-back transaction in the middle.
  auto run = [](bool withTxn) {
    FaultDisk disk;
    auto db = DB::Open(File::Adopt(disk.Open())).value();
    db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    db->SetDirtyThreshold(20);
    auto t = db->CreateTable("t", {{types::FieldType_8byte, "_id"}, {types::FieldType_8byte, "V"}});
    const uint8_t pk[] = {0}, val[] = {1};
    EXPECT_TRUE((*t)->CreateIndex("pk", page::IndexTypePrimary, pk));
    EXPECT_TRUE((*t)->CreateIndex("v", page::IndexTypeBTree, val));
    auto insert = [&](uint64_t v) {
      std::vector<FieldValue> row = {{"V", v}};
      EXPECT_TRUE((*t)->InsertRow(row));
    };
    for (uint64_t i = 0; i < 3000; ++i) insert(i * 31 % 1000);
    if (withTxn) {
      EXPECT_TRUE(db->Begin());
      for (uint64_t i = 0; i < 3000; ++i) insert(i);
      for (uint64_t key = 1; key <= 6000; key += 5) EXPECT_TRUE((*t)->DeleteRow(key));
      for (uint64_t key = 2; key <= 6000; key += 5) {
        EXPECT_TRUE((*t)->UpdateRow(key, std::vector<FieldValue>{{"V", key}}));
      }
      EXPECT_TRUE((*t)->AddField({types::FieldType_8byte, "W"}));
      EXPECT_TRUE(db->CreateTable("u", {{types::FieldType_8byte, "_id"}}));
      EXPECT_TRUE(db->RollbackTxn());
    }
    for (uint64_t i = 0; i < 500; ++i) insert(i);
    EXPECT_TRUE(db->Close());
    auto reopened = DB::Open(File::Adopt(disk.Open())).value();
    std::string rows;
    for (Table* tbl : reopened->Tables()) rows += Describe(*tbl) + "\n";
    EXPECT_TRUE(reopened->Close());
    auto os = disk.Open();
    return rows + VerifyOsFile(*os).value().Summary();
  };
  EXPECT_EQ(run(true), run(false));
}

TEST_F(TxnTest, NeitherTheThresholdNorTheTimerSplitsATransaction) {
  db_->SetDirtyThreshold(3);
  db_->SetTxnLimit(1 << 20);
  db_->SetAutoCommitDelay(std::chrono::milliseconds(5));
  Table* t = Keyed("people");
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(Insert(t, i));
  ASSERT_TRUE(db_->Commit());
  const uint64_t syncs = db_->Counts().Syncs;
  ASSERT_TRUE(db_->Begin());
  for (uint64_t i = 0; i < 2000; ++i) ASSERT_TRUE(Insert(t, i));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(db_->Counts().Syncs, syncs);  // nothing committed while it is open
  ASSERT_TRUE(db_->CommitTxn());
  EXPECT_EQ(db_->Counts().Syncs, syncs + 4);  // one commit
}

TEST_F(TxnTest, ThresholdCommitDueDuringATransactionIsTakenWhenItEnds) {
  Table* t = Keyed("people");
  db_->SetDirtyThreshold(6);
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    ASSERT_TRUE(db_->Commit());
    const uint64_t syncs = db_->Counts().Syncs;
    ASSERT_TRUE(db_->Begin());
    for (uint64_t i = 0; i < 600; ++i) ASSERT_TRUE(Insert(t, i));
    ASSERT_TRUE(t->AddField({types::FieldType_8byte, commit ? "Fc" : "Fr"}));
    EXPECT_EQ(db_->Counts().Syncs, syncs);
    ASSERT_TRUE(commit ? db_->CommitTxn() : db_->RollbackTxn());
    // Committed once; or rolled back to no dirty page: no commit due.
    EXPECT_EQ(db_->Counts().Syncs, syncs + (commit ? 4 : 0));
  }
}

TEST_F(TxnTest, ATransactionPastItsLimitFailsItsNextChangeAndRollsBack) {
  Table* t = Keyed("people");
  ASSERT_TRUE(db_->Commit());
  const State before = Capture(*db_);
  db_->SetTxnLimit(6);
  ASSERT_TRUE(db_->Begin());
  Result<uint64_t> r;
  int inserted = 0;
  for (uint64_t i = 0; i < 5000 && (r = t->InsertRow(std::vector<FieldValue>{{"Age", i}})); ++i) {
    ++inserted;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(util::ErrTxnTooLarge)) << r.error().Text();
  EXPECT_GT(inserted, 100);
  EXPECT_TRUE(db_->InTxn());
  ASSERT_TRUE(db_->RollbackTxn());
  EXPECT_EQ(Capture(*db_), before);
}

TEST_F(TxnTest, OneTransactionAtATime) {
  Table* t = Keyed("people");
  ASSERT_TRUE(db_->Commit());
  ASSERT_TRUE(db_->Begin());
  EXPECT_TRUE(db_->Begin().error().Is(util::ErrTxnOpen));
  EXPECT_TRUE(db_->Commit().error().Is(util::ErrTxnOpen));
  ASSERT_TRUE(Insert(t, 1));

  // Another thread: TryBegin refuses at once; its reads and writes wait for the end
  // and then see the committed work.
  std::atomic<bool> committed{false};
  std::atomic<uint64_t> seenRows{0};
  std::thread other([&] {
    EXPECT_TRUE(db_->TryBegin().error().Is(util::ErrTxnBusy));
    EXPECT_TRUE(db_->RollbackTxn().error().Is(util::ErrTxnDone));
    auto row = t->GetRow(1);  // waits
    EXPECT_TRUE(committed.load());
    EXPECT_TRUE(row.has_value() && row->has_value());
    seenRows = t->TotalRows();
    EXPECT_TRUE(Insert(t, 2));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Insert(t, 3));
  committed = true;
  ASSERT_TRUE(db_->CommitTxn());
  other.join();
  EXPECT_EQ(seenRows.load(), 2u);
  EXPECT_EQ(t->TotalRows(), 3u);
  EXPECT_TRUE(db_->CommitTxn().error().Is(util::ErrTxnDone));
}

TEST_F(TxnTest, CloseRollsBackTheTransactionOfItsThread) {
  Table* t = Keyed("people");
  ASSERT_TRUE(Insert(t, 1));
  ASSERT_TRUE(db_->Begin());
  ASSERT_TRUE(Insert(t, 2));
  Reopen();
  EXPECT_EQ(db_->FindTable("people")->TotalRows(), 1u);
}

// Updates and deletes by key against a plain model of the rows (key -> Age, Name,
// Extra), case by case: each runs in a transaction that is rolled back (every page
// byte as it was), then inside a transaction whose earlier work changed the same
// pages, failing at every read before it succeeds (that work stays as it was), on
// pages that are clean or already changed. After each case the rows, the Age index,
// the counts and, at the end, the file agree with the model.
TEST_F(TxnTest, UpdatesAndDeletesByKeyAgreeWithAModelAndRollBackExactly) {
  struct Person {
    uint64_t age = 0;
    std::string name;
    uint64_t extra = 0;
    bool operator==(const Person&) const = default;
  };
  using Model = std::map<uint64_t, Person>;
  Table* t = Keyed("people");
  Model model;
  // 260 rows of the first version, two and a half data pages; then rows with the
  // column Extra, longer: a row of the first version moves when it is updated.
  for (uint64_t key = 1; key <= 300; ++key) {
    if (key == 261) {
      ASSERT_TRUE(t->AddField({types::FieldType_8byte, "Extra"}));
    }
    ASSERT_TRUE(Insert(t, key % 7));
    model[key] = {key % 7, "name " + std::to_string(key % 7), 0};
  }
  ASSERT_TRUE(db_->Commit());
  // The keys of the first data page: all of them but the last are deleted now.
  const page::HandleDb pages = page::ReadOnlyHandle(
      [&](uint32_t id, std::span<uint8_t> buf) { return db_->ReadPage(id, buf); });
  auto ids = index::PrimaryHandler().GetDataPageIDs(pages, t->KeyIndex()->EntryPage);
  ASSERT_TRUE(ids.has_value() && ids->size() >= 3);
  auto firstRows = datapage::ReadRows(pages, ids->front());
  ASSERT_TRUE(firstRows.has_value() && firstRows->size() > 50);
  const uint64_t lastOfPage = util::LoadBE64(firstRows->back().data());
  for (const Bytes& stored : *firstRows) {
    const uint64_t key = util::LoadBE64(stored.data());
    if (key == lastOfPage) continue;
    ASSERT_TRUE(t->DeleteRow(key));
    model.erase(key);
  }
  ASSERT_TRUE(db_->Commit());
  const uint64_t k = lastOfPage + 10;  // the cases' keys: rows of the first version
  ASSERT_LT(k + 10, 260u);

  auto check = [&](const Model& m) {
    Model rows;
    std::multiset<std::pair<uint64_t, uint64_t>> fromRows, fromIndex;
    EXPECT_TRUE(t->ScanRows(KeyRange::All(), [&](const Row& row) {
      Person p;
      p.age = std::get<uint64_t>(*row.Column(1)->Value);
      const Bytes& name = std::get<Bytes>(*row.Column(2)->Value);
      p.name.assign(name.begin(), std::find(name.begin(), name.end(), 0));
      if (const ColumnValue* extra = row.Column(3)) p.extra = std::get<uint64_t>(*extra->Value);
      rows[row.PK] = p;
      fromRows.emplace(p.age, row.PK);
      return true;
    }));
    EXPECT_TRUE(t->ScanIndex(*t->FindIndex("age"), KeyRange::All(),
                             [&](std::span<const uint8_t> key, uint64_t pk) {
                               fromIndex.emplace(util::LoadBE64(key.data()), pk);
                               return true;
                             }));
    EXPECT_EQ(rows, m);
    EXPECT_EQ(fromIndex, fromRows) << "the index and the rows disagree";
    EXPECT_EQ(t->TotalRows() - t->DeletedRows(), m.size());
  };
  // A change applied to the table and, when it succeeds, to the model.
  using Change = std::function<bool(Model&)>;
  auto update = [&t](uint64_t key, std::function<void(Person&)> edit) -> Change {
    return [=, &t](Model& m) {
      Person p = m.count(key) ? m.at(key) : Person{};
      edit(p);
      const std::vector<FieldValue> v = {
          {"Age", p.age}, {"Name", Bytes(p.name.begin(), p.name.end())}, {"Extra", p.extra}};
      if (!t->UpdateRow(key, v)) return false;
      m[key] = p;
      return true;
    };
  };
  auto erase = [&t](uint64_t key) -> Change {
    return [=, &t](Model& m) {
      if (!t->DeleteRow(key)) return false;
      m.erase(key);
      return true;
    };
  };
  struct Case {
    std::string what;
    Change change;
    bool succeeds = true;
  };
  const std::vector<Case> cases = {
      {"update to the same values", update(k, [](Person&) {})},
      {"update of a plain column", update(k + 1, [](Person& p) { p.name = "renamed"; })},
      {"update that moves the index key", update(k + 2, [](Person& p) { p.age = 1000; })},
      {"update of the key the last update moved", update(k + 2, [](Person& p) { p.age = 3; })},
      {"update of every column", update(290,
                                        [](Person& p) {
                                          p = {77, "all new", 5};
                                        })},
      {"update of a row of the older version", update(k + 3, [](Person& p) { p.extra = 9; })},
      {"update of the row an update moved", update(k + 3, [](Person& p) { p.age = 8; })},
      {"delete", erase(k + 4)},
      {"delete of a row an update moved", erase(k + 3)},
      {"delete of the last live row of a page", erase(lastOfPage)},
      {"delete of a key already deleted", erase(k + 4), false},
      {"update of a deleted key", update(k + 4, [](Person& p) { p.age = 1; }), false},
      {"update of a key never given", update(900, [](Person& p) { p.age = 1; }), false},
  };
  bool commit = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (commit) {
      ASSERT_TRUE(db_->Commit());  // the case starts on clean pages
    } else {
      ASSERT_TRUE(Insert(t, 5));  // or on pages already changed
      model[t->TotalRows()] = {5, "name 5", 0};
    }
    commit = !commit;
    const State before = Capture(*db_);
    ASSERT_TRUE(db_->Begin());
    Model scratch = model;
    EXPECT_EQ(c.change(scratch), c.succeeds);
    ASSERT_TRUE(db_->RollbackTxn());
    EXPECT_EQ(Capture(*db_), before) << "the rollback left a trace";

    ASSERT_TRUE(db_->Begin());
    Model inTxn = model;
    ASSERT_TRUE(update(k + 5, [](Person& p) { p.age += 1; })(inTxn));
    ASSERT_TRUE(update(k + 6, [](Person& p) { p.name += "!"; })(inTxn));
    if (c.succeeds) {
      FailEvery(Fault::Read, [&] {
        Model m = inTxn;
        if (!c.change(m)) return false;
        inTxn = std::move(m);
        return true;
      });
    } else {
      const State inside = Capture(*db_);
      EXPECT_FALSE(c.change(inTxn));
      EXPECT_EQ(Capture(*db_), inside);
    }
    ASSERT_TRUE(db_->CommitTxn());
    model = inTxn;
    check(model);
    if (HasFailure()) return;
  }
  Reopen();
  t = db_->FindTable("people");
  ASSERT_NE(t, nullptr);
  check(model);
}

// Under ThreadSanitizer: a writer running transactions, readers on other threads and
// the auto-commit timer.
TEST_F(TxnTest, WriterTransactionsReadersAndTheTimerTogether) {
  db_->SetAutoCommitDelay(std::chrono::milliseconds(1));
  db_->SetDirtyThreshold(4);
  Table* t = Keyed("people");
  ASSERT_TRUE(db_->Commit());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Rows come in whole transactions of three.
        uint64_t n = 0;
        EXPECT_TRUE(t->ScanRows(KeyRange::All(), [&](const Row&) { return ++n, true; }));
        EXPECT_EQ(n % 3, 0u);
      }
    });
  }
  for (uint64_t i = 0; i < 150; ++i) {
    ASSERT_TRUE(db_->Begin());
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(Insert(t, i));
    if (i % 4 == 3) {
      ASSERT_TRUE(Insert(t, i));
      ASSERT_TRUE(db_->RollbackTxn());
    } else {
      ASSERT_TRUE(db_->CommitTxn());
    }
  }
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(t->TotalRows() % 3, 0u);
}

}  // namespace
}  // namespace vexa::core
