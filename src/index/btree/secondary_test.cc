/*
 * Exercises insertion into the secondary tree against an in-memory page store, checking the pages
 * it leaves behind byte by byte as well as the tree as a whole. Expected bytes come from small
 * builders that lay out keys, leaf entries, separators and node images independently of the tree
 * code, so a layout change in the tree shows up as a mismatch. Larger trees are walked from the
 * root, and the walk reports a structural problem as text and returns the leaf entries in order.
 * Since a split can replace the root, tests carry the returned root from one insertion into the
 * next.
 */
#include "src/index/btree/secondary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "src/index/btree/node.h"
#include "src/util/endian.h"
#include "testutil/btree_walk.h"
#include "testutil/mem_pages.h"

namespace vexa::btree {
namespace {

using Bytes = std::vector<uint8_t>;
using page::IndexHead;

// A key of `keyLen` bytes: the low bytes of `v` big-endian, zero-padded on the left.
Bytes Key(uint64_t v, size_t keyLen) {
  Bytes k(keyLen, 0);
  // Stops after eight bytes because v has no more, so longer keys keep zeros in front. A key
  // shorter than v loses the high bytes: with keyLen 1, both 0 and 256 give the single byte 0.
  for (size_t i = 0; i < keyLen && i < 8; ++i)
    k[keyLen - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return k;
}

// The number is stored right after the key whatever the key's length, so an empty key gives an
// entry of just the 8 number bytes.
Bytes Entry(const Bytes& key, uint64_t pk) {
  Bytes e(key.size() + 8);
  std::copy(key.begin(), key.end(), e.begin());
  util::StoreBE64(e.data() + key.size(), pk);
  return e;
}

// A separator entry: the key, four zero bytes, the child page big-endian.
Bytes Sep(const Bytes& key, uint32_t child) {
  Bytes e(key.size() + 8, 0);
  std::copy(key.begin(), key.end(), e.begin());
  // The child page takes the last four bytes of the entry; with an 8-byte key it sits at bytes 12
  // to 15 of 16.
  util::StoreBE32(e.data() + key.size() + 4, child);
  return e;
}

// Builds a node image by hand, so that a test can start from a tree that would take very many
// insertions to grow, or from a damaged one. The entries must be el bytes each, since they are
// placed at a stride of el after the 32-byte head.
page::Buffer Node(uint32_t pid, bool leaf, uint16_t el, const std::vector<Bytes>& entries,
                  uint32_t pre = 0, uint32_t next = 0) {
  page::Buffer b = page::NewBuffer();
  IndexHead h;
  h.Hdr.Type = page::IndexDataIndex;
  h.Hdr.PageID = pid;
  h.Hdr.PrePage = pre;
  h.Hdr.NextPage = next;
  // Used bytes include the head: three 16-byte entries give 32 + 48 = 80.
  h.Hdr.UseSize = 32 + el * static_cast<uint32_t>(entries.size());
  h.IndexType = page::IndexTypeBTree;
  h.EntryLen = el;
  h.Count = static_cast<uint32_t>(entries.size());
  h.IsLeaf = leaf ? 1 : 0;
  h.Encode(b.data());
  for (size_t i = 0; i < entries.size(); ++i)
    std::copy(entries[i].begin(), entries[i].end(), b.begin() + 32 + i * el);
  return b;
}

// Each test gets its own page store, and the accessors decode straight from the stored pages, so
// they show what was saved rather than what an insertion returned.
class SBTTest : public ::testing::Test {
 protected:
  IndexHead Head(uint32_t pid) const { return IndexHead::Decode(mem.Get(pid)->data()); }
  Bytes EntryAt(uint32_t pid, uint32_t i) const {
    uint16_t el = Head(pid).EntryLen;
    const uint8_t* p = mem.Get(pid)->data() + 32 + size_t{i} * el;
    return Bytes(p, p + el);
  }
  uint32_t ChildAt(uint32_t pid, uint32_t i) const {
    Bytes e = EntryAt(pid, i);
    // Meaningful only for inner nodes; in a leaf the same four bytes are the low half of the
    // primary-key number.
    return util::LoadBE32(e.data() + e.size() - 4);
  }

  uint32_t Insert(uint32_t root, const Bytes& entry) {
    auto r = SBTInsert(root, entry, h);
    // A failed insertion is recorded without ending the test, and the old root is handed back so
    // that the caller's loop can go on.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : root;
  }

  testutil::TreeWalk Walk(uint32_t root, size_t keyLen) const {
    // The walker is told both the entry length and the key length, because only the first keyLen
    // bytes decide the order and the rest of an entry is payload.
    return testutil::WalkTree(mem, root, page::IndexTypeBTree, keyLen + 8, keyLen, false);
  }

  testutil::MemPages mem;
  // Must stay declared after mem: members are initialised in declaration order, and this one is
  // bound from mem.
  const page::HandleDb& h = mem.Handle();
};

TEST_F(SBTTest, FirstLeafWith16ByteEntries) {
  const Bytes e = Entry(Key(0x1122334455667788, 8), 42);
  const uint32_t root = Insert(0, e);
  IndexHead hd = Head(root);
  EXPECT_EQ(hd.Hdr.Type, page::IndexDataIndex);
  EXPECT_EQ(hd.IndexType, page::IndexTypeBTree);
  EXPECT_EQ(hd.EntryLen, 16);
  EXPECT_EQ(hd.Count, 1u);
  // 32 bytes of head plus one 16-byte entry.
  EXPECT_EQ(hd.Hdr.UseSize, 48u);
  EXPECT_EQ(hd.IsLeaf, 1);
  EXPECT_EQ(EntryAt(root, 0), e);
}

TEST_F(SBTTest, EqualKeysKeepInsertionOrder) {
  const Bytes k = Key(5, 8);
  uint32_t root = Insert(0, Entry(Key(9, 8), 1));
  root = Insert(root, Entry(Key(1, 8), 1));
  // The numbers neither rise nor fall, so ordering by number in either direction would give a
  // different result from insertion order.
  for (uint64_t pk : {7, 3, 9}) root = Insert(root, Entry(k, pk));
  std::vector<Bytes> want = {Entry(Key(1, 8), 1), Entry(k, 7), Entry(k, 3), Entry(k, 9),
                             Entry(Key(9, 8), 1)};
  for (uint32_t i = 0; i < want.size(); ++i) EXPECT_EQ(EntryAt(root, i), want[i]) << i;
}

// Three keys inserted in turn with rising primary-key numbers, over several leaf
// splits: every run of equal keys (spanning leaves) stays in insertion order.
TEST_F(SBTTest, EqualKeysKeepInsertionOrderAcrossLeafSplits) {
  uint32_t root = 0;
  const uint64_t n = 6000;
  // Each of the three keys gets 2000 entries while a leaf holds at most 1022, so no run fits in
  // one leaf; 6000 entries need at least six leaves.
  for (uint64_t pk = 1; pk <= n; ++pk) root = Insert(root, Entry(Key(pk % 3, 8), pk));
  auto w = Walk(root, 8);
  ASSERT_EQ(w.problem, "");
  ASSERT_GT(w.leaves.size(), 5u);
  ASSERT_EQ(w.entries.size(), n);
  std::vector<Bytes> want;
  // Rebuilds the expected order by key first, then by rising number, which is the order of
  // insertion within each key.
  for (uint64_t key : {0, 1, 2})
    for (uint64_t pk = 1; pk <= n; ++pk)
      if (pk % 3 == key) want.push_back(Entry(Key(key, 8), pk));
  EXPECT_EQ(w.entries, want);
}

TEST_F(SBTTest, KeyEqualToASeparatorGoesToThatSeparatorsChild) {
  uint32_t root = 0;
  // The 1023rd entry overflows the root leaf, leaving keys 0 to 510 on the left and 511 to 1022 on
  // the right.
  for (uint64_t k = 0; k < 1023; ++k) root = Insert(root, Entry(Key(k, 8), k));
  ASSERT_EQ(Head(root).Count, 2u);
  const uint32_t left = ChildAt(root, 0), right = ChildAt(root, 1);
  ASSERT_EQ(EntryAt(root, 1), Sep(Key(511, 8), right));
  ASSERT_EQ(Head(left).Count, 511u);

  // The key equals the right child's separator, so it must go right, and there behind the entry
  // that already has key 511. The root has room and keeps its page.
  EXPECT_EQ(Insert(root, Entry(Key(511, 8), 9999)), root);
  EXPECT_EQ(Head(left).Count, 511u);
  EXPECT_EQ(Head(right).Count, 513u);
  EXPECT_EQ(EntryAt(right, 0), Entry(Key(511, 8), 511));
  EXPECT_EQ(EntryAt(right, 1), Entry(Key(511, 8), 9999));
}

TEST_F(SBTTest, RootLeafSplitWith8ByteKeys) {
  uint32_t root = 0;
  // The numbers are large enough that the first four of their eight bytes are not all zero. A
  // separator that merely copied a leaf entry would therefore differ from the expected one in the
  // bytes that must be zero.
  for (uint64_t k = 1; k <= 1022; ++k) root = Insert(root, Entry(Key(k * 10, 8), 0xFFFFFFFF00 + k));
  const uint32_t oldLeaf = root;
  root = Insert(root, Entry(Key(10230, 8), 0xFFFFFFFFFF));
  ASSERT_NE(root, oldLeaf);
  const uint32_t newLeaf = ChildAt(root, 1);
  EXPECT_EQ(Head(oldLeaf).Count, 511u);
  EXPECT_EQ(Head(newLeaf).Count, 512u);
  // Separators carry four zero bytes where the leaf entries hold primary-key bytes.
  EXPECT_EQ(EntryAt(root, 0), Sep(Key(10, 8), oldLeaf));
  // The old leaf keeps the 511 smallest keys, 10 to 5110, so the new leaf begins with the 512th,
  // 5120.
  EXPECT_EQ(EntryAt(root, 1), Sep(Key(5120, 8), newLeaf));
  EXPECT_EQ(Head(root).IndexType, page::IndexTypeBTree);
  EXPECT_EQ(Walk(root, 8).problem, "");
}

TEST_F(SBTTest, KeysCompareAsUnsignedBytes) {
  // The first bytes are equal, so the second decides. Compared as signed values, 0x80 and 0xFF
  // would come before 0x00.
  uint32_t root = Insert(0, Entry(Bytes{1, 0x80}, 1));
  root = Insert(root, Entry(Bytes{1, 0x7F}, 2));
  root = Insert(root, Entry(Bytes{1, 0xFF}, 3));
  root = Insert(root, Entry(Bytes{1, 0x00}, 4));
  EXPECT_EQ(EntryAt(root, 0), Entry(Bytes{1, 0x00}, 4));
  EXPECT_EQ(EntryAt(root, 1), Entry(Bytes{1, 0x7F}, 2));
  EXPECT_EQ(EntryAt(root, 2), Entry(Bytes{1, 0x80}, 1));
  EXPECT_EQ(EntryAt(root, 3), Entry(Bytes{1, 0xFF}, 3));
}

// Split sizes at the default threshold: a leaf holds at most 16352 / el entries and
// splits when one more is added; an inner node splits as soon as it reaches that
// number of entries.
TEST_F(SBTTest, SplitTable) {
  struct Row {
    size_t keyLen;
    // The leaf halves add up to maxLeaf + 1, the inner halves to maxLeaf, and an odd total gives
    // the extra entry to the new node. For keyLen 16, el is 24 and 16352 / 24 gives 681: the leaf
    // splits 682 as 341 and 341, the inner node 681 as 340 and 341.
    uint32_t maxLeaf, leafOld, leafNew, innerParent, innerNew;
  } table[] = {
      {1, 1816, 908, 909, 908, 908}, {2, 1635, 818, 818, 817, 818}, {4, 1362, 681, 682, 681, 681},
      {8, 1022, 511, 512, 511, 511}, {16, 681, 341, 341, 340, 341}, {32, 408, 204, 205, 204, 204},
      {64, 227, 114, 114, 113, 114}, {128, 120, 60, 61, 60, 60},    {256, 61, 31, 31, 30, 31},
  };
  for (const Row& row : table) {
    SCOPED_TRACE("keyLen " + std::to_string(row.keyLen));
    const auto el = static_cast<uint16_t>(row.keyLen + 8);

    // Leaf: fill the root leaf, then add one more.
    {
      testutil::MemPages m;
      uint32_t root = 0;
      // With one-byte keys the values wrap after 255, so that row inserts many equal keys out of
      // ascending order; the split sizes depend only on the number of entries.
      for (uint64_t i = 0; i < row.maxLeaf; ++i)
        root = *SBTInsert(root, Entry(Key(i, row.keyLen), i), m.Handle());
      ASSERT_EQ(IndexHead::Decode(m.Get(root)->data()).Count, row.maxLeaf);
      ASSERT_EQ(IndexHead::Decode(m.Get(root)->data()).IsLeaf, 1);
      const uint32_t newRoot = *SBTInsert(root, Entry(Key(row.maxLeaf, row.keyLen), 0), m.Handle());
      ASSERT_NE(newRoot, root);
      EXPECT_EQ(IndexHead::Decode(m.Get(root)->data()).Count, row.leafOld);
      // The second root entry starts at 32 + el, and its child page is the last four bytes of that
      // entry.
      const uint32_t right = util::LoadBE32(m.Get(newRoot)->data() + 32 + el + el - 4);
      EXPECT_EQ(IndexHead::Decode(m.Get(right)->data()).Count, row.leafNew);
      EXPECT_EQ(testutil::WalkTree(m, newRoot, page::IndexTypeBTree, el, row.keyLen, false).problem,
                "");
    }

    // Inner: a root holding maxLeaf - 1 separators whose last child is a full leaf;
    // one more entry splits that leaf and brings the root to maxLeaf entries.
    {
      testutil::MemPages m;
      const Bytes low(row.keyLen, 0x00), high(row.keyLen, 0xFF);
      const uint32_t root = m.Handle().NewPage(), first = m.Handle().NewPage(),
                     last = m.Handle().NewPage();
      const uint32_t n = row.maxLeaf - 1;
      std::vector<Bytes> seps;
      std::vector<uint32_t> children;
      // All separators but the last are the lowest key and the last is the highest, so inserting
      // the highest key is routed to the last child. The middle children have no stored page, only
      // distinct numbers by which they can be counted later.
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t child = i == 0 ? first : i == n - 1 ? last : 100000 + i;  // others never read
        seps.push_back(Sep(i == n - 1 ? high : low, child));
        children.push_back(child);
      }
      m.Put(root, Node(root, false, el, seps));
      m.Put(first, Node(first, true, el, {Entry(low, 1)}));
      std::vector<Bytes> full(row.maxLeaf, Entry(high, 2));
      m.Put(last, Node(last, true, el, full));

      auto r = SBTInsert(root, Entry(high, 3), m.Handle());
      ASSERT_TRUE(r) << r.error().Text();
      const uint32_t newRoot = *r;
      ASSERT_NE(newRoot, root);
      auto rh = IndexHead::Decode(m.Get(newRoot)->data());
      ASSERT_EQ(rh.Count, 2u);
      const uint8_t* re = m.Get(newRoot)->data() + 32;
      // The old root keeps its page and becomes the left child of the new root.
      EXPECT_EQ(util::LoadBE32(re + el - 4), root);
      const uint32_t sibling = util::LoadBE32(re + 2 * el - 4);
      EXPECT_EQ(IndexHead::Decode(m.Get(root)->data()).Count, row.innerParent);
      EXPECT_EQ(IndexHead::Decode(m.Get(sibling)->data()).Count, row.innerNew);
      // The comparison leaves out the last four bytes, since the child pages differ: the new
      // root's entry names the sibling, while the sibling's first entry names a leaf.
      EXPECT_EQ(Bytes(re + el, re + 2 * el - 4),
                Bytes(m.Get(sibling)->data() + 32, m.Get(sibling)->data() + 32 + el - 4))
          << "the separator passed up is the new node's first key";

      // Every child named before the split, and the new leaf, is named exactly once.
      std::map<uint32_t, int> named;
      for (uint32_t node : {root, sibling}) {
        auto nh = IndexHead::Decode(m.Get(node)->data());
        for (uint32_t i = 0; i < nh.Count; ++i)
          ++named[util::LoadBE32(m.Get(node)->data() + 32 + i * el + el - 4)];
      }
      // Counts distinct pages, so a lost child makes the map too small; a child named twice is
      // caught by the count of 1 below. Looking up a page that is absent yields 0, which fails as
      // well.
      EXPECT_EQ(named.size(), children.size() + 1);
      for (uint32_t c : children) EXPECT_EQ(named[c], 1) << c;
      // The split links the new leaf directly after the old one, so it can be found without
      // relying on the inner nodes.
      const uint32_t newLeaf = IndexHead::Decode(m.Get(last)->data()).Hdr.NextPage;
      EXPECT_EQ(named[newLeaf], 1);
    }
  }
}

// Keys below the first separator fill the first leaf until it splits below that
// separator; the first separator is lowered so that the root stays sorted and every
// later insert reaches the right leaf.
TEST_F(SBTTest, FirstSeparatorIsLoweredWhenTheFirstChildSplitsBelowIt) {
  uint32_t root = 0;
  // These 1023 keys split the root leaf once, leaving 1000 to 1510 in the first child.
  for (uint64_t k = 1000; k < 2023; ++k) root = Insert(root, Entry(Key(k, 8), k));
  ASSERT_EQ(EntryAt(root, 0), Sep(Key(1000, 8), ChildAt(root, 0)));
  // The 511 keys already there plus these 512 make 1023, so the last insertion splits the first
  // child: 1 to 511 stay and the new leaf starts at 512.
  for (uint64_t k = 1; k <= 512; ++k) root = Insert(root, Entry(Key(k, 8), k));
  ASSERT_EQ(Head(root).Count, 3u);
  EXPECT_EQ(EntryAt(root, 0), Sep(Key(1, 8), ChildAt(root, 0)));
  EXPECT_EQ(EntryAt(root, 1), Sep(Key(512, 8), ChildAt(root, 1)));
  for (uint64_t k = 513; k < 1000; ++k) root = Insert(root, Entry(Key(k, 8), k));
  auto w = Walk(root, 8);
  ASSERT_EQ(w.problem, "");
  ASSERT_EQ(w.entries.size(), 2022u);
  for (uint64_t k = 1; k < 2023; ++k) ASSERT_EQ(w.entries[k - 1], Entry(Key(k, 8), k));
}

TEST_F(SBTTest, EntryLengths) {
  uint32_t root = Insert(0, Entry(Key(1, 8), 1));
  mem.ResetCounts();
  // The entry is 12 bytes long while the tree holds 16-byte entries.
  auto r = SBTInsert(root, Entry(Key(1, 4), 1), h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEntryLenMismatch));
  EXPECT_EQ(mem.Saves(), 0u);

  for (size_t len : {size_t{0}, size_t{7}, size_t{MaxEntryLen + 1}}) {
    auto bad = SBTInsert(0, Bytes(len, 1), h);
    ASSERT_FALSE(bad) << len;
    EXPECT_TRUE(bad.error().Is(ErrEntryLenRange)) << len;
  }
  // The counter has not been reset since before the mismatch, so this covers all the refused
  // insertions, including those on an empty tree that would otherwise have created a root.
  EXPECT_EQ(mem.Saves(), 0u);

  // Keys of zero bytes: every entry is equal, kept in insertion order.
  uint32_t empty = 0;
  // Entries are 8 bytes here, so a leaf holds 2044 and the 3000 insertions force a split among
  // entries that are all equal.
  for (uint64_t pk = 1; pk <= 3000; ++pk) empty = Insert(empty, Entry({}, pk));
  auto w = Walk(empty, 0);
  ASSERT_EQ(w.problem, "");
  ASSERT_EQ(w.entries.size(), 3000u);
  for (uint64_t pk = 1; pk <= 3000; ++pk) ASSERT_EQ(util::LoadBE64(w.entries[pk - 1].data()), pk);
}

TEST_F(SBTTest, UnreadableAndDamagedNodes) {
  uint32_t root = 0;
  // The first 1023 keys split into 511 and 512; the other 510 all go right and fill that leaf to
  // 1022, so one more key splits it.
  for (uint64_t k = 0; k < 1023 + 510; ++k) root = Insert(root, Entry(Key(k, 8), k));
  const uint32_t right = ChildAt(root, 1);
  ASSERT_EQ(Head(right).Count, 1022u);

  mem.FailReads(root);
  mem.ResetCounts();
  auto r = SBTInsert(root, Entry(Key(5000, 8), 1), h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sbt load failed");
  EXPECT_EQ(mem.Saves(), 0u);
  mem.FailReads(root, false);

  // Lets the descent read the root once and fails the later read, when the split needs the parent
  // to add the separator.
  mem.FailReadsAfter(root, 1);
  r = SBTInsert(root, Entry(Key(5000, 8), 1), h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sbt parent load failed");
  EXPECT_EQ(Head(right).Count, 511u) << "the split halves are saved";
  // The root still names only two children, as the separator for the new leaf was never added.
  EXPECT_EQ(Head(root).Count, 2u);

  // Each case is a hand-made tree rooted at page 50 that the descent must refuse. In the first,
  // two inner nodes name each other as child, so following them would never reach a leaf.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, page::Buffer>> pages;
  } cases[] = {
      {"cycle",
       {{50, Node(50, false, 16, {Sep(Key(0, 8), 51)})},
        {51, Node(51, false, 16, {Sep(Key(0, 8), 50)})}}},
      {"Count past the page",
       {{50,
         [] {
           page::Buffer b = Node(50, true, 16, {});
           util::StoreLE32(b.data() + 24, 5000);
           // The used size is raised to agree with the false count, so the two fields do not
           // contradict each other and only the page size shows that 5000 entries cannot fit.
           util::StoreLE32(b.data() + 16, 32 + 16 * 5000);
           return b;
         }()}}},
      {"child of another entry length",
       {{50, Node(50, false, 16, {Sep(Key(0, 8), 51)})}, {51, Node(51, true, 12, {Bytes(12, 0)})}}},
  };
  for (Case& c : cases) {
    testutil::MemPages m;
    for (auto& [pid, img] : c.pages) m.Put(pid, img);
    auto d = SBTInsert(50, Entry(Key(7, 8), 1), m.Handle());
    ASSERT_FALSE(d) << c.name;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and allows further detail after it.
    EXPECT_EQ(d.error().Text().rfind("sbt load failed", 0), 0u)
        << c.name << ": " << d.error().Text();
    EXPECT_EQ(m.Saves(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace vexa::btree
