// Reading records back through typed tables on database files: every value kind and
// column type round trips (also through a reopen), queries, indexes declared over
// stored records, and what the reads cost in page reads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <vexa/db.h>
#include <vexa/table.h>
#include "src/catalog/errors.h"
#include "src/db/database.h"
#include "src/index/registry.h"
#include "src/model/internal_access.h"
#include "testutil/model_records.h"
#include "testutil/testutil.h"

namespace model_read_test {

// Blue sets all sixteen bits, so a column narrower than the underlying type could not return it.
enum class Color : uint16_t { Red = 1, Blue = 0xFFFF };

// One field of every value kind, and every column type.
struct Everything : vexa::BaseModel {
  bool B = false;
  int8_t I8 = 0;
  uint8_t U8 = 0;
  int16_t I16 = 0;
  uint16_t U16 = 0;
  int32_t I32 = 0;
  uint32_t U32 = 0;
  float F32 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  double F64 = 0;
  vexa::Int N = 0;
  vexa::Uint UN = 0;
  vexa::Uintptr P;
  Color C = Color::Red;
  std::string S16, S32, S64, S128, S256, Dyn;
  std::vector<uint8_t> Bytes;
};
// UN depends on its type word, because vexa::Uint has no default column type. S256 and Bytes carry
// none and so cover the defaults for text and byte vectors.
VEXA_MODEL(Everything, vexa::base<vexa::BaseModel>, (B), (I8), (U8), (I16), (U16), (I32), (U32),
           (F32), (I64), (U64), (F64), (N, "8byte"), (UN, "8byte"), (P, "8byte"), (C),
           (S16, "16byte"), (S32, "32byte"), (S64, "64byte"), (S128, "128byte"), (S256),
           (Dyn, "dynamic"), (Bytes));

struct Tick : vexa::TimeSeriesModel {
  int32_t Value = 0;
};
VEXA_MODEL(Tick, vexa::base<vexa::TimeSeriesModel>, (Value));

// A record without a base model: its key is the row number.
struct Loose {
  int32_t A = 0;
};
VEXA_MODEL(Loose, (A));

}  // namespace model_read_test

namespace vexa {
namespace {

using model_read_test::Everything;
using model_read_test::Loose;
using model_read_test::Tick;
using testutil::Record;

// ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
// with EXPECT and null is returned.
std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db) << db.error().Text();
  if (!db) return nullptr;
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  return std::move(*db);
}

// The result depends only on `i`, which lets ReadBack rebuild the same record for comparison. Keep
// `i` small: uint8_t(200 + i) wraps once `i` passes 55. The callers use 1 to 5.
Everything Sample(int i) {
  Everything e;
  e.B = i % 2;
  e.I8 = int8_t(-i);
  // This value, like those of U16 and U32, has its top bit set: 201 is above the signed maximum of
  // 127, 60001 above 32767.
  e.U8 = uint8_t(200 + i);
  e.I16 = int16_t(-300 * i);
  e.U16 = uint16_t(60000 + i);
  e.I32 = -70000 * i;
  e.U32 = 4000000000u + uint32_t(i);
  // Multiples of 2.75 this small are exact in a float, so ExpectSame can compare with plain
  // equality.
  e.F32 = float(-2.75 * i);
  // I64 and U64 sit next to the ends of their ranges, where a detour through a double would lose
  // the low digits.
  e.I64 = std::numeric_limits<int64_t>::min() + i;
  e.U64 = std::numeric_limits<uint64_t>::max() - uint64_t(i);
  // Doubles of this size are 0.125 apart, so the half is held exactly; a float could not hold it.
  e.F64 = 1e15 + i + 0.5;
  e.N = -5 * i;
  e.UN = 1ull << 60;
  e.P = uintptr_t(0xABCDEF) + uintptr_t(i);
  e.C = i % 2 ? model_read_test::Color::Blue : model_read_test::Color::Red;
  // Nine bytes in a 16-byte column: the text must come back without padding.
  e.S16 = "sixteen-" + std::to_string(i);
  e.S32 = std::string(40, char('a' + i));  // cut to 32 bytes
  // Five bytes for four characters, as the last one takes two bytes in UTF-8.
  e.S64 = "caf\xC3\xA9";
  e.S128 = "";
  // Fills the column to its last byte, so nothing may be cut and no terminator would fit.
  e.S256 = std::string(256, 'z');
  e.Dyn = "a dynamic text";  // cut to 12 bytes
  // The zero in the middle must not end the data.
  e.Bytes = {uint8_t(i), 0, 7};
  return e;
}

// What Sample(i) reads back as: the documented losses applied.
Everything ReadBack(int i, uint64_t id) {
  Everything e = Sample(i);
  e.ID = id;
  // Forty letters become 32, and below "a dynamic text" becomes "a dynamic te". Every other field
  // is expected back unchanged.
  e.S32.resize(32);
  e.Dyn.resize(12);
  return e;
}

// EXPECT lets one run report every field that differs. A field added to Everything is checked only
// if it is added here and in Sample as well.
void ExpectSame(const Everything& got, const Everything& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.B, want.B);
  EXPECT_EQ(got.I8, want.I8);
  EXPECT_EQ(got.U8, want.U8);
  EXPECT_EQ(got.I16, want.I16);
  EXPECT_EQ(got.U16, want.U16);
  EXPECT_EQ(got.I32, want.I32);
  EXPECT_EQ(got.U32, want.U32);
  EXPECT_EQ(got.F32, want.F32);
  EXPECT_EQ(got.I64, want.I64);
  EXPECT_EQ(got.U64, want.U64);
  EXPECT_EQ(got.F64, want.F64);
  EXPECT_EQ(got.N, want.N);
  EXPECT_EQ(got.UN, want.UN);
  EXPECT_EQ(uintptr_t(got.P), uintptr_t(want.P));
  EXPECT_EQ(got.C, want.C);
  EXPECT_EQ(got.S16, want.S16);
  EXPECT_EQ(got.S32, want.S32);
  EXPECT_EQ(got.S64, want.S64);
  EXPECT_EQ(got.S128, want.S128);
  EXPECT_EQ(got.S256, want.S256);
  EXPECT_EQ(got.Dyn, want.Dyn);
  EXPECT_EQ(got.Bytes, want.Bytes);
}

TEST(ModelReadTest, EveryKindAndColumnTypeRoundTripsThroughAReopen) {
  testutil::TempDir dir;
  const std::string path = dir.File("all.db");
  {
    // The enclosing block destroys this database object before the same path is opened again.
    auto db = MustOpen(path);
    auto t = UseTable<Everything>(*db);
    ASSERT_TRUE(t) << t.error().Text();
    for (int i = 1; i <= 5; ++i) {
      // Insert writes the assigned key into the record, so it needs a variable of its own.
      Everything e = Sample(i);
      ASSERT_TRUE(t->Insert(e));
      EXPECT_EQ(e.ID, uint64_t(i));
    }
    // Read back before the first commit, from the page cache.
    auto got = t->Get(3);
    // Get answers in two layers: a false result is an error, an empty value inside a good result
    // means that no record has the key. The error text may be read only in the first case, hence
    // the conditional.
    ASSERT_TRUE(got && *got) << (got ? "missing" : got.error().Text());
    ExpectSame(**got, ReadBack(3, 3));
    ASSERT_TRUE(db->Close());
  }
  auto db = MustOpen(path);
  auto t = UseTable<Everything>(*db);
  ASSERT_TRUE(t);
  for (int i = 1; i <= 5; ++i) {
    auto got = t->Get(uint64_t(i));
    ASSERT_TRUE(got && *got) << i;
    ExpectSame(**got, ReadBack(i, uint64_t(i)));
  }
  auto all = t->Query().All();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  // Without OrderBy the rows are expected in key order, so record i stands at position i - 1.
  for (int i = 1; i <= 5; ++i) ExpectSame((*all)[i - 1], ReadBack(i, uint64_t(i)));
  auto none = t->Get(6);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(db->Close());
}

// Runs the same queries twice, first without and then with indexes on Age and Name, and expects
// the same rows in the same order both times.
TEST(ModelReadTest, QueriesAndAnIndexDeclaredOverStoredRecords) {
  testutil::TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  auto t = UseTable<Record>(*db, "people");
  ASSERT_TRUE(t);
  // Record i: Name "name<i % 10>", Age i % 50 - 10, Score i.
  auto person = [](int i) {
    Record r;
    r.Name = "name" + std::to_string(i % 10);
    r.Age = i % 50 - 10;
    // Score equals the key the table assigns, so a list of scores identifies the records, and a
    // predicate can test the key through Score.
    r.Score = i;
    return r;
  };
  for (int i = 1; i <= 1000; ++i) {
    Record r = person(i);
    ASSERT_TRUE(t->Insert(r));
  }
  // Returns the Score of each row found, in result order, whatever the query filters on.
  auto ages = [&](auto q) {
    std::vector<int64_t> out;
    auto rows = q.All();
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows)
      for (const Record& r : *rows) out.push_back(r.Score);
    return out;
  };
  // Computes the expected scores by testing all 1000 generated records, in ascending key order.
  // Queries without OrderBy must therefore match that order too.
  auto want = [&](auto pred) {
    std::vector<int64_t> out;
    for (int i = 1; i <= 1000; ++i)
      if (pred(person(i))) out.push_back(i);
    return out;
  };
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      ASSERT_TRUE(t->CreateIndex("Age"));
      ASSERT_TRUE(t->CreateIndex("Age")) << "a second time: nothing to do";
      ASSERT_TRUE(t->CreateIndex("Name"));
    }
    EXPECT_EQ(ages(t->Query().Where("Age", "<", -5)),
              want([](const Record& r) { return r.Age < -5; }));
    // Age of at least 30 means i % 50 is 40 or more, and "name3" leaves only 43: 20 records.
    EXPECT_EQ(ages(t->Query().Where("Age", ">=", 30).Where("Name", "=", "name3")),
              want([](const Record& r) { return r.Age >= 30 && r.Name == "name3"; }));
    // The key is addressed by its column name here and by its field name "ID" below. Records 1 and
    // 11 drop out, which leaves 18.
    EXPECT_EQ(ages(t->Query().Where("Name", "!=", "name1").Where("_id", "<=", 20)),
              want([](const Record& r) { return r.Name != "name1" && r.Score <= 20; }));
    // Age 7 belongs to 17, 67, ... 967. In descending order the offset skips 967 first, then the
    // limit takes the next three.
    EXPECT_EQ(ages(t->Query().Where("Age", "=", 7).OrderBy("Score", true).Limit(3).Offset(1)),
              (std::vector<int64_t>{917, 867, 817}));
    auto first = t->Query().Where("Name", "=", "name4").OrderBy("Age").OrderBy("ID", true).First();
    ASSERT_TRUE(first && *first);
    // name4: i = 4, 14, ...; the lowest age is -6 (i % 50 == 4), the last such i 954.
    EXPECT_EQ((*first)->Age, -6);
    EXPECT_EQ((*first)->Score, 954);
    // Count ignores the limit: 39 of every 50 records have a positive age, so the answer is 780
    // and not 1.
    auto n = t->Query().Where("Age", ">", 0).Limit(1).Count();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, int64_t(want([](const Record& r) { return r.Age > 0; }).size()));
    auto none = t->Query().Where("Name", "=", "nobody").First();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  // The unknown name is reported when the query runs, since Where only hands back the query.
  auto bad = t->Query().Where("Nope", "=", 1).All();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "vexa: query: unknown field Nope");
  auto noField = t->CreateIndex("Nope");
  ASSERT_FALSE(noField);
  // The core's error is still recognised beneath the context that the text shows in front of it.
  EXPECT_TRUE(noField.error().Is(core::ErrFieldNotFound));
  EXPECT_EQ(noField.error().Text(), "vexa: create index Nope: 字段未找到");
  ASSERT_TRUE(db->Close());
}

TEST(ModelReadTest, KeyRangeAndIndexedColumnOver100000RecordsReadThroughTheTrees) {
  testutil::TempDir dir;
  auto db = MustOpen(dir.File("big.db"));
  auto t = UseTable<Record>(*db, "big");
  ASSERT_TRUE(t);
  for (int i = 1; i <= 100000; ++i) {
    Record r;
    r.Name = "n";
    // Ages repeat every 4000 records, so each one occurs 25 times; 1234 belongs to 1234, 5234, ...
    // 97234.
    r.Age = i % 4000;
    r.Score = i;
    ASSERT_TRUE(t->Insert(r));
  }
  ASSERT_TRUE(t->CreateIndex("Age"));
  ASSERT_TRUE(db->Commit());
  // PageReads is a running total, so each step below notes it first and checks the difference.
  core::DB& core = internal::Core(*db);

  // A point lookup: one descent (root, leaf) and one data page.
  uint64_t before = core.PageReads();
  auto got = t->Get(77777);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Score, 77777);
  EXPECT_LE(core.PageReads() - before, 4u);

  // A key range of 50 records.
  before = core.PageReads();
  auto range = t->Query().Where("ID", ">", 60000).Where("ID", "<=", 60050).All();
  ASSERT_TRUE(range);
  EXPECT_EQ(range->size(), 50u);
  EXPECT_LE(core.PageReads() - before, 8u);

  // An indexed column: 25 records, a descent of the index and one lookup each.
  before = core.PageReads();
  auto byAge = t->Query().Where("Age", "=", 1234).All();
  ASSERT_TRUE(byAge);
  ASSERT_EQ(byAge->size(), 25u);
  for (const Record& r : *byAge) EXPECT_EQ(r.Age, 1234);
  // At most 104 reads, far fewer than the full scan at the end of this test needs.
  EXPECT_LE(core.PageReads() - before, 4u + 25u * 4u);

  // The last records by key: the primary index read from its end.
  before = core.PageReads();
  auto last = t->Query().OrderBy("ID", true).Limit(2).All();
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[0].Score, 100000);
  // The small bound holds only if reading stops after two records; sorting the whole table would
  // exceed it.
  EXPECT_LE(core.PageReads() - before, 5u);

  // Without an index the whole table is read, for comparison.
  before = core.PageReads();
  auto n = t->Query().Where("Score", "=", 5).Count();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // A lower bound this time: it shows that the counter registers a scan, which gives the upper
  // bounds above their meaning.
  EXPECT_GT(core.PageReads() - before, 500u);
  ASSERT_TRUE(db->Close());
}

TEST(ModelReadTest, TimeSeriesRecordsByTime) {
  testutil::TempDir dir;
  auto db = MustOpen(dir.File("ts.db"));
  auto t = UseTable<Tick>(*db);
  ASSERT_TRUE(t);
  // A fixed seed makes this generator yield the same times in every run.
  std::mt19937_64 rng(1);
  std::vector<uint64_t> times;
  for (int i = 0; i < 2000; ++i) {
    Tick k;
    // Times fall between 1000 and 100999 in no order, and with 2000 draws some may repeat.
    k.TS = 1000 + rng() % 100000;
    k.Value = i;
    times.push_back(k.TS);
    ASSERT_TRUE(t->Insert(k));
  }
  auto got = t->Get(times[1234]);
  ASSERT_TRUE(got && *got);
  // Only the time is compared, because another record may share it and be the one returned.
  EXPECT_EQ((*got)->TS, times[1234]);
  auto in = t->Query().Where("_ts", ">=", 20000).Where("_ts", "<", 30000).OrderBy("_ts").All();
  ASSERT_TRUE(in);
  std::vector<uint64_t> want, seen;
  for (uint64_t ts : times)
    if (ts >= 20000 && ts < 30000) want.push_back(ts);
  // Sorting keeps duplicates, so a repeated time must come back as often as it was inserted.
  std::sort(want.begin(), want.end());
  for (const Tick& k : *in) seen.push_back(k.TS);
  EXPECT_EQ(seen, want);
  // A B-tree index on a time-series table (timeseries_index_test.cc has the rest).
  ASSERT_TRUE(t->CreateIndex("Value"));
  auto one = t->Query().Where("Value", "=", 1234).All();
  ASSERT_TRUE(one);
  // Value is the loop counter and therefore unique, unlike the times.
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().TS, times[1234]);
  ASSERT_TRUE(db->Close());
}

TEST(ModelReadTest, KeysAreRowNumbers) {
  testutil::TempDir dir;
  auto db = MustOpen(dir.File("k.db"));
  auto t = UseTable<Record>(*db);
  ASSERT_TRUE(t);
  Record a;
  a.ID = 7;  // a key of its own that is not the row number: refused
  a.Name = "seven";
  EXPECT_TRUE(t->Insert(a).error().Is(ErrKeyNotNext));
  Record b;
  b.Name = "one";
  ASSERT_TRUE(t->Insert(b));
  // The refused insert used up no key, so the first stored record still gets 1.
  EXPECT_EQ(b.ID, 1u);
  auto one = t->Get(1);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->Name, "one");
  auto seven = t->Get(7);
  ASSERT_TRUE(seven);
  EXPECT_FALSE(*seven);

  // Without a base model the key is the row number.
  auto loose = UseTable<Loose>(*db);
  ASSERT_TRUE(loose);
  Loose l;
  l.A = -3;
  ASSERT_TRUE(loose->Insert(l));
  // The key is looked up as 1 because rows are numbered per table, and Loose has no field in which
  // Insert could return it.
  auto got = loose->Get(1);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->A, -3);
  ASSERT_TRUE(db->Close());
}

}  // namespace
}  // namespace vexa
