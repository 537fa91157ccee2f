// The read paths against one plain model of the rows: every path (scan, key range,
// condition index, index walk, sort) and direction, with and without offset and
// limit, through runQuery, QueryStream and countQuery, before and after indexes,
// with runs of equal keys that updates reordered in the index and deleted rows; the
// text Explain gives for each kind of query; and conditions tested on stored bytes
// against the same conditions on decoded rows, over every column type, field kind
// and schema version.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "src/query/query_engine.h"
#include "src/query/query_plan.h"
#include "src/query/query_test_table.h"
#include "src/query/stored_row_filter.h"

namespace read_paths_test {

// Price, Name, Qty and Weight get indexes in the tests below while Stock stays without one, so a
// condition or order on Stock has no index of its own to read.
struct Item : vexa::BaseModel {
  std::string Name;
  int64_t Price = 0;
  uint16_t Qty = 0;
  double Weight = 0;
  int32_t Stock = 0;
};
// The longest test name is 6 bytes, well inside the 16-byte column, so comparing names in an Item
// and in the table sees the same text.
VEXA_MODEL(Item, vexa::base<vexa::BaseModel>, (Name, "16byte"), (Price, "8byte"), (Qty), (Weight),
           (Stock));

}  // namespace read_paths_test

namespace vexa {
namespace {

using namespace read_paths_test;
using query_test::Tick;

// The draws are made in a fixed order, so a fixed seed gives the same rows on each run. Adding or
// moving a draw changes all the data after it.
Item RandomItem(std::mt19937_64& rng) {
  // The names test byte order: "bo", "bob" and "bobby" are prefixes of one another, "Bob" sorts
  // before the lower-case names, and the one starting with byte 0xC3 sorts after "zed" because
  // std::string compares bytes as unsigned.
  static const char* names[] = {"", "bo", "bob", "bobby", "al", "zed", "\xC3\xA9mile", "Bob"};
  Item it;
  it.Name = names[rng() % std::size(names)];
  it.Price = int64_t(rng() % 13) - 6;  // long runs of equal keys, negative ones too
  // The values run from 0 to 39000. Those from 33000 up have the top bit of the 16 set, so reading
  // the column as signed would sort them before 0.
  it.Qty = uint16_t(rng() % 40 * 1000);
  static const double weights[] = {-1.5, -0.0, 0.0, 2.5, 7};
  // -0.0 and 0.0 differ in their bytes but compare equal: they must tie in an order by Weight, and
  // both must fail Weight > 0.
  it.Weight = weights[rng() % std::size(weights)];
  it.Stock = int32_t(rng() % 10);
  return it;
}

// One query of the table: conditions, order, and the model's versions of both.
struct Filter {
  // `wheres` and `pred` must state the same test, once for the engine and once for the plain
  // model; a change to one needs the same change to the other.
  std::vector<whereClause> wheres;
  std::function<bool(const Item&)> pred;
};
// `cmp` must order as `orders` says. A descending order swaps the arguments of the comparison,
// which leaves ties at 0.
struct Order {
  std::vector<orderClause> orders;
  std::function<int(const Item&, const Item&)> cmp;  // <0, 0, >0; 0 keeps id order
};

// A three-way comparison built from < alone: order(2, 5) is -1, order(5, 2) is 1, and order(-0.0,
// 0.0) is 0.
template <class V>
int order(const V& a, const V& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The fixture keeps the same rows twice, in the table `t` and in the vector `items`. A change must
// be made to both, and `items` must stay in ascending id order, because Want takes its tie order
// from it.
class ReadPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(3);
    for (uint64_t id = 1; id <= 1500; ++id) {
      Item it = RandomItem(rng);
      // Ids are set here, from 1 to 1500, so that the model knows each row's primary key without
      // asking the table.
      it.ID = id;
      t.Insert(it);
      items.push_back(it);
    }
  }
  // Updates that move rows to the end of their new runs of equal keys, and deletes.
  void Change() {
    std::mt19937_64 rng(9);
    for (int i = 0; i < 150; ++i) {
      // A reference, so the edit lands in the model and the same record then goes to the table.
      // Weight and Stock keep their old values.
      Item& it = items[rng() % items.size()];
      const Item fresh = RandomItem(rng);
      it.Price = fresh.Price;
      it.Name = fresh.Name;
      it.Qty = fresh.Qty;
      t.Update(it);
    }
    for (int i = 0; i < 60; ++i) {
      // The position is drawn from the shrinking vector, so a deleted row can't be picked again.
      // 60 deletes leave 1440 rows.
      const size_t at = rng() % items.size();
      ASSERT_TRUE(t.table->DeleteRow(items[at].ID));
      // Erasing keeps the remaining items in id order; moving the last item into the gap would
      // break the ties in Want. The table delete comes first because this line puts another item
      // at `at`.
      items.erase(items.begin() + long(at));
    }
  }
  // The model: filter, stable sort (the items are in id order), offset and limit.
  std::vector<uint64_t> Want(const Filter& f, const Order& o, int64_t offset, int64_t limit) {
    std::vector<Item> rows;
    for (const Item& it : items)
      if (f.pred(it)) rows.push_back(it);
    // The stable sort leaves equal rows in id order for descending orders too, which is the tie
    // order the engine is held to.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Item& a, const Item& b) { return o.cmp(a, b) < 0; });
    std::vector<uint64_t> ids;
    // The offset counts matching rows after the sort: with 20 matches, offset 7 and limit 5 give
    // rows[7] to rows[11]. An offset past the end, or a limit of 0, gives an empty list.
    for (size_t i = size_t(offset); i < rows.size() && (limit < 0 || ids.size() < size_t(limit));
         ++i)
      ids.push_back(rows[i].ID);
    return ids;
  }
  std::vector<uint64_t> Run(const QuerySpec& q) {
    std::vector<uint64_t> ids;
    // The callback does not stop the read, so the limit has to be applied by the query itself.
    auto r = runQuery(*t.table, t.model, q, [&](const core::Row& row) {
      ids.push_back(row.PK);
      return true;
    });
    EXPECT_TRUE(r) << r.error().Text();
    return ids;
  }
  // Reads the same query batch by batch. An empty batch marks the end, since Next goes on reading
  // while a batch has no matches and the read is not done. The loop also leaves on an error, after
  // recording it.
  std::vector<uint64_t> Stream(const QuerySpec& q) {
    std::vector<uint64_t> ids;
    QueryStream s(*t.table, t.model, q);
    std::vector<core::Row> batch;
    for (;;) {
      auto r = s.Next(batch);
      EXPECT_TRUE(r) << r.error().Text();
      if (!r || batch.empty()) break;
      for (const core::Row& row : batch) ids.push_back(row.PK);
    }
    return ids;
  }

  ModelTable<Item> t;
  std::vector<Item> items;
};

TEST_F(ReadPathsTest, EveryPathAndDirectionGivesThePlainModelsRowsInItsOrder) {
  // Among these are ranges, equality, an unindexed column, the primary key, conditions on two
  // columns at once, and a pair that contradicts itself and must give no rows.
  const std::vector<Filter> filters = {
      {{}, [](const Item&) { return true; }},
      {{whereClause::Make("Price", ">=", -2), whereClause::Make("Price", "<", 3)},
       [](const Item& i) { return i.Price >= -2 && i.Price < 3; }},
      {{whereClause::Make("Price", "=", 4)}, [](const Item& i) { return i.Price == 4; }},
      {{whereClause::Make("Name", ">=", "bo")}, [](const Item& i) { return i.Name >= "bo"; }},
      {{whereClause::Make("Qty", "<", 20000)}, [](const Item& i) { return i.Qty < 20000; }},
      {{whereClause::Make("_id", ">", 300), whereClause::Make("_id", "<=", 1200)},
       [](const Item& i) { return i.ID > 300 && i.ID <= 1200; }},
      {{whereClause::Make("Weight", ">", 0)}, [](const Item& i) { return i.Weight > 0; }},
      {{whereClause::Make("Price", ">", 0), whereClause::Make("Qty", ">=", 10000)},
       [](const Item& i) { return i.Price > 0 && i.Qty >= 10000; }},
      {{whereClause::Make("Stock", "!=", 5)}, [](const Item& i) { return i.Stock != 5; }},
      {{whereClause::Make("Price", ">", 5), whereClause::Make("Price", "<", 5)},
       [](const Item&) { return false; }},
  };
  // The first order is empty and expects id order. The pair of Price and Name checks a second key
  // that runs the other way from the first.
  const std::vector<Order> orders = {
      {{}, [](const Item&, const Item&) { return 0; }},
      {{{"Price", false}}, [](const Item& a, const Item& b) { return order(a.Price, b.Price); }},
      {{{"Price", true}}, [](const Item& a, const Item& b) { return order(b.Price, a.Price); }},
      {{{"Name", false}}, [](const Item& a, const Item& b) { return order(a.Name, b.Name); }},
      {{{"Name", true}}, [](const Item& a, const Item& b) { return order(b.Name, a.Name); }},
      {{{"Qty", true}}, [](const Item& a, const Item& b) { return order(b.Qty, a.Qty); }},
      {{{"_id", true}}, [](const Item& a, const Item& b) { return order(b.ID, a.ID); }},
      {{{"Weight", false}}, [](const Item& a, const Item& b) { return order(a.Weight, b.Weight); }},
      {{{"Price", false}, {"Name", true}},
       [](const Item& a, const Item& b) {
         // Name decides only between equal prices, and with its arguments swapped for descending
         // order.
         const int c = order(a.Price, b.Price);
         return c != 0 ? c : order(b.Name, a.Name);
       }},
      {{{"Stock", false}}, [](const Item& a, const Item& b) { return order(a.Stock, b.Stock); }},
  };
  // Round 0 has no condition indexes, round 1 adds four, and round 2 repeats the queries on
  // changed rows. Each round runs 10 filters by 10 orders by 5 limits by 2 offsets, or 1000
  // queries.
  for (int round = 0; round < 3; ++round) {
    if (round == 1) {
      for (const char* f : {"Price", "Name", "Qty", "Weight"}) t.Index(f);
    }
    // The change comes after the indexes exist, so the updates and deletes have to keep the index
    // entries right. Run before them, the indexes would simply be built from the changed rows.
    if (round == 2) Change();
    for (size_t fi = 0; fi < filters.size(); ++fi) {
      for (size_t oi = 0; oi < orders.size(); ++oi) {
        // -1 means no limit. The limit also sways the plan: an order by Price may sort a scan when
        // unlimited and walk the index when limited. With about 115 rows to a price, the small
        // limits end inside a run of equal keys.
        for (int64_t limit : {-1, 0, 1, 5, 40}) {
          for (int64_t offset : {0, 7}) {
            QuerySpec q;
            q.wheres = filters[fi].wheres;
            q.orders = orders[oi].orders;
            q.limit = limit;
            q.offset = offset;
            const auto want = Want(filters[fi], orders[oi], offset, limit);
            // The plan's text goes into the failure message, so a mismatch shows which path gave
            // the wrong rows.
            auto explain = explainQuery(*t.table, t.model, q);
            ASSERT_TRUE(explain);
            const std::string at = util::Sprintf(
                "round %d filter %zu order %zu limit %lld offset "
                "%lld: %s",
                round, fi, oi, (long long)limit, (long long)offset, explain->c_str());
            EXPECT_EQ(Run(q), want) << at;
            EXPECT_EQ(Stream(q), want) << at;
          }
        }
      }
      QuerySpec q;
      q.wheres = filters[fi].wheres;
      // The count is taken with conditions alone, so it is compared with the model's full list of
      // matches, with no offset or limit.
      auto n = countQuery(*t.table, t.model, q);
      ASSERT_TRUE(n);
      EXPECT_EQ(size_t(*n), Want(filters[fi], orders[0], 0, -1).size()) << "filter " << fi;
    }
  }
}

TEST_F(ReadPathsTest, AnIndexWalkStopsOnceTheLimitIsServed) {
  t.Index("Price");
  QuerySpec q;
  q.orders = {{"Price", true}};
  q.limit = 3;
  // Reset after the index is built, so that the reads of building it are not counted.
  t.mem.ResetCounts();
  EXPECT_EQ(Run(q).size(), 3u);
  // Saved here because the next reset clears the counter.
  const uint64_t walked = t.mem.Reads();
  // The same walk over every row reads far more.
  q.limit = int64_t(items.size());
  // The limit equals the number of rows instead of being left off, because an unlimited order by
  // Price is planned as a scan and a sort. This way both measurements walk the same index.
  t.mem.ResetCounts();
  EXPECT_EQ(Run(q).size(), items.size());
  // The factor of 5 leaves room for the pages read on the way to the first row: a limited walk of
  // 10 reads passes only if the full one takes more than 50.
  EXPECT_LT(walked * 5, t.mem.Reads()) << "a limited walk reads a few pages, not the table";
  auto text = explainQuery(*t.table, t.model, q);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "index ix_Price all order desc limit 1500");
}

TEST_F(ReadPathsTest, ExplainNamesThePathForEachKindOfQuery) {
  t.Index("Price");
  t.Index("Name");
  // Some cases differ in one part to show what turns the plan. Name = "bob" ordered by Price reads
  // the Name index and sorts when unlimited, but with limit 5 it walks the Price index in order
  // and tests the name on each row.
  struct Case {
    std::vector<whereClause> wheres;
    std::vector<orderClause> orders;
    int64_t limit, offset;
    const char* want;
  } cases[] = {
      {{}, {}, -1, 0, "scan"},
      {{whereClause::Make("Price", ">=", 30), whereClause::Make("Price", "<=", 40)},
       {{"Price", false}},
       20,
       0,
       "index ix_Price range [30, 40] order asc limit 20"},
      {{}, {{"Price", true}}, 10, 0, "index ix_Price all order desc limit 10"},
      {{}, {{"Price", false}}, -1, 0, "scan sort Price asc"},
      {{whereClause::Make("Name", "=", "bob")},
       {{"Price", false}},
       -1,
       0,
       "index ix_Name range = \"bob\" sort Price asc"},
      {{whereClause::Make("Name", "=", "bob")},
       {{"Price", false}},
       5,
       0,
       "index ix_Price all order asc limit 5"},
      {{whereClause::Make("Price", ">", 1)},
       {{"Price", false}},
       -1,
       0,
       "index ix_Price range (1, ..) order asc"},
      {{whereClause::Make("Qty", "=", 3)},
       {{"Price", false}},
       5,
       0,
       "index ix_Price all order asc limit 5"},
      {{whereClause::Make("_id", ">", 10), whereClause::Make("_id", "<", 20)},
       {{"_id", true}},
       -1,
       0,
       "key range (10, 20) order desc"},
      {{whereClause::Make("_id", ">=", 10)},
       {{"Name", false}},
       3,
       0,
       "key range [10, ..) sort Name asc limit 3"},
      {{whereClause::Make("Price", ">", 5), whereClause::Make("Price", "<", 5)},
       {},
       -1,
       0,
       "index ix_Price range empty"},
      {{}, {{"Stock", true}}, 2, 3, "scan sort Stock desc offset 3 limit 2"},
      {{whereClause::Make("Weight", ">", 1.5)}, {}, -1, 0, "scan"},
      {{}, {{"_id", true}}, 1, 0, "scan order desc limit 1"},
  };
  // The table is a template parameter because the Item and Tick tables are different types.
  auto check = [](const auto& table, std::span<const Case> cases) {
    for (const Case& c : cases) {
      QuerySpec q;
      q.wheres = c.wheres;
      q.orders = c.orders;
      q.limit = c.limit;
      q.offset = c.offset;
      auto text = explainQuery(*table.table, table.model, q);
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, c.want);
    }
  };
  check(t, cases);
  // Time-series tables: in time order from the time index when unordered or
  // ordered only by time (a condition index not read then), sorted otherwise.
  ModelTable<Tick> ticks;
  ticks.Index("Value");
  // Value is indexed here, yet Value = 3 without an order still reads in time order; ordering by
  // Value as well is what brings in its index. A second key after TS forces a sort, as time order
  // alone does not settle it.
  const Case timeCases[] = {
      {{}, {}, -1, 0, "time order asc"},
      {{}, {{"TS", true}}, 100, 0, "time order desc limit 100"},
      {{whereClause::Make("TS", ">=", 10)},
       {{"TS", true}},
       100,
       0,
       "time range [10, ..) order desc limit 100"},
      {{whereClause::Make("Value", "=", 3)}, {}, -1, 0, "time order asc"},
      {{whereClause::Make("TS", ">=", 10)},
       {{"Value", true}},
       -1,
       0,
       "time range [10, ..) sort Value desc"},
      {{whereClause::Make("Value", "=", 3)},
       {{"Value", false}},
       -1,
       0,
       "index ix_Value range = 3 sort Value asc"},
      {{}, {{"TS", false}, {"Value", false}}, -1, 0, "time scan sort TS asc, Value asc"},
  };
  check(ticks, timeCases);
  QuerySpec q;
  // A condition on an unknown field must make planning fail, not be ignored.
  q.wheres = {whereClause::Make("Nope", "=", 1)};
  EXPECT_FALSE(explainQuery(*ticks.table, ticks.model, q));
}

// Conditions on stored bytes agree with the same conditions on the decoded rows, for
// every column type read by fields of every kind, in rows of several schema
// versions: a column added later (absent from older rows), one dropped, one dropped
// and revived with another width (read at its written width in older rows).
TEST(StoredRowFilterTest, AgreesWithTheDecodedRowTestOnEveryTypeKindAndVersion) {
  testutil::MemPages mem;
  core::TablePage catalog{mem.Handle()};
  catalog.Init(0);
  std::vector<types::FieldInfo> cols = {{types::FieldType_8byte, "_id"}};
  // One column for each stored type in the range, apart from the three wide ones skipped below.
  for (types::FieldType ft = types::FieldType_1byte; ft <= types::FieldType_Float64; ++ft) {
    if (ft == types::FieldType_64byte || ft == types::FieldType_128byte ||
        ft == types::FieldType_256byte)
      continue;
    // The name carries the type's number, so "c3" and "c11" further down pick columns by type;
    // renumbering the types would change which ones are dropped.
    cols.push_back({ft, util::Sprintf("c%d", ft)});
  }
  auto created = catalog.Create("t", cols);
  ASSERT_TRUE(created);
  core::Table* t = *created;
  const uint8_t pk[] = {0};
  ASSERT_TRUE(t->CreateIndex("pk_t", page::IndexTypePrimary, pk));

  std::mt19937_64 rng(17);
  // Values at the edges of each width, where sign and truncation matter: 0x8000 stored in two
  // bytes reads back as -32768, and 0xFFFFFFFF in four bytes as -1.
  static const uint64_t ints[] = {0,          1,          2,          0x7F,
                                  0x80,       0xFF,       0x7FFF,     0x8000,
                                  0xFFFFFFFF, 0x80000000, UINT64_MAX, uint64_t(INT64_MIN)};
  // 3e9 is beyond a signed 32-bit integer, whose largest value is 2147483647, so a comparison that
  // narrows to one would go wrong.
  static const double floats[] = {0.0, -0.0, 1.5, -1.5, 1e300, -1e300, 3e9, -7.25};
  // The length 4 is passed so that the text keeps its inner zero byte; built from the literal
  // alone it would end at "ab".
  static const std::string texts[] = {
      "", "a", "ab", "b", std::string("ab\0c", 4), "\xFF", "abcdefghijklmnopqrstu"};
  auto text = [&](const std::string& s) { return types::Bytes(s.begin(), s.end()); };
  // Each case returns the exact C++ type, which picks the alternative of types::Value that is
  // held.
  auto valueOf = [&](types::FieldType ft) -> types::Value {
    const uint64_t x = ints[rng() % std::size(ints)];
    switch (ft) {
      case types::FieldType_1byte:
        return uint8_t(x);
      case types::FieldType_2byte:
        return int16_t(x);
      case types::FieldType_4byte:
        return int32_t(x);
      case types::FieldType_8byte:
        return x;
      case types::FieldType_Float32:
        return float(floats[rng() % std::size(floats)]);
      case types::FieldType_Float64:
        return floats[rng() % std::size(floats)];
      default:
        return text(texts[rng() % std::size(texts)]);
    }
  };
  // The active columns are read anew for each row, so each call writes rows in the schema of that
  // moment. _id is left out of the values.
  auto insert = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::vector<types::FieldValue> values;
      for (uint8_t p : t->ActivePositions()) {
        const types::FieldInfo& f = t->Fields()[p];
        if (f.FieldName == "_id") continue;
        values.push_back({f.FieldName, valueOf(f.FieldType & 0x7F)});
      }
      ASSERT_TRUE(t->InsertRow(values));
    }
  };
  // The inserts between the schema changes are what leave rows of several versions in one table:
  // 60, 30, 30 and 40, or 160 in all. Moving them after the changes would leave a single version
  // to test.
  insert(60);
  ASSERT_TRUE(t->AddField({types::FieldType_8byte, "late"}));
  insert(30);
  ASSERT_TRUE(t->DropField("c3"));
  insert(30);
  ASSERT_TRUE(t->AddField({types::FieldType_Float64, "c3"}));  // 4 bytes -> 8, as a float
  ASSERT_TRUE(t->DropField("c11"));
  insert(40);

  // Kinds are paired with columns regardless of stored type, so unlikely pairs, such as a String
  // field over an integer column, are compared too.
  static const Kind kinds[] = {Kind::Int64, Kind::Int8,    Kind::Uint64,  Kind::Uint16,
                               Kind::Bool,  Kind::Float64, Kind::Float32, Kind::String,
                               Kind::Slice, Kind::Other};
  static const Op ops[] = {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge};
  // Gives a value of the alternative that goes with the kind: signed, floating, text, bytes, or
  // unsigned for the rest, Bool and Other included.
  auto scalarFor = [&](Kind k) -> FieldScalar {
    const uint64_t x = ints[rng() % std::size(ints)];
    // The shift keeps the sign and spreads the sizes: INT64_MIN shifted by 39 is -16777216.
    if (IsSignedIntKind(k)) return int64_t(x) >> (rng() % 40);
    if (k == Kind::Float32 || k == Kind::Float64) return floats[rng() % std::size(floats)];
    if (k == Kind::String) {
      const types::Bytes b = text(texts[rng() % std::size(texts)]);
      // Text is cut at its first zero byte, so "ab\0c" becomes "ab", while the Slice case below
      // keeps all four bytes.
      return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
    }
    if (k == Kind::Slice) return text(texts[rng() % std::size(texts)]);
    if (k == Kind::Bool) return uint64_t(x & 1);
    return x >> (rng() % 40);
  };
  // One blank definition shared by all the columns, which hold its address; it has to outlive
  // `conds`.
  FieldDef def;
  std::vector<std::vector<Cond>> conds;
  // Position -1 stands for a field with no column. The loop covers all of Fields(), not just the
  // active positions, so dropped columns are tested as well.
  for (int position = -1; position < int(t->Fields().size()); ++position) {
    for (Kind k : kinds) {
      for (Op op : ops) {
        // Three random values for each operator, which makes 180 conditions for each position.
        for (int i = 0; i < 3; ++i) {
          Column c;
          c.def = &def;
          c.position = position;
          c.storedType =
              position >= 0 ? (t->Fields()[position].FieldType & 0x7F) : types::FieldType_8byte;
          c.kind = k;
          conds.push_back({Cond{c, op, scalarFor(k)}});
        }
      }
    }
  }
  // Two conditions at once too.
  for (size_t i = 0; i + 1 < conds.size(); i += 7) conds.push_back({conds[i][0], conds[i + 1][0]});

  core::RowDecoder decoder(*t);
  size_t rows = 0, passed = 0;
  for (const auto& cs : conds) {
    StoredRowFilter filter(*t, cs);
    auto r = t->ScanStored(core::KeyRange::All(), [&](std::span<const uint8_t> stored) {
      auto row = decoder.DecodeStored(stored);
      EXPECT_TRUE(row);
      // The test on the decoded row is the reference; the filter has to reach the same answer from
      // the bytes alone.
      const bool want = matches(*row, cs);
      EXPECT_EQ(filter.Passes(stored), want)
          << "row " << row->PK << " position " << cs[0].col.position << " kind "
          << KindName(cs[0].col.kind) << " op " << opText(cs[0].op) << " value "
          << scalarText(cs[0].value);
      ++rows;
      passed += want;
      return true;
    });
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Guards against a test that proves little: if nearly all or nearly no conditions held, a filter
  // with one fixed answer would mostly agree. Out of 1600 checks, more than 160 must pass and more
  // than 160 must fail.
  EXPECT_GT(passed, rows / 10);
  EXPECT_LT(passed, rows - rows / 10);
}

}  // namespace
}  // namespace vexa
