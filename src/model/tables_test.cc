// Listing the tables of a file (DB::Tables).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vexa/vexa.h>
#include "src/check/verify.h"
#include "testutil/model_records.h"
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace tables_test {

using vexa::testutil::Record;

// Covers the column forms the listing has to show: a renamed column with a set width (`sensor`),
// and a field with no options, which is listed under its own name as `dynamic`.
struct Reading : vexa::TimeSeriesModel {
  int32_t Sensor = 0;
  std::vector<uint8_t> Raw;
};
VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Sensor, "sensor,4byte"), (Raw));

// Unwraps a result or records a test failure. The error text is streamed only when the expectation
// fails, so `error()` is not called on a success. The value is moved out, which lets move-only
// values such as the DB pointer pass through.
template <class T>
T Must(vexa::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return std::move(*r);
}

// Joins each column's name and type, as in "Age:8byte", so one comparison checks names, types and
// order together.
std::vector<std::string> Columns(const vexa::TableListing& t) {
  std::vector<std::string> out;
  for (const vexa::ColumnListing& c : t.Columns) out.push_back(c.Name + ":" + c.Type);
  return out;
}

TEST(DBTables, ListsColumnsRowsAndIndexesInCreationOrder) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("t.db")));
  auto people = Must(vexa::UseTable<Record>(*db, "people"));
  // No table name is given here, so the table is listed as "reading", from the record type.
  auto readings = Must(vexa::UseTable<Reading>(*db));
  // Scores are 0, 1 and 2: they must differ, because the unique index on Score is built over these
  // rows.
  for (int i = 0; i < 3; i++) {
    Record r;
    r.Name = "n";
    r.Score = i;
    ASSERT_TRUE(people.Insert(r));
  }
  Reading x;
  x.TS = 7;
  ASSERT_TRUE(readings.Insert(x));
  ASSERT_TRUE(people.CreateIndex("Age"));
  ASSERT_TRUE(people.CreateIndex("Score", /*unique=*/true));
  // Deleting one of three rows makes the counters differ: 3 inserted, 1 deleted, 2 live.
  ASSERT_TRUE(people.Delete(2));

  auto tables = Must(db->Tables());
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].Name, "people");
  EXPECT_EQ(tables[0].Rows, 2u) << "live rows";
  EXPECT_EQ(tables[0].Inserted, 3u);
  EXPECT_EQ(tables[0].Deleted, 1u);
  EXPECT_EQ(Columns(tables[0]),
            (std::vector<std::string>{"_id:8byte", "Name:32byte", "Age:8byte", "Score:8byte"}));
  // Two indexes were created by hand; the third is the primary key's own, and it comes first.
  ASSERT_EQ(tables[0].Indexes.size(), 3u);
  EXPECT_EQ(tables[0].Indexes[0].Name, "pk_people");
  EXPECT_EQ(tables[0].Indexes[0].Kind, "primary");
  EXPECT_EQ(tables[0].Indexes[0].Columns, std::vector<std::string>{"_id"});
  EXPECT_EQ(tables[0].Indexes[1].Kind, "btree");
  EXPECT_EQ(tables[0].Indexes[1].Columns, std::vector<std::string>{"Age"});
  EXPECT_FALSE(tables[0].Indexes[1].Unique);
  EXPECT_EQ(tables[0].Indexes[2].Columns, std::vector<std::string>{"Score"});
  EXPECT_TRUE(tables[0].Indexes[2].Unique);

  EXPECT_EQ(tables[1].Name, "reading");
  EXPECT_EQ(tables[1].Rows, 1u);
  EXPECT_EQ(tables[1].Inserted, 1u);
  EXPECT_EQ(tables[1].Deleted, 0u);
  EXPECT_EQ(Columns(tables[1]),
            (std::vector<std::string>{"_ts:8byte", "sensor:4byte", "Raw:dynamic"}));
  // A time-series table has a time index in place of a primary key index.
  ASSERT_EQ(tables[1].Indexes.size(), 1u);
  EXPECT_EQ(tables[1].Indexes[0].Kind, "time");
  EXPECT_EQ(tables[1].Indexes[0].Columns, std::vector<std::string>{"_ts"});
}

// A column the record no longer has is dropped from the table and from the listing.
struct RecordNoScore : vexa::BaseModel {
  std::string Name;
  int64_t Age = 0;
};
VEXA_MODEL(RecordNoScore, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Age, "8byte"));

TEST(DBTables, LeavesOutDroppedColumns) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("t.db")));
  (void)Must(vexa::UseTable<Record>(*db, "people"));
  (void)Must(vexa::UseTable<RecordNoScore>(*db, "people"));
  // Taken after the second UseTable, which reduced the four columns of Record to three.
  auto tables = Must(db->Tables());
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(Columns(tables[0]),
            (std::vector<std::string>{"_id:8byte", "Name:32byte", "Age:8byte"}));
}

TEST(DBTables, EmptyFileAndClosedDatabase) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("t.db")));
  EXPECT_TRUE(Must(db->Tables()).empty());
  ASSERT_TRUE(db->Close());
  // After Close the call must fail, since an empty list would look the same as a file without
  // tables.
  auto closed = db->Tables();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(vexa::ErrClosed));
}

}  // namespace tables_test

namespace tables_test {

// Keeps the order of DB::Tables, so comparisons also check the order of creation.
std::vector<std::string> Names(vexa::DB& db) {
  std::vector<std::string> out;
  for (const vexa::TableListing& t : Must(db.Tables())) out.push_back(t.Name);
  return out;
}

// A dropped table is gone for good: not listed, not found after a reopen, its name
// free for a new table; its old handles get ErrTableDropped; the integrity check
// counts its pages as the dropped table's and finds nothing wrong.
TEST(DBDropTable, DropReopenAndCreateAgainUnderTheName) {
  vexa::testutil::TempDir dir;
  const std::string path = dir.File("d.db");
  {
    // Declared in an inner scope so that the database and its handles are gone before the file is
    // verified and reopened.
    auto db = Must(vexa::DB::Open(path));
    auto people = Must(vexa::UseTable<Record>(*db, "people"));
    (void)Must(vexa::UseTable<Record>(*db, "other"));
    ASSERT_TRUE(people.CreateIndex("Age"));
    for (int i = 0; i < 5; i++) {
      Record r;
      r.Age = i;
      ASSERT_TRUE(people.Insert(r));
    }
    // The dropped table holds deleted rows and a row an update moved: their dead
    // bytes and marked slots stay the dropped table's, as its pages do.
    ASSERT_TRUE(people.Delete(2));
    Record moved;
    moved.ID = 4;
    moved.Name = "moved";
    moved.Age = 40;
    ASSERT_TRUE(people.Update(moved));
    ASSERT_TRUE(db->DropTable("people"));
    EXPECT_EQ(Names(*db), std::vector<std::string>{"other"});
    // Every operation of an old handle is refused.
    auto errorOf = [](const auto& r) -> std::optional<vexa::Error> {
      if (r.has_value()) return std::nullopt;
      return r.error();
    };
    Record r;
    // Key 1 was still live when the table was dropped, so the update and the delete cannot be
    // refused merely for an earlier deletion.
    r.ID = 1;
    // The operations run while this array is being built; the loop below only inspects their
    // errors.
    const std::pair<const char*, std::optional<vexa::Error>> refused[] = {
        {"insert", errorOf(people.Insert(r))},
        {"update", errorOf(people.Update(r))},
        {"delete", errorOf(people.Delete(1))},
        {"count", errorOf(people.Query().Count())},
        {"query delete", errorOf(people.Query().Where("Age", ">", 0).Delete())},
    };
    for (const auto& [what, err] : refused) {
      SCOPED_TRACE(what);
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->Is(vexa::ErrTableDropped)) << err->Text();
    }
    // A second drop looks the table up by name and finds none, hence ErrTableNotFound; the old
    // handles still refer to the dropped table and get ErrTableDropped.
    auto again = db->DropTable("people");
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().Is(vexa::ErrTableNotFound)) << again.error().Text();
    ASSERT_TRUE(db->Close());
  }
  auto verified = vexa::core::VerifyFile(path);
  ASSERT_TRUE(verified.has_value());
  const vexa::core::VerifyReport& report = *verified;
  EXPECT_TRUE(report.ok()) << vexa::testutil::ProblemLines(report);
  EXPECT_NE(report.Summary().find("1 dropped table holding"), std::string::npos)
      << report.Summary();
  // Only "other" counts as a table; the dropped one is counted separately.
  EXPECT_EQ(report.tables, 1u);
  EXPECT_EQ(report.droppedTables, 1u);
  EXPECT_EQ(report.droppedPages, 0u);  // DropTable freed them onto the free list
  // Every page must fall into exactly one group. With no dropped pages left, used and free pages
  // alone add up to the total.
  EXPECT_EQ(report.pages, report.usedPages + report.freePages + report.droppedPages)
      << report.Summary();

  auto db = Must(vexa::DB::Open(path));
  EXPECT_EQ(Names(*db), std::vector<std::string>{"other"});
  auto fresh = Must(vexa::UseTable<Record>(*db, "people"));
  // The old table held four rows when it was dropped (five inserted, one deleted), so zero shows
  // that none of them reappear under the reused name.
  EXPECT_EQ(Must(fresh.Query().Count()), 0);
  Record r;
  ASSERT_TRUE(fresh.Insert(r));
  // Insert writes the new key into the record. Numbering starts again at 1 instead of going on
  // from the old table's 5.
  EXPECT_EQ(r.ID, 1u);
  // "people" was created first originally but now comes last, because the new table takes its
  // place by its own creation.
  EXPECT_EQ(Names(*db), (std::vector<std::string>{"other", "people"}));
  ASSERT_TRUE(db->Close());
  vexa::testutil::ExpectSoundFile(path);
}

TEST(DBDropTable, ClosedDatabase) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("d.db")));
  (void)Must(vexa::UseTable<Record>(*db, "people"));
  ASSERT_TRUE(db->Close());
  auto r = db->DropTable("people");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(vexa::ErrClosed));
}

}  // namespace tables_test
