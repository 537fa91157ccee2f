#include <gtest/gtest.h>

#include <map>

#include "src/storage/buffer_pool.h"

namespace vexa::pool {
namespace {

page::Buffer Image(uint8_t fill) { return page::Buffer(page::PageSize, fill); }

// A pool over an in-memory "file" that records what reached it.
class BufferPoolTest : public ::testing::Test {
 protected:
  BufferPoolTest()
      : pool_(
            16,
            [this](uint32_t id, std::span<uint8_t> buf) -> Result<void> {
              ++diskReads_;
              auto it = disk_.find(id);
              if (it == disk_.end()) return Fail(util::ErrEOF);
              std::copy(it->second.begin(), it->second.end(), buf.begin());
              return {};
            },
            [this](uint32_t id, std::span<const uint8_t> buf) -> Result<void> {
              if (id == failWrite_) return Fail(util::ErrInvalid);
              disk_[id].assign(buf.begin(), buf.end());
              return {};
            }) {}

  void Write(uint32_t id, uint8_t fill) {
    ASSERT_TRUE(pool_.WritePage(id, Image(fill)).has_value());
  }
  void Threshold(int64_t t) {
    pool_.SetDirtyThreshold(t, [this] { ++fired_; });
  }

  std::map<uint32_t, page::Buffer> disk_;
  uint32_t failWrite_ = 0;
  int diskReads_ = 0;
  int fired_ = 0;
  BufferPool pool_;
};

TEST_F(BufferPoolTest, ReadsSeeWritesAndMissesGoToTheFileWithoutCaching) {
  Write(2, 1);
  page::Buffer got = page::NewBuffer();
  ASSERT_TRUE(pool_.ReadPage(2, got).has_value());
  EXPECT_EQ(got, Image(1));
  EXPECT_EQ(diskReads_, 0);

  disk_[3] = Image(3);
  ASSERT_TRUE(pool_.ReadPage(3, got).has_value());
  EXPECT_EQ(got, Image(3));
  EXPECT_EQ(diskReads_, 1);
  EXPECT_EQ(pool_.Len(), 1) << "a page read from the file is not cached";

  EXPECT_TRUE(pool_.ReadPage(4, got).error().Is(util::ErrEOF));
  EXPECT_EQ(pool_.Len(), 1);

  // The caller's buffer is copied: changing it afterwards changes nothing.
  page::Buffer mine = Image(7);
  ASSERT_TRUE(pool_.WritePage(5, mine).has_value());
  mine[0] = 0;
  ASSERT_TRUE(pool_.ReadPage(5, got).has_value());
  EXPECT_EQ(got, Image(7));

  // A shorter buffer gets a prefix.
  std::vector<uint8_t> small(10, 0);
  ASSERT_TRUE(pool_.ReadPage(5, small).has_value());
  EXPECT_EQ(small, std::vector<uint8_t>(10, 7));
}

TEST_F(BufferPoolTest, DirtyCountCountsNewDirtyEntriesOnly) {
  Write(2, 1);
  Write(2, 2);
  EXPECT_EQ(pool_.DirtyCount(), 1);
  pool_.UpdatePage(3, Image(3));
  EXPECT_EQ(pool_.DirtyCount(), 1) << "a clean install is not counted";
  Write(3, 4);
  EXPECT_EQ(pool_.DirtyCount(), 2) << "a held clean page made dirty again counts";
  pool_.UpdatePage(2, Image(5));
  EXPECT_EQ(pool_.DirtyCount(), 2) << "the count is only reset by collection";

  std::vector<DirtyPage> got = pool_.CollectDirty();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].PageID, 3u);
  EXPECT_EQ(got[0].Data, Image(4));
  EXPECT_EQ(pool_.DirtyCount(), 0);
  EXPECT_EQ(pool_.Len(), 0);
}

TEST_F(BufferPoolTest, CollectReturnsTheLatestImagesInAscendingOrder) {
  for (uint32_t id : {9u, 3u, 700u, 5u, 2u, 100000u}) Write(id, static_cast<uint8_t>(id));
  Write(5, 55);
  pool_.UpdatePage(4, Image(4));
  std::vector<DirtyPage> got = pool_.CollectDirty();
  std::vector<uint32_t> ids;
  for (const DirtyPage& p : got) ids.push_back(p.PageID);
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3, 5, 9, 700, 100000}));
  EXPECT_EQ(got[2].Data, Image(55));
  EXPECT_EQ(got[2].PageLen, static_cast<int64_t>(page::PageSize));
  EXPECT_TRUE(pool_.CollectDirty().empty());
}

TEST_F(BufferPoolTest, CollectOfCleanEntriesReturnsNothingAndEmptiesThePool) {
  pool_.UpdatePage(2, Image(1));
  pool_.UpdatePage(3, Image(1));
  EXPECT_TRUE(pool_.CollectDirty().empty());
  EXPECT_EQ(pool_.Len(), 0);
}

TEST_F(BufferPoolTest, ThresholdFiresOnEveryWriteThatFindsItReached) {
  Threshold(3);
  Write(2, 1);
  Write(3, 1);
  EXPECT_EQ(fired_, 0);
  Write(4, 1);
  EXPECT_EQ(fired_, 1);
  Write(5, 1);
  EXPECT_EQ(fired_, 2);
  Write(5, 2);  // a rewrite of a dirty page: the condition is still true
  EXPECT_EQ(fired_, 3);
}

TEST_F(BufferPoolTest, CleanEntriesCountTowardsTheThreshold) {
  Threshold(3);
  pool_.UpdatePage(2, Image(1));
  pool_.UpdatePage(3, Image(1));
  pool_.UpdatePage(4, Image(1));
  EXPECT_EQ(fired_, 0) << "clean installs never fire";
  Write(9, 1);
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(pool_.DirtyCount(), 1);
}

TEST_F(BufferPoolTest, DisabledThresholdNeverFires) {
  struct Case {
    int64_t threshold;
    bool callback;
  } cases[] = {{0, true}, {-1, true}, {1, false}};
  for (const Case& c : cases) {
    if (c.callback) {
      Threshold(c.threshold);
    } else {
      pool_.SetDirtyThreshold(c.threshold, nullptr);
    }
    for (uint32_t id = 2; id < 10; ++id) Write(id, 1);
    EXPECT_EQ(fired_, 0) << c.threshold;
    pool_.CollectDirty();
  }
}

TEST_F(BufferPoolTest, CallbackRunsUnlockedAndMayCollect) {
  std::vector<DirtyPage> collected;
  pool_.SetDirtyThreshold(2, [&] { collected = pool_.CollectDirty(); });
  Write(2, 1);
  Write(3, 1);
  EXPECT_EQ(collected.size(), 2u) << "the triggering page is stored before the callback";
  EXPECT_EQ(pool_.Len(), 0);
  Write(4, 1);
  EXPECT_EQ(pool_.Len(), 1);
}

TEST_F(BufferPoolTest, ClearAllMarksEverythingClean) {
  Write(2, 1);
  Write(3, 1);
  pool_.ClearAll();
  EXPECT_EQ(pool_.DirtyCount(), 0);
  EXPECT_EQ(pool_.Len(), 2);
  page::Buffer got = page::NewBuffer();
  ASSERT_TRUE(pool_.ReadPage(2, got).has_value());
  EXPECT_TRUE(pool_.CollectDirty().empty());
}

TEST_F(BufferPoolTest, FlushWritesDirtyPagesAndSkipsFailures) {
  Write(2, 1);
  Write(3, 2);
  Write(4, 3);
  pool_.UpdatePage(5, Image(4));
  failWrite_ = 3;
  pool_.Flush();
  EXPECT_EQ(disk_.size(), 2u);
  EXPECT_EQ(disk_[2], Image(1));
  EXPECT_EQ(disk_[4], Image(3));
  EXPECT_EQ(pool_.Len(), 0);
  Write(6, 6);
  pool_.Close();
  EXPECT_EQ(disk_[6], Image(6));
}

TEST_F(BufferPoolTest, RestorePutsPagesBackDirtyWithoutFiringAndKeepsNewerImages) {
  Write(2, 1);
  Write(3, 1);
  std::vector<DirtyPage> taken = pool_.CollectDirty();
  Threshold(1);
  Write(3, 9);  // written again after the collection
  EXPECT_EQ(fired_, 1);
  pool_.UpdatePage(4, Image(4));
  pool_.Restore(std::move(taken));
  EXPECT_EQ(fired_, 1);
  std::vector<DirtyPage> again = pool_.CollectDirty();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].Data, Image(1));
  EXPECT_EQ(again[1].Data, Image(9));
}

}  // namespace
}  // namespace vexa::pool
