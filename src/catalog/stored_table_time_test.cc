// Time-ordered reads of a time-series table (Table::ScanTimeOrdered, CountTimeRange)
// on in-memory pages: the rows equal a stable sort of the inserted rows by time in
// both directions, over ranges, resumed and cut short, with equal times and pages
// whose ranges overlap; the time ranges follow inserts and are dropped by other
// changes; and what a read costs in pages read and pages held at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/row.h"
#include "src/catalog/stored_table.h"
#include "src/catalog/table_page.h"
#include "src/index/registry.h"
#include "src/util/endian.h"
#include "testutil/mem_pages.h"

namespace vexa::core {
namespace {

using index::TimeOrderedScan;
using index::TimeOrderKey;
using types::Bytes;

// One inserted row: its time and its insertion number (column "V").
struct Reading {
  uint64_t time;
  uint64_t v;
};

class TimeOrderTest : public ::testing::Test {
 protected:
  TimeOrderTest() {
    catalog.Init(0);
    auto t = catalog.Create("ts", {{types::FieldType_8byte, "_ts"},
                                   {types::FieldType_8byte, "V"},
                                   {types::FieldType_64byte, "Pad"}});
    EXPECT_TRUE(t) << t.error().Text();
    table = *t;
    const uint8_t time[] = {0};
    EXPECT_TRUE(table->CreateIndex("pk_ts", page::IndexTypeTime, time));
  }

  void Insert(uint64_t time) {
    const uint64_t v = times.size();
    times.push_back(time);
    rows.push_back({time, v});
    const Bytes pad = {'p'};
    const std::vector<types::FieldValue> values = {{"_ts", time}, {"V", v}, {"Pad", pad}};
    auto pk = table->InsertRow(values);
    ASSERT_TRUE(pk) << pk.error().Text();
  }

  // Mostly ascending times, many of them equal, with one row in six at an earlier
  // time (so that rows go back into older, full pages and page ranges overlap).
  void InsertMixed(std::mt19937_64& rng, int n) {
    for (int i = 0; i < n; ++i) {
      const uint64_t now = 1000 + 3 * (times.size() / 4);
      Insert(rng() % 6 == 0 ? 1000 + rng() % (now - 999) : now);
    }
  }

  // The plain model: the rows of [low, high] sorted by time, ties in insertion order,
  // reversed for a backward read.
  std::vector<uint64_t> Want(uint64_t low, uint64_t high, bool reverse) const {
    std::vector<Reading> in;
    for (const Reading& r : rows)
      if (r.time >= low && r.time <= high) in.push_back(r);
    std::stable_sort(in.begin(), in.end(),
                     [](const Reading& a, const Reading& b) { return a.time < b.time; });
    std::vector<uint64_t> out;
    for (const Reading& r : in) out.push_back(r.v);
    if (reverse) std::reverse(out.begin(), out.end());
    return out;
  }

  // The insertion numbers a read hands over, at most `max`; `last` gets the place
  // of the last one.
  std::vector<uint64_t> Read(const Table* t, const TimeOrderedScan& scan, size_t max = SIZE_MAX,
                             std::optional<TimeOrderKey>* last = nullptr) {
    RowDecoder decoder(*t);
    std::vector<uint64_t> got;
    auto r = t->ScanTimeOrdered(scan, [&](index::ByteView stored, const TimeOrderKey& at) {
      auto row = decoder.DecodeStored(stored);
      EXPECT_TRUE(row);
      const uint64_t v = std::get<uint64_t>(*row->Column(1)->Value);
      EXPECT_EQ(at.time, times[v]);
      EXPECT_EQ(std::get<uint64_t>(*row->Column(0)->Value), times[v]);
      got.push_back(v);
      if (last != nullptr) *last = at;
      return got.size() < max;
    });
    EXPECT_TRUE(r) << r.error().Text();
    return got;
  }

  size_t DataPages() const {
    auto ids = table->IndexCatalog()
                   .Registry()
                   .GetHandler(page::IndexTypeTime)
                   ->GetDataPageIDs(mem.Handle(), table->KeyIndex()->EntryPage);
    EXPECT_TRUE(ids);
    return ids ? ids->size() : 0;
  }

  // Every way of reading agrees with the model: both directions, ranges with bounds
  // on equal times, a read cut short, a read resumed in pieces, and counts.
  void ExpectAgrees(const Table* t, std::mt19937_64& rng) {
    const uint64_t end = 1000 + 3 * (times.size() / 4) + 3;
    for (int i = 0; i < 12; ++i) {
      uint64_t a = 1000 + rng() % (end - 999), b = 1000 + rng() % (end - 999);
      if (a > b) std::swap(a, b);
      if (i == 0) a = 0, b = UINT64_MAX;
      if (i == 1) b = a;  // one time, many rows
      for (bool reverse : {false, true}) {
        SCOPED_TRACE(testing::Message() << a << ".." << b << (reverse ? " backwards" : ""));
        TimeOrderedScan scan{a, b, reverse, std::nullopt};
        const std::vector<uint64_t> want = Want(a, b, reverse);
        EXPECT_EQ(Read(t, scan), want);
        const size_t k = rng() % 50 + 1;
        EXPECT_EQ(Read(t, scan, k),
                  std::vector<uint64_t>(want.begin(), want.begin() + std::min(k, want.size())));
        // Resumed after the last row handed over, 37 rows at a time.
        std::vector<uint64_t> pieces;
        std::optional<TimeOrderKey> last;
        for (;;) {
          scan.after = last;
          std::vector<uint64_t> piece = Read(t, scan, 37, &last);
          pieces.insert(pieces.end(), piece.begin(), piece.end());
          if (piece.size() < 37) break;
        }
        EXPECT_EQ(pieces, want);
      }
      auto n = t->CountTimeRange(a, b);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, Want(a, b, false).size());
    }
  }

  testutil::MemPages mem;
  TablePage catalog{mem.Handle()};
  Table* table = nullptr;
  std::vector<Reading> rows;    // the live rows, in insertion order
  std::vector<uint64_t> times;  // the time of every row inserted, by insertion number
};

TEST_F(TimeOrderTest, RowsComeAsAStableSortByTimeWouldGiveThem) {
  std::mt19937_64 rng(11);
  EXPECT_TRUE(Read(table, {}).empty());
  InsertMixed(rng, 3000);
  ASSERT_GT(DataPages(), 30u);
  ExpectAgrees(table, rng);
  // Inserts after a read are followed: out-of-order rows widen older pages' ranges
  // and new pages join.
  for (int round = 0; round < 3; ++round) {
    InsertMixed(rng, 700);
    for (int i = 0; i < 40; ++i) Insert(1000 + rng() % 3000);
    ExpectAgrees(table, rng);
  }
  // A fresh load of the table reads the ranges from the pages again.
  TablePage reloaded(mem.Handle());
  reloaded.Init(catalog.PageID());
  ExpectAgrees(reloaded.Find("ts"), rng);
}

TEST_F(TimeOrderTest, DeletesDropTheRangesAndReadsFollowThem) {
  std::mt19937_64 rng(12);
  InsertMixed(rng, 2000);
  ExpectAgrees(table, rng);
  auto gone = table->DeleteRowsBefore(1500);
  ASSERT_TRUE(gone) << gone.error().Text();
  std::erase_if(rows, [](const Reading& r) { return r.time < 1500; });
  EXPECT_EQ(*gone, 2000 - rows.size());
  // Rows keep their insertion numbers: the model keeps them in insertion order.
  ExpectAgrees(table, rng);
  InsertMixed(rng, 300);
}

TEST_F(TimeOrderTest, AReadHoldsAFewPagesAndStopsOnceServed) {
  // 20000 rows in time order, each tenth one a little late, so that neighbouring
  // pages overlap.
  for (int i = 0; i < 20000; ++i) Insert(100000 + 10 * i - (i % 10 == 0 ? 25 : 0));
  const size_t pages = DataPages();
  ASSERT_GT(pages, 100u);

  // The first read learns every page's range: one pass over the data pages.
  mem.ResetCounts();
  EXPECT_EQ(Read(table, {0, UINT64_MAX, true, std::nullopt}, 1), std::vector<uint64_t>{19999});
  EXPECT_LE(mem.Reads(), pages + 2 + 3);

  struct Case {
    const char* name;
    TimeOrderedScan scan;
    size_t max;
    size_t reads;  // at most
  };
  const Case cases[] = {
      {"newest 100", {0, UINT64_MAX, true, std::nullopt}, 100, 2},
      {"oldest 100", {0, UINT64_MAX, false, std::nullopt}, 100, 2},
      {"newest 100 before a time", {0, 150000, true, std::nullopt}, 100, 3},
      {"a range of 1 %", {200000, 202000, false, std::nullopt}, SIZE_MAX, pages / 100 + 3},
      {"everything", {0, UINT64_MAX, false, std::nullopt}, SIZE_MAX, pages},
      {"everything backwards", {0, UINT64_MAX, true, std::nullopt}, SIZE_MAX, pages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mem.ResetCounts();
    std::vector<uint64_t> want = Want(c.scan.low, c.scan.high, c.scan.reverse);
    if (want.size() > c.max) want.resize(c.max);
    EXPECT_EQ(Read(table, c.scan, c.max), want);
    EXPECT_LE(mem.Reads(), c.reads);
    EXPECT_LE(mem.MaxPins(), 3u) << "pages held at once";
  }
  // A count reads only the pages across its bounds, and no page for the whole table.
  mem.ResetCounts();
  auto n = table->CountTimeRange(150003, 180000);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, Want(150003, 180000, false).size());
  EXPECT_LE(mem.Reads(), 4u);
  mem.ResetCounts();
  n = table->CountTimeRange(0, UINT64_MAX);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 20000u);
  EXPECT_EQ(mem.Reads(), 0u);

  // An insert keeps the ranges: the newest rows are still read from the last page.
  Insert(100000 + 10 * 20000);
  Insert(100000);  // into the first pages
  mem.ResetCounts();
  std::vector<uint64_t> newest = Want(0, UINT64_MAX, true);
  newest.resize(3);
  EXPECT_EQ(Read(table, {0, UINT64_MAX, true, std::nullopt}, 3), newest);
  EXPECT_LE(mem.Reads(), 2u);
  EXPECT_EQ(Read(table, {0, 100000, false, std::nullopt}), Want(0, 100000, false));
}

TEST_F(TimeOrderTest, OnlyTimeSeriesTablesReadInTimeOrder) {
  auto t = catalog.Create("plain", {{types::FieldType_8byte, "_id"}});
  ASSERT_TRUE(t);
  EXPECT_TRUE(
      (*t)->ScanTimeOrdered({}, [](auto, auto&) { return true; }).error().Is(ErrIndexNotFound));
  const uint8_t id[] = {0};
  ASSERT_TRUE((*t)->CreateIndex("pk_plain", page::IndexTypePrimary, id));
  EXPECT_TRUE((*t)->CountTimeRange(0, 1).error().Is(index::ErrNotSupported));
}

}  // namespace
}  // namespace vexa::core
