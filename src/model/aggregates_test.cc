// Aggregates of typed queries (Stats, Sum, Min, Max, Avg, GroupBy, GroupByTime and
// the first and last record of each group), each checked against a plain
// computation over the rows the test inserted: a table of small cases for the edges
// (empty, one row, negative numbers, integer sums beyond 64 bits, NaN, -0.0,
// conditions) and random readings for the groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <vexa/db.h>
#include <vexa/model.h>
#include <vexa/table.h>
#include "testutil/testutil.h"

namespace aggregates_test {

// Has a signed, an unsigned and a floating-point field, one for each kind of sum modelStats
// computes, and a text field that Sum must refuse.
struct Item : vexa::BaseModel {
  int64_t Delta = 0;
  uint64_t Big = 0;
  double F = 0;
  std::string Name;
};
VEXA_MODEL(Item, vexa::base<vexa::BaseModel>, (Delta, "8byte"), (Big, "8byte"), (F), (Name));

// A time-ordered row, whose time TS comes from the base. Sensor is 32 bits wide, but its group
// keys are expected as int64_t.
struct Reading : vexa::TimeSeriesModel {
  int32_t Sensor = 0;
  double Temp = 0;
  std::string Site;
};
VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Sensor, "4byte"), (Temp), (Site, "16byte"));

}  // namespace aggregates_test

namespace vexa {
namespace {

using aggregates_test::Item;
using aggregates_test::Reading;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// The aggregates of `values` (in the query's order), computed the plain way; `zero`
// is the sum of no value.
FieldStats modelStats(const std::vector<Number>& values, Number zero) {
  FieldStats s;
  // Set before the return for no values, so an empty result still has a sum of the field's own
  // kind, while Avg, Min, Max, First and Last stay unset.
  s.Sum = zero;
  s.Count = int64_t(values.size());
  if (values.empty()) return s;
  s.First = values.front();
  s.Last = values.back();
  // The first value decides for all of them, so a list must hold values of one kind; each caller
  // fills it from a single field.
  if (std::holds_alternative<double>(values[0])) {
    double sum = 0;
    for (const Number& n : values) {
      const double d = std::get<double>(n);
      sum += d;
      // NaN is left out of Min and Max only after it has entered the sum, and it still counts in
      // the average. For 3.5, NaN, -1 the minimum is -1, the maximum 3.5, the count 3, and sum and
      // average are NaN.
      if (std::isnan(d)) continue;
      // The strict comparison keeps the first of equal values. For -0.0, 0.0, -0.0 both Min and
      // Max stay -0.0, and sameNumber checks that sign.
      if (!s.Min || d < std::get<double>(*s.Min)) s.Min = d;
      if (!s.Max || d > std::get<double>(*s.Max)) s.Max = d;
    }
    s.Sum = sum;
    s.Avg = sum / double(values.size());
    return s;
  }
  // 128 bits hold every running total here, so only the final sum decides the result's type, not a
  // value passed on the way.
  __extension__ __int128 sum = 0;
  for (const Number& n : values) {
    sum += std::holds_alternative<int64_t>(n) ? __int128(std::get<int64_t>(n))
                                              : __int128(std::get<uint64_t>(n));
    // Comparing variants looks at the held type first and then the value; with one type in the
    // list this is plain number order.
    if (!s.Min || n < *s.Min) s.Min = n;
    if (!s.Max || *s.Max < n) s.Max = n;
  }
  const bool isSigned = std::holds_alternative<int64_t>(values[0]);
  // The integer type is kept as long as the total fits it. The largest int64_t plus 10 minus 20
  // ends at 2^63 - 11 and stays an integer, while the smallest plus -1 becomes a double.
  if (isSigned && sum >= kMin64 && sum <= kMax64) {
    s.Sum = int64_t(sum);
  } else if (!isSigned && sum <= __int128(kMaxU64)) {
    s.Sum = uint64_t(sum);
  } else {
    s.Sum = double(sum);
  }
  // The average is a double even when the sum is an integer: -3, -10 and 4 give the sum -9 and the
  // average -3.0.
  s.Avg = double(sum) / double(values.size());
  return s;
}

// Numbers equal as stored: NaN equals NaN, -0.0 differs from 0.0.
bool sameNumber(const Number& a, const Number& b) {
  // The type is part of the comparison: a signed 6 equals neither an unsigned 6 nor 6.0, so a sum
  // returned in the wrong type fails.
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    const double y = std::get<double>(b);
    // The sign of a NaN is ignored. The sign bit is compared for other values because == takes
    // -0.0 and 0.0 as equal.
    return std::isnan(*x) ? std::isnan(y) : (*x == y && std::signbit(*x) == std::signbit(y));
  }
  return a == b;
}

std::string show(const std::optional<Number>& n) {
  if (!n) return "none";
  // Doubles print with six decimals, so this text is a rounded view; exact checks go through
  // sameNumber.
  return std::visit([](auto x) { return std::to_string(x); }, *n);
}

void expectStats(const FieldStats& got, const FieldStats& want, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.Count, want.Count);
  EXPECT_TRUE(sameNumber(got.Sum, want.Sum)) << show(got.Sum) << " want " << show(want.Sum);
  EXPECT_EQ(got.Avg.has_value(), want.Avg.has_value());
  if (got.Avg && want.Avg) {
    EXPECT_TRUE(sameNumber(*got.Avg, *want.Avg)) << *got.Avg << " want " << *want.Avg;
  }
  // g and w point to optionals, so *g asks whether there is a value and **g is the number.
  // Presence is compared first, and the numbers only when both sides have one.
  for (auto [g, w, name] : {std::tuple{&got.Min, &want.Min, "min"},
                            {&got.Max, &want.Max, "max"},
                            {&got.First, &want.First, "first"},
                            {&got.Last, &want.Last, "last"}}) {
    EXPECT_EQ(g->has_value(), w->has_value()) << name;
    if (*g && *w) {
      EXPECT_TRUE(sameNumber(**g, **w)) << name << ": " << show(*g) << " want " << show(*w);
    }
  }
}

// Opens a database in a temporary directory and fills one table "t" with the given rows in their
// order, which the tests then take as key order for Item.
template <class T>
struct Fixture {
  explicit Fixture(const std::vector<T>& rows) {
    auto d = DB::Open(dir.File("a.db"));
    // A constructor cannot use the ASSERT macros, which return from a void function, so failures
    // are recorded with EXPECT.
    EXPECT_TRUE(d) << d.error().Text();
    db = std::move(*d);
    db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    auto t = UseTable<T>(*db, "t");
    EXPECT_TRUE(t) << t.error().Text();
    table.emplace(std::move(*t));
    // Each row is copied before it is inserted, so the caller's rows stay as given and can feed
    // the model.
    for (T r : rows) {
      auto ok = table->Insert(r);
      EXPECT_TRUE(ok) << ok.error().Text();
    }
  }
  // Members are destroyed in reverse order: the table goes before its database, and the database
  // before the directory that holds its file.
  testutil::TempDir dir;
  std::unique_ptr<DB> db;
  std::optional<Table<T>> table;
};

Item item(int64_t delta, uint64_t big, double f, std::string name = "x") {
  Item i;
  i.Delta = delta;
  i.Big = big;
  i.F = f;
  i.Name = std::move(name);
  return i;
}

// Each field's aggregates over the rows with Delta above `above` (none: every row),
// against the model over the rows in key order.
TEST(Aggregates, FieldStatsAgainstModel) {
  struct Case {
    const char* name;
    std::vector<Item> rows;
    std::optional<int64_t> above;
  };
  // The integer cases lie on both sides of the type limits, so that each branch choosing the sum's
  // type is taken. The float cases tell apart values that == would confuse or never match: NaN,
  // the two zeros and infinities of opposite sign, whose sum is NaN.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"one row", {item(-7, 9, 2.5)}, std::nullopt},
      {"negative numbers", {item(-3, 1, -1.5), item(-10, 2, -0.25), item(4, 3, 8)}, std::nullopt},
      {"signed sum beyond 64 bits",
       {item(kMax64, 0, 0), item(kMax64, 0, 0), item(5, 0, 0)},
       std::nullopt},
      {"signed sum back within 64 bits",
       {item(kMax64, 0, 0), item(10, 0, 0), item(-20, 0, 0)},
       std::nullopt},
      {"signed sum below -2^63", {item(kMin64, 0, 0), item(-1, 0, 0)}, std::nullopt},
      {"unsigned sum beyond 64 bits", {item(0, kMaxU64, 0), item(0, 2, 0)}, std::nullopt},
      {"NaN among floats", {item(1, 1, 3.5), item(2, 2, kNaN), item(3, 3, -1)}, std::nullopt},
      {"only NaN", {item(1, 1, kNaN), item(2, 2, -kNaN)}, std::nullopt},
      {"-0.0 and 0.0", {item(1, 1, -0.0), item(2, 2, 0.0), item(3, 3, -0.0)}, std::nullopt},
      {"infinities", {item(1, 1, INFINITY), item(2, 2, -INFINITY)}, std::nullopt},
      {"condition", {item(-3, 1, 1), item(5, 2, 2), item(9, 3, 4), item(0, 4, 8)}, 0},
      {"condition matching nothing", {item(1, 1, 1), item(2, 2, 2)}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture<Item> fx(c.rows);
    auto q = fx.table->Query();
    // The result is dropped because Where changes q itself; the same query then serves every field
    // and every single aggregate below.
    if (c.above) q.Where("Delta", ">", *c.above);
    std::vector<Number> delta, big, f;
    for (const Item& r : c.rows) {
      // The opposite of the query's condition: with 0 as the bound, -3 and 0 are skipped and 5 and
      // 9 remain.
      if (c.above && r.Delta <= *c.above) continue;
      delta.push_back(r.Delta);
      big.push_back(r.Big);
      f.push_back(r.F);
    }
    for (auto [field, values] : {std::pair{"Delta", &delta}, {"Big", &big}, {"F", &f}}) {
      auto s = q.Stats(field);
      ASSERT_TRUE(s) << s.error().Text();
      // An empty list cannot tell its type, so the expected zero is chosen by field name. The name
      // is turned into a string to compare the text and not the pointers.
      const Number zero = field == std::string("Delta") ? Number(int64_t{0})
                          : field == std::string("Big") ? Number(uint64_t{0})
                                                        : Number(0.0);
      const FieldStats want = modelStats(*values, zero);
      expectStats(*s, want, field);
      // The single aggregates agree with Stats.
      auto sum = q.Sum(field);
      auto min = q.Min(field);
      auto max = q.Max(field);
      auto avg = q.Avg(field);
      ASSERT_TRUE(sum && min && max && avg);
      EXPECT_TRUE(sameNumber(*sum, s->Sum));
      // Compared as text because either side may be absent; two missing values both read "none".
      EXPECT_EQ(show(*min), show(s->Min));
      EXPECT_EQ(show(*max), show(s->Max));
      EXPECT_EQ(avg->has_value(), s->Avg.has_value());
    }
  }
}

// First and Last follow the query's order, offset and limit; the rows' key order
// without an order.
TEST(Aggregates, FirstAndLastFollowTheQueryOrder) {
  // The smallest and largest values are in the middle, so First and Last cannot pass by returning
  // Min and Max.
  Fixture<Item> fx({item(5, 0, 0), item(-2, 0, 0), item(9, 0, 0), item(1, 0, 0)});
  auto plain = fx.table->Query().Stats("Delta");
  ASSERT_TRUE(plain);
  EXPECT_EQ(show(plain->First), "5");
  EXPECT_EQ(show(plain->Last), "1");
  // The second argument asks for descending order, so 9 comes first and -2 last.
  auto ordered = fx.table->Query().OrderBy("Delta", true).Stats("Delta");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(show(ordered->First), "9");
  EXPECT_EQ(show(ordered->Last), "-2");
  // In ascending order the values are -2, 1, 5, 9; skipping one and taking two leaves 1 and 5,
  // whose sum is 6.
  auto limited = fx.table->Query().OrderBy("Delta").Offset(1).Limit(2).Stats("Delta");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->Count, 2);
  EXPECT_TRUE(sameNumber(limited->Sum, int64_t{6}));
}

// Random readings: every grouped form against the model, with and without
// conditions, over buckets of several widths.
struct ReadingModel {
  std::vector<Reading> rows;  // in time order (equal times in insert order)

  // Keeps the time order of the rows, so the front and back of the result are the expected First
  // and Last.
  std::vector<Reading> matching(const std::function<bool(const Reading&)>& keep) const {
    std::vector<Reading> out;
    for (const Reading& r : rows) {
      if (keep(r)) out.push_back(r);
    }
    return out;
  }
};

// The map yields its keys in ascending order, which is the order expected of the groups. Rows are
// appended as they come, so each group stays in time order when its input is.
template <class Key>
std::map<Key, std::vector<Reading>> groupRows(const std::vector<Reading>& rows,
                                              const std::function<Key(const Reading&)>& key) {
  std::map<Key, std::vector<Reading>> groups;
  for (const Reading& r : rows) groups[key(r)].push_back(r);
  return groups;
}

std::vector<Number> temps(const std::vector<Reading>& rows) {
  std::vector<Number> out;
  for (const Reading& r : rows) out.push_back(r.Temp);
  return out;
}

template <class Key>
void expectGroups(const Result<std::vector<GroupStats>>& got,
                  const std::map<Key, std::vector<Reading>>& want, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(got) << got.error().Text();
  // Must hold before the loop, which steps through both sides together and indexes the result by
  // position.
  ASSERT_EQ(got->size(), want.size());
  size_t i = 0;
  for (const auto& [key, rows] : want) {
    const GroupStats& g = (*got)[i++];
    // Stops here on a wrong key type, since std::get would throw on the next line.
    ASSERT_TRUE(std::holds_alternative<Key>(g.Key));
    EXPECT_EQ(std::get<Key>(g.Key), key);
    expectStats(g.Stats, modelStats(temps(rows), 0.0), what);
  }
}

TEST(Aggregates, GroupsAgainstModel) {
  // A fixed seed gives the same numbers in every run, so a failure can be repeated.
  std::mt19937_64 rng(26);
  // Distinct times from 1 (0 would be given the next row number), inserted out of
  // order; rows of equal time are the time-stream tests' business.
  std::vector<uint64_t> times(5000);
  std::iota(times.begin(), times.end(), 1);
  std::shuffle(times.begin(), times.end(), rng);
  std::vector<Reading> inserted;
  // Takes the first 600 of the 5000 shuffled times, which leaves gaps between rows and keeps the
  // times distinct.
  for (int i = 0; i < 600; ++i) {
    Reading r;
    r.TS = times[i];
    // The remainder 0 to 4 is cast before 2 is subtracted, giving -2 to 2; subtracting from the
    // unsigned value would wrap around.
    r.Sensor = int32_t(rng() % 5) - 2;
    // About one reading in fifty is NaN. The others are multiples of 1/8 from -250 to 249.875,
    // which a double holds exactly, as it does their sums, so the order of adding cannot change
    // the result.
    r.Temp = rng() % 50 == 0 ? kNaN : double(int64_t(rng() % 4000) - 2000) / 8;
    r.Site = rng() % 2 ? "north" : "south";
    inserted.push_back(r);
  }
  // Readings at the edges of buckets 60 wide, and at the top of the time range (the
  // time index takes times below 2^63).
  for (uint64_t ts : {uint64_t{5040}, uint64_t{5099}, uint64_t{5100}, uint64_t{5159},
                      uint64_t(kMax64) - 1, uint64_t(kMax64)}) {
    // With width 60, times 5040 and 5099 are the first and last of one bucket, 5100 and 5159 of
    // the next. None of these times collides with the random ones, which end at 5000.
    Reading r;
    r.TS = ts;
    r.Sensor = 1;
    r.Temp = double(ts % 7);
    r.Site = "edge";
    inserted.push_back(r);
  }
  Fixture<Reading> fx(inserted);
  ReadingModel model{inserted};
  // The table was filled out of order, while the model needs time order for its first and last
  // records.
  std::stable_sort(model.rows.begin(), model.rows.end(),
                   [](const Reading& a, const Reading& b) { return a.TS < b.TS; });

  // One condition in two forms, as a query and as a test on a row. Both must select the same rows,
  // or the comparison with the model means nothing.
  struct Filter {
    const char* name;
    std::function<Query<Reading>(Query<Reading>)> apply;
    std::function<bool(const Reading&)> keep;
  };
  // The last filter asks for a time above the largest uint64_t, which no row can have, so it
  // checks that no rows give no groups.
  const Filter filters[] = {
      {"all", [](Query<Reading> q) { return q; }, [](const Reading&) { return true; }},
      {"time range",
       [](Query<Reading> q) { return q.Where("TS", ">=", 1000).Where("TS", "<", 3000); },
       [](const Reading& r) { return r.TS >= 1000 && r.TS < 3000; }},
      {"sensor", [](Query<Reading> q) { return q.Where("Sensor", "=", -1); },
       [](const Reading& r) { return r.Sensor == -1; }},
      {"nothing", [](Query<Reading> q) { return q.Where("TS", ">", kMaxU64); },
       [](const Reading&) { return false; }},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.name);
    const std::vector<Reading> rows = model.matching(f.keep);
    auto q = f.apply(fx.table->Query());
    expectStats(*q.Stats("Temp"), modelStats(temps(rows), 0.0), "ungrouped");

    // The model's key is widened to int64_t because expectGroups also checks the type of the key.
    expectGroups(q.GroupBy("Sensor").Stats("Temp"),
                 groupRows<int64_t>(rows, [](const Reading& r) { return int64_t(r.Sensor); }),
                 "by sensor");
    expectGroups(q.GroupBy("Site").Stats("Temp"),
                 groupRows<std::string>(rows, [](const Reading& r) { return r.Site; }), "by site");
    // Width 1 puts each row in its own group, as the times are distinct. Width 2^63 - 1 puts the
    // row with exactly that time in a second bucket, and the largest width leaves a single bucket
    // starting at 0.
    for (uint64_t width :
         {uint64_t{1}, uint64_t{7}, uint64_t{60}, uint64_t{1000}, uint64_t(kMax64), kMaxU64}) {
      // A bucket is named by its first time: 5099 with width 60 leaves the remainder 59 and
      // belongs to 5040.
      expectGroups(q.GroupByTime(width).Stats("Temp"),
                   groupRows<uint64_t>(rows, [&](const Reading& r) { return r.TS - r.TS % width; }),
                   "by time " + std::to_string(width));
    }

    // Counts only, and the first and last record of each group.
    auto counts = q.GroupBy("Sensor").Stats();
    auto records = q.GroupBy("Sensor").Records();
    ASSERT_TRUE(counts && records);
    const auto bySensor =
        groupRows<int64_t>(rows, [](const Reading& r) { return int64_t(r.Sensor); });
    // Both sizes are asserted because the loop reads records and counts at the same index as the
    // model's groups.
    ASSERT_EQ(records->size(), bySensor.size());
    ASSERT_EQ(counts->size(), bySensor.size());
    size_t i = 0;
    for (const auto& [sensor, group] : bySensor) {
      const GroupRecords<Reading>& g = (*records)[i];
      EXPECT_EQ(std::get<int64_t>(g.Key), sensor);
      EXPECT_EQ(g.Count, int64_t(group.size()));
      EXPECT_EQ((*counts)[i].Stats.Count, int64_t(group.size()));
      // Stats without a field only counts the rows, so there is no minimum.
      EXPECT_FALSE((*counts)[i].Stats.Min);
      // Times are distinct, so TS identifies the row; the other fields show that the rest of the
      // record came with it.
      EXPECT_EQ(g.First.TS, group.front().TS);
      EXPECT_EQ(g.First.Site, group.front().Site);
      EXPECT_EQ(g.Last.TS, group.back().TS);
      EXPECT_EQ(g.Last.Sensor, group.back().Sensor);
      // The last reading may be NaN, which would never equal itself under ==.
      EXPECT_TRUE(sameNumber(g.Last.Temp, group.back().Temp));
      ++i;
    }
  }
}

// A float field's groups: -0.0 and 0.0 are one group, NaNs one group per sign.
TEST(Aggregates, GroupByFloatField) {
  // The Delta values number the rows, so the sum of a group tells which rows are in it.
  Fixture<Item> fx({item(1, 0, 0.0), item(2, 0, -0.0), item(3, 0, kNaN), item(4, 0, 1.5),
                    item(5, 0, kNaN), item(6, 0, -kNaN)});
  auto groups = fx.table->Query().GroupBy("F").Stats("Delta");
  ASSERT_TRUE(groups) << groups.error().Text();
  ASSERT_EQ(groups->size(), 4u);
  EXPECT_TRUE(std::isnan(std::get<double>((*groups)[0].Key)));  // the negative NaN first
  EXPECT_EQ(std::get<double>((*groups)[1].Key), 0.0);
  EXPECT_EQ((*groups)[1].Stats.Count, 2);
  // Rows 1 and 2 together, the zeros of either sign.
  EXPECT_TRUE(sameNumber((*groups)[1].Stats.Sum, int64_t{3}));
  EXPECT_EQ(std::get<double>((*groups)[2].Key), 1.5);
  // The positive NaNs of rows 3 and 5 come after every number.
  EXPECT_TRUE(sameNumber((*groups)[3].Stats.Sum, int64_t{8}));
}

TEST(Aggregates, Errors) {
  Fixture<Item> items({item(1, 1, 1)});
  Fixture<Reading> readings({});
  auto q = items.table->Query();
  // Building a query does not report a bad field; the error comes from the call that runs it, and
  // likewise for the groupings and the condition below.
  auto unknown = q.Stats("Nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "vexa: query: unknown field Nope");
  auto text = q.Sum("Name");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(ErrFieldValueKind)) << text.error().Text();
  EXPECT_FALSE(q.Sum(""));
  EXPECT_FALSE(q.GroupBy("Nope").Stats());
  EXPECT_FALSE(q.GroupBy("").Records());
  // Item is not a time-series model, so it has no time to group by.
  auto noTime = q.GroupByTime(60).Stats();
  ASSERT_FALSE(noTime);
  EXPECT_TRUE(noTime.error().Is(ErrNotSupported)) << noTime.error().Text();
  // Width 0 defines no bucket, and it is refused even though this table is empty.
  auto zero = readings.table->Query().GroupByTime(0).Records();
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(ErrInvalid)) << zero.error().Text();
  auto badCondition = q.Where("Nope", "=", 1).Stats("Delta");
  EXPECT_FALSE(badCondition);

  ASSERT_TRUE(items.db->Close());
  // The query still carries the condition on the unknown field, yet the closed database is the
  // error reported.
  auto closed = q.GroupBy("Delta").Stats("Delta");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrClosed)) << closed.error().Text();
}

}  // namespace
}  // namespace vexa
