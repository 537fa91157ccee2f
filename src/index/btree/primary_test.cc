/*
 * Runs the primary-key tree against pages held in memory and checks both what its calls return and
 * the bytes they leave in the nodes. Most tests load a tree through InsertRange, carrying the root
 * from one insertion to the next because a split can change it, then read headers and entries
 * straight from the page images or walk the whole tree. Expected counts follow from the layout: a
 * node takes 32 bytes plus 12 per entry, so 1362 entries fill a page. Several tests lower the
 * global fill factor before their first insertion to get more splits from fewer keys.
 */
#include "src/index/btree/primary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/index/datapage/data_page.h"
#include "src/util/endian.h"
#include "testutil/btree_walk.h"
#include "testutil/mem_pages.h"

namespace vexa::btree {
namespace {

using page::IndexHead;

// Big-endian, so that the tree's byte order is numeric order and the tests can reason in plain
// numbers.
std::array<uint8_t, 8> Key(uint64_t k) {
  std::array<uint8_t, 8> b;
  util::StoreBE64(b.data(), k);
  return b;
}

// The data page the tests record for key k.
uint32_t DP(uint64_t k) { return static_cast<uint32_t>(100000 + k); }

// Each test gets a fixture of its own, hence empty pages and no tree; a test starts from root 0 or
// from pages it puts in itself.
class PKTreeTest : public ::testing::Test {
 protected:
  // The fill factor is a global that outlives the fixture. Resetting it here covers tests that an
  // ASSERT ends early, so the next test again starts at 100.
  ~PKTreeTest() override { page::BTreeFillFactor = 100; }

  IndexHead Head(uint32_t pid) const { return IndexHead::Decode(mem.Get(pid)->data()); }
  // Entry i starts at byte 32 + 12 * i, so entry 2 is at byte 56. The index is not checked against
  // Count, which lets the split test look at the bytes a left leaf keeps past its entries.
  const uint8_t* Entry(uint32_t pid, uint32_t i) const {
    return mem.Get(pid)->data() + 32 + 12 * i;
  }
  uint64_t EntryKey(uint32_t pid, uint32_t i) const { return util::LoadBE64(Entry(pid, i)); }
  // The page number follows the 8 key bytes: a data page in a leaf, a child node in an inner node.
  uint32_t EntryPID(uint32_t pid, uint32_t i) const { return util::LoadBE32(Entry(pid, i) + 8); }

  // Inserts keys first..last ascending, recording DP(k); returns the root.
  uint32_t InsertRange(uint32_t root, uint64_t first, uint64_t last) {
    // A failed insertion ends the loop and hands back the last good root. The checks are EXPECTs
    // because ASSERT cannot be used in a function that returns a value.
    for (uint64_t k = first; k <= last; ++k) {
      auto r = BTreePKInsert(root, Key(k), DP(k), h);
      EXPECT_TRUE(r) << r.error().Text();
      if (!r) return root;
      EXPECT_FALSE(r->found) << k;
      root = r->root;
    }
    return root;
  }

  // The tests take an empty `problem` as a sound tree, and check that before relying on `entries`.
  testutil::TreeWalk Walk(uint32_t root) const {
    return testutil::WalkTree(mem, root, page::IndexTypePrimary, PKEntryLen, 8, true);
  }

  // Every key of `keys` is found with its data page.
  void ExpectFound(uint32_t root, std::initializer_list<std::pair<uint64_t, uint64_t>> ranges) {
    // A failing ASSERT leaves only this helper, so the calling test goes on. Each BTreePKFind uses
    // a new PKFinder and therefore descends from the root.
    for (auto [first, last] : ranges) {
      for (uint64_t k = first; k <= last; ++k) {
        auto r = BTreePKFind(h, root, Key(k));
        ASSERT_TRUE(r) << r.error().Text();
        ASSERT_TRUE(r->has_value()) << "key " << k;
        ASSERT_EQ(**r, DP(k)) << "key " << k;
      }
    }
  }

  testutil::MemPages mem;
  // Must stay below `mem`: members are initialized in declaration order, and this one is taken
  // from it.
  const page::HandleDb& h = mem.Handle();
};

TEST_F(PKTreeTest, FirstKeyMakesARootLeaf) {
  auto r = BTreePKInsert(0, Key(0x0102030405060708), 0xA1B2C3D4, h);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->found);
  const uint32_t root = r->root;
  ASSERT_NE(mem.Get(root), nullptr);
  IndexHead hd = Head(root);
  EXPECT_EQ(hd.Hdr.Type, page::IndexDataIndex);
  EXPECT_EQ(hd.Hdr.PageID, root);
  EXPECT_EQ(hd.Hdr.PrePage, 0u);
  EXPECT_EQ(hd.Hdr.NextPage, 0u);
  // 32 header bytes and one entry of 12.
  EXPECT_EQ(hd.Hdr.UseSize, 44u);
  EXPECT_EQ(hd.IndexType, page::IndexTypePrimary);
  EXPECT_EQ(hd.EntryLen, 12);
  EXPECT_EQ(hd.Count, 1u);
  EXPECT_EQ(hd.IsLeaf, 1);
  const uint8_t want[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(0, std::memcmp(Entry(root, 0), want, 12));
}

TEST_F(PKTreeTest, ExistingKeyIsReportedAndNothingIsWritten) {
  uint32_t root = InsertRange(0, 1, 3);
  mem.ResetCounts();
  // 999 differs from DP(2), which is 100002, so an overwritten entry could not pass for the old
  // one.
  auto r = BTreePKInsert(root, Key(2), 999, h);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->existing, DP(2));
  EXPECT_EQ(r->root, root);
  EXPECT_EQ(mem.Saves(), 0u);
}

TEST_F(PKTreeTest, LeafSplitAtTheDefaultFillFactor) {
  // 32 + 12 * 1362 is 16376; one more entry would need 16388 bytes, past the 16384 of a page.
  const uint32_t root = InsertRange(0, 1, 1362);
  EXPECT_EQ(Head(root).Count, 1362u);
  EXPECT_EQ(Head(root).Hdr.UseSize, 32u + 12 * 1362);

  auto r = BTreePKInsert(root, Key(1363), DP(1363), h);
  ASSERT_TRUE(r) << r.error().Text();
  const uint32_t newRoot = r->root;
  ASSERT_NE(newRoot, root);
  IndexHead rh = Head(newRoot);
  EXPECT_EQ(rh.IsLeaf, 0);
  ASSERT_EQ(rh.Count, 2u);
  EXPECT_EQ(rh.Hdr.UseSize, 56u);
  EXPECT_EQ(EntryKey(newRoot, 0), 1u);
  EXPECT_EQ(EntryPID(newRoot, 0), root);
  // The 1363 entries are halved to 681 on the left and 682 on the right, so the right leaf starts
  // at key 682. The old root keeps its page and becomes the first child.
  EXPECT_EQ(EntryKey(newRoot, 1), 682u);
  const uint32_t right = EntryPID(newRoot, 1);

  IndexHead lh = Head(root), rl = Head(right);
  EXPECT_EQ(lh.Count, 681u);
  EXPECT_EQ(lh.Hdr.UseSize, 32u + 12 * 681);
  EXPECT_EQ(EntryKey(root, 680), 681u);
  EXPECT_EQ(EntryKey(root, 681), 682u) << "the left leaf keeps its former bytes past its entries";
  EXPECT_EQ(rl.Count, 682u);
  EXPECT_EQ(EntryKey(right, 0), 682u);
  EXPECT_EQ(EntryKey(right, 681), 1363u);
  EXPECT_EQ(lh.Hdr.NextPage, right);
  EXPECT_EQ(rl.Hdr.PrePage, root);
  EXPECT_EQ(rl.Hdr.NextPage, 0u);

  auto w = Walk(newRoot);
  EXPECT_EQ(w.problem, "");
  EXPECT_EQ(w.depth, 2);
  ExpectFound(newRoot, {{1, 1363}});
}

TEST_F(PKTreeTest, LeafSplitAtFillFactor50) {
  page::BTreeFillFactor = 50;
  const uint32_t root = InsertRange(0, 1, 680);
  EXPECT_EQ(Head(root).IsLeaf, 1) << "679 entries still take one more (8192 <= 8192)";
  EXPECT_EQ(Head(root).Count, 680u);
  // The 681 entries split into 340, rounded down, and 341.
  const uint32_t newRoot = InsertRange(root, 681, 681);
  ASSERT_NE(newRoot, root) << "680 entries split (8204 > 8192)";
  EXPECT_EQ(Head(root).Count, 340u);
  EXPECT_EQ(Head(EntryPID(newRoot, 1)).Count, 341u);
  EXPECT_EQ(Walk(newRoot).problem, "");
}

// An ascending load until the root's inner node splits: at fill factor 50 an inner
// node splits when it reaches 680 entries, into 340 and 340. With VEXA_LONG_TESTS set
// the same runs at the default fill factor (1362 entries, 681 / 681; ~930,000 keys).
TEST_F(PKTreeTest, InnerSplitsOnALargeAscendingLoad) {
  const bool longRun = std::getenv("VEXA_LONG_TESTS") != nullptr;
  if (!longRun) page::BTreeFillFactor = 50;
  // A leaf may hold this many entries and splits on the next, but an inner node splits on reaching
  // it, since btValid wants room for one more entry there.
  const uint32_t split = longRun ? 1362 : 680;

  uint32_t root = 0, firstInnerRoot = 0;
  uint64_t k = 0;
  while (true) {
    ++k;
    auto r = BTreePKInsert(root, Key(k), DP(k), h);
    ASSERT_TRUE(r) << r.error().Text();
    // The step from root 0 to the first leaf does not count. The first change after it is the root
    // leaf splitting, the second the inner root. At fill factor 50 the first split comes at key
    // 681 and another every 340 keys, so the root has 680 entries at key 681 + 678 * 340 = 231201.
    if (root != 0 && r->root != root) {
      if (firstInnerRoot != 0) {
        root = r->root;
        break;
      }
      firstInnerRoot = r->root;
    }
    root = r->root;
  }
  // The root inner node reached `split` entries and split in two.
  IndexHead rh = Head(root);
  ASSERT_EQ(rh.Count, 2u);
  EXPECT_EQ(rh.IsLeaf, 0);
  EXPECT_EQ(EntryPID(root, 0), firstInnerRoot);
  EXPECT_EQ(Head(firstInnerRoot).Count, split / 2);
  EXPECT_EQ(Head(EntryPID(root, 1)).Count, split - split / 2);
  EXPECT_EQ(EntryKey(root, 1), EntryKey(EntryPID(root, 1), 0))
      << "the separator is the first key of the new node";

  // Keep going for a while; the tree stays sound and every key is found.
  const uint64_t total = k + split * 3;
  // This adds six leaf splits (2040 / 340 at fill factor 50), far too few to fill the right inner
  // node again, so the depth stays 3.
  root = InsertRange(root, k + 1, total);
  auto w = Walk(root);
  ASSERT_EQ(w.problem, "");
  EXPECT_EQ(w.depth, 3);
  ASSERT_EQ(w.entries.size(), total);
  for (uint64_t i = 0; i < total; ++i) {
    ASSERT_EQ(util::LoadBE64(w.entries[i].data()), i + 1);
    ASSERT_EQ(util::LoadBE32(w.entries[i].data() + 8), DP(i + 1));
  }
  for (uint64_t q = 1; q <= total; q += 997) ExpectFound(root, {{q, q}});
  auto missing = BTreePKFind(h, root, Key(total + 1));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(PKTreeTest, KeyBelowEveryKeyGoesToTheLeftmostLeaf) {
  const uint32_t root = InsertRange(0, 10, 1372);
  const uint32_t leftLeaf = EntryPID(root, 0);
  ASSERT_EQ(EntryKey(root, 0), 10u);
  // The leaf of keys 10 to 1372 split after 681 entries, 10 to 690.
  ASSERT_EQ(EntryKey(root, 1), 691u);

  auto r = BTreePKInsert(root, Key(3), DP(3), h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->root, root);
  EXPECT_EQ(EntryKey(leftLeaf, 0), 3u);
  EXPECT_EQ(EntryKey(leftLeaf, 1), 10u);
  EXPECT_EQ(EntryKey(root, 0), 10u) << "the first separator is not lowered";
  EXPECT_EQ(EntryKey(root, 1), 691u);
  ExpectFound(root, {{3, 3}, {10, 1372}});
}

// Keys below the first separator fill the first leaf until it splits; the separator
// it promotes is below the first separator, which is then lowered to the leaf's
// leftmost key so that the root stays sorted.
TEST_F(PKTreeTest, FirstSeparatorIsLoweredWhenTheFirstChildSplitsBelowIt) {
  uint32_t root = InsertRange(0, 1000, 2362);
  ASSERT_EQ(EntryKey(root, 0), 1000u);
  ASSERT_EQ(EntryKey(root, 1), 1681u);
  // The first leaf holds 681 keys, 1000 to 1680. The 682nd new key makes 1363 and splits it into 1
  // to 681 and a leaf starting at 682.
  root = InsertRange(root, 1, 682);
  ASSERT_EQ(Head(root).Count, 3u);
  EXPECT_EQ(EntryKey(root, 0), 1u);
  EXPECT_EQ(EntryKey(root, 1), 682u);
  EXPECT_EQ(EntryKey(root, 2), 1681u);
  // These 317 keys join the 682 of the middle leaf; 999 entries fit, so nothing splits.
  root = InsertRange(root, 683, 999);
  EXPECT_EQ(Walk(root).problem, "");
  ExpectFound(root, {{1, 2362}});
}

// Keys in shuffled order exercise inserts into every position of inner nodes and
// leaves, and first children splitting below their separators.
TEST_F(PKTreeTest, ShuffledKeys) {
  page::BTreeFillFactor = 50;
  const uint64_t n = 60000;
  std::vector<uint64_t> keys(n);
  for (uint64_t i = 0; i < n; ++i) keys[i] = i + 1;
  // A fixed seed, so that a failure comes back with the same order.
  std::mt19937_64 rng(12345);
  std::shuffle(keys.begin(), keys.end(), rng);
  uint32_t root = 0;
  for (uint64_t k : keys) root = InsertRange(root, k, k);
  auto w = Walk(root);
  ASSERT_EQ(w.problem, "");
  EXPECT_GE(w.depth, 2);
  ASSERT_EQ(w.entries.size(), n);
  ExpectFound(root, {{1, n}});
}

// One PKFinder answers every order of lookups as a set of the keys does: ascending
// through gaps and across leaves (where it walks on from the leaf it holds),
// backwards, in jumps, repeated, and below or above every key.
TEST_F(PKTreeTest, FinderAgreesWithTheKeysForAnyOrderOfLookups) {
  page::BTreeFillFactor = 50;  // more leaves
  uint32_t root = 0;
  std::set<uint64_t> keys;
  // Dense keys with gaps, then keys spread far apart (searches guess a key's place
  // from the keys around it).
  for (uint64_t k = 10; k <= 30000; k += 3) keys.insert(k);
  // The dense part gives 9997 keys, so about 3000 are drawn here. The loop counts the set and not
  // the draws, because a repeated draw adds nothing.
  std::mt19937_64 spread(11);
  while (keys.size() < 13000) keys.insert(30010 + spread() % 1000000000000);
  for (uint64_t k : keys) {
    // DP keeps the low 32 bits, so it wraps for the far keys; the lookups compare with the same
    // function, so this does no harm.
    auto r = BTreePKInsert(root, Key(k), DP(k), h);
    ASSERT_TRUE(r) << r.error().Text();
    root = r->root;
  }
  ASSERT_GT(Walk(root).depth, 1);
  std::vector<uint64_t> up, down, jumps, shuffled;
  for (uint64_t k = 0; k <= 30010; ++k) up.push_back(k);
  down.assign(up.rbegin(), up.rend());
  // Each jump asks for a key twice, then for its neighbours on both sides. Starting at 1 keeps k -
  // 1 from wrapping below zero.
  for (uint64_t k = 1; k <= 30010; k += 997) jumps.insert(jumps.end(), {k, k, k + 1, k - 1});
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) shuffled.push_back(rng() % 30020);
  for (uint64_t k : keys) {
    if (k > 30000) shuffled.insert(shuffled.end(), {k, k - 1, k + 1});
  }
  struct Case {
    const char* name;
    uint32_t root;
    const std::vector<uint64_t>& lookups;
  } cases[] = {{"ascending", root, up},
               {"descending", root, down},
               {"jumps", root, jumps},
               {"random", root, shuffled},
               {"empty tree", 0, jumps}};
  for (const Case& c : cases) {
    // One finder serves the whole list, so each lookup starts from the levels the previous one
    // left pinned. A finder made per key would test only descents from the root.
    PKFinder finder(h, c.root);
    for (uint64_t k : c.lookups) {
      auto r = finder.Find(Key(k));
      ASSERT_TRUE(r) << c.name << " " << r.error().Text();
      const bool held = c.root != 0 && keys.contains(k);
      ASSERT_EQ(r->has_value(), held) << c.name << " key " << k;
      if (held) {
        ASSERT_EQ(**r, DP(k)) << c.name << " key " << k;
      }
    }
  }
}

TEST_F(PKTreeTest, FindLastLeafDP) {
  datapage::DataPage a = datapage::DataPage::New(h);
  a.Save();
  datapage::DataPage b = datapage::DataPage::New(h);
  ASSERT_TRUE(b.AppendRow(std::vector<uint8_t>(16000 - 40 - 4, 1)));
  ASSERT_EQ(b.DataEnd(), 16000u);
  b.Save();
  uint32_t root = BTreePKInsert(0, Key(1), a.PageID(), h)->root;
  root = BTreePKInsert(root, Key(2), b.PageID(), h)->root;

  EXPECT_EQ(FindLastLeafDP(h, root, 379, Key(2)), b.PageID()) << "the leaf's last entry";
  // With `b` filled up to byte 16000, a row of 379 is the largest that still fits. Page `a`
  // belongs to the leaf's first entry, so an answer from the wrong end would show.
  EXPECT_EQ(FindLastLeafDP(h, root, 380, Key(2)), std::nullopt);
  EXPECT_EQ(FindLastLeafDP(h, 0, 1, Key(2)), std::nullopt) << "empty tree";
  mem.FailReads(b.PageID());
  EXPECT_EQ(FindLastLeafDP(h, root, 1, Key(2)), std::nullopt) << "unreadable data page";
  // Made readable again, so that the next failure can come only from the node.
  mem.FailReads(b.PageID(), false);
  mem.FailReads(root);
  EXPECT_EQ(FindLastLeafDP(h, root, 1, Key(2)), std::nullopt) << "unreadable node";
}

TEST_F(PKTreeTest, UnreadableNodes) {
  // The root cannot be read: nothing is written.
  uint32_t root = InsertRange(0, 1, 2043);  // the second leaf now holds 1362 entries
  ASSERT_EQ(Head(root).Count, 2u);
  const uint32_t leftLeaf = EntryPID(root, 0), rightLeaf = EntryPID(root, 1);
  ASSERT_EQ(Head(rightLeaf).Count, 1362u);
  mem.FailReads(root);
  mem.ResetCounts();
  auto r = BTreePKInsert(root, Key(2044), DP(2044), h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "load failed");
  EXPECT_EQ(mem.Saves(), 0u);
  mem.FailReads(root, false);

  // The parent of a split leaf cannot be read: both halves are saved, the separator
  // does not reach the root.
  mem.FailReadsAfter(root, 1);
  // The one read let through is the descent's; the later read of the root, to add the separator,
  // fails. The page noted here is the one the split will allocate for its right half.
  const uint32_t next = mem.NextPage();
  r = BTreePKInsert(root, Key(2044), DP(2044), h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "parent load failed");
  EXPECT_EQ(Head(rightLeaf).Count, 681u);
  ASSERT_NE(mem.Get(next), nullptr);
  EXPECT_EQ(Head(next).Count, 682u);
  EXPECT_EQ(Head(rightLeaf).Hdr.NextPage, next);
  EXPECT_EQ(Head(root).Count, 2u);
  EXPECT_EQ(Head(leftLeaf).Hdr.NextPage, rightLeaf);
}

// Damaged nodes end the operation with an error; nothing is read outside a page and
// nothing is written.
TEST_F(PKTreeTest, DamagedNodes) {
  // Writes the header fields as given, without making them agree, so that each case can break one
  // rule.
  auto node = [](uint32_t pid, bool leaf, uint16_t entryLen, uint32_t count, uint32_t useSize) {
    page::Buffer b = page::NewBuffer();
    page::IndexHead hd;
    hd.Hdr.Type = page::IndexDataIndex;
    hd.Hdr.PageID = pid;
    hd.Hdr.UseSize = useSize;
    hd.IndexType = page::IndexTypePrimary;
    hd.EntryLen = entryLen;
    hd.Count = count;
    hd.IsLeaf = leaf ? 1 : 0;
    hd.Encode(b.data());
    return b;
  };
  // With a single entry every key routes to `child`, whatever the separator is.
  auto inner = [&](uint32_t pid, uint32_t child) {
    page::Buffer b = node(pid, false, 12, 1, 44);
    util::StoreBE32(b.data() + 32 + 8, child);
    return b;
  };
  // Page 50 is the root in each case. In "Count near 2^32", 12 * 0x80000000 is a multiple of 2^32,
  // so in 32-bit arithmetic UseSize 32 would seem to match; Count has to be bounded on its own.
  // The 1362 entries of the node "without room" fit the page, but an inner node needs space for
  // one more.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, page::Buffer>> pages;
  } cases[] = {
      {"Count past the page", {{50, node(50, true, 12, 2000, 32 + 12 * 2000)}}},
      {"Count near 2^32", {{50, node(50, true, 12, 0x80000000u, 32)}}},
      {"UseSize disagrees with Count", {{50, node(50, true, 12, 1362, 32)}}},
      {"EntryLen of another tree", {{50, node(50, true, 16, 1, 48)}}},
      {"EntryLen 0", {{50, node(50, true, 0, 5, 32)}}},
      {"inner node without entries", {{50, node(50, false, 12, 0, 32)}}},
      {"inner node without room", {{50, node(50, false, 12, 1362, 32 + 12 * 1362)}}},
      {"damaged child", {{50, inner(50, 51)}, {51, node(51, true, 12, 9999, 44)}}},
      {"cycle", {{50, inner(50, 51)}, {51, inner(51, 50)}}},
      {"self-loop", {{50, inner(50, 50)}}},
  };
  for (Case& c : cases) {
    testutil::MemPages m;
    for (auto& [pid, img] : c.pages) m.Put(pid, img);
    auto r = BTreePKInsert(50, Key(7), 1, m.Handle());
    ASSERT_FALSE(r) << c.name;
    // Tests for the prefix alone, as the message may carry more after it.
    EXPECT_EQ(r.error().Text().rfind("load failed", 0), 0u) << c.name << ": " << r.error().Text();
    EXPECT_EQ(m.Saves(), 0u) << c.name;
    // The Result itself must be an error, not an empty optional. In the cycles PKFinder gives up
    // after its 8 levels, and the full descent that follows stops at MaxDepth and supplies the
    // error.
    EXPECT_FALSE(BTreePKFind(m.Handle(), 50, Key(7))) << c.name;
    EXPECT_EQ(FindLastLeafDP(m.Handle(), 50, 1, Key(7)), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace vexa::btree
