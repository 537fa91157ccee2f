// CheckInsert of every handler refuses exactly what its Insert refuses for what the
// row or key is, before anything is written, so that the index catalog can ask every
// index of a row before any of them stores it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "src/index/btree/node.h"
#include "src/index/btree/secondary.h"
#include "src/index/btree_handler.h"
#include "src/index/compose_handler.h"
#include "src/index/datapage/data_page.h"
#include "src/index/entry_chain.h"
#include "src/index/primary_handler.h"
#include "src/index/time_handler.h"
#include "src/index/timedatapage/time_data_page.h"
#include "testutil/index_pages.h"
#include "testutil/mem_pages.h"

namespace vexa::index {
namespace {

using testutil::BE64;
using testutil::Bytes;

// A row whose stored form does not fit an empty data page.
const Bytes kLongRow(datapage::MaxRowLen - datapage::StoredRowPrefixLen + 1, 1);

// Runs each case twice on the same pages, first through CheckInsert and then through Insert, and
// expects both to give the same verdict. A refusal must carry the same error from both calls,
// which catches a check that drifts from the insert it stands for.
TEST(CheckInsertTest, RefusesWhatInsertRefusesAndWritesNothing) {
  struct Case {
    const char* name;
    // Cases share one handler object per index kind; what tells them apart is the pages, which are
    // new for each case.
    std::shared_ptr<IndexHandler> handler;
    Bytes key;
    int keyLen;
    Bytes row;
    const ErrorDef* want;  // nullptr: accepted
  };
  auto time = std::make_shared<TimeIndexHandler>();
  auto compose = std::make_shared<ComposeChainHandler>();
  auto tree = std::make_shared<BTreeHandler>();
  auto primary = std::make_shared<PrimaryHandler>();
  // One above the largest signed 64-bit value; its bytes are 80 followed by seven zeros.
  Bytes high = BE64(uint64_t{1} << 63);
  // Gives 12-byte entries in the chain and the tree, where the first insert left 16-byte ones.
  Bytes key4 = {1, 2, 3, 4};
  // The overlong keys also differ in length from the 8-byte key already stored, yet the size or
  // range error is expected. A handler must therefore test the limit before it compares lengths.
  const Case cases[] = {
      {"time: a time", time, BE64(7), 8, Bytes(20, 1), nullptr},
      {"time: a key of 7 bytes", time, Bytes(7, 0), 7, Bytes(20, 1),
       &timedatapage::ErrTimeKeyShort},
      {"time: a time of 2^63", time, high, 8, Bytes(20, 1), &ErrTimeKeyRange},
      {"time: a key too long for an entry", time, Bytes(IndexEntryArea, 0), int(IndexEntryArea),
       Bytes(20, 1), &ErrIndexEntrySize},
      {"time: a row too long for a data page", time, BE64(7), 8, kLongRow,
       &datapage::ErrRowTooLarge},
      {"composite: a key of the chain's length", compose, BE64(7), 8, {}, nullptr},
      {"composite: a key of another length", compose, key4, 4, {}, &ErrComposeKeyLen},
      {"composite: a key too long for an entry",
       compose,
       Bytes(IndexEntryArea, 0),
       int(IndexEntryArea),
       {},
       &ErrIndexEntrySize},
      {"B-tree: a key of the tree's length", tree, BE64(7), 8, {}, nullptr},
      {"B-tree: a key of another length", tree, key4, 4, {}, &btree::ErrEntryLenMismatch},
      {"B-tree: a negative key length", tree, {}, -1, {}, &btree::ErrEntryLenRange},
      {"B-tree: a key past the longest entry",
       tree,
       Bytes(btree::MaxEntryLen, 0),
       int(btree::MaxEntryLen),
       {},
       &btree::ErrEntryLenRange},
      {"primary: a row", primary, {}, 0, Bytes(20, 1), nullptr},
      {"primary: a row too long for a data page",
       primary,
       {},
       0,
       kLongRow,
       &datapage::ErrRowTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index already holds one entry with an 8-byte key.
    testutil::MemPages mem;
    uint32_t entryPage = 0;
    // Without this entry the chain and the tree would have no entry length to disagree with, and
    // the cases with a key of another length would be accepted.
    ASSERT_TRUE(c.handler->Insert(mem.Handle(), entryPage, BE64(5), 1, Bytes(20, 1), 8));
    // Taken after the first insert, so that the pages it wrote belong to the baseline.
    const auto before = mem.Pages();
    auto checked = c.handler->CheckInsert(mem.Handle(), entryPage, c.key, c.row, c.keyLen);
    // Checked for accepted cases too: a check that succeeds must leave the pages alone as well.
    EXPECT_EQ(mem.Pages(), before) << "the check wrote";
    // Insert takes the page number by reference and may change it, so it works on a copy.
    uint32_t entry = entryPage;
    auto inserted = c.handler->Insert(mem.Handle(), entry, c.key, 2, c.row, c.keyLen);
    // An accepted insert is meant to change pages, so the comparison with the baseline is left out
    // for it.
    if (c.want == nullptr) {
      EXPECT_TRUE(checked) << checked.error().Text();
      EXPECT_TRUE(inserted) << inserted.error().Text();
      continue;
    }
    // Stops the case here if the check succeeded, since there would be no error to look at in the
    // next line.
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().Is(*c.want)) << checked.error().Text();
    ASSERT_FALSE(inserted);
    EXPECT_TRUE(inserted.error().Is(*c.want)) << inserted.error().Text();
    // Compares with the baseline from before the check, so neither call may have left a trace.
    EXPECT_EQ(mem.Pages(), before) << "the refused insert wrote";
  }
}

}  // namespace
}  // namespace vexa::index
