// Reading a query a batch at a time (Query<T>::ForEach and Rows): the same records
// in the same order as All for every way a query reads, a callback that may use the
// database between batches, stopping early, and errors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include "testutil/model_records.h"
#include "testutil/testutil.h"

namespace streaming_test {

using vexa::testutil::Record;

struct Tick : vexa::TimeSeriesModel {
  int32_t V = 0;
};
VEXA_MODEL(Tick, vexa::base<vexa::TimeSeriesModel>, (V));

template <class T>
T Must(vexa::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return std::move(*r);
}

template <class T>
std::vector<uint64_t> Keys(const std::vector<T>& rs) {
  std::vector<uint64_t> out;
  for (const T& r : rs) out.push_back(r.ID);
  return out;
}

// Columns of every kind of slot, and the same columns read into fields of other
// types (a column keeps the type it was stored with), with a column added later.
struct Stored : vexa::BaseModel {
  int64_t Big = 0;
  int16_t Small = 0;
  uint8_t Flag = 0;
  double Real = 0;
  float Single = 0;
  std::string Text;
  std::vector<uint8_t> Raw;
};
VEXA_MODEL(Stored, vexa::base<vexa::BaseModel>, (Big, "8byte"), (Small, "2byte"), (Flag, "1byte"),
           (Real, "float64"), (Single, "float32"), (Text, "32byte"), (Raw, "16byte"));

struct ReadAs : vexa::BaseModel {
  int32_t Big = 0;           // an 8-byte column into 4 bytes
  uint64_t Small = 0;        // a 2-byte column, negative values wrapped
  bool Flag = false;         // a 1-byte column as bool
  int64_t Real = 0;          // a float64 column truncated
  double Single = 0;         // float32 widened
  std::string Text;          // text up to its first zero byte
  std::vector<uint8_t> Raw;  // bytes without trailing zeros
  int64_t Later = 0;         // added after the first rows: their zero
  std::string Missing;       // never stored before this type
  bool operator==(const ReadAs& o) const {
    return ID == o.ID && Big == o.Big && Small == o.Small && Flag == o.Flag && Real == o.Real &&
           Single == o.Single && Text == o.Text && Raw == o.Raw && Later == o.Later &&
           Missing == o.Missing;
  }
};
VEXA_MODEL(ReadAs, vexa::base<vexa::BaseModel>, (Big), (Small), (Flag), (Real), (Single), (Text),
           (Raw), (Later, "8byte"), (Missing, "16byte"));

class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Must(vexa::DB::Open(dir.File("s.db")));
    people.emplace(Must(vexa::UseTable<Record>(*db, "people")));
    // Enough rows for many batches (a batch is one data page of rows).
    for (int i = 0; i < 1500; i++) {
      Record r;
      r.Name = "n" + std::to_string(i % 13);
      r.Age = (i * 37) % 101;
      r.Score = i;
      ASSERT_TRUE(people->Insert(r));
    }
    ASSERT_TRUE(people->CreateIndex("Age"));
  }

  vexa::testutil::TempDir dir;
  std::unique_ptr<vexa::DB> db;
  std::optional<vexa::Table<Record>> people;
};

TEST_F(StreamingTest, ForEachAndRowsGiveWhatAllGives) {
  using Q = vexa::Query<Record>;
  struct Case {
    const char* name;
    std::function<Q(Q)> build;
  };
  const std::vector<Case> cases = {
      {"scan", [](Q q) { return q; }},
      {"key range", [](Q q) { return q.Where("ID", ">", 100).Where("ID", "<=", 1200); }},
      {"key order desc", [](Q q) { return q.OrderBy("ID", true); }},
      {"filter", [](Q q) { return q.Where("Name", "=", "n3"); }},
      {"index", [](Q q) { return q.Where("Age", ">=", 90); }},
      {"sorted", [](Q q) { return q.Where("Score", "<", 900).OrderBy("Age").OrderBy("ID", true); }},
      {"offset and limit", [](Q q) { return q.Where("ID", ">", 7).Offset(300).Limit(450); }},
      {"limit in index", [](Q q) { return q.Where("Age", "=", 5).Limit(3); }},
      {"nothing", [](Q q) { return q.Where("Age", ">", 500); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Q q = c.build(people->Query());
    std::vector<Record> all = Must(q.All());
    std::vector<Record> each;
    ASSERT_TRUE(q.ForEach([&](const Record& r) { each.push_back(r); }));
    std::vector<Record> rows;
    auto range = q.Rows();
    for (const Record& r : range) rows.push_back(r);
    ASSERT_TRUE(range.Status());
    EXPECT_EQ(Keys(each), Keys(all));
    EXPECT_EQ(Keys(rows), Keys(all));
  }
}

// ForEach builds its records from the stored rows without decoding them; All
// decodes: both give the same records, for rows of two schema versions and every
// field read from a column of another width or kind.
TEST_F(StreamingTest, ForEachRecordsAreAllsRecords) {
  {
    auto stored = Must(vexa::UseTable<Stored>(*db, "kinds"));
    for (int i = 0; i < 700; i++) {
      Stored r;
      r.Big = (int64_t{1} << 40) * (i % 5) - i * 977;
      r.Small = int16_t(-300 + i * 7);
      r.Flag = uint8_t(i % 3);
      r.Real = -2.5e9 + i * 1234567.75;
      r.Single = float(i) / 3.0f;
      r.Text = i % 4 == 0 ? "" : "text " + std::to_string(i);
      r.Raw = {uint8_t(i), 0, uint8_t(i % 2), 0};
      ASSERT_TRUE(stored.Insert(r));
    }
  }
  auto read = Must(vexa::UseTable<ReadAs>(*db, "kinds"));
  for (int i = 0; i < 400; i++) {
    ReadAs r;
    r.Big = -i;
    r.Later = i * 11;
    r.Missing = "m" + std::to_string(i);
    r.Text = std::string(32, 'x');
    ASSERT_TRUE(read.Insert(r));
  }
  using Q = vexa::Query<ReadAs>;
  for (const Q& q : {read.Query(), read.Query().Where("Flag", "=", true),
                     read.Query().Where("ID", ">", 650).Where("ID", "<", 760)}) {
    std::vector<ReadAs> all = Must(q.All());
    std::vector<ReadAs> each;
    ASSERT_TRUE(q.ForEach([&](const ReadAs& r) { each.push_back(r); }));
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(each == all);
  }
}

// The callback runs without the database's lock: it may read and write.
TEST_F(StreamingTest, CallbackMayUseTheDatabaseAndStop) {
  auto log = Must(vexa::UseTable<Record>(*db, "log"));
  int seen = 0;
  ASSERT_TRUE(people->Query().Where("ID", "<=", 1000).ForEach([&](const Record& r) {
    EXPECT_TRUE(people->Get(r.ID).has_value());
    Record copy = r;
    copy.ID = 0;
    EXPECT_TRUE(log.Insert(copy));
    return ++seen < 700;
  }));
  EXPECT_EQ(seen, 700);
  EXPECT_EQ(Must(log.Query().Count()), 700);
}

TEST_F(StreamingTest, TimeSeriesRecordsComeInTimeOrder) {
  auto ticks = Must(vexa::UseTable<Tick>(*db));
  for (int i = 0; i < 900; i++) {
    Tick k;
    k.TS = 1 + uint64_t(i * 7919) % 5000;
    ASSERT_TRUE(ticks.Insert(k));
  }
  uint64_t last = 0, n = 0;
  for (const Tick& k : ticks.Query().Rows()) {
    EXPECT_LE(last, k.TS);
    last = k.TS;
    n++;
  }
  EXPECT_EQ(n, 900u);
}

TEST_F(StreamingTest, ErrorsEndTheRead) {
  auto bad = people->Query().Where("Nope", "=", 1).Rows();
  for (const Record& r : bad) ADD_FAILURE() << r.ID;
  EXPECT_FALSE(bad.Status());

  auto q = people->Query();
  ASSERT_TRUE(db->Close());
  auto closed = q.ForEach([](const Record&) {});
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(vexa::ErrClosed));
}

}  // namespace streaming_test
