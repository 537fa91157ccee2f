// Reads of the primary and B-tree handlers: point lookups, key-ordered range scans
// with open and closed ends, early stops, and what they cost in page reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "src/index/btree/secondary.h"
#include "src/index/btree_handler.h"
#include "src/index/datapage/data_page.h"
#include "src/index/primary_handler.h"
#include "src/util/endian.h"
#include "testutil/btree_walk.h"
#include "testutil/index_pages.h"
#include "testutil/mem_pages.h"

namespace vexa::index {
namespace {

// Orders keys of one length as unsigned byte strings.
int Cmp(const Bytes& a, const Bytes& b) { return std::memcmp(a.data(), b.data(), a.size()); }

uint64_t PKOf(ByteView record) { return util::LoadBE64(record.data() + record.size() - 8); }

// A range scan's arguments.
struct Range {
  int64_t low;  // -1: open
  int64_t high;
  bool includeLow;
  bool includeHigh;
  bool reverse;
};

// ---------------------------------------------------------------------------------
// Primary handler

// The encoded row stored for primary key pk: 40 bytes derived from pk.
Bytes RowFor(uint64_t pk) {
  Bytes r(40);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(pk * 7 + i);
  return r;
}

Bytes StoredFor(uint64_t pk) {
  Bytes s = testutil::BE64(pk);
  Bytes r = RowFor(pk);
  s.insert(s.end(), r.begin(), r.end());
  return s;
}

class PrimaryReadTest : public ::testing::Test {
 protected:
  void Fill(uint64_t n) {
    for (uint64_t pk = 1; pk <= n; ++pk) {
      auto r = handler.Insert(h, entryPage, {}, pk, RowFor(pk), 0);
      ASSERT_TRUE(r) << r.error().Text();
    }
  }
  // The primary keys a scan hands over; checks every row against its key.
  std::vector<uint64_t> Scan(const Range& c, size_t stopAfter = SIZE_MAX) {
    std::vector<uint64_t> keys;
    const Bytes lo = c.low < 0 ? Bytes{} : testutil::BE64(c.low);
    const Bytes hi = c.high < 0 ? Bytes{} : testutil::BE64(c.high);
    auto r = handler.RangeScan(h, entryPage, lo, hi, c.includeLow, c.includeHigh, c.reverse,
                               [&](ByteView row) {
                                 const uint64_t pk = util::LoadBE64(row.data());
                                 EXPECT_EQ(Bytes(row.begin(), row.end()), StoredFor(pk));
                                 keys.push_back(pk);
                                 return keys.size() < stopAfter;
                               });
    EXPECT_TRUE(r) << r.error().Text();
    return keys;
  }
  // Tree depth (levels) as seen from the root.
  testutil::TreeWalk Walk() const {
    return testutil::WalkTree(mem, entryPage, page::IndexTypePrimary, 12, 8, true);
  }

  testutil::MemPages mem;
  const page::HandleDb& h = mem.Handle();
  PrimaryHandler handler;
  uint32_t entryPage = 0;
};

TEST_F(PrimaryReadTest, EmptyIndexReadsNothing) {
  auto s = handler.Search(h, 0, testutil::BE64(1), 8);
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  EXPECT_TRUE(Scan({-1, -1, true, true, false}).empty());
  auto ids = handler.GetDataPageIDs(h, 0);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(mem.Reads(), 0u);
}

TEST_F(PrimaryReadTest, PointLookupIsOneDescentAndOneDataPage) {
  Fill(5000);  // several leaves under an inner root, many data pages
  const auto walk = Walk();
  ASSERT_EQ(walk.problem, "");
  ASSERT_EQ(walk.depth, 2);
  for (uint64_t pk : {1ull, 2ull, 681ull, 682ull, 2500ull, 4999ull, 5000ull}) {
    mem.ResetCounts();
    auto s = handler.Search(h, entryPage, testutil::BE64(pk), 8);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(*s) << pk;
    EXPECT_EQ(**s, StoredFor(pk));
    EXPECT_EQ(mem.Reads(), size_t(walk.depth) + 1) << pk;
  }
  for (uint64_t pk : {0ull, 5001ull, ~0ull}) {
    auto s = handler.Search(h, entryPage, testutil::BE64(pk), 8);
    ASSERT_TRUE(s);
    EXPECT_FALSE(*s) << pk;
  }
}

TEST_F(PrimaryReadTest, RangeScanEndsOpenOrClosed) {
  Fill(3000);
  struct Case {
    Range r;
    uint64_t first, last;  // expected keys first..last (ascending or descending)
    bool empty;
  } cases[] = {
      {{-1, -1, true, true, false}, 1, 3000, false},
      {{-1, -1, true, true, true}, 3000, 1, false},
      {{10, 20, true, true, false}, 10, 20, false},
      {{10, 20, false, false, false}, 11, 19, false},
      {{10, 20, false, true, false}, 11, 20, false},
      {{10, 20, true, false, true}, 19, 10, false},
      {{10, 20, false, false, true}, 19, 11, false},
      {{681, 682, true, true, false}, 681, 682, false},  // across a leaf boundary
      {{681, 682, true, true, true}, 682, 681, false},
      {{681, 682, false, true, false}, 682, 682, false},
      {{681, 682, true, false, true}, 681, 681, false},
      {{2990, -1, true, true, false}, 2990, 3000, false},
      {{-1, 5, true, false, false}, 1, 4, false},
      {{-1, 5, true, true, true}, 5, 1, false},
      {{0, 2, true, true, false}, 1, 2, false},  // bounds outside the keys
      {{2999, 9999, false, true, false}, 3000, 3000, false},
      {{20, 10, true, true, false}, 0, 0, true},  // low above high
      {{10, 10, false, true, false}, 0, 0, true},
      {{3000, -1, false, true, false}, 0, 0, true},
      {{-1, 1, true, false, true}, 0, 0, true},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> want;
    if (!c.empty) {
      if (c.first <= c.last)
        for (uint64_t k = c.first; k <= c.last; ++k) want.push_back(k);
      else
        for (uint64_t k = c.first; k >= c.last; --k) want.push_back(k);
    }
    EXPECT_EQ(Scan(c.r), want) << c.r.low << ".." << c.r.high << " incl " << c.r.includeLow
                               << c.r.includeHigh << " rev " << c.r.reverse;
  }
}

TEST_F(PrimaryReadTest, ScanReadsEachLeafAndDataPageOnce) {
  Fill(5000);
  const auto walk = Walk();
  auto ids = handler.GetDataPageIDs(h, entryPage);
  ASSERT_TRUE(ids);
  // Every data page holds rows; all of them are named, in key order.
  EXPECT_TRUE(std::is_sorted(ids->begin(), ids->end()));
  EXPECT_GT(ids->size(), 10u);

  mem.ResetCounts();
  EXPECT_EQ(Scan({-1, -1, true, true, false}).size(), 5000u);
  EXPECT_EQ(mem.Reads(), walk.inner.size() + walk.leaves.size() + ids->size());
  mem.ResetCounts();
  EXPECT_EQ(Scan({-1, -1, true, true, true}).size(), 5000u);
  EXPECT_EQ(mem.Reads(), walk.inner.size() + walk.leaves.size() + ids->size());

  // An early stop reads no further than the rows handed over.
  mem.ResetCounts();
  EXPECT_EQ(Scan({100, -1, true, true, false}, 5),
            (std::vector<uint64_t>{100, 101, 102, 103, 104}));
  EXPECT_EQ(mem.Reads(), size_t(walk.depth) + 1);
}

TEST_F(PrimaryReadTest, ReadDataPageRowsGivesTheStoredRows) {
  Fill(1000);
  auto ids = handler.GetDataPageIDs(h, entryPage);
  ASSERT_TRUE(ids);
  uint64_t next = 1;
  for (uint32_t id : *ids) {
    auto rows = handler.ReadDataPageRows(h, id);
    ASSERT_TRUE(rows) << rows.error().Text();
    for (const Bytes& r : *rows) EXPECT_EQ(r, StoredFor(next++));
  }
  EXPECT_EQ(next, 1001u);
  // A page that is not a data page.
  auto bad = handler.ReadDataPageRows(h, entryPage);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(datapage::ErrDamagedPage)) << bad.error().Text();
}

TEST_F(PrimaryReadTest, DuplicateKeyReadsTheRowTheTreeNames) {
  Fill(3);
  // A second row under key 2 in the same data page (the handler refuses to store one;
  // a file written before that refusal may hold it); the tree names the first.
  auto ids = handler.GetDataPageIDs(h, entryPage);
  ASSERT_TRUE(ids && ids->size() == 1);
  auto dp = datapage::DataPage::Load(h, ids->front());
  ASSERT_TRUE(dp);
  ASSERT_TRUE(dp->AppendRow(testutil::BE64(2), Bytes(40, 0xEE)));
  dp->Save();
  ASSERT_TRUE(handler.Insert(h, entryPage, {}, 4, RowFor(4), 0));
  auto s = handler.Search(h, entryPage, testutil::BE64(2), 8);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(**s, StoredFor(2));
  EXPECT_EQ(Scan({-1, -1, true, true, false}), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(Scan({-1, -1, true, true, true}), (std::vector<uint64_t>{4, 3, 2, 1}));
}

TEST_F(PrimaryReadTest, DamagedPagesEndReadsWithErrors) {
  Fill(5000);
  const auto walk = Walk();
  auto ids = handler.GetDataPageIDs(h, entryPage);
  ASSERT_TRUE(ids);
  const uint32_t dp = (*ids)[3];
  const uint32_t leaf = walk.leaves[1];
  auto scanAll = [&](bool reverse) {
    return handler.RangeScan(h, entryPage, {}, {}, true, true, reverse,
                             [](ByteView) { return true; });
  };

  // An unreadable data page: its read error.
  mem.FailReads(dp);
  EXPECT_TRUE(scanAll(false).error().Is(util::ErrEOF));
  mem.FailReads(dp, false);

  // A data page that lost its rows: the leaf names a page without the key.
  page::Buffer saved = *mem.Get(dp);
  page::Buffer emptied = saved;
  util::StoreLE32(emptied.data() + 16, datapage::HdrSize);
  util::StoreLE32(emptied.data() + 20, 0);
  mem.Put(dp, emptied);
  auto r = scanAll(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(datapage::ErrDamagedPage)) << r.error().Text();
  const uint64_t someKey = util::LoadBE64(saved.data() + datapage::HdrSize + 4);
  auto s = handler.Search(h, entryPage, testutil::BE64(someKey), 8);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(datapage::ErrDamagedPage));
  // A data end past the page.
  page::Buffer past = saved;
  util::StoreLE32(past.data() + 16, page::PageSize + 1);
  mem.Put(dp, past);
  EXPECT_TRUE(scanAll(false).error().Is(datapage::ErrDamagedPage));
  mem.Put(dp, saved);

  // An unreadable leaf in the middle of the scan, forward and backward.
  mem.FailReads(leaf);
  for (bool rev : {false, true}) {
    auto e = scanAll(rev);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().Text().find("load failed"), std::string::npos) << e.error().Text();
  }
  mem.FailReads(leaf, false);

  // Leaf links that loop: the last leaf names the first as its next.
  const uint32_t lastLeaf = walk.leaves.back();
  page::Buffer lastSaved = *mem.Get(lastLeaf);
  page::Buffer looped = lastSaved;
  util::StoreLE32(looped.data() + 12, walk.leaves.front());
  mem.Put(lastLeaf, looped);
  auto loop = scanAll(false);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Text().find("load failed"), std::string::npos);
  mem.Put(lastLeaf, lastSaved);

  // Going backward, a PrePage that skips a leaf is noticed.
  page::Buffer thirdSaved = *mem.Get(walk.leaves[2]);
  page::Buffer skipping = thirdSaved;
  util::StoreLE32(skipping.data() + 8, walk.leaves[0]);
  mem.Put(walk.leaves[2], skipping);
  auto skip = scanAll(true);
  ASSERT_FALSE(skip);
  EXPECT_NE(skip.error().Text().find("load failed"), std::string::npos);
  mem.Put(walk.leaves[2], thirdSaved);

  EXPECT_TRUE(scanAll(false));
  EXPECT_TRUE(scanAll(true));
}

// ---------------------------------------------------------------------------------
// B-tree handler

class BTreeReadTest : public ::testing::Test {
 protected:
  // A key of keyLen bytes whose leading 8 bytes hold v big-endian (or its low bytes).
  static Bytes KeyOf(uint64_t v, size_t keyLen) {
    Bytes k(keyLen, 0);
    uint8_t be[8];
    util::StoreBE64(be, v);
    for (size_t i = 0; i < std::min<size_t>(8, keyLen); ++i)
      k[i] = be[8 - std::min<size_t>(8, keyLen) + i];
    return k;
  }
  void Put(const Bytes& key, uint64_t pk) {
    auto r = handler.Insert(h, entryPage, key, pk, {}, int(key.size()));
    ASSERT_TRUE(r) << r.error().Text();
    model.emplace_back(key, pk);
  }
  // The primary keys a scan hands over.
  std::vector<uint64_t> Scan(const Bytes& lo, const Bytes& hi, bool incLo, bool incHi, bool rev,
                             size_t stopAfter = SIZE_MAX) {
    std::vector<uint64_t> pks;
    auto r = handler.RangeScan(h, entryPage, lo, hi, incLo, incHi, rev, [&](ByteView e) {
      pks.push_back(PKOf(e));
      return pks.size() < stopAfter;
    });
    EXPECT_TRUE(r) << r.error().Text();
    return pks;
  }
  // What the scan should give, from the entries in insertion order.
  std::vector<uint64_t> Want(const Bytes& lo, const Bytes& hi, bool incLo, bool incHi,
                             bool rev) const {
    std::vector<std::pair<Bytes, uint64_t>> in;
    for (const auto& [k, pk] : model) {
      if (!lo.empty() && (Cmp(k, lo) < 0 || (Cmp(k, lo) == 0 && !incLo))) continue;
      if (!hi.empty() && (Cmp(k, hi) > 0 || (Cmp(k, hi) == 0 && !incHi))) continue;
      in.emplace_back(k, pk);
    }
    std::stable_sort(in.begin(), in.end(),
                     [](const auto& a, const auto& b) { return Cmp(a.first, b.first) < 0; });
    std::vector<uint64_t> pks;
    for (const auto& e : in) pks.push_back(e.second);
    if (rev) std::reverse(pks.begin(), pks.end());
    return pks;
  }

  testutil::MemPages mem;
  const page::HandleDb& h = mem.Handle();
  BTreeHandler handler;
  uint32_t entryPage = 0;
  std::vector<std::pair<Bytes, uint64_t>> model;  // (key, pk) in insertion order
};

TEST_F(BTreeReadTest, EqualKeysAcrossLeavesInInsertionOrder) {
  // Runs of 700 equal 8-byte keys: most runs span a leaf boundary (1022 per leaf).
  for (uint64_t pk = 1; pk <= 5000; ++pk) Put(KeyOf((pk - 1) / 700, 8), pk);
  ASSERT_EQ(testutil::WalkTree(mem, entryPage, page::IndexTypeBTree, 16, 8, false).problem, "");
  for (uint64_t v = 0; v <= 8; ++v) {
    const Bytes k = KeyOf(v, 8);
    EXPECT_EQ(Scan(k, k, true, true, false), Want(k, k, true, true, false)) << v;
    EXPECT_EQ(Scan(k, k, true, true, true), Want(k, k, true, true, true)) << v;
    EXPECT_EQ(Scan(k, {}, false, true, false), Want(k, {}, false, true, false)) << v;
    EXPECT_EQ(Scan({}, k, true, false, true), Want({}, k, true, false, true)) << v;
    auto s = handler.Search(h, entryPage, k, 8);
    ASSERT_TRUE(s);
    if (v <= 7) {
      ASSERT_TRUE(*s);
      EXPECT_EQ(PKOf(**s), v * 700 + 1) << "the first entry of the key";
    } else {
      EXPECT_FALSE(*s);
    }
  }
}

// Random keys with many duplicates, for a table of key lengths: short keys compare on
// few bytes, long ones split often.
class BTreeRandomReadTest : public BTreeReadTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(BTreeRandomReadTest, ScansAgreeWithAModel) {
  const size_t keyLen = GetParam();
  std::mt19937_64 rng(keyLen);
  for (uint64_t pk = 1; pk <= 4000; ++pk) Put(KeyOf(rng() % 600, keyLen), pk);
  ASSERT_EQ(
      testutil::WalkTree(mem, entryPage, page::IndexTypeBTree, uint16_t(keyLen + 8), keyLen, false)
          .problem,
      "");
  for (int i = 0; i < 60; ++i) {
    Bytes lo = i % 7 == 0 ? Bytes{} : KeyOf(rng() % 620, keyLen);
    Bytes hi = i % 5 == 0 ? Bytes{} : KeyOf(rng() % 620, keyLen);
    if (!lo.empty() && !hi.empty() && Cmp(hi, lo) < 0 && i % 3) std::swap(lo, hi);
    const bool incLo = rng() & 1, incHi = rng() & 1, rev = rng() & 1;
    EXPECT_EQ(Scan(lo, hi, incLo, incHi, rev), Want(lo, hi, incLo, incHi, rev)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, BTreeRandomReadTest, ::testing::Values(2, 8, 32));

TEST_F(BTreeReadTest, LookupReadsTheDescentAndTheLeavesOfTheKey) {
  for (uint64_t pk = 1; pk <= 20000; ++pk) Put(KeyOf(pk % 1000, 8), pk);
  const auto walk = testutil::WalkTree(mem, entryPage, page::IndexTypeBTree, 16, 8, false);
  ASSERT_EQ(walk.problem, "");
  ASSERT_GE(walk.depth, 2);
  // 20 entries per key sit in one leaf, or two when the run crosses a boundary.
  for (uint64_t v : {0ull, 1ull, 500ull, 999ull}) {
    mem.ResetCounts();
    EXPECT_EQ(Scan(KeyOf(v, 8), KeyOf(v, 8), true, true, false).size(), 20u);
    EXPECT_LE(mem.Reads(), size_t(walk.depth) + 1) << v;
  }
  // Early stop: the first entry of a range.
  mem.ResetCounts();
  EXPECT_EQ(Scan(KeyOf(10, 8), {}, true, true, false, 1), (std::vector<uint64_t>{10}));
  EXPECT_LE(mem.Reads(), size_t(walk.depth) + 1);
}

TEST_F(BTreeReadTest, BoundsOfAnotherLengthAndOfferedOperations) {
  Put(KeyOf(5, 4), 1);
  auto r = handler.RangeScan(h, entryPage, KeyOf(5, 8), {}, true, true, false,
                             [](ByteView) { return true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(btree::ErrEntryLenMismatch));
  // Search cuts and zero-fills like Insert.
  auto s = handler.Search(h, entryPage, Bytes{0, 0, 0, 5, 9, 9}, 4);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(**s, (Bytes{0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1}));
  auto ids = handler.GetDataPageIDs(h, entryPage);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  auto rows = handler.ReadDataPageRows(h, entryPage);
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().Is(ErrNotSupported));
  // Empty index.
  auto none = handler.Search(h, 0, KeyOf(5, 4), 4);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vexa::index
