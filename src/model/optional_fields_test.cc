// std::optional fields and nullable columns through the model layer: nulls round
// trip in every column type; every read path (scan, index range and walk, key
// range, counts, sorts, aggregates) agrees with a plain model of rows that hold
// nulls; unique indexes let nulls through; updates to and from null move index
// entries and roll back; an optional field added to a table reads null in older rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include "testutil/testutil.h"

namespace optional_fields_test {

// Takes the value out of a Result and records a failure with the error's text. It uses EXPECT
// because gtest's ASSERT macros need a void function. The value is moved out, so the owning
// pointer that Open gives can be returned and calls can nest inside larger expressions.
template <class T>
T Must(vexa::Result<T> r) {
  EXPECT_TRUE(r) << r.error().Text();
  return std::move(*r);
}

// A record with one optional field for each column type, so that a single row can be null in every
// column at once.
struct Every : vexa::BaseModel {
  std::optional<uint8_t> U8;
  std::optional<int16_t> I16;
  std::optional<int32_t> I32;
  std::optional<int64_t> I64;
  std::optional<std::string> S16;
  std::optional<std::string> S256;
  std::optional<std::vector<uint8_t>> Dyn;
  std::optional<float> F32;
  std::optional<double> F64;
  std::optional<bool> B;
};
VEXA_MODEL(Every, vexa::base<vexa::BaseModel>, (U8, "1byte"), (I16, "2byte"), (I32, "4byte"),
           (I64, "8byte"), (S16, "16byte"), (S256, "256byte"), (Dyn, "dynamic"), (F32), (F64), (B));

TEST(OptionalFields, NullsAndValuesRoundTripInEveryColumnType) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("e.db")));
  auto t = Must(vexa::UseTable<Every>(*db, "every"));
  // Left as constructed, so every optional is empty.
  Every nulls;
  Every zeros;
  // Each field is present but holds the zero or empty value of its type. A layer that stored null
  // as zero, or read zero as null, would mix this row up with the one above.
  zeros.U8 = 0, zeros.I16 = 0, zeros.I32 = 0, zeros.I64 = 0, zeros.S16 = "", zeros.S256 = "";
  zeros.Dyn = std::vector<uint8_t>{}, zeros.F32 = 0, zeros.F64 = -0.0, zeros.B = false;
  Every values;
  // Values at the edges of their types where that matters: 255 is the largest uint8_t, INT64_MIN
  // the smallest int64_t, and S256 gets 256 characters to fill its declared width.
  values.U8 = 255, values.I16 = -2, values.I32 = -70000, values.I64 = INT64_MIN;
  values.S16 = "sixteen", values.S256 = std::string(256, 'x');
  values.Dyn = std::vector<uint8_t>{1, 2, 3}, values.F32 = 1.5f, values.F64 = -2.25;
  values.B = true;
  // The insertion order fixes the keys, and got[0], got[1] and got[2] below rely on it.
  for (Every* r : {&nulls, &zeros, &values}) ASSERT_TRUE(t.Insert(*r));
  ASSERT_TRUE(db->Close());

  // Opened again from the same path, so the rows are read from what Close left in the file. The
  // table handle has to be taken anew from the new DB.
  db = Must(vexa::DB::Open(dir.File("e.db")));
  t = Must(vexa::UseTable<Every>(*db, "every"));
  auto got = Must(t.Query().All());
  ASSERT_EQ(got.size(), 3u);
  const Every& n = got[0];
  // An optional in a condition tests presence, not value, so n.B is true here even for a stored
  // false.
  EXPECT_FALSE(n.U8 || n.I16 || n.I32 || n.I64 || n.S16 || n.S256 || n.Dyn || n.F32 || n.F64 ||
               n.B);
  const Every& z = got[1];
  ASSERT_TRUE(z.U8 && z.I16 && z.I32 && z.I64 && z.S16 && z.S256 && z.Dyn && z.F32 && z.F64 && z.B);
  EXPECT_EQ(*z.I64, 0);
  EXPECT_EQ(*z.S16, "");
  // -0.0 == 0.0 holds, so an equality check would miss a lost sign; signbit does not.
  EXPECT_TRUE(std::signbit(*z.F64)) << "-0.0 is a value, not a null";
  const Every& v = got[2];
  // Both sides are optionals, so a value that came back null fails here without being
  // dereferenced.
  EXPECT_EQ(v.U8, values.U8);
  EXPECT_EQ(v.I16, values.I16);
  EXPECT_EQ(v.I32, values.I32);
  EXPECT_EQ(v.I64, values.I64);
  EXPECT_EQ(v.S16, values.S16);
  EXPECT_EQ(v.S256, values.S256);
  EXPECT_EQ(v.Dyn, values.Dyn);
  EXPECT_EQ(v.F32, values.F32);
  EXPECT_EQ(v.F64, values.F64);
  EXPECT_EQ(v.B, values.B);
  // Each column: one null, two values.
  for (const char* f : {"U8", "I16", "I32", "I64", "S16", "S256", "Dyn", "F32", "F64", "B"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Must(t.Query().Where(f, "is null").Count()), 1);
    EXPECT_EQ(Must(t.Query().Where(f, "is not null").Count()), 2);
  }
  ASSERT_TRUE(db->Close());
}

// Three nullable columns of different kinds, and Group, which always has a value so that the
// aggregates below can be filtered by it.
struct Person : vexa::BaseModel {
  std::optional<int64_t> Age;
  std::optional<double> Score;
  std::optional<std::string> Name;
  int32_t Group = 0;
};
VEXA_MODEL(Person, vexa::base<vexa::BaseModel>, (Age, "8byte"), (Score), (Name, "32byte"),
           (Group, "4byte"));

// The rows as inserted, and what a query must give, computed on them.
struct Model {
  // Kept in insertion order, which is also ascending key order. ids() keeps that order, so only
  // the query's side of a comparison needs sorting.
  std::vector<Person> rows;

  template <class Pred>
  std::vector<uint64_t> ids(Pred pred) const {
    std::vector<uint64_t> out;
    for (const Person& p : rows) {
      if (pred(p)) out.push_back(p.ID);
    }
    return out;
  }
};

template <class R>
std::vector<uint64_t> idsOf(const std::vector<R>& rows) {
  std::vector<uint64_t> out;
  for (const R& p : rows) out.push_back(p.ID);
  return out;
}

// Works on its own copy. It lets a result be compared by its keys alone, whatever order the read
// path returned them in.
std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(OptionalFields, EveryReadPathAgreesWithAPlainModelOfRowsWithNulls) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("p.db")));
  auto t = Must(vexa::UseTable<Person>(*db, "person"));
  Model m;
  // A fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    Person p;
    // About one age in three is null; the others run from -10 to 29, so ages repeat and sorts meet
    // ties. The cast comes before the subtraction because rng() is unsigned: 3 - 10 must give -7,
    // not wrap.
    if (rng() % 3 != 0) p.Age = int64_t(rng() % 40) - 10;
    // Quarter steps from 0 to 24.75 are exact in binary, so their sums do not depend on the order
    // of adding.
    if (rng() % 4 != 0) p.Score = double(rng() % 100) / 4;
    // Names run from n0 to n19 and compare as text, so n10 to n19 sort before n3.
    if (rng() % 2 != 0) p.Name = "n" + std::to_string(rng() % 20);
    p.Group = int32_t(rng() % 3);
    ASSERT_TRUE(t.Insert(p));
    // Copied only after Insert, which fills in the ID that the model's answers are made of.
    m.rows.push_back(p);
  }
  auto age = [](const Person& p) { return p.Age; };
  struct Case {
    const char* field;
    const char* op;
    // Compared only by the operators that take a value; the two null tests ignore it.
    int64_t value;
  };
  // Zero lies inside the range of ages, so a null wrongly read as 0 would show up in "=" 0, "<" 5
  // and ">=" 0.
  const Case cases[] = {
      {"Age", "=", 0},  {"Age", "!=", 0}, {"Age", "<", 5},       {"Age", "<=", -3},
      {"Age", ">", 10}, {"Age", ">=", 0}, {"Age", "is null", 0}, {"Age", "is not null", 0},
  };
  auto want = [&](const Case& c) {
    return m.ids([&](const Person& p) {
      const std::string op = c.op;
      if (op == "is null") return !age(p);
      if (op == "is not null") return age(p).has_value();
      // A null meets no comparison, not even "!=". This must come before the dereference below.
      if (!age(p)) return false;
      const int64_t a = *age(p);
      if (op == "=") return a == c.value;
      if (op == "!=") return a != c.value;
      if (op == "<") return a < c.value;
      if (op == "<=") return a <= c.value;
      if (op == ">") return a > c.value;
      return a >= c.value;
    });
  };
  // The same cases run twice over the same rows, first with no index and then with one on Age, so
  // both ways of reading must give the same answers.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "scan" : "index");
    if (pass == 1) {
      // Built over rows that already exist, so the nulls among them have to be indexed too.
      ASSERT_TRUE(t.CreateIndex("Age"));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.field) + " " + c.op + " " + std::to_string(c.value));
      const std::string op = c.op;
      auto q = t.Query();
      if (op == "is null" || op == "is not null") {
        q.Where(c.field, op);
      } else {
        q.Where(c.field, op, c.value);
      }
      const auto expect = want(c);
      EXPECT_EQ(sorted(idsOf(Must(q.All()))), expect);
      EXPECT_EQ(Must(q.Count()), int64_t(expect.size()));
      // With the key range path in front: only keys above 100.
      auto ranged = q;
      // Added to a copy, so q keeps its single condition. Of the keys 1 to 300 this leaves 101 to
      // 300.
      ranged.Where("ID", ">", 100);
      std::vector<uint64_t> above;
      for (uint64_t id : expect) {
        if (id > 100) above.push_back(id);
      }
      EXPECT_EQ(sorted(idsOf(Must(ranged.All()))), above);
    }
    // Ordered by Age: nulls first ascending (last descending), ties in key order;
    // with a limit the index is walked, without one the rows are sorted.
    std::vector<Person> byAge = m.rows;
    // An empty optional compares less than any value, so nulls come before -10. The sort must be
    // stable to keep equal ages in key order.
    std::stable_sort(byAge.begin(), byAge.end(),
                     [](const Person& a, const Person& b) { return a.Age < b.Age; });
    const auto asc = idsOf(byAge);
    EXPECT_EQ(idsOf(Must(t.Query().OrderBy("Age").All())), asc);
    auto first10 = idsOf(Must(t.Query().OrderBy("Age").Limit(10).All()));
    EXPECT_EQ(first10, std::vector<uint64_t>(asc.begin(), asc.begin() + 10));
    auto desc = idsOf(Must(t.Query().OrderBy("Age", true).Limit(5).All()));
    std::vector<Person> byAgeDesc = m.rows;
    // The arguments are swapped instead of reversing the ascending list, which puts nulls last and
    // still leaves ties in key order.
    std::stable_sort(byAgeDesc.begin(), byAgeDesc.end(),
                     [](const Person& a, const Person& b) { return b.Age < a.Age; });
    auto descAll = idsOf(byAgeDesc);
    // Ties among equal ages may come in either key order: compare the ages.
    for (size_t i = 0; i < desc.size(); ++i)
      EXPECT_EQ(m.rows[desc[i] - 1].Age, m.rows[descAll[i] - 1].Age);
  }
  // Aggregates skip nulls: the count is of non-null values.
  for (int g = 0; g < 3; ++g) {
    SCOPED_TRACE(g);
    int64_t count = 0, sum = 0;
    double fsum = 0;
    int64_t fcount = 0;
    for (const Person& p : m.rows) {
      if (p.Group != g) continue;
      // The comma keeps both steps under the condition. It tests presence, so an age of 0 is
      // counted while a null is not.
      if (p.Age) ++count, sum += *p.Age;
      if (p.Score) ++fcount, fsum += *p.Score;
    }
    auto s = Must(t.Query().Where("Group", "=", g).Stats("Age"));
    EXPECT_EQ(s.Count, count);
    // std::get also checks the type held: an integer column must sum to int64_t, and Score below
    // to double.
    EXPECT_EQ(std::get<int64_t>(s.Sum), sum);
    auto f = Must(t.Query().Where("Group", "=", g).Stats("Score"));
    EXPECT_EQ(f.Count, fcount);
    EXPECT_DOUBLE_EQ(std::get<double>(f.Sum), fsum);
  }
  // Text: comparisons skip nulls, "" is a value.
  EXPECT_EQ(sorted(idsOf(Must(t.Query().Where("Name", "<", "n3").All()))),
            m.ids([](const Person& p) { return p.Name && *p.Name < "n3"; }));
  ASSERT_TRUE(db->Close());
}

struct Reading : vexa::TimeSeriesModel {
  int32_t Sensor = 0;
  std::optional<double> Temp;
};
VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Sensor, "4byte"), (Temp));

// The time paths (time order, a time range, the newest first) and their counts and
// aggregates agree with the readings as inserted.
TEST(OptionalFields, TimeSeriesReadsAgreeWithAPlainModel) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("r.db")));
  auto t = Must(vexa::UseTable<Reading>(*db, "reading"));
  std::vector<Reading> rows;
  for (int i = 0; i < 200; ++i) {
    Reading r;
    // Times run from 1000 to 1199, one for each reading and in rising order.
    r.TS = 1000 + uint64_t(i);
    r.Sensor = i % 4;
    // Every third reading, starting with the first, has no temperature: 67 of the 200. The others
    // lie between -5 and 11, so some fall below zero.
    if (i % 3 != 0) r.Temp = double(i % 17) - 5;
    ASSERT_TRUE(t.Insert(r));
    rows.push_back(r);
  }
  auto count = [&](auto pred) { return int64_t(std::count_if(rows.begin(), rows.end(), pred)); };
  EXPECT_EQ(Must(t.Query().Where("Temp", "is null").Count()),
            count([](const Reading& r) { return !r.Temp; }));
  EXPECT_EQ(Must(t.Query().Where("Temp", "<", 0.0).Count()),
            count([](const Reading& r) { return r.Temp && *r.Temp < 0; }));
  // Of the 100 readings from 1100 on, 33 are null (i = 102, 105, up to 198), which leaves 67.
  EXPECT_EQ(Must(t.Query().Where("TS", ">=", 1100).Where("Temp", "is not null").Count()),
            count([](const Reading& r) { return r.TS >= 1100 && r.Temp; }));
  auto newest = Must(t.Query().Where("Temp", "is null").Last());
  ASSERT_TRUE(newest);
  // The last multiple of 3 below 200 is 198, so the newest reading, 1199, has a value and must be
  // passed over.
  EXPECT_EQ(newest->TS, 1198u);
  EXPECT_FALSE(newest->Temp);
  auto s = Must(t.Query().Where("Sensor", "=", 1).Stats("Temp"));
  // Sensor 1 has 50 readings, 16 of them null (i = 9, 21, up to 189), so the count is 34.
  EXPECT_EQ(s.Count, count([](const Reading& r) { return r.Sensor == 1 && r.Temp; }));
  ASSERT_TRUE(db->Close());
}

struct Account : vexa::BaseModel {
  std::optional<std::string> Email;
  std::optional<int32_t> Badge;
};
VEXA_MODEL(Account, vexa::base<vexa::BaseModel>, (Email, "32byte"), (Badge, "4byte"));

TEST(OptionalFields, UniqueIndexesLetNullsThroughAndRefuseEqualValues) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("u.db")));
  auto t = Must(vexa::UseTable<Account>(*db, "account"));
  // Three rows without an email before the index, two after: never a collision.
  for (int i = 0; i < 3; ++i) {
    Account a;
    ASSERT_TRUE(t.Insert(a));
  }
  // The second argument makes the index unique. Building it has to accept the three nulls already
  // stored.
  ASSERT_TRUE(t.CreateIndex("Email", true));
  ASSERT_TRUE(t.CreateIndex("Badge", true));
  for (int i = 0; i < 2; ++i) {
    Account a;
    ASSERT_TRUE(t.Insert(a));
  }
  Account x;
  x.Email = "x@example.org";
  x.Badge = 0;
  ASSERT_TRUE(t.Insert(x));
  Account again;
  again.Email = "x@example.org";
  // The Badge of this record is null, so only the email can collide.
  auto refused = t.Insert(again);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(vexa::ErrDuplicateKey));
  Account zeroBadge;
  zeroBadge.Badge = 0;  // 0 is a value: it collides with x's, a null would not
  EXPECT_FALSE(t.Insert(zeroBadge));
  // Three rows from before the indexes and two from after. The refused zeroBadge has no email
  // either, so a sixth here would mean it had been stored.
  EXPECT_EQ(Must(t.Query().Where("Email", "is null").Count()), 5);
  EXPECT_EQ(Must(t.Query().Where("Email", "=", "x@example.org").Count()), 1);
  // An update to null leaves the value free for another row.
  x.Email.reset();
  ASSERT_TRUE(t.Update(x));
  // The same record that was refused above now goes in, since x no longer holds the email.
  ASSERT_TRUE(t.Insert(again));
  EXPECT_EQ(Must(t.Query().Where("Email", "is null").Count()), 6);
  ASSERT_TRUE(db->Close());
}

TEST(OptionalFields, UpdatesToAndFromNullMoveIndexEntriesAndRollBack) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("m.db")));
  auto t = Must(vexa::UseTable<Person>(*db, "person"));
  ASSERT_TRUE(t.CreateIndex("Age"));
  Person a, b;
  a.Age = 30;
  ASSERT_TRUE(t.Insert(a));
  ASSERT_TRUE(t.Insert(b));
  // Gives the keys of the rows aged 30 and of those with no age, queried afresh on each call. A
  // stale index entry would leave a key in the wrong list or in both.
  auto ages = [&] {
    return std::pair{idsOf(Must(t.Query().Where("Age", "=", 30).All())),
                     idsOf(Must(t.Query().Where("Age", "is null").All()))};
  };
  EXPECT_EQ(ages(), (std::pair{std::vector<uint64_t>{1}, std::vector<uint64_t>{2}}));
  // Swap: a to null, b to 30.
  a.Age.reset();
  b.Age = 30;
  ASSERT_TRUE(t.Update(a));
  ASSERT_TRUE(t.Update(b));
  EXPECT_EQ(ages(), (std::pair{std::vector<uint64_t>{2}, std::vector<uint64_t>{1}}));
  // Reads by key as well, so the stored records are checked beside the index queries.
  EXPECT_FALSE(Must(t.Get(1))->Age);
  EXPECT_EQ(Must(t.Get(2))->Age, 30);
  {
    auto txn = Must(db->Begin());
    a.Age = 30;
    b.Age.reset();
    ASSERT_TRUE(t.Update(a));
    ASSERT_TRUE(t.Update(b));
    // Queries made while the transaction is open see its own updates.
    EXPECT_EQ(ages(), (std::pair{std::vector<uint64_t>{1}, std::vector<uint64_t>{2}}));
    // This restores the table, not the variables: a still holds 30 and b null. The checks that
    // follow therefore read from the table.
    ASSERT_TRUE(txn.Rollback());
  }
  EXPECT_EQ(ages(), (std::pair{std::vector<uint64_t>{2}, std::vector<uint64_t>{1}}));
  EXPECT_FALSE(Must(t.Get(1))->Age);
  ASSERT_TRUE(db->Close());
}

// V1, V2 and V3 are successive shapes of one table, "t", each opened over the rows that the
// earlier ones wrote.
struct V1 : vexa::BaseModel {
  int64_t A = 0;
};
VEXA_MODEL(V1, vexa::base<vexa::BaseModel>, (A, "8byte"));
struct V2 : vexa::BaseModel {
  int64_t A = 0;
  std::optional<int32_t> Extra;
};
VEXA_MODEL(V2, vexa::base<vexa::BaseModel>, (A, "8byte"), (Extra, "4byte"));
struct V3 : vexa::BaseModel {
  std::optional<int64_t> A;  // the stored column stays not nullable
};
VEXA_MODEL(V3, vexa::base<vexa::BaseModel>, (A, "8byte"));

TEST(OptionalFields, AnOptionalFieldAddedLaterReadsNullInOlderRows) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("s.db")));
  {
    auto t = Must(vexa::UseTable<V1>(*db, "t"));
    V1 r;
    r.A = 1;
    ASSERT_TRUE(t.Insert(r));
  }
  // Opening the table with the wider record adds the column; the row stored through V1 is not
  // written again here.
  auto t = Must(vexa::UseTable<V2>(*db, "t"));
  V2 r;
  r.A = 2;
  // An explicit 0, to be told apart from the null that the older row reads.
  r.Extra = 0;
  ASSERT_TRUE(t.Insert(r));
  auto rows = Must(t.Query().All());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].Extra) << "written before the column existed";
  EXPECT_EQ(rows[1].Extra, 0);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "scan" : "index");
    if (pass == 1) {
      // A unique index over one null and one 0, which must not count as equal.
      ASSERT_TRUE(t.CreateIndex("Extra", true));
    }
    EXPECT_EQ(idsOf(Must(t.Query().Where("Extra", "is null").All())), std::vector<uint64_t>{1});
    EXPECT_EQ(idsOf(Must(t.Query().Where("Extra", "=", 0).All())), std::vector<uint64_t>{2});
    // Only the row holding 0 matches; the older row would make it 2 if its missing value were
    // taken for 0.
    EXPECT_EQ(Must(t.Query().Where("Extra", "<", 5).Count()), 1);
  }
  // A field made optional over a column that is not nullable: its values read as
  // present; strict mode refuses the model.
  auto v3 = Must(vexa::UseTable<V3>(*db, "t"));
  auto all = Must(v3.Query().All());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].A, 1);
  ASSERT_TRUE(db->Close());
  auto strict = Must(vexa::DB::Open(dir.File("s.db"), vexa::Options{.Strict = true}));
  // Not wrapped in Must, because the refusal is the expected result. The same model was accepted
  // above without Strict.
  auto refused = vexa::UseTable<V3>(*strict, "t");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(vexa::ErrColumnTypeDiffers));
  ASSERT_TRUE(strict->Close());
}

}  // namespace optional_fields_test
