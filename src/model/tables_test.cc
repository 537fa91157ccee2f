// Listing the tables of a file (DB::Tables).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vexa/vexa.h>
#include "testutil/model_records.h"
#include "testutil/testutil.h"

namespace tables_test {

using vexa::testutil::Record;

struct Reading : vexa::TimeSeriesModel {
  int32_t Sensor = 0;
  std::vector<uint8_t> Raw;
};
VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Sensor, "sensor,4byte"), (Raw));

template <class T>
T Must(vexa::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return std::move(*r);
}

std::vector<std::string> Columns(const vexa::TableListing& t) {
  std::vector<std::string> out;
  for (const vexa::ColumnListing& c : t.Columns) out.push_back(c.Name + ":" + c.Type);
  return out;
}

TEST(DBTables, ListsColumnsRowsAndIndexesInCreationOrder) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("t.db")));
  auto people = Must(vexa::UseTable<Record>(*db, "people"));
  auto readings = Must(vexa::UseTable<Reading>(*db));
  for (int i = 0; i < 3; i++) {
    Record r;
    r.Name = "n";
    ASSERT_TRUE(people.Insert(r));
  }
  Reading x;
  x.TS = 7;
  ASSERT_TRUE(readings.Insert(x));
  ASSERT_TRUE(people.CreateIndex("Age"));

  auto tables = Must(db->Tables());
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].Name, "people");
  EXPECT_EQ(tables[0].Rows, 3u);
  EXPECT_EQ(Columns(tables[0]),
            (std::vector<std::string>{"_id:8byte", "Name:32byte", "Age:8byte", "Score:8byte"}));
  ASSERT_EQ(tables[0].Indexes.size(), 2u);
  EXPECT_EQ(tables[0].Indexes[0].Name, "pk_people");
  EXPECT_EQ(tables[0].Indexes[0].Kind, "primary");
  EXPECT_EQ(tables[0].Indexes[0].Columns, std::vector<std::string>{"_id"});
  EXPECT_EQ(tables[0].Indexes[1].Kind, "btree");
  EXPECT_EQ(tables[0].Indexes[1].Columns, std::vector<std::string>{"Age"});

  EXPECT_EQ(tables[1].Name, "reading");
  EXPECT_EQ(tables[1].Rows, 1u);
  EXPECT_EQ(Columns(tables[1]),
            (std::vector<std::string>{"_ts:8byte", "sensor:4byte", "Raw:dynamic"}));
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
  auto closed = db->Tables();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(vexa::ErrClosed));
}

}  // namespace tables_test
