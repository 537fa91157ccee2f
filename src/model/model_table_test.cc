#include <vexa/table.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <vexa/db.h>
#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/db/database.h"
#include "src/model/convert.h"
#include "src/model/internal_access.h"
#include "src/model/model_info.h"
#include "testutil/model_records.h"
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace model_table_test {

using vexa::testutil::Record;

// Record with one more field.
struct RecordPlus : vexa::BaseModel {
  std::string Name;
  int64_t Age = 0;
  int64_t Score = 0;
  int32_t Extra = 0;
};
VEXA_MODEL(RecordPlus, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Age, "8byte"),
           (Score, "8byte"), (Extra));

// Record without Score.
struct RecordNoScore : vexa::BaseModel {
  std::string Name;
  int64_t Age = 0;
};
VEXA_MODEL(RecordNoScore, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Age, "8byte"));

// Record without BaseModel, and with Age declared narrower than it is stored.
struct RecordNoBase {
  std::string Name;
  int16_t Age = 0;
  int64_t Score = 0;
};
VEXA_MODEL(RecordNoBase, (Name, "32byte"), (Age, "2byte"), (Score, "8byte"));

// A time-series record.
struct Tick : vexa::TimeSeriesModel {
  double Price = 0;
};
VEXA_MODEL(Tick, vexa::base<vexa::TimeSeriesModel>, (Price, "8byte"));

struct Unsupported {
  vexa::Uint U = 0;
};
VEXA_MODEL(Unsupported, (U));

struct Named : vexa::BaseModel {
  int32_t V = 0;
};
VEXA_MODEL(Named, vexa::base<vexa::BaseModel>, (V));

// 64 text columns of 256 bytes: a row larger than a page.
struct Big : vexa::BaseModel {
  std::string S0, S1, S2, S3, S4, S5, S6, S7, S8, S9, S10, S11, S12, S13, S14, S15, S16, S17, S18,
      S19, S20, S21, S22, S23, S24, S25, S26, S27, S28, S29, S30, S31, S32, S33, S34, S35, S36, S37,
      S38, S39, S40, S41, S42, S43, S44, S45, S46, S47, S48, S49, S50, S51, S52, S53, S54, S55, S56,
      S57, S58, S59, S60, S61, S62, S63;
};
VEXA_MODEL(Big, vexa::base<vexa::BaseModel>, (S0), (S1), (S2), (S3), (S4), (S5), (S6), (S7), (S8),
           (S9), (S10), (S11), (S12), (S13), (S14), (S15), (S16), (S17), (S18), (S19), (S20), (S21),
           (S22), (S23), (S24), (S25), (S26), (S27), (S28), (S29), (S30), (S31), (S32), (S33),
           (S34), (S35), (S36), (S37), (S38), (S39), (S40), (S41), (S42), (S43), (S44), (S45),
           (S46), (S47), (S48), (S49), (S50), (S51), (S52), (S53), (S54), (S55), (S56), (S57),
           (S58), (S59), (S60), (S61), (S62), (S63));

}  // namespace model_table_test

namespace vexa {
namespace {

using namespace model_table_test;
using types::Bytes;

Bytes Text32(std::string_view s) {
  Bytes b(32, 0);
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

class ModelTableTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // What a test leaves in the file must pass the integrity check.
  void TearDown() override {
    db_.reset();  // closes the database
    testutil::ExpectSoundFile(path_);
  }

  void Open() {
    auto db = DB::Open(path_);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  }
  void Reopen() {
    ASSERT_TRUE(db_->Close().has_value());
    db_.reset();
    Open();
  }

  core::Table& Core(const std::string& name) {
    core::Table* t = internal::Core(*db_).FindTable(name);
    EXPECT_NE(t, nullptr) << name;
    return *t;
  }

  // The stored row of key `pk`, column by column name.
  std::map<std::string, types::Value> StoredRow(const std::string& table, uint64_t pk) {
    core::Table& t = Core(table);
    auto row = t.GetRow(pk);
    EXPECT_TRUE(row.has_value()) << row.error().Text();
    std::map<std::string, types::Value> out;
    if (!row || !row->has_value()) return out;
    for (const core::ColumnValue& c : (*row)->Columns) {
      if (c.Value) out[t.Fields()[c.Position].FieldName] = *c.Value;
    }
    return out;
  }

  testutil::TempDir dir_;
  std::string path_ = dir_.File("model.db");
  std::unique_ptr<DB> db_;
};

TEST_F(ModelTableTest, UseTableCreatesTheTableAndItsKeyIndex) {
  auto tbl = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(tbl.has_value()) << tbl.error().Text();
  EXPECT_EQ(tbl->Name(), "test");
  core::Table& t = Core("test");
  EXPECT_EQ(t.GetActiveFieldNames(), (std::vector<std::string>{"_id", "Name", "Age", "Score"}));
  const core::IndexMeta* idx = t.FindIndex("pk_test");
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->IndexType, page::IndexTypePrimary);
  EXPECT_EQ(idx->FieldCnt, 1);
  EXPECT_EQ(idx->FieldIDs[0], 0);

  // Without a name: the type's default table name.
  auto byType = UseTable<Record>(*db_);
  ASSERT_TRUE(byType.has_value());
  EXPECT_EQ(byType->Name(), "record");
  EXPECT_NE(internal::Core(*db_).FindTable("record"), nullptr);
}

TEST_F(ModelTableTest, InsertAssignsKeysAndStoresConvertedValues) {
  auto tbl = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(tbl.has_value());
  Record r;
  r.Name = "Emp0000001";
  r.Age = 21;
  r.Score = 10;
  ASSERT_TRUE(tbl->Insert(r).has_value());
  EXPECT_EQ(r.ID, 1u);
  auto row = StoredRow("test", 1);
  EXPECT_EQ(row["_id"], types::Value(uint64_t{1}));
  EXPECT_EQ(row["Name"], types::Value(Text32("Emp0000001")));
  EXPECT_EQ(row["Age"], types::Value(uint64_t{21}));
  EXPECT_EQ(row["Score"], types::Value(uint64_t{10}));

  // A key that is already set is kept when it is the key the row gets.
  Record keyed;
  keyed.ID = 2;
  keyed.Age = -1;
  ASSERT_TRUE(tbl->Insert(keyed).has_value());
  EXPECT_EQ(keyed.ID, 2u);
  row = StoredRow("test", 2);
  EXPECT_EQ(row["_id"], types::Value(uint64_t{2}));
  EXPECT_EQ(row["Age"], types::Value(~uint64_t{0}));

  Record next;
  ASSERT_TRUE(tbl->Insert(next).has_value());
  EXPECT_EQ(next.ID, 3u);
}

TEST_F(ModelTableTest, ARecordWithAKeyOfItsOwnIsStoredUnderItOrNotAtAll) {
  auto tbl = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(tbl.has_value());
  Record first;
  first.Name = "first";
  ASSERT_TRUE(tbl->Insert(first).has_value());
  struct Case {
    uint64_t id;
    const ErrorDef* err;  // nullptr: stored under `id`
  } cases[] = {
      {1, &ErrKeyExists},     // the same record inserted twice
      {100, &ErrKeyNotNext},  // a key of its own that the table would not give next
      {2, nullptr},           // the key the table gives next
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Record r;
    r.ID = c.id;
    r.Name = "own";
    auto res = tbl->Insert(r);
    if (c.err != nullptr) {
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(res.error().Is(*c.err)) << res.error().Text();
      EXPECT_EQ(r.ID, c.id);
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().Text();
    }
  }
  // Every record is found by its own key, and nothing of the refused ones is stored.
  EXPECT_EQ(Core("test").TotalRows(), 2u);
  for (uint64_t id : {1, 2}) {
    auto got = tbl->Get(id);
    ASSERT_TRUE(got.has_value() && got->has_value()) << id;
    EXPECT_EQ((*got)->ID, id);
  }
  auto own = tbl->Query().Where("ID", "=", 100).Count();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, 0);
}

TEST_F(ModelTableTest, ExistingTableKeepsItsSchemaAndIndex) {
  {
    auto tbl = UseTable<Record>(*db_, "test");
    ASSERT_TRUE(tbl.has_value());
    Record r;
    ASSERT_TRUE(tbl->Insert(r).has_value());
  }
  Reopen();
  uint8_t version = Core("test").ActiveVersion();
  size_t indexes = Core("test").IndexCatalog().Metas().size();
  auto tbl = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(tbl.has_value()) << tbl.error().Text();
  EXPECT_EQ(Core("test").ActiveVersion(), version);
  EXPECT_EQ(Core("test").Versions().size(), 1u);
  EXPECT_EQ(Core("test").IndexCatalog().Metas().size(), indexes);
  Record r;
  ASSERT_TRUE(tbl->Insert(r).has_value());
  EXPECT_EQ(r.ID, 2u);  // continues from the stored row count
}

TEST_F(ModelTableTest, SynchronisationAddsAndDropsColumns) {
  ASSERT_TRUE(UseTable<Record>(*db_, "test").has_value());
  core::Table& t = Core("test");

  // One more field: added as the last column of a new version.
  auto plus = UseTable<RecordPlus>(*db_, "test");
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(t.GetActiveFieldNames(),
            (std::vector<std::string>{"_id", "Name", "Age", "Score", "Extra"}));
  EXPECT_EQ(t.Versions().size(), 2u);

  // Score and Extra gone from the record: both dropped, one version each.
  auto noScore = UseTable<RecordNoScore>(*db_, "test");
  ASSERT_TRUE(noScore.has_value());
  EXPECT_EQ(t.GetActiveFieldNames(), (std::vector<std::string>{"_id", "Name", "Age"}));
  EXPECT_EQ(t.Versions().size(), 4u);

  // No BaseModel any more: "_id" stays; Score comes back (revived).
  auto noBase = UseTable<RecordNoBase>(*db_, "test");
  ASSERT_TRUE(noBase.has_value());
  EXPECT_EQ(t.GetActiveFieldNames(), (std::vector<std::string>{"_id", "Name", "Age", "Score"}));
  EXPECT_EQ(t.Versions().size(), 5u);

  // Matching columns: nothing changes.
  ASSERT_TRUE(UseTable<RecordNoBase>(*db_, "test").has_value());
  EXPECT_EQ(t.Versions().size(), 5u);
}

TEST_F(ModelTableTest, ValuesAreConvertedByTheStoredColumnType) {
  ASSERT_TRUE(UseTable<Record>(*db_, "test").has_value());
  // RecordNoBase declares Age as a 2-byte column; the stored column stays 8 bytes.
  auto tbl = UseTable<RecordNoBase>(*db_, "test");
  ASSERT_TRUE(tbl.has_value());
  RecordNoBase r;
  r.Name = "n";
  r.Age = -2;
  r.Score = 5;
  auto ok = tbl->Insert(r);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  auto row = StoredRow("test", 1);
  EXPECT_EQ(row["Age"], types::Value(uint64_t{0xFFFFFFFFFFFFFFFE}));
  EXPECT_EQ(row["Score"], types::Value(uint64_t{5}));
  // No key field in the record: the "_id" column's value is 0.
  EXPECT_EQ(row["_id"], types::Value(uint64_t{0}));
}

TEST_F(ModelTableTest, HandlesKeepTheColumnsActiveWhenTheyWereMade) {
  auto old = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(old.has_value());
  auto plus = UseTable<RecordPlus>(*db_, "test");
  ASSERT_TRUE(plus.has_value());
  EXPECT_FALSE(internal::ActiveColumns(*old).contains("Extra"));
  EXPECT_TRUE(internal::ActiveColumns(*plus).contains("Extra"));

  Record r;
  r.Age = 1;
  ASSERT_TRUE(old->Insert(r).has_value());
  RecordPlus p;
  p.Extra = 9;
  ASSERT_TRUE(plus->Insert(p).has_value());
  EXPECT_EQ(StoredRow("test", 1)["Extra"], types::Value(int32_t{0}));
  EXPECT_EQ(StoredRow("test", 2)["Extra"], types::Value(int32_t{9}));
}

// A copy of a handle is a handle of its own: its column list and insert buffers are
// not shared with the handle it was copied from.
TEST_F(ModelTableTest, CopiedHandlesAreIndependent) {
  auto old = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(old.has_value());
  Table<Record> copied = *old;
  Table<Record> assigned = *UseTable<Record>(*db_, "other");
  assigned = *old;
  ASSERT_TRUE(UseTable<RecordPlus>(*db_, "test").has_value());  // adds "Extra"
  internal::RefreshActiveColumns(copied);
  EXPECT_TRUE(internal::ActiveColumns(copied).contains("Extra"));
  EXPECT_FALSE(internal::ActiveColumns(*old).contains("Extra"));
  EXPECT_FALSE(internal::ActiveColumns(assigned).contains("Extra"));
  EXPECT_EQ(assigned.Name(), "test");

  for (Table<Record>* t : {&*old, &copied, &assigned}) {
    Record r;
    r.Name = "n";
    r.Age = 7;
    ASSERT_TRUE(t->Insert(r).has_value());
  }
  Table<Record> moved = std::move(copied);
  for (uint64_t key = 1; key <= 3; ++key) {
    auto got = moved.Get(key);
    ASSERT_TRUE(got.has_value() && got->has_value()) << key;
    EXPECT_EQ((*got)->ID, key);
    EXPECT_EQ((*got)->Age, 7);
    EXPECT_EQ(StoredRow("test", key)["Extra"], types::Value(int32_t{0}));
  }
}

// Handles on several threads insert into one table: every record gets a key of its
// own, and the key is its row's primary key.
TEST_F(ModelTableTest, ConcurrentInsertsTakeDistinctKeys) {
  auto tbl = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(tbl.has_value());
  Table<Record> other = *tbl;
  constexpr uint64_t kEach = 2000;
  std::vector<uint64_t> ids[2];
  auto insert = [](Table<Record>* t, std::vector<uint64_t>* out) {
    for (uint64_t i = 0; i < kEach; ++i) {
      Record r;
      r.Score = static_cast<int64_t>(i);
      ASSERT_TRUE(t->Insert(r).has_value());
      out->push_back(r.ID);
    }
  };
  std::thread a(insert, &*tbl, &ids[0]);
  std::thread b(insert, &other, &ids[1]);
  a.join();
  b.join();
  std::vector<uint64_t> all = ids[0];
  all.insert(all.end(), ids[1].begin(), ids[1].end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2 * kEach);
  for (uint64_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
  for (uint64_t key : {uint64_t{1}, kEach, 2 * kEach}) {
    auto got = tbl->Get(key);
    ASSERT_TRUE(got.has_value() && got->has_value()) << key;
    EXPECT_EQ((*got)->ID, key);
  }
}

// A table, a query made from it and a query whose table handle is gone, left behind
// by their database: once it is closed, or destroyed without Close, every operation
// through them returns ErrClosed and reads nothing freed (the ASan build runs this).
// The database closed itself: a new one on the file sees the record committed.
TEST_F(ModelTableTest, HandlesLeftBehindByTheirDatabaseReturnErrClosed) {
  for (bool destroy : {false, true}) {
    const std::string name = destroy ? "destroyed" : "closed";
    SCOPED_TRACE(name);
    auto tbl = UseTable<Record>(*db_, name);
    ASSERT_TRUE(tbl.has_value());
    Record r;
    r.Age = 40;
    ASSERT_TRUE(tbl->Insert(r).has_value());
    Query<Record> query = tbl->Query().Where("Age", ">", 30);
    Query<Record> orphan = [&] {
      Table<Record> t = *UseTable<Record>(*db_, name);
      return t.Query().Where("Age", ">", 30);
    }();
    ASSERT_EQ(orphan.Count().value_or(-1), 1);

    if (destroy) {
      db_.reset();
    } else {
      ASSERT_TRUE(db_->Close().has_value());
    }
    auto errorOf = [](const auto& result) {
      return result.has_value() ? Error::Msg("no error") : result.error();
    };
    Record more;
    const std::pair<std::string, Error> got[] = {
        {"vexa: insert: file already closed", errorOf(tbl->Insert(more))},
        {"vexa: get: file already closed", errorOf(tbl->Get(1))},
        {"vexa: create index Age: file already closed", errorOf(tbl->CreateIndex("Age"))},
        {"vexa: query: file already closed", errorOf(query.All())},
        {"vexa: query: file already closed", errorOf(query.First())},
        {"vexa: query: file already closed", errorOf(orphan.Count())},
    };
    for (const auto& [text, err] : got) {
      EXPECT_EQ(err.Text(), text);
      EXPECT_TRUE(err.Is(ErrClosed));
    }
    if (!destroy) {
      auto again = db_->Close();
      ASSERT_FALSE(again.has_value());
      EXPECT_TRUE(again.error().Is(ErrClosed));
    }

    Open();
    auto reopened = UseTable<Record>(*db_, name);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->Query().Count().value_or(-1), 1);
    EXPECT_TRUE(errorOf(tbl->Insert(more)).Is(ErrClosed));  // still the old database's
  }
}

// The database goes while another thread inserts through one of its tables: the
// inserts before it are committed, the first one after it fails with ErrClosed.
TEST_F(ModelTableTest, DatabaseDestroyedWhileAnotherThreadInserts) {
  auto tbl = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(tbl.has_value());
  std::atomic<int64_t> inserted{0};
  Result<void> last;
  std::thread writer([&] {
    for (;;) {
      Record r;
      last = tbl->Insert(r);
      if (!last) return;
      ++inserted;
    }
  });
  while (inserted < 100) std::this_thread::yield();
  db_.reset();
  writer.join();
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(last.error().Is(ErrClosed)) << last.error().Text();

  Open();
  auto reopened = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->Query().Count().value_or(-1), inserted.load());
}

TEST_F(ModelTableTest, TimeSeriesRecordsUseTheTimeIndex) {
  auto tbl = UseTable<Tick>(*db_);
  ASSERT_TRUE(tbl.has_value()) << tbl.error().Text();
  EXPECT_EQ(tbl->Name(), "tick");
  core::Table& t = Core("tick");
  const core::IndexMeta* idx = t.FindIndex("pk_tick");
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->IndexType, page::IndexTypeTime);
  EXPECT_EQ(idx->FieldIDs[0], 0);

  // TS 0 gets TotalRows + 1 like a key; set timestamps stay.
  std::vector<uint64_t> stamps;
  for (uint64_t ts : {0ull, 100ull, 200ull, 300ull}) {
    Tick k;
    k.TS = ts;
    k.Price = static_cast<double>(ts) + 0.5;
    ASSERT_TRUE(tbl->Insert(k).has_value());
    stamps.push_back(k.TS);
  }
  EXPECT_EQ(stamps, (std::vector<uint64_t>{1, 100, 200, 300}));

  // A time-range read returns exactly the rows in range.
  core::KeyRange range{core::PKBytes(100), core::PKBytes(200), true, true, false};
  std::vector<uint64_t> prices;
  auto r = t.ScanRows(range, [&](const core::Row& row) {
    const core::ColumnValue* c = row.Column(1);
    if (c && c->Value) prices.push_back(std::get<uint64_t>(*c->Value));
    return true;
  });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(prices, (std::vector<uint64_t>{100, 200}));
}

TEST_F(ModelTableTest, MissingKeyIndexIsDeclaredAgain) {
  // The table as a crash between creating it and its index leaves it.
  auto m = ParseModel(TypeOf<Record>());
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(internal::Core(*db_).CreateTable("test", m->CoreFields).has_value());
  ASSERT_EQ(Core("test").FindIndex("pk_test"), nullptr);

  auto tbl = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(tbl.has_value()) << tbl.error().Text();
  const core::IndexMeta* idx = Core("test").FindIndex("pk_test");
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->IndexType, page::IndexTypePrimary);
  Record r;
  r.Score = 4;
  ASSERT_TRUE(tbl->Insert(r).has_value());
  EXPECT_EQ(StoredRow("test", 1)["Score"], types::Value(uint64_t{4}));
}

// A table whose key index another program declared under another name: UseTable
// says so, and declares no second key index.
TEST_F(ModelTableTest, KeyIndexOfAnotherNameIsNamedInTheError) {
  auto m = ParseModel(TypeOf<Record>());
  ASSERT_TRUE(m.has_value());
  auto t = internal::Core(*db_).CreateTable("test", m->CoreFields);
  ASSERT_TRUE(t.has_value());
  const uint8_t key[] = {m->CorePKField};
  ASSERT_TRUE((*t)->CreateIndex("primary", page::IndexTypePrimary, key).has_value());

  auto tbl = UseTable<Record>(*db_, "test");
  ASSERT_FALSE(tbl.has_value());
  EXPECT_EQ(tbl.error().Text(),
            "vexa: table test: its key index is named \"primary\", not \"pk_test\" as the model "
            "layer names it");
  EXPECT_EQ(Core("test").FindIndex("pk_test"), nullptr);
}

TEST_F(ModelTableTest, Errors) {
  auto parse = UseTable<Unsupported>(*db_);
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().Text(), "vexa: parse model: field U: unsupported type: uint");
  EXPECT_EQ(internal::Core(*db_).FindTable("unsupported"), nullptr);

  const std::string longName(25, 'n');
  auto create = UseTable<Named>(*db_, longName);
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(create.error().Text(), "vexa: create table " + longName + ": 表名过长");
  // The application's names for the fixed error: the constant and its name.
  EXPECT_TRUE(create.error().Is(vexa::ErrTableNameTooLong));
  EXPECT_EQ(create.error().Name(), "TableNameTooLong");

  auto open = DB::Open(dir_.File("missing/dir/x.db"));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().Text().rfind("vexa: open " + dir_.File("missing/dir/x.db") + ": ", 0), 0u)
      << open.error().Text();
}

// A failed insert leaves the record as it was passed: the key it would have had is
// not written into it.
TEST_F(ModelTableTest, InsertErrorLeavesTheRecordsKey) {
  auto tbl = UseTable<Big>(*db_, "big");
  ASSERT_TRUE(tbl.has_value()) << tbl.error().Text();
  Big b;
  auto ok = tbl->Insert(b);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().Text().rfind("vexa: insert: ", 0), 0u) << ok.error().Text();
  EXPECT_NE(ok.error().Cause(), nullptr);
  EXPECT_EQ(b.ID, 0u);
  EXPECT_EQ(Core("big").TotalRows(), 0u);
}

// The cache size is given in bytes and kept in whole pages.
TEST_F(ModelTableTest, CacheSizeIsSetInBytes) {
  EXPECT_EQ(internal::Core(*db_).CacheSize(), (int64_t{64} << 20) / page::PageSize);
  struct Case {
    size_t bytes;
    int64_t pages;
  };
  for (const Case c :
       {Case{1 << 20, 64}, Case{page::PageSize, 1}, Case{page::PageSize - 1, 0}, Case{0, 0}}) {
    db_->SetCacheSize(c.bytes);
    EXPECT_EQ(internal::Core(*db_).CacheSize(), c.pages) << c.bytes;
  }
}

TEST_F(ModelTableTest, UpdateAndDeleteByKey) {
  auto tbl = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(tbl.has_value());
  ASSERT_TRUE(tbl->CreateIndex("Age", true));
  std::vector<Record> recs(4);
  for (int i = 0; i < 4; ++i) {
    recs[i].Name = "r" + std::to_string(i + 1);
    recs[i].Age = 20 + i;
    ASSERT_TRUE(tbl->Insert(recs[i]));
  }
  // An update of an indexed column, and of a text column.
  recs[0].Age = 40;
  recs[0].Name = "first";
  ASSERT_TRUE(tbl->Update(recs[0]));
  ASSERT_TRUE(tbl->Delete(2));

  struct Case {
    const char* what;
    Result<void> got;
    const ErrorDef* err;
  };
  Record ghost;  // ID 0
  Record dup = recs[2];
  dup.Age = 23;  // record 4's
  Record gone = recs[1];
  Case cases[] = {
      {"update of key 0", tbl->Update(ghost), &ErrRowNotFound},
      {"update of a deleted record", tbl->Update(gone), &ErrRowNotFound},
      {"update to a unique value of another record", tbl->Update(dup), &ErrDuplicateKey},
      {"delete of a deleted record", tbl->Delete(2), &ErrRowNotFound},
      {"delete of a key never given", tbl->Delete(99), &ErrRowNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_TRUE(c.got.error().Is(*c.err)) << c.got.error().Text();
  }
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened);
    if (reopened) {
      Reopen();
      tbl = UseTable<Record>(*db_, "test");
      ASSERT_TRUE(tbl);
    }
    auto first = tbl->Get(1);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->Name, "first");
    EXPECT_EQ((*first)->Age, 40);
    auto two = tbl->Get(2);
    ASSERT_TRUE(two);
    EXPECT_FALSE(*two);
    EXPECT_EQ(tbl->Query().Count().value_or(-1), 3);
    EXPECT_EQ(tbl->Query().Where("Age", "=", 20).Count().value_or(-1), 0);
    EXPECT_EQ(tbl->Query().Where("Age", "=", 40).Count().value_or(-1), 1);
    EXPECT_EQ(tbl->Query().Where("Age", "=", 21).Count().value_or(-1), 0);
  }
  // The value the update let go is free again; the deleted key is not.
  Record again;
  again.Age = 20;
  ASSERT_TRUE(tbl->Insert(again));
  EXPECT_EQ(again.ID, 5u);
  Record reuse;
  reuse.ID = 2;
  EXPECT_TRUE(tbl->Insert(reuse).error().Is(ErrKeyExists));
}

TEST_F(ModelTableTest, QueryDeleteRemovesWhatMatches) {
  auto tbl = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(tbl.has_value());
  for (int i = 1; i <= 10; ++i) {
    Record r;
    r.Age = i;
    ASSERT_TRUE(tbl->Insert(r));
  }
  auto n = tbl->Query().Where("Age", ">", 6).Delete();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(tbl->Query().Where("Age", ">", 6).Delete().value_or(-1), 0);
  auto left = tbl->Query().OrderBy("Age").All();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 6u);
  EXPECT_EQ(left->back().Age, 6);
  EXPECT_EQ(tbl->Query().Count().value_or(-1), 6);
  EXPECT_EQ(Core("test").DeletedRows(), 4u);
}

TEST_F(ModelTableTest, TimeSeriesRetentionAndWrongTableKinds) {
  auto ticks = UseTable<Tick>(*db_, "ticks");
  ASSERT_TRUE(ticks.has_value());
  for (uint64_t ts = 100; ts < 110; ++ts) {
    Tick t;
    t.TS = ts;
    t.Price = double(ts);
    ASSERT_TRUE(ticks->Insert(t));
  }
  auto gone = ticks->DeleteBefore(105);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(*gone, 5);
  auto all = ticks->Query().All();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  for (const Tick& t : *all) EXPECT_GE(t.TS, 105u);
  EXPECT_EQ(ticks->Query().Count().value_or(-1), 5);

  // Time-series records have no key to delete by (a reading is named by its time and
  // record id, and RecordID 0 names none); a keyed table keeps no times or readings.
  Tick t;
  t.TS = 107;
  auto records = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(records);
  auto unnamed = ticks->Update(t);
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().Is(ErrRowNotFound)) << unnamed.error().Text();
  Result<void> voids[] = {ticks->Delete(1), records->Delete(107, 1)};
  for (const Result<void>& r : voids) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotSupported)) << r.error().Text();
  }
  auto wrong = records->DeleteBefore(5);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrNotSupported)) << wrong.error().Text();
}

TEST_F(ModelTableTest, CommitWritesTheCachedPages) {
  auto tbl = UseTable<Record>(*db_, "test");
  ASSERT_TRUE(tbl.has_value());
  Record r;
  ASSERT_TRUE(tbl->Insert(r).has_value());
  uintmax_t before = std::filesystem::file_size(path_);
  ASSERT_TRUE(db_->Commit().has_value());
  EXPECT_GT(std::filesystem::file_size(path_), before);
}

}  // namespace
}  // namespace vexa
