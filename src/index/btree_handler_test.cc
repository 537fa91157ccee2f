/*
 * Exercises the B-tree handler against pages held in memory, reading the stored bytes back instead
 * of trusting the handler's results alone. The tests go from a single entry through key shaping
 * and duplicates to a tree of several levels, and end with inserts that must fail. Expected
 * entries are built by a local helper, independently of the handler's own code.
 */
#include "src/index/btree_handler.h"

#include <gtest/gtest.h>

#include <vector>

#include "src/index/btree/node.h"
#include "src/index/btree/secondary.h"
#include "src/util/endian.h"
#include "testutil/btree_walk.h"
#include "testutil/index_pages.h"
#include "testutil/mem_pages.h"

namespace vexa::index {
namespace {

// Takes the key by value and appends the number in place: key AB with number 4 gives AB, seven
// zero bytes, then 04.
Bytes Entry(Bytes key, uint64_t pk) {
  key.resize(key.size() + 8);
  util::StoreBE64(key.data() + key.size() - 8, pk);
  return key;
}

// h is initialised from mem, so mem has to be declared before it. An entryPage of 0 stands for an
// index without pages.
class BTreeHandlerTest : public ::testing::Test {
 protected:
  testutil::MemPages mem;
  const page::HandleDb& h = mem.Handle();
  BTreeHandler handler;
  uint32_t entryPage = 0;
};

TEST_F(BTreeHandlerTest, FirstRowMakesTheRootLeaf) {
  auto r = handler.Insert(h, entryPage, Bytes{1, 2, 3, 4}, 77, Bytes{9, 9}, 4);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(entryPage, 0u);
  EXPECT_EQ(*r, entryPage);
  auto hd = page::IndexHead::Decode(mem.Get(entryPage)->data());
  EXPECT_EQ(hd.IndexType, page::IndexTypeBTree);
  // 4 key bytes plus 8 for the number.
  EXPECT_EQ(hd.EntryLen, 12);
  EXPECT_EQ(hd.Count, 1u);
  EXPECT_EQ(testutil::EntryOf(mem, entryPage, 0), Entry({1, 2, 3, 4}, 77));
}

TEST_F(BTreeHandlerTest, KeyIsCutOrZeroFilledToKeyLen) {
  struct Case {
    Bytes indexKey;
    int keyLen;
    Bytes want;
  } cases[] = {
      {{1, 2}, 4, {1, 2, 0, 0}},
      {{1, 2, 3, 4, 5, 6}, 4, {1, 2, 3, 4}},
      {{}, 3, {0, 0, 0}},
      {{7}, 0, {}},
  };
  for (const Case& c : cases) {
    // Each case starts its own tree, since the cases give entries of 12, 12, 11 and 8 bytes and
    // one tree takes a single length. A keyLen of 0 is valid: the entry is then the number alone.
    uint32_t ep = 0;
    ASSERT_TRUE(handler.Insert(h, ep, c.indexKey, 5, {}, c.keyLen));
    EXPECT_EQ(testutil::EntryOf(mem, ep, 0), Entry(c.want, 5)) << "keyLen " << c.keyLen;
  }
}

TEST_F(BTreeHandlerTest, EqualKeysAreAllIndexedInInsertionOrder) {
  // The numbers are neither ascending nor descending, so ordering equal keys by number would fail
  // the check below.
  for (uint64_t pk : {4, 2, 8, 6})
    ASSERT_TRUE(handler.Insert(h, entryPage, Bytes{0xAB}, pk, {}, 1));
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(testutil::EntryOf(mem, entryPage, i),
              Entry({0xAB}, std::vector<uint64_t>{4, 2, 8, 6}[i]));
}

// Indexes of type 3 and type 5 over the same rows build the same pages.
TEST_F(BTreeHandlerTest, Types3And5BuildTheSameTrees) {
  IndexHandler* str = Compose().GetHandler(page::IndexTypeStr);
  IndexHandler* bt = Compose().GetHandler(page::IndexTypeBTree);
  ASSERT_NE(str, nullptr);
  ASSERT_EQ(str, bt);
  ASSERT_NE(dynamic_cast<BTreeHandler*>(str), nullptr);

  testutil::MemPages a, b;
  uint32_t ea = 0, eb = 0;
  for (uint64_t pk = 1; pk <= 6000; ++pk) {
    Bytes key(6);
    // 7919 and 2000 share no factor, so 6000 consecutive numbers produce each of the 2000 keys
    // three times, in scattered order; number 1 gives key 1919.
    util::StoreBE32(key.data() + 2, static_cast<uint32_t>((pk * 7919) % 2000));
    ASSERT_TRUE(str->Insert(a.Handle(), ea, key, pk, Bytes{1, 2, 3}, 6));
    // The row differs from the one given to the other index, so equal pages also show that row
    // data has no influence.
    ASSERT_TRUE(bt->Insert(b.Handle(), eb, key, pk, {}, 6));
  }
  EXPECT_EQ(ea, eb);
  ASSERT_EQ(a.NextPage(), b.NextPage());
  for (uint32_t p = 2; p < a.NextPage(); ++p) {
    ASSERT_NE(a.Get(p), nullptr);
    EXPECT_EQ(*a.Get(p), *b.Get(p)) << "page " << p;
  }
  // 14 is the 6-byte key plus the 8-byte number.
  auto w = testutil::WalkTree(a, ea, page::IndexTypeBTree, 14, 6, false);
  EXPECT_EQ(w.problem, "");
  EXPECT_EQ(w.entries.size(), 6000u);
  EXPECT_GE(w.depth, 2);
}

TEST_F(BTreeHandlerTest, RefusedInsertsWriteNothing) {
  ASSERT_TRUE(handler.Insert(h, entryPage, Bytes(8, 1), 1, {}, 8));
  const uint32_t root = entryPage;
  // The tree holds 16-byte entries, so keyLen 4 asks for 12. MaxEntryLen - 7 plus 8 is one byte
  // over the limit.
  struct Case {
    const char* name;
    int keyLen;
    const ErrorDef* err;
  } cases[] = {
      {"key length changed", 4, &btree::ErrEntryLenMismatch},
      {"negative key length", -1, &btree::ErrEntryLenRange},
      {"key longer than a tree entry takes", static_cast<int>(btree::MaxEntryLen) - 7,
       &btree::ErrEntryLenRange},
  };
  for (const Case& c : cases) {
    // Clears the writes of the first insert from the count.
    mem.ResetCounts();
    auto r = handler.Insert(h, entryPage, Bytes(8, 2), 2, {}, c.keyLen);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(*c.err)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(entryPage, root) << c.name;
    EXPECT_EQ(mem.Saves(), 0u) << c.name;
  }

  // The key length is valid here, so the failure can come only from reading the root.
  mem.FailReads(root);
  auto r = handler.Insert(h, entryPage, Bytes(8, 2), 2, {}, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sbt load failed");
  EXPECT_EQ(entryPage, root);
}

}  // namespace
}  // namespace vexa::index
