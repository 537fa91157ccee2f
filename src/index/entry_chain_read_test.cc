// Reads of the entry-chain indexes: time-range reads of the time index over rows
// stored out of time order and over chains of several pages, and key lookups and
// ranges of the composite index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "src/index/compose_handler.h"
#include "src/index/datapage/data_page.h"
#include "src/index/entry_chain.h"
#include "src/index/time_handler.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/util/endian.h"
#include "testutil/index_pages.h"
#include "testutil/mem_pages.h"

namespace vexa::index {
namespace {

using testutil::BE64;
using testutil::Bytes;
using testutil::Cat;

// ---------------------------------------------------------------------------------
// Time index

// Rows of this size fill a data page alone; rows of kThirdRow three at a time.
constexpr size_t kPageRow = 8200;
constexpr size_t kThirdRow = 5000;

// A time index over an 8-byte time column. A row is version byte 1, the time, then
// its serial number (so that every row is told apart), padded to its length.
class TimeRows {
 public:
  void Insert(uint64_t time, size_t rowLen) {
    const uint64_t serial = rows.size() + 1;
    Bytes row = Cat({Bytes{1}, BE64(time), BE64(serial)});
    row.resize(rowLen, 0xCD);
    auto r = handler.Insert(pages.Handle(), entryPage, BE64(time), serial, row, 8);
    ASSERT_TRUE(r) << r.error().Text();
    rows.emplace_back(time, serial);
  }
  // (time, serial) of the rows a scan up to `high` hands over whose time lies in
  // [low, high] (the caller's part of a time-range read), sorted.
  std::vector<std::pair<uint64_t, uint64_t>> Read(uint64_t low, uint64_t high, bool openHigh) {
    std::vector<std::pair<uint64_t, uint64_t>> got;
    auto r =
        handler.RangeScan(pages.Handle(), entryPage, BE64(low), openHigh ? Bytes{} : BE64(high),
                          true, true, false, [&](ByteView stored) {
                            const uint64_t t = util::LoadBE64(stored.data() + 9);
                            if (t >= low && (openHigh || t <= high))
                              got.emplace_back(t, util::LoadBE64(stored.data() + 17));
                            return true;
                          });
    EXPECT_TRUE(r) << r.error().Text();
    std::sort(got.begin(), got.end());
    return got;
  }
  std::vector<std::pair<uint64_t, uint64_t>> Want(uint64_t low, uint64_t high, bool openHigh) {
    std::vector<std::pair<uint64_t, uint64_t>> want;
    for (const auto& r : rows)
      if (r.first >= low && (openHigh || r.first <= high)) want.push_back(r);
    std::sort(want.begin(), want.end());
    return want;
  }
  // The index pages of the chain, in order.
  std::vector<uint32_t> Chain() const {
    std::vector<uint32_t> ids;
    for (uint32_t p = entryPage; p != 0; p = testutil::HeadOf(pages, p).Hdr.NextPage)
      ids.push_back(p);
    return ids;
  }

  testutil::MemPages pages;
  TimeIndexHandler handler;
  uint32_t entryPage = 0;
  std::vector<std::pair<uint64_t, uint64_t>> rows;  // (time, serial)
};

TEST(TimeIndexReadTest, RowsOutOfTimeOrderAreFoundInEveryRange) {
  // Three rows per data page, times in random order: pages keep taking later rows
  // after entries for earlier times were added, and early rows land in the first
  // entry's page.
  TimeRows idx;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 400; ++i) idx.Insert(rng() % 1000, kThirdRow);
  ASSERT_EQ(idx.Chain().size(), 1u);
  for (int i = 0; i < 80; ++i) {
    uint64_t a = rng() % 1100, b = rng() % 1100;
    if (a > b) std::swap(a, b);
    const bool open = i % 9 == 0;
    EXPECT_EQ(idx.Read(a, b, open), idx.Want(a, b, open)) << a << ".." << b;
  }
  EXPECT_EQ(idx.Read(0, 0, true).size(), 400u);
}

TEST(TimeIndexReadTest, LaterIndexPagesArePrunedByTheirTimesOnly) {
  // One row per data page: 1500 ascending times make 1500 entries, 1362 on the first
  // index page and the rest on a second.
  TimeRows idx;
  for (uint64_t t = 100; t < 1600; ++t) idx.Insert(t, kPageRow);
  ASSERT_EQ(idx.Chain().size(), 2u);
  // An early row: no index page's first time is at or before it, so it goes to the
  // first page, whose data page for it is full; its entry lands on the last index
  // page and lowers that page's first time below every time of the first page.
  idx.Insert(50, kPageRow);
  // A row after that: the second page is chosen now (first time 50), and its entry
  // 50 picks the data page of the row at 50, which is full; a new entry follows.
  idx.Insert(1200, kPageRow);
  const auto chain = idx.Chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(testutil::EntryBE64(idx.pages, chain[1], 0, 0), 50u);

  // An end at 2^63 or past it (a negative signed time) bounds no page.
  struct Case {
    uint64_t low, high;
  } cases[] = {{0, 60},      {40, 50},     {50, 50}, {100, 120},
               {1199, 1201}, {1400, 1700}, {0, 99},  {1500, (1ull << 63) | 5}};
  for (const Case& c : cases)
    EXPECT_EQ(idx.Read(c.low, c.high, false), idx.Want(c.low, c.high, false))
        << c.low << ".." << c.high;

  // The range [0, 60] reads both index pages, every data page of the first page and,
  // of the second page, only the data page of time 50.
  auto ids = idx.handler.GetDataPageIDs(idx.pages.Handle(), idx.entryPage);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1502u);
  idx.pages.ResetCounts();
  idx.Read(0, 60, false);
  EXPECT_EQ(idx.pages.Reads(), 2u + 1362u + 1u);
}

TEST(TimeIndexReadTest, DataPageIDsAndRows) {
  TimeRows idx;
  for (uint64_t t : {500, 100, 900, 300, 700, 800, 200}) idx.Insert(t, kThirdRow);
  auto ids = idx.handler.GetDataPageIDs(idx.pages.Handle(), idx.entryPage);
  ASSERT_TRUE(ids);
  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (uint32_t id : *ids) {
    auto rows = idx.handler.ReadDataPageRows(idx.pages.Handle(), id);
    ASSERT_TRUE(rows) << rows.error().Text();
    for (const Bytes& r : *rows)
      all.emplace_back(util::LoadBE64(r.data() + 9), util::LoadBE64(r.data() + 17));
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, idx.Want(0, 0, true));
  auto none = idx.handler.GetDataPageIDs(idx.pages.Handle(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(TimeIndexReadTest, RefusedScansAndDamagedChains) {
  TimeRows idx;
  for (uint64_t t = 1; t <= 10; ++t) idx.Insert(t, kThirdRow);
  const page::HandleDb& h = idx.pages.Handle();
  auto all = [](ByteView) { return true; };
  EXPECT_TRUE(idx.handler.RangeScan(h, idx.entryPage, {}, {}, true, true, true, all)
                  .error()
                  .Is(ErrNotSupported));
  EXPECT_TRUE(idx.handler.RangeScan(h, idx.entryPage, {}, Bytes{1, 2}, true, true, false, all)
                  .error()
                  .Is(timedatapage::ErrTimeKeyShort));

  // A chain page that links to itself.
  page::Buffer saved = *idx.pages.Get(idx.entryPage);
  page::Buffer looped = saved;
  page::SetNextPage(looped.data(), idx.entryPage);
  idx.pages.Put(idx.entryPage, looped);
  EXPECT_TRUE(idx.handler.RangeScan(h, idx.entryPage, {}, {}, true, true, false, all)
                  .error()
                  .Is(ErrIndexChainCycle));
  EXPECT_TRUE(idx.handler.GetDataPageIDs(h, idx.entryPage).error().Is(ErrIndexChainCycle));
  // Entries too short for a time.
  page::Buffer shortEntries = saved;
  util::StoreLE16(shortEntries.data() + 22, 4);
  util::StoreLE32(shortEntries.data() + 16,
                  32 + 4 * testutil::HeadOf(idx.pages, idx.entryPage).Count);
  idx.pages.Put(idx.entryPage, shortEntries);
  EXPECT_TRUE(idx.handler.RangeScan(h, idx.entryPage, {}, {}, true, true, false, all)
                  .error()
                  .Is(ErrIndexPageDamaged));
  idx.pages.Put(idx.entryPage, saved);

  // An unreadable data page ends the read with its error.
  auto ids = idx.handler.GetDataPageIDs(h, idx.entryPage);
  ASSERT_TRUE(ids);
  idx.pages.FailReads(ids->back());
  EXPECT_TRUE(idx.handler.RangeScan(h, idx.entryPage, {}, {}, true, true, false, all)
                  .error()
                  .Is(util::ErrEOF));
  // An early stop before it reads no further.
  int seen = 0;
  EXPECT_TRUE(idx.handler.RangeScan(h, idx.entryPage, {}, {}, true, true, false,
                                    [&](ByteView) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

// ---------------------------------------------------------------------------------
// Composite index

int Cmp(const Bytes& a, const Bytes& b) { return std::memcmp(a.data(), b.data(), a.size()); }

// Orders (key, pk) pairs by key bytes, then pk.
bool EntryLess(const std::pair<Bytes, uint64_t>& a, const std::pair<Bytes, uint64_t>& b) {
  const int c = Cmp(a.first, b.first);
  return c != 0 ? c < 0 : a.second < b.second;
}

class ComposeReadTest : public ::testing::TestWithParam<size_t> {
 protected:
  Bytes KeyOf(uint64_t v) const {
    Bytes k(GetParam(), 0);
    for (size_t i = 0; i < k.size(); ++i) k[k.size() - 1 - i] = uint8_t(v >> (8 * (i % 8)));
    return k;
  }
  void Put(const Bytes& key, uint64_t pk) {
    auto r = handler.Insert(pages.Handle(), entryPage, key, pk, {}, int(key.size()));
    ASSERT_TRUE(r) << r.error().Text();
    model.emplace_back(key, pk);
  }
  using Entries = std::vector<std::pair<Bytes, uint64_t>>;
  Entries Scan(const Bytes& lo, const Bytes& hi, bool incLo, bool incHi) {
    Entries got;
    auto r =
        handler.RangeScan(pages.Handle(), entryPage, lo, hi, incLo, incHi, false, [&](ByteView e) {
          got.emplace_back(Bytes(e.begin(), e.end() - 8), util::LoadBE64(e.data() + e.size() - 8));
          return true;
        });
    EXPECT_TRUE(r) << r.error().Text();
    std::sort(got.begin(), got.end(), EntryLess);
    return got;
  }
  Entries Want(const Bytes& lo, const Bytes& hi, bool incLo, bool incHi) const {
    Entries want;
    for (const auto& [k, pk] : model) {
      if (!lo.empty() && (Cmp(k, lo) < 0 || (Cmp(k, lo) == 0 && !incLo))) continue;
      if (!hi.empty() && (Cmp(k, hi) > 0 || (Cmp(k, hi) == 0 && !incHi))) continue;
      want.emplace_back(k, pk);
    }
    std::sort(want.begin(), want.end(), EntryLess);
    return want;
  }

  testutil::MemPages pages;
  ComposeChainHandler handler;
  uint32_t entryPage = 0;
  Entries model;
};

TEST_P(ComposeReadTest, RangesAndLookupsAgreeWithAModel) {
  // Enough entries for several chain pages; keys of 4 bytes are not ordered within
  // a page at all, 12-byte keys only by their first 8 bytes.
  std::mt19937_64 rng(GetParam());
  for (uint64_t pk = 1; pk <= 2500; ++pk) Put(KeyOf(rng() % 400), pk);
  for (int i = 0; i < 40; ++i) {
    Bytes lo = i % 6 == 0 ? Bytes{} : KeyOf(rng() % 420);
    Bytes hi = i % 5 == 0 ? Bytes{} : KeyOf(rng() % 420);
    if (!lo.empty() && !hi.empty() && Cmp(hi, lo) < 0) std::swap(lo, hi);
    const bool incLo = rng() & 1, incHi = rng() & 1;
    EXPECT_EQ(Scan(lo, hi, incLo, incHi), Want(lo, hi, incLo, incHi)) << i;
  }
  for (uint64_t v : {0ull, 7ull, 399ull, 400ull, 1000ull}) {
    const Bytes k = KeyOf(v);
    auto s = handler.Search(pages.Handle(), entryPage, k, int(k.size()));
    ASSERT_TRUE(s) << s.error().Text();
    const bool present = !Want(k, k, true, true).empty();
    ASSERT_EQ(bool(*s), present) << v;
    if (present) {
      EXPECT_EQ(Bytes((*s)->begin(), (*s)->end() - 8), k);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, ComposeReadTest, ::testing::Values(4, 8, 12));

TEST(ComposeReadRefusalTest, ReverseAndBoundsOfAnotherLength) {
  testutil::MemPages pages;
  ComposeChainHandler handler;
  uint32_t entryPage = 0;
  ASSERT_TRUE(handler.Insert(pages.Handle(), entryPage, BE64(5), 1, {}, 8));
  auto all = [](ByteView) { return true; };
  EXPECT_TRUE(handler.RangeScan(pages.Handle(), entryPage, {}, {}, true, true, true, all)
                  .error()
                  .Is(ErrNotSupported));
  EXPECT_TRUE(handler.RangeScan(pages.Handle(), entryPage, Bytes{5}, {}, true, true, false, all)
                  .error()
                  .Is(ErrComposeKeyLen));
  EXPECT_TRUE(
      handler.Search(pages.Handle(), entryPage, Bytes{0, 5}, 2).error().Is(ErrComposeKeyLen));
  auto ids = handler.GetDataPageIDs(pages.Handle(), entryPage);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

}  // namespace
}  // namespace vexa::index
