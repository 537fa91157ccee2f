// Space that deletes give back: a data page whose rows are all deleted leaves its
// index and is freed, tree leaves and composite pages left empty are freed, a
// DeleteRowsBefore drops the data pages wholly before its time without marking their
// rows, and a dropped table frees every page. After each, the file passes the
// integrity check with no page both free and in use and none leaked, every read
// (scan, key, index, time, count) returns exactly the live rows of a plain model, and
// later inserts take the freed pages before growing the file.
//
// Rollback and failed changes that free pages: undo_test.cc. Crashes while pages are
// freed: change_crash_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/catalog/index_meta_page.h"
#include "src/check/verify.h"
#include "src/db/database.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/util/endian.h"
#include "testutil/fault_disk.h"
#include "testutil/sound.h"

namespace vexa::core {
namespace {

using types::FieldValue;
// The model: primary key (a reading's record id) -> its N column.
using Model = std::map<uint64_t, uint64_t>;

constexpr uint64_t kRows = 3000;

// N of row `pk`: repeats, so that the index holds runs of equal keys.
uint64_t NOf(uint64_t pk) { return pk % 97; }

class SpaceFreeTest : public ::testing::TestWithParam<bool> {
 protected:
  bool Series() const { return GetParam(); }

  void SetUp() override { Open(); }

  void Open() {
    auto db = DB::Open(File::Adopt(disk_->Open()));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  }

  // Table `name`: (_id or _ts, N, Pad), keyed by id or time, with a B-tree index and
  // a composite index on N. Readings get time = record id, so time order is key
  // order and whole data pages lie before a time.
  Table* Create(const std::string& name) {
    auto t = db_->CreateTable(name, {{types::FieldType_8byte, Series() ? "_ts" : "_id"},
                                     {types::FieldType_8byte, "N"},
                                     {types::FieldType_32byte, "Pad"}});
    EXPECT_TRUE(t.has_value());
    const uint8_t key[] = {0}, n[] = {1};
    EXPECT_TRUE(
        (*t)->CreateIndex("key", Series() ? page::IndexTypeTime : page::IndexTypePrimary, key));
    EXPECT_TRUE((*t)->CreateIndex("n", page::IndexTypeBTree, n));
    EXPECT_TRUE((*t)->CreateIndex("n_c", page::IndexTypeCompose, n));
    return *t;
  }

  void Insert(Table* t, uint64_t rows) {
    for (uint64_t i = 0; i < rows; ++i) {
      const uint64_t pk = t->TotalRows() + 1;
      std::vector<FieldValue> v = {{"N", NOf(pk)}};
      if (Series()) v.push_back({"_ts", pk});
      auto got = t->InsertRow(v);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      model_[*got] = NOf(pk);
    }
  }

  // Deletes one row the way its table deletes single rows.
  void Delete(Table* t, uint64_t pk) {
    ASSERT_TRUE(Series() ? t->DeleteReading(int64_t(pk), pk) : t->DeleteRow(pk)) << pk;
    model_.erase(pk);
  }

  // Commits, closes, checks the file and opens it again; the report of the check.
  VerifyReport Reopen() {
    EXPECT_TRUE(db_->Close());
    auto report = VerifyOsFile(*disk_->Open());
    EXPECT_TRUE(report.has_value());
    if (!report) return {};
    EXPECT_TRUE(report->ok()) << testutil::ProblemLines(*report);
    EXPECT_EQ(Leaked(*report), 0u) << report->Summary();
    Open();
    return *report;
  }

  static uint32_t Leaked(const VerifyReport& r) {
    return r.pages - r.usedPages - r.freePages - r.droppedPages;
  }

  // Every read of table `name` returns exactly the model's rows.
  void ExpectReadsMatchModel(const std::string& name) {
    Table* t = db_->FindTable(name);
    ASSERT_NE(t, nullptr);
    Model scanned;
    ASSERT_TRUE(t->ScanRows(KeyRange::All(), [&](const Row& row) {
      const uint64_t id = timedatapage::RecordIDOfPrefix(row.PK);
      EXPECT_TRUE(scanned.emplace(id, std::get<uint64_t>(*row.Column(1)->Value)).second) << id;
      return true;
    }));
    EXPECT_EQ(scanned, model_) << "scan";
    auto live = t->LiveRows();
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(*live, model_.size()) << "count";
    for (const char* index : {"n", "n_c"}) {
      Model indexed;
      ASSERT_TRUE(t->ScanIndex(
          *t->FindIndex(index), KeyRange::All(), [&](std::span<const uint8_t> key, uint64_t pk) {
            EXPECT_TRUE(indexed.emplace(pk, util::LoadBE64(key.data())).second);
            return true;
          }));
      EXPECT_EQ(indexed, model_) << "index " << index;
    }
    auto equal = t->LookupPKs(*t->FindIndex("n"), PKBytes(5));
    ASSERT_TRUE(equal.has_value());
    std::vector<uint64_t> want;
    for (const auto& [pk, n] : model_) {
      if (n == 5) want.push_back(pk);
    }
    std::sort(equal->begin(), equal->end());
    EXPECT_EQ(*equal, want) << "index equality";
    if (Series()) {
      Model timed;
      ASSERT_TRUE(t->ScanTimeOrdered({}, [&](index::ByteView stored, const index::TimeOrderKey&) {
        const uint64_t id = timedatapage::RecordIDOfPrefix(util::LoadBE64(stored.data()));
        timed[id] = 0;
        return true;
      }));
      EXPECT_EQ(timed.size(), model_.size()) << "time order";
      auto counted = t->CountTimeRange(0, UINT64_MAX >> 1);
      ASSERT_TRUE(counted.has_value());
      EXPECT_EQ(*counted, model_.size()) << "time range count";
    } else {
      // Every key ever given: the live ones read back, the deleted ones are absent.
      for (uint64_t pk = 1; pk <= t->TotalRows(); pk += 7) {
        auto row = t->GetRow(pk);
        ASSERT_TRUE(row.has_value()) << pk << ": " << row.error().Text();
        EXPECT_EQ(row->has_value(), model_.contains(pk)) << "key " << pk;
      }
    }
  }

  std::unique_ptr<FaultDisk> disk_ = std::make_unique<FaultDisk>();
  std::unique_ptr<DB> db_;
  Model model_;
};

// Deletes of single rows: every pattern that empties data pages frees them, with the
// tree leaves and composite pages left empty, and keeps the rest readable.
TEST_P(SpaceFreeTest, DeletesFreePagesAndReadsReturnTheLiveRows) {
  struct Case {
    const char* what;
    bool (*doomed)(uint64_t pk);
  };
  const Case cases[] = {
      {"a run of whole pages at the start", [](uint64_t pk) { return pk <= 1200; }},
      {"a run in the middle", [](uint64_t pk) { return pk > 900 && pk <= 2100; }},
      {"every other row, then the rest of a run",
       [](uint64_t pk) { return pk % 2 == 0 || (pk > 1000 && pk <= 2000); }},
      {"everything", [](uint64_t) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_.reset();
    disk_ = std::make_unique<FaultDisk>();
    model_.clear();
    Open();
    Table* t = Create("t");
    Insert(t, kRows);
    ASSERT_TRUE(db_->Commit());
    const VerifyReport full = Reopen();
    t = db_->FindTable("t");
    for (uint64_t pk = 1; pk <= kRows; ++pk) {
      if (c.doomed(pk)) Delete(t, pk);
    }
    const VerifyReport after = Reopen();
    EXPECT_LT(after.usedPages, full.usedPages) << "no page was freed";
    EXPECT_GT(after.freePages, full.freePages);
    ExpectReadsMatchModel("t");
    // New rows take the freed pages before the file grows.
    const uint32_t pages = db_->Header().NextFreePage;
    Insert(db_->FindTable("t"), kRows - model_.size());
    ASSERT_TRUE(db_->Commit());
    EXPECT_LE(db_->Header().NextFreePage, pages + 2) << "the file grew";
    Reopen();
    ExpectReadsMatchModel("t");
    if (HasFailure()) return;
  }
}

// DeleteRowsBefore drops the pages wholly before its time without marking their rows;
// only the page that straddles the time gets marks. On a keyed table it is refused.
TEST_P(SpaceFreeTest, DeleteBeforeDropsWholePages) {
  Table* t = Create("t");
  Insert(t, kRows);
  ASSERT_TRUE(db_->Commit());
  const VerifyReport full = Reopen();
  t = db_->FindTable("t");
  if (!Series()) {
    EXPECT_FALSE(t->DeleteRowsBefore(100).has_value());
    return;
  }
  for (int64_t cut : {1, 777, 1500, 2999, 3001}) {
    SCOPED_TRACE(cut);
    auto gone = db_->FindTable("t")->DeleteRowsBefore(cut);
    ASSERT_TRUE(gone.has_value()) << gone.error().Text();
    uint64_t want = 0;
    for (auto it = model_.begin(); it != model_.end() && it->first < uint64_t(cut);) {
      it = model_.erase(it);
      ++want;
    }
    EXPECT_EQ(*gone, want);
    ExpectReadsMatchModel("t");  // the time ranges learnt before the delete are gone
    const VerifyReport after = Reopen();
    // Dead bytes only on the one page that straddles the time.
    EXPECT_LT(after.deadBytes, page::PageSize);
    if (cut > 1) {
      EXPECT_LT(after.usedPages, full.usedPages);
    }
    ExpectReadsMatchModel("t");
    if (HasFailure()) return;
  }
  // Everything gone: the index keeps its first page, empty, and takes rows again
  // on the freed pages.
  const uint32_t pages = db_->Header().NextFreePage;
  Insert(db_->FindTable("t"), kRows);
  ASSERT_TRUE(db_->Commit());
  EXPECT_LE(db_->Header().NextFreePage, pages + 2) << "the file grew";
  Reopen();
  ExpectReadsMatchModel("t");
  EXPECT_TRUE(db_->FindTable("t")->DeleteRowsBefore(2 * kRows + 1).has_value());
  model_.clear();
  Reopen();
  ExpectReadsMatchModel("t");
}

// A dropped table frees every page it held; the others keep theirs, and a new table
// takes the freed pages.
TEST_P(SpaceFreeTest, DropTableFreesEveryPage) {
  Table* kept = Create("kept");
  Insert(kept, 500);
  Table* t = Create("t");
  const Model keptRows = model_;
  Insert(t, kRows);
  // A schema long enough to spill into an overflow page.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(t->AddField({types::FieldType_8byte, std::string(20, char('a' + i))}));
  ASSERT_TRUE(db_->Commit());
  const VerifyReport full = Reopen();
  ASSERT_TRUE(db_->DropTable("t"));
  const VerifyReport after = Reopen();
  EXPECT_EQ(after.droppedTables, 1u);
  EXPECT_EQ(after.droppedPages, 0u);
  EXPECT_EQ(after.freePages + after.usedPages, full.freePages + full.usedPages);
  EXPECT_GT(after.freePages, full.freePages + 20) << full.Summary() << "\n" << after.Summary();
  model_ = keptRows;
  ExpectReadsMatchModel("kept");
  const uint32_t pages = db_->Header().NextFreePage;
  model_.clear();
  Insert(Create("t"), kRows);
  ASSERT_TRUE(db_->Commit());
  EXPECT_LE(db_->Header().NextFreePage, pages + 2) << "the file grew";
  Reopen();
  ExpectReadsMatchModel("t");
}

// Text values long enough for overflow chains: deletes, DeleteBefore and DropTable
// free the chains of the rows they remove, so that no page is left leaked.
TEST_P(SpaceFreeTest, RemovedRowsFreeTheirTextChains) {
  auto made = db_->CreateTable("notes", {{types::FieldType_8byte, Series() ? "_ts" : "_id"},
                                         {types::FieldType_Text, "Body"}});
  ASSERT_TRUE(made.has_value());
  Table* t = *made;
  const uint8_t key[] = {0};
  ASSERT_TRUE(t->CreateIndex("key", Series() ? page::IndexTypeTime : page::IndexTypePrimary, key));
  for (uint64_t pk = 1; pk <= 40; ++pk) {
    std::vector<FieldValue> v = {{"Body", types::Bytes(40000, uint8_t('a' + pk % 26))}};
    if (Series()) v.push_back({"_ts", pk});
    ASSERT_TRUE(t->InsertRow(v));
  }
  ASSERT_TRUE(db_->Commit());
  const VerifyReport full = Reopen();
  t = db_->FindTable("notes");
  for (uint64_t pk = 1; pk <= 10; ++pk) {
    ASSERT_TRUE(Series() ? t->DeleteReading(int64_t(pk), pk) : t->DeleteRow(pk)) << pk;
  }
  if (Series()) {
    ASSERT_TRUE(t->DeleteRowsBefore(21));
  }
  ASSERT_TRUE(db_->Commit());
  const VerifyReport deleted = Reopen();
  EXPECT_GT(deleted.freePages, full.freePages + 20) << deleted.Summary();
  ASSERT_TRUE(db_->DropTable("notes"));
  ASSERT_TRUE(db_->Commit());
  const VerifyReport dropped = Reopen();
  EXPECT_GT(dropped.freePages, deleted.freePages + 40) << dropped.Summary();
}

INSTANTIATE_TEST_SUITE_P(KeyedAndTimeSeries, SpaceFreeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Readings" : "Keyed"; });

}  // namespace
}  // namespace vexa::core
