// Compaction and backup: a database with deleted and updated rows, three schema
// versions, B-tree, unique and composite indexes, and a time-series table with
// retention, is compacted (and backed up) and read back against a plain model of its
// live rows: by scan, by key, through each index, by time and by count; the files
// verify clean, keep their keys and record ids, take new rows as before and shrink.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/catalog/index_meta_page.h"
#include "src/catalog/row.h"
#include "src/check/verify.h"
#include "src/db/database.h"
#include "testutil/testutil.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;
using types::FieldValue;

// A keyed table's live row as the model keeps it.
struct Person {
  uint64_t age = 0;
  uint64_t score = 0;
  std::string name;
};
using People = std::map<uint64_t, Person>;

// A reading: its time and sensor, by record id.
struct Reading {
  uint64_t ts = 0;
  uint64_t sensor = 0;
};
using Readings = std::map<uint64_t, Reading>;

uint64_t U64(const Row& r, uint8_t position) {
  const ColumnValue* c = r.Column(position);
  if (c == nullptr || !c->Value) return UINT64_MAX;
  return std::get<uint64_t>(*c->Value);
}

std::string Text(const Row& r, uint8_t position) {
  const ColumnValue* c = r.Column(position);
  if (c == nullptr || !c->Value) return "?";
  const auto& b = std::get<types::Bytes>(*c->Value);
  return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
}

types::Bytes Key8(uint64_t v) {
  types::Bytes b(8);
  util::StoreBE64(b.data(), v);
  return b;
}

// `fresh`: a file as a compaction or backup writes it, every page in use.
void ExpectVerifies(const std::string& path, bool fresh) {
  auto report = VerifyFile(path);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_TRUE(report->ok()) << report->Summary() << "\n"
                            << (report->problems.empty() ? "" : report->problems[0]);
  if (!fresh) return;
  EXPECT_EQ(report->usedPages, report->pages) << report->Summary();
}

// The keyed table "people": _id, Name, Age, Score (then Extra added and dropped),
// with a primary index, a B-tree on Age, a unique B-tree on Score and a composite
// index on (Age, Name). Positions: Name 1, Age 2, Score 3, Extra 4.
class PeopleDB {
 public:
  static constexpr uint8_t kName = 1, kAge = 2, kScore = 3;

  void Build(DB& db, People& model) {
    auto t = db.CreateTable("people", {{types::FieldType_8byte, "_id"},
                                       {types::FieldType_32byte, "Name"},
                                       {types::FieldType_8byte, "Age"},
                                       {types::FieldType_8byte, "Score"}});
    ASSERT_TRUE(t) << t.error().Text();
    Table& tbl = **t;
    const uint8_t pk[] = {0}, age[] = {kAge}, score[] = {kScore}, ageName[] = {kAge, kName};
    ASSERT_TRUE(tbl.CreateIndex("pk", page::IndexTypePrimary, pk));
    ASSERT_TRUE(tbl.CreateIndex("age", page::IndexTypeBTree, age));
    ASSERT_TRUE(tbl.CreateIndex("score", page::IndexTypeBTree, score, true));
    ASSERT_TRUE(tbl.CreateIndex("age_name", page::IndexTypeCompose, ageName));
    auto insert = [&](uint64_t i, bool extra) {
      Person p{i % 37, i * 7, "n" + std::to_string(i)};
      std::vector<FieldValue> v = {
          {"Name", types::Bytes(p.name.begin(), p.name.end())}, {"Age", p.age}, {"Score", p.score}};
      if (extra) v.push_back({"Extra", i});
      auto key = tbl.InsertRow(v);
      ASSERT_TRUE(key) << key.error().Text();
      model[*key] = p;
    };
    for (uint64_t i = 1; i <= 1500; ++i) insert(i, false);
    ASSERT_TRUE(tbl.AddField({types::FieldType_8byte, "Extra"}));
    for (uint64_t i = 1501; i <= 2000; ++i) insert(i, true);
    ASSERT_TRUE(tbl.DropField("Extra"));
    for (uint64_t i = 2001; i <= 2400; ++i) insert(i, false);
    for (uint64_t k = 3; k <= 2400; k += 3) {
      ASSERT_TRUE(tbl.DeleteRow(k));
      model.erase(k);
    }
    for (uint64_t k = 1; k <= 2400; k += 10) {
      if (!model.contains(k)) continue;
      Person& p = model[k];
      p.score += 100000;
      p.name += "x";
      std::vector<FieldValue> v = {
          {"Name", types::Bytes(p.name.begin(), p.name.end())}, {"Age", p.age}, {"Score", p.score}};
      ASSERT_TRUE(tbl.UpdateRow(k, v));
    }
    ASSERT_TRUE(db.Commit());
  }

  // Every read path against the model.
  static void ExpectMatches(const Table& t, const People& model) {
    auto live = t.LiveRows();
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, model.size());
    People scanned;
    ASSERT_TRUE(t.ScanRows(KeyRange::All(), [&](const Row& r) {
      scanned[r.PK] = Person{U64(r, kAge), U64(r, kScore), Text(r, kName)};
      return true;
    }));
    ASSERT_EQ(scanned.size(), model.size());
    for (const auto& [k, p] : model) {
      ASSERT_TRUE(scanned.contains(k)) << "key " << k;
      EXPECT_EQ(scanned[k].age, p.age) << "key " << k;
      EXPECT_EQ(scanned[k].score, p.score) << "key " << k;
      EXPECT_EQ(scanned[k].name, p.name) << "key " << k;
    }
    for (uint64_t k = 1; k <= t.TotalRows() + 1; ++k) {
      auto row = t.GetRow(k);
      ASSERT_TRUE(row) << row.error().Text();
      ASSERT_EQ(row->has_value(), model.contains(k)) << "key " << k;
      if (*row) {
        EXPECT_EQ(U64(**row, kScore), model.at(k).score);
      }
    }
    // Each index holds exactly the live rows' keys.
    auto entries = [&](const char* name) {
      std::vector<std::pair<types::Bytes, uint64_t>> out;
      const IndexMeta* m = t.FindIndex(name);
      EXPECT_NE(m, nullptr);
      if (m == nullptr) return out;
      EXPECT_TRUE(t.ScanIndex(*m, KeyRange::All(), [&](std::span<const uint8_t> key, uint64_t pk) {
        out.emplace_back(types::Bytes(key.begin(), key.end()), pk);
        return true;
      }));
      std::sort(out.begin(), out.end());
      return out;
    };
    std::vector<std::pair<types::Bytes, uint64_t>> byAge, byScore;
    for (const auto& [k, p] : model) {
      byAge.emplace_back(Key8(p.age), k);
      byScore.emplace_back(Key8(p.score), k);
    }
    std::sort(byAge.begin(), byAge.end());
    std::sort(byScore.begin(), byScore.end());
    EXPECT_EQ(entries("age"), byAge);
    EXPECT_EQ(entries("score"), byScore);
    EXPECT_EQ(entries("age_name"), byAge);
    std::vector<uint64_t> age5;
    for (const auto& [k, p] : model) {
      if (p.age == 5) age5.push_back(k);
    }
    auto found = t.LookupPKs(*t.FindIndex("age"), Key8(5));
    ASSERT_TRUE(found);
    std::sort(found->begin(), found->end());
    EXPECT_EQ(*found, age5);
  }
};

// The time-series table "readings": _ts (time index), Sensor (B-tree), Temp.
class ReadingsDB {
 public:
  void Build(DB& db, Readings& model) {
    auto t = db.CreateTable("readings", {{types::FieldType_8byte, "_ts"},
                                         {types::FieldType_8byte, "Sensor"},
                                         {types::FieldType_Float64, "Temp"}});
    ASSERT_TRUE(t) << t.error().Text();
    Table& tbl = **t;
    const uint8_t ts[] = {0}, sensor[] = {1};
    ASSERT_TRUE(tbl.CreateIndex("ts", page::IndexTypeTime, ts));
    ASSERT_TRUE(tbl.CreateIndex("sensor", page::IndexTypeBTree, sensor));
    for (uint64_t i = 0; i < 3000; ++i) {
      // Two readings share every tenth time.
      const uint64_t time = 1000 + (i - (i % 10 == 1 ? 1 : 0)) * 10;
      std::vector<FieldValue> v = {{"_ts", time}, {"Sensor", i % 8}, {"Temp", double(i) / 4}};
      auto id = tbl.InsertRow(v);
      ASSERT_TRUE(id) << id.error().Text();
      model[*id] = Reading{time, i % 8};
    }
    // Retention drops the first third (record id 1 among them), then single readings.
    auto dropped = tbl.DeleteRowsBefore(1000 + 1000 * 10);
    ASSERT_TRUE(dropped) << dropped.error().Text();
    std::erase_if(model, [](const auto& kv) { return kv.second.ts < 1000 + 1000 * 10; });
    EXPECT_EQ(*dropped, 3000 - model.size());
    for (uint64_t id = 1500; id < 1600; id += 7) {
      ASSERT_TRUE(tbl.DeleteReading(static_cast<int64_t>(model.at(id).ts), id));
      model.erase(id);
    }
    ASSERT_TRUE(db.Commit());
  }

  static void ExpectMatches(const Table& t, const Readings& model) {
    auto live = t.LiveRows();
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, model.size());
    RowDecoder decoder(t);
    std::vector<std::pair<uint64_t, uint64_t>> seen;  // (time, id) in read order
    ASSERT_TRUE(t.ScanTimeOrdered({}, [&](index::ByteView stored, const auto&) {
      auto r = decoder.DecodeStored(stored);
      EXPECT_TRUE(r);
      if (!r) return false;
      const uint64_t id = TimeRowKey(*r);
      EXPECT_TRUE(model.contains(id)) << "record " << id;
      if (model.contains(id)) {
        EXPECT_EQ(U64(*r, 1), model.at(id).sensor) << "record " << id;
      }
      seen.emplace_back(U64(*r, 0), id);
      return true;
    }));
    std::vector<std::pair<uint64_t, uint64_t>> expect;
    for (const auto& [id, r] : model) expect.emplace_back(r.ts, id);
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(seen, expect);
    auto counted = t.CountTimeRange(20000, 25000);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, std::count_if(model.begin(), model.end(), [](const auto& kv) {
      return kv.second.ts >= 20000 && kv.second.ts <= 25000;
    }));
    std::vector<std::pair<types::Bytes, uint64_t>> entries, bySensor;
    ASSERT_TRUE(t.ScanIndex(*t.FindIndex("sensor"), KeyRange::All(),
                            [&](std::span<const uint8_t> key, uint64_t id) {
                              entries.emplace_back(types::Bytes(key.begin(), key.end()), id);
                              return true;
                            }));
    for (const auto& [id, r] : model) bySensor.emplace_back(Key8(r.sensor), id);
    std::sort(entries.begin(), entries.end());
    std::sort(bySensor.begin(), bySensor.end());
    EXPECT_EQ(entries, bySensor);
  }
};

class CompactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("app.db");
    auto db = DB::Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    db_->SetAutoCommitDelay(0ns);
    people_.Build(*db_, people);
    readings_.Build(*db_, readings);
    // A dropped table's pages go too.
    auto gone = db_->CreateTable("gone", {{types::FieldType_8byte, "_id"}});
    ASSERT_TRUE(gone);
    const uint8_t pk[] = {0};
    ASSERT_TRUE((*gone)->CreateIndex("pk", page::IndexTypePrimary, pk));
    ASSERT_TRUE(db_->DropTable("gone"));
    ASSERT_TRUE(db_->Commit());
  }

  void ExpectModel(DB& db) {
    const Table* p = db.FindTable("people");
    const Table* r = db.FindTable("readings");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(r, nullptr);
    PeopleDB::ExpectMatches(*p, people);
    ReadingsDB::ExpectMatches(*r, readings);
    EXPECT_EQ(db.FindTable("gone"), nullptr);
  }

  testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
  PeopleDB people_;
  ReadingsDB readings_;
  People people;
  Readings readings;
};

TEST_F(CompactTest, KeepsExactlyTheLiveRowsOnEveryReadPathAndShrinks) {
  Table* t = db_->FindTable("people");
  const uint64_t total = t->TotalRows();
  const uint64_t deleted = t->DeletedRows();
  auto before = FileSize(path_);
  ASSERT_TRUE(before);

  ASSERT_TRUE(db_->Compact());
  // The handle goes on with the new file: the same table objects, the same rows.
  EXPECT_EQ(db_->FindTable("people"), t);
  EXPECT_EQ(t->TotalRows(), total);
  EXPECT_EQ(t->DeletedRows(), deleted);
  ExpectModel(*db_);
  EXPECT_FALSE(std::filesystem::exists(path_ + "-compact"));
  auto after = FileSize(path_);
  ASSERT_TRUE(after);
  EXPECT_LT(*after, *before);

  // Keys go on from TotalRows; the unique index still refuses a taken score.
  std::vector<FieldValue> fresh = {
      {"Name", types::Bytes{'z'}}, {"Age", uint64_t{5}}, {"Score", uint64_t{999999}}};
  auto key = t->InsertRow(fresh);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, total + 1);
  people[*key] = Person{5, 999999, "z"};
  std::vector<FieldValue> dup = {{"Score", people.begin()->second.score}};
  EXPECT_TRUE(t->InsertRow(dup).error().Is(ErrDuplicateKey));
  ASSERT_TRUE(t->DeleteRow(1));
  people.erase(1);
  ASSERT_TRUE(db_->Close());

  ExpectVerifies(path_, false);
  auto again = DB::Open(path_);
  ASSERT_TRUE(again) << again.error().Text();
  ExpectModel(**again);
  // A second compaction of a compacted file changes nothing but the deleted key.
  ASSERT_TRUE((*again)->Compact());
  ExpectModel(**again);
  ASSERT_TRUE((*again)->Close());
  ExpectVerifies(path_, true);
}

TEST_F(CompactTest, RecordIDsOfReadingsStayAndRetentionGoesOn) {
  ASSERT_TRUE(db_->Compact());
  Table* r = db_->FindTable("readings");
  // Retention over the compacted table marks the rows it drops and keeps the count.
  const int64_t cut = 1000 + 2000 * 10;
  auto dropped = r->DeleteRowsBefore(cut);
  ASSERT_TRUE(dropped) << dropped.error().Text();
  const size_t was = readings.size();
  std::erase_if(readings, [&](const auto& kv) { return kv.second.ts < uint64_t(cut); });
  EXPECT_EQ(*dropped, was - readings.size());
  std::vector<FieldValue> v = {{"_ts", uint64_t{90000}}, {"Sensor", uint64_t{3}}, {"Temp", 1.5}};
  auto id = r->InsertRow(v);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 3001u);
  readings[*id] = Reading{90000, 3};
  ExpectModel(*db_);
  ASSERT_TRUE(db_->Close());
  auto report = VerifyFile(path_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok()) << (report->problems.empty() ? "" : report->problems[0]);
}

TEST_F(CompactTest, BackupIsACompactedCopyThatOpensAndVerifies) {
  const std::string copy = dir_.File("copy.db");
  ASSERT_TRUE(db_->Backup(copy));
  // The database goes on as it was.
  ExpectModel(*db_);
  ASSERT_TRUE(db_->Close());
  ExpectVerifies(copy, true);
  auto opened = DB::Open(copy);
  ASSERT_TRUE(opened) << opened.error().Text();
  ExpectModel(**opened);
  ASSERT_TRUE((*opened)->Close());
}

TEST_F(CompactTest, BackupRefusesAnExistingDestinationAndWritesNothing) {
  const std::string copy = dir_.File("taken.db");
  { std::ofstream(copy) << "mine"; }
  auto r = db_->Backup(copy);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(util::ErrFileExists)) << r.error().Text();
  auto size = FileSize(copy);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 4u);
}

TEST_F(CompactTest, RefusedInsideATransactionAndAfterClose) {
  ASSERT_TRUE(db_->Begin());
  EXPECT_TRUE(db_->Compact().error().Is(util::ErrTxnOpen));
  EXPECT_TRUE(db_->Backup(dir_.File("b.db")).error().Is(util::ErrTxnOpen));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("b.db")));
  ASSERT_TRUE(db_->RollbackTxn());
  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE(db_->Compact().error().Is(util::ErrClosed));
}

// A writer inserts while backups run: each copy holds the rows of one commit, a
// prefix of the writer's keys with nothing missing and nothing extra.
TEST_F(CompactTest, BackupWhileAnotherThreadWritesHoldsOneCommit) {
  Table* t = db_->FindTable("people");
  const uint64_t start = t->TotalRows();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint64_t i = 1; !stop; ++i) {
      std::vector<FieldValue> v = {{"Age", i % 37}, {"Score", 10000000 + i}};
      if (!t->InsertRow(v)) return;
      if (i % 50 == 0 && !db_->Commit()) return;
    }
  });
  for (int n = 0; n < 3; ++n) {
    const std::string copy = dir_.File("live" + std::to_string(n) + ".db");
    ASSERT_TRUE(db_->Backup(copy));
    ExpectVerifies(copy, true);
    auto opened = DB::OpenReadOnly(copy);
    ASSERT_TRUE(opened);
    const Table* c = (*opened)->FindTable("people");
    ASSERT_NE(c, nullptr);
    std::vector<uint64_t> added;
    ASSERT_TRUE(c->ScanRows(KeyRange::All(), [&](const Row& r) {
      if (r.PK > start) added.push_back(r.PK);
      return true;
    }));
    for (size_t i = 0; i < added.size(); ++i) ASSERT_EQ(added[i], start + 1 + i);
    EXPECT_EQ(c->TotalRows(), start + added.size());
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace vexa::core
