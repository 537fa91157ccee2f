// Floating-point columns through typed tables: values come back bit for bit (-0.0,
// the extremes, the infinities), an index over a float column is in numeric order
// and serves range conditions, and a table made before float columns keeps its
// integer columns.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/model/internal_access.h"
#include "src/util/endian.h"
#include "testutil/testutil.h"

namespace float_columns_test {

struct Reading : vexa::BaseModel {
  float Ratio = 0;
  double Celsius = 0;
};
VEXA_MODEL(Reading, vexa::base<vexa::BaseModel>, (Ratio), (Celsius));

// The same record as an older file held it: the readings in integer columns.
struct OldReading : vexa::BaseModel {
  float Ratio = 0;
  double Celsius = 0;
};
VEXA_MODEL(OldReading, vexa::base<vexa::BaseModel>, (Ratio, "4byte"), (Celsius, "8byte"));

// The record a later version of the application stores in the older table: one
// more reading, a column the file does not hold yet.
struct LaterReading : vexa::BaseModel {
  float Ratio = 0;
  double Celsius = 0;
  double Humidity = 0;
};
VEXA_MODEL(LaterReading, vexa::base<vexa::BaseModel>, (Ratio), (Celsius), (Humidity));

// A double kept in a float32 column by its type word.
struct Narrow : vexa::BaseModel {
  double V = 0;
};
VEXA_MODEL(Narrow, vexa::base<vexa::BaseModel>, (V, "float32"));

template <class T>
T Must(vexa::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return std::move(*r);
}

std::vector<std::string> ColumnTypes(vexa::DB& db) {
  std::vector<std::string> out;
  for (const vexa::TableListing& t : Must(db.Tables()))
    for (const vexa::ColumnListing& c : t.Columns) out.push_back(c.Name + ":" + c.Type);
  return out;
}

TEST(FloatColumns, ValuesComeBackBitForBitAfterReopen) {
  using F = std::numeric_limits<float>;
  using D = std::numeric_limits<double>;
  const std::vector<std::pair<float, double>> values = {
      {0.75f, 45.6},
      {-0.0f, -0.0},
      {0.0f, 0.0},
      {F::max(), D::max()},
      {F::lowest(), D::lowest()},
      {F::min(), D::min()},
      {F::denorm_min(), D::denorm_min()},
      {-F::denorm_min(), -D::denorm_min()},
      {F::infinity(), D::infinity()},
      {-F::infinity(), -D::infinity()},
      {-1.5f, -273.15},
  };
  vexa::testutil::TempDir dir;
  {
    auto db = Must(vexa::DB::Open(dir.File("f.db")));
    auto t = Must(vexa::UseTable<Reading>(*db));
    for (auto [f, d] : values) {
      Reading r;
      r.Ratio = f;
      r.Celsius = d;
      ASSERT_TRUE(t.Insert(r));
    }
    EXPECT_EQ(ColumnTypes(*db),
              (std::vector<std::string>{"_id:8byte", "Ratio:float32", "Celsius:float64"}));
    ASSERT_TRUE(db->Close());
  }
  auto db = Must(vexa::DB::Open(dir.File("f.db")));
  auto t = Must(vexa::UseTable<Reading>(*db));
  for (size_t i = 0; i < values.size(); i++) {
    SCOPED_TRACE(i);
    auto r = Must(t.Get(i + 1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::bit_cast<uint32_t>(r->Ratio), std::bit_cast<uint32_t>(values[i].first));
    EXPECT_EQ(std::bit_cast<uint64_t>(r->Celsius), std::bit_cast<uint64_t>(values[i].second));
  }
}

// Conditions compare numerically, through an index or not. A stored NaN is
// unordered: it matches "!=" and nothing else, and an order puts a NaN with the
// sign bit clear after every number (with it set, before), as the index keys lie.
TEST(FloatColumns, ConditionsCompareNumbers) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("f.db")));
  auto t = Must(vexa::UseTable<Reading>(*db));
  for (float f : {0.25f, 0.5f, 0.75f, -0.75f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
    Reading r;
    r.Ratio = f;
    r.Celsius = double(f) * 10;
    ASSERT_TRUE(t.Insert(r));
  }
  struct Case {
    const char* field;
    const char* op;
    double value;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"Ratio", ">", 0.5, 2},      {"Ratio", ">=", 0.5, 3},    {"Ratio", "<", 0, 1},
      {"Ratio", "=", 0.75, 1},     {"Ratio", "!=", 0.75, 5},   {"Ratio", "<=", INFINITY, 5},
      {"Celsius", ">", 7.4, 2},    {"Celsius", "<=", -7.5, 1}, {"Celsius", ">=", -INFINITY, 5},
      {"Celsius", "!=", 100.0, 6},
  };
  for (bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_TRUE(t.CreateIndex("Ratio"));
      ASSERT_TRUE(t.CreateIndex("Celsius"));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(indexed ? "indexed " : "") + c.field + c.op +
                   std::to_string(c.value));
      EXPECT_EQ(Must(t.Query().Where(c.field, c.op, c.value).Count()), c.want);
      EXPECT_EQ(int64_t(Must(t.Query().Where(c.field, c.op, c.value).All()).size()), c.want);
    }
    // An integer value compares as the number it is.
    EXPECT_EQ(Must(t.Query().Where("Celsius", ">=", 15).Count()), 1);

    std::vector<float> ordered;
    for (const Reading& r : Must(t.Query().OrderBy("Ratio").All())) ordered.push_back(r.Ratio);
    ASSERT_EQ(ordered.size(), 6u);
    EXPECT_TRUE(std::isnan(ordered.back()));
    EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end() - 1));
  }
}

TEST(FloatColumns, NaNIsRefusedAsAConditionValue) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("f.db")));
  auto t = Must(vexa::UseTable<Reading>(*db));
  auto r = t.Query().Where("Celsius", ">", std::nan("")).Count();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(vexa::ErrConditionValue)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("Celsius"), std::string::npos) << r.error().Text();
}

// An index over a float column holds its keys in numeric order and serves ranges,
// with -0.0 and +0.0 equal.
TEST(FloatColumns, IndexKeysAreInNumericOrder) {
  const std::vector<double> values = {3.5, -0.0, 1e300, -2.25, 0.0,       -1e-300,
                                      0.1, -7.0, 2.0,   -0.1,  -INFINITY, INFINITY};
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("f.db")));
  auto t = Must(vexa::UseTable<Reading>(*db));
  for (double v : values) {
    Reading r;
    r.Celsius = v;
    ASSERT_TRUE(t.Insert(r));
  }
  ASSERT_TRUE(t.CreateIndex("Celsius"));

  vexa::core::Table& core = vexa::internal::CoreTable(t);
  const vexa::core::IndexMeta* idx = nullptr;
  for (const vexa::core::IndexMeta& m : core.IndexCatalog().Metas())
    if (m.IndexType == vexa::page::IndexTypeBTree) idx = &m;
  ASSERT_NE(idx, nullptr);
  std::vector<double> keys;
  ASSERT_TRUE(
      core.ScanIndex(*idx, vexa::core::KeyRange::All(), [&](std::span<const uint8_t> k, uint64_t) {
        keys.push_back(vexa::util::LoadOrderedF64(k.data()));
        return true;
      }));
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
  });
  ASSERT_EQ(keys.size(), sorted.size());
  for (size_t i = 0; i < keys.size(); i++)
    EXPECT_EQ(std::bit_cast<uint64_t>(keys[i]), std::bit_cast<uint64_t>(sorted[i])) << i;

  EXPECT_EQ(Must(t.Query().Where("Celsius", "=", 0.0).Count()), 2);
  EXPECT_EQ(Must(t.Query().Where("Celsius", "=", -0.0).Count()), 2);
  EXPECT_EQ(Must(t.Query().Where("Celsius", ">", 0.0).Count()), 5);
  EXPECT_EQ(Must(t.Query().Where("Celsius", "<", 0.0).Count()), 5);
  std::vector<double> between;
  for (const Reading& r : Must(t.Query()
                                   .Where("Celsius", ">=", -2.25)
                                   .Where("Celsius", "<", 2.0)
                                   .OrderBy("Celsius")
                                   .All()))
    between.push_back(r.Celsius);
  EXPECT_EQ(between.size(), 6u);
  EXPECT_TRUE(std::is_sorted(between.begin(), between.end()));
}

// A table made with integer columns for its floating-point fields keeps them: the
// values convert as they always did (truncated), and a record type without type
// words does not change the stored columns.
TEST(FloatColumns, AnExistingIntegerColumnStaysAnInteger) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("f.db")));
  {
    auto old = Must(vexa::UseTable<OldReading>(*db, "reading"));
    OldReading r;
    r.Ratio = 0.75f;
    r.Celsius = 45.6;
    ASSERT_TRUE(old.Insert(r));
  }
  auto t = Must(vexa::UseTable<Reading>(*db));
  Reading r;
  r.Ratio = 2.5f;
  r.Celsius = -3.9;
  ASSERT_TRUE(t.Insert(r));
  EXPECT_EQ(ColumnTypes(*db),
            (std::vector<std::string>{"_id:8byte", "Ratio:4byte", "Celsius:8byte"}));
  auto all = Must(t.Query().All());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Ratio, 0.0f);
  EXPECT_EQ(all[0].Celsius, 45.0);
  EXPECT_EQ(all[1].Ratio, 2.0f);
  EXPECT_EQ(all[1].Celsius, -3.0);

  // A field added since gets a float column; the stored columns stay as they are.
  auto later = Must(vexa::UseTable<LaterReading>(*db, "reading"));
  LaterReading l;
  l.Celsius = 7.9;
  l.Humidity = 0.55;
  ASSERT_TRUE(later.Insert(l));
  EXPECT_EQ(ColumnTypes(*db), (std::vector<std::string>{"_id:8byte", "Ratio:4byte", "Celsius:8byte",
                                                        "Humidity:float64"}));
  auto back = Must(later.Get(3));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Celsius, 7.0);
  EXPECT_EQ(back->Humidity, 0.55);
}

TEST(FloatColumns, TypeWordChoosesTheWidth) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("f.db")));
  auto t = Must(vexa::UseTable<Narrow>(*db));
  Narrow n;
  n.V = 0.1;
  ASSERT_TRUE(t.Insert(n));
  EXPECT_EQ(ColumnTypes(*db), (std::vector<std::string>{"_id:8byte", "V:float32"}));
  EXPECT_EQ(Must(t.Get(1))->V, double(0.1f));
}

}  // namespace float_columns_test
