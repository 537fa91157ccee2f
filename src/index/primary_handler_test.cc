/*
 * Drives the primary handler over in-memory pages and checks both what it returns and the bytes it
 * leaves behind. Most tests insert through Put, then read the leaf and the data page directly, so
 * a wrong layout shows even where the handler would read back its own mistake. Refused and failed
 * inserts are checked by comparing pages, or counters reset just before the call, with the entry
 * page unchanged. The larger tests load thousands of keys and compare tree lookups,
 * PrimaryRowReader and Search with the expected rows.
 */
#include "src/index/primary_handler.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <vector>

#include "src/index/btree/primary.h"
#include "src/index/datapage/data_page.h"
#include "src/util/endian.h"
#include "testutil/btree_walk.h"
#include "testutil/index_pages.h"
#include "testutil/mem_pages.h"

namespace vexa::index {
namespace {

using datapage::DataPage;

Bytes Row(size_t n, uint8_t fill = 0x5A) { return Bytes(n, fill); }

// Builds the expected bytes of a stored row: the key as 8 big-endian bytes, then the row. A
// 20-byte row therefore becomes 28 stored bytes.
Bytes Stored(uint64_t pk, const Bytes& row) {
  Bytes s(8 + row.size());
  util::StoreBE64(s.data(), pk);
  std::copy(row.begin(), row.end(), s.begin() + 8);
  return s;
}

std::array<uint8_t, 8> Key(uint64_t k) {
  std::array<uint8_t, 8> b;
  util::StoreBE64(b.data(), k);
  return b;
}

class PrimaryHandlerTest : public ::testing::Test {
 protected:
  // Inserts through the handler; expects success.
  uint32_t Put(uint64_t pk, const Bytes& row) {
    // The index key and key length are arbitrary, since the handler ignores both. The checks are
    // EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    auto r = handler.Insert(h, entryPage, Bytes{1, 2, 3}, pk, row, 3);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) {
      EXPECT_EQ(*r, entryPage);
    }
    return entryPage;
  }
  // Reads the data page id of entry `i` straight from the leaf's bytes: a 32-byte head, then
  // 12-byte entries of an 8-byte key and a 4-byte page id. Entry 1 has its id at 32 + 12 + 8 = 52.
  // `leaf` must be a leaf page, so callers pass the root only while the tree is a single leaf.
  uint32_t LeafEntryPID(uint32_t leaf, uint32_t i) const {
    return util::LoadBE32(mem.Get(leaf)->data() + 32 + 12 * i + 8);
  }

  // Declared before `h`, which is bound to the handle inside it; members are initialized in
  // declaration order.
  testutil::MemPages mem;
  const page::HandleDb& h = mem.Handle();
  PrimaryHandler handler;
  uint32_t entryPage = 0;
};

TEST_F(PrimaryHandlerTest, FirstAndSecondRow) {
  const Bytes row1 = Row(20, 1), row2 = Row(30, 2);
  const uint32_t root = Put(1, row1);
  ASSERT_NE(root, 0u);
  auto leaf = page::IndexHead::Decode(mem.Get(root)->data());
  EXPECT_EQ(leaf.IsLeaf, 1);
  ASSERT_EQ(leaf.Count, 1u);
  EXPECT_EQ(util::LoadBE64(mem.Get(root)->data() + 32), 1u);
  const uint32_t dp = LeafEntryPID(root, 0);
  auto page = DataPage::Load(h, dp);
  ASSERT_TRUE(page);
  // A 40-byte page head, a 4-byte length word, the 8-byte key and the 20-byte row: the data ends
  // at 72.
  EXPECT_EQ(page->DataEnd(), 40u + 4 + 8 + 20);
  EXPECT_EQ(testutil::DataPageRows(mem, dp), std::vector<Bytes>{Stored(1, row1)});

  EXPECT_EQ(Put(2, row2), root) << "the entry page stays";
  EXPECT_EQ(page::IndexHead::Decode(mem.Get(root)->data()).Count, 2u);
  EXPECT_EQ(LeafEntryPID(root, 1), dp) << "the second row shares the data page";
  EXPECT_EQ(testutil::DataPageRows(mem, dp),
            (std::vector<Bytes>{Stored(1, row1), Stored(2, row2)}));
}

// The last data page's data end is 16300: a stored row of 80 bytes (16300 + 80 + 8 =
// 16388) goes to a new page, one of 75 bytes (16383) still into the last page.
TEST_F(PrimaryHandlerTest, RoomInTheLastDataPage) {
  // The limit is strict: 76 gives 16300 + 76 + 8 = 16384 and already moves to a new page, one byte
  // more than the largest row that stays.
  struct Case {
    size_t stored;
    bool samePage;
  } cases[] = {{80, false}, {76, false}, {75, true}, {8, true}};
  for (const Case& c : cases) {
    testutil::MemPages m;
    PrimaryHandler ph;
    uint32_t ep = 0;
    // Sized to end the page at 16300: a row of 16248 bytes, with 8 for the key, 4 for the length
    // word and 40 for the page head.
    ASSERT_TRUE(ph.Insert(m.Handle(), ep, {}, 1, Row(16300 - 40 - 4 - 8), 0));
    const uint32_t first = util::LoadBE32(m.Get(ep)->data() + 32 + 8);
    ASSERT_EQ(DataPage::Load(m.Handle(), first)->DataEnd(), 16300u);
    ASSERT_TRUE(ph.Insert(m.Handle(), ep, {}, 2, Row(c.stored - 8), 0));
    const uint32_t second = util::LoadBE32(m.Get(ep)->data() + 32 + 12 + 8);
    EXPECT_EQ(second == first, c.samePage) << "stored row of " << c.stored;
    EXPECT_EQ(testutil::DataPageRows(m, second).back(), Stored(2, Row(c.stored - 8)));
  }
}

// A row under a key the tree holds could never be read: refused, nothing written.
TEST_F(PrimaryHandlerTest, DuplicateKeyIsRefusedAndStoresNothing) {
  const uint32_t root = Put(5, Row(10, 1));
  // Taken after the first insert, so the later comparison covers tree and data pages alike.
  const auto before = mem.Pages();
  auto r = handler.Insert(h, entryPage, {}, 5, Row(10, 2), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPrimaryKeyExists)) << r.error().Text();
  EXPECT_EQ(entryPage, root);
  EXPECT_EQ(mem.Pages(), before);
  EXPECT_EQ(testutil::DataPageRows(mem, LeafEntryPID(root, 0)),
            (std::vector<Bytes>{Stored(5, Row(10, 1))}));
}

TEST_F(PrimaryHandlerTest, IndexKeyAndKeyLenPlayNoPart) {
  testutil::MemPages other;
  PrimaryHandler ph;
  uint32_t otherEntry = 0;
  // Index keys run from 0 to 12 bytes and key lengths from -19 to 30, while the keys and rows
  // match those given to Put. Any use of the ignored arguments would make the two stores differ in
  // some page.
  for (uint64_t pk = 1; pk <= 50; ++pk) {
    Put(pk, Row(pk * 7));
    ASSERT_TRUE(ph.Insert(other.Handle(), otherEntry, Row(pk % 13, 0xEE), pk, Row(pk * 7),
                          static_cast<int>(pk) - 20));
  }
  EXPECT_EQ(otherEntry, entryPage);
  ASSERT_EQ(other.NextPage(), mem.NextPage());
  for (uint32_t p = 2; p < mem.NextPage(); ++p) {
    ASSERT_NE(mem.Get(p), nullptr);
    EXPECT_EQ(*mem.Get(p), *other.Get(p)) << "page " << p;
  }
}

TEST_F(PrimaryHandlerTest, RowTooLargeForAnEmptyDataPageIsRefusedBeforeWriting) {
  // The refusal is tried on an empty tree (0) and on one that holds a row (1); the values are only
  // switches, not page ids.
  for (uint32_t root : {0u, 1u}) {
    if (root == 1) Put(1, Row(10));
    const uint32_t before = entryPage, nextPage = mem.NextPage();
    mem.ResetCounts();
    auto r = handler.Insert(h, entryPage, {}, 2, Row(datapage::MaxRowLen - 8 + 1), 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(datapage::ErrRowTooLarge));
    EXPECT_EQ(entryPage, before);
    EXPECT_EQ(mem.NextPage(), nextPage) << "nothing allocated";
    EXPECT_EQ(mem.Saves(), 0u) << "nothing written";
    // No reads, because insertRow compares the length with MaxRowLen before it descends the tree.
    EXPECT_EQ(mem.Reads(), 0u);
  }
  // The largest row fills a fresh data page exactly.
  Put(2, Row(datapage::MaxRowLen - 8));
  const uint32_t dp = LeafEntryPID(entryPage, 1);
  EXPECT_NE(dp, LeafEntryPID(entryPage, 0));
  // storeRow asks IsFull only about an existing page, so the first row of a new page may reach the
  // very end.
  EXPECT_EQ(DataPage::Load(h, dp)->DataEnd(), page::PageSize);
}

TEST_F(PrimaryHandlerTest, ReadFailures) {
  const uint32_t root = Put(1, Row(10));
  const uint32_t dp = LeafEntryPID(root, 0);

  // An unreadable last data page fails the insert: nothing allocated or written.
  mem.FailReads(dp);
  // Clears what Put counted, so the zero saves below speak of the failing insert alone.
  mem.ResetCounts();
  {
    const uint32_t nextPage = mem.NextPage();
    auto r = handler.Insert(h, entryPage, {}, 2, Row(10), 0);
    ASSERT_FALSE(r);
    // The prefix comes from storeRow, which wraps the load error with the page it tried to extend.
    EXPECT_EQ(r.error().Text(), util::Sprintf("data page %u: unexpected end of file", dp));
    EXPECT_EQ(entryPage, root);
    EXPECT_EQ(mem.Saves(), 0u);
    EXPECT_EQ(mem.NextPage(), nextPage);
  }
  // Made readable again so that the next failure can come only from the root.
  mem.FailReads(dp, false);

  // An unreadable root: the tree's error, the entry page kept, nothing written.
  mem.FailReads(root);
  mem.ResetCounts();
  const uint32_t nextPage = mem.NextPage();
  auto r = handler.Insert(h, entryPage, {}, 3, Row(10), 0);
  ASSERT_FALSE(r);
  // No data page prefix here: the descent fails before storeRow is called.
  EXPECT_EQ(r.error().Text(), "load failed");
  EXPECT_EQ(entryPage, root);
  EXPECT_EQ(mem.Saves(), 0u);
  EXPECT_EQ(mem.NextPage(), nextPage);
}

TEST_F(PrimaryHandlerTest, InsertPrebuiltStoresThePreparedRow) {
  // Already begins with its key, so insertPrebuilt must store it as it is, without a second
  // prefix.
  const Bytes stored = Stored(9, Row(12, 3));
  auto r = insertPrebuilt(h, entryPage, Key(9), stored);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, entryPage);
  auto found = btree::BTreePKFind(h, entryPage, Key(9));
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(testutil::DataPageRows(mem, **found), std::vector<Bytes>{stored});
}

// Ascending keys fill data pages one after another; every key is found in the tree
// and its row is in the data page the tree names.
TEST_F(PrimaryHandlerTest, AscendingLoad) {
  const uint64_t n = 20000;
  // Lengths vary from 40 to 100 bytes, so pages hold differing numbers of rows.
  auto rowOf = [](uint64_t pk) { return Row(40 + pk % 61, static_cast<uint8_t>(pk)); };
  for (uint64_t pk = 1; pk <= n; ++pk) Put(pk, rowOf(pk));
  auto w = testutil::WalkTree(mem, entryPage, page::IndexTypePrimary, 12, 8, true);
  ASSERT_EQ(w.problem, "");
  ASSERT_EQ(w.entries.size(), n);

  uint32_t lastDP = 0;
  std::vector<Bytes> rows;
  size_t next = 0;
  for (uint64_t pk = 1; pk <= n; ++pk) {
    auto found = btree::BTreePKFind(h, entryPage, Key(pk));
    ASSERT_TRUE(found && found->has_value()) << pk;
    if (**found != lastDP) {
      // On leaving a page, all its rows must have been matched, which rules out rows that no tree
      // entry leads to.
      ASSERT_TRUE(lastDP == 0 || next == rows.size()) << "every row of a page is used";
      ASSERT_GT(**found, lastDP) << "data pages fill one after another";
      lastDP = **found;
      rows = testutil::DataPageRows(mem, lastDP);
      next = 0;
      auto dp = DataPage::Load(h, lastDP);
      EXPECT_EQ(dp->MinKey(), pk);
      // Keys within a page are consecutive: a page that starts at key 1 and holds 200 rows must
      // end at key 200.
      EXPECT_EQ(dp->MaxKey(), pk + rows.size() - 1);
    }
    ASSERT_LT(next, rows.size());
    ASSERT_EQ(rows[next++], Stored(pk, rowOf(pk))) << pk;
  }
}

// A PrimaryRowReader gives, for every order of lookups, the rows a plain map of the
// live rows gives: rows deleted (marked in their pages), rows moved to another page
// by an update that changed their length (the old slot marked, the new one appended
// out of key order), rows updated in place, keys never stored.
TEST_F(PrimaryHandlerTest, RowReaderAgreesWithTheLiveRows) {
  std::map<uint64_t, Bytes> live;
  for (uint64_t pk = 1; pk <= 3000; ++pk) {
    live[pk] = Row(30 + pk % 17, static_cast<uint8_t>(pk));
    Put(pk, live[pk]);
  }
  for (uint64_t pk = 5; pk <= 3000; pk += 11) {
    ASSERT_TRUE(*handler.Delete(h, entryPage, {}, pk, 0));
    live.erase(pk);
  }
  for (uint64_t pk = 7; pk <= 3000; pk += 13) {
    // Some keys fall in both series, 137 being the first. They are already deleted, so Update
    // would return false, and `live[pk]` would add an empty row to the map.
    if (!live.contains(pk)) continue;
    // Even keys keep their length and are overwritten in place. Odd keys get 50 bytes, which no
    // loaded row has (30 to 46), so each of them moves.
    const Bytes row = Row(pk % 2 == 0 ? live[pk].size() : 50, static_cast<uint8_t>(pk + 1));
    ASSERT_TRUE(*handler.Update(h, entryPage, pk, row));
    live[pk] = row;
  }
  std::vector<uint64_t> up, down, shuffled;
  // Keys 0, 3001 and 3002 were never stored, so lookups just outside both ends are covered.
  for (uint64_t pk = 0; pk <= 3002; ++pk) up.push_back(pk);
  down.assign(up.rbegin(), up.rend());
  // The fixed seed repeats the same order in every run.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 3000; ++i) shuffled.push_back(rng() % 3005);
  struct Case {
    const char* name;
    const std::vector<uint64_t>& pks;
  } cases[] = {{"ascending", up}, {"descending", down}, {"random", shuffled}};
  for (const Case& c : cases) {
    // A new reader for each order starts with no page pinned, so no order profits from the one
    // before.
    PrimaryRowReader reader(h, entryPage);
    for (uint64_t pk : c.pks) {
      auto row = reader.Find(pk);
      ASSERT_TRUE(row) << c.name << " " << row.error().Text();
      auto want = live.find(pk);
      ASSERT_EQ(row->has_value(), want != live.end()) << c.name << " pk " << pk;
      if (*row) {
        // Compared before the next Find, which may invalidate the view. Search below builds its
        // own reader and leaves this one's page alone.
        ASSERT_EQ(Bytes((*row)->begin(), (*row)->end()), Stored(pk, want->second));
      }
      // Search reads the same row.
      auto searched = handler.Search(h, entryPage, Key(pk), 8);
      ASSERT_TRUE(searched);
      ASSERT_EQ(searched->has_value(), want != live.end()) << c.name << " pk " << pk;
    }
  }
}

TEST(PrimaryHandlerRegistry, RegisteredForThePrimaryIndexType) {
  IndexHandler* h = Compose().GetHandler(page::IndexTypePrimary);
  ASSERT_NE(h, nullptr);
  // The registry hands out the base type, so the cast shows which handler was registered.
  EXPECT_NE(dynamic_cast<PrimaryHandler*>(h), nullptr);
}

}  // namespace
}  // namespace vexa::index
