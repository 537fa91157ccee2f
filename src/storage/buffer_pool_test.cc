#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <random>

#include "src/storage/buffer_pool.h"

namespace vexa::pool {
namespace {

page::Buffer Image(uint8_t fill) { return page::Buffer(page::PageSize, fill); }

// A pool over an in-memory "file" that records what reached it.
class BufferPoolTest : public ::testing::Test {
 protected:
  explicit BufferPoolTest(int64_t cachePages = 16)
      : pool_(
            cachePages,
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
  page::Buffer Read(uint32_t id) {
    page::Buffer got = page::NewBuffer();
    EXPECT_TRUE(pool_.ReadPage(id, got).has_value()) << id;
    return got;
  }
  void Threshold(int64_t t) {
    pool_.SetDirtyThreshold(t, [this] { ++fired_; });
  }
  // A whole commit whose writes succeed.
  std::vector<uint32_t> Commit() {
    std::vector<uint32_t> ids;
    for (const DirtyView& v : pool_.BeginCommit()) {
      ids.push_back(v.PageID);
      disk_[v.PageID].assign(v.Data.begin(), v.Data.end());
    }
    pool_.EndCommit(true);
    return ids;
  }

  std::map<uint32_t, page::Buffer> disk_;
  uint32_t failWrite_ = 0;
  int diskReads_ = 0;
  int fired_ = 0;
  BufferPool pool_;
};

TEST_F(BufferPoolTest, ReadsSeeWritesAndPagesReadStayHeld) {
  Write(2, 1);
  EXPECT_EQ(Read(2), Image(1));
  EXPECT_EQ(diskReads_, 0);

  disk_[3] = Image(3);
  EXPECT_EQ(Read(3), Image(3));
  EXPECT_EQ(Read(3), Image(3));
  EXPECT_EQ(diskReads_, 1) << "a held page is never read again";
  EXPECT_EQ(pool_.Len(), 1) << "a page read from the file is no entry of the threshold";
  EXPECT_EQ(pool_.CachedPages(), 1);

  page::Buffer got = page::NewBuffer();
  EXPECT_TRUE(pool_.ReadPage(4, got).error().Is(util::ErrEOF));
  EXPECT_FALSE(pool_.Holds(4)) << "a failed read holds nothing";

  // The caller's buffer is copied: changing it afterwards changes nothing.
  page::Buffer mine = Image(7);
  ASSERT_TRUE(pool_.WritePage(5, mine).has_value());
  mine[0] = 0;
  EXPECT_EQ(Read(5), Image(7));

  // A shorter buffer gets a prefix.
  std::vector<uint8_t> small(10, 0);
  ASSERT_TRUE(pool_.ReadPage(5, small).has_value());
  EXPECT_EQ(small, std::vector<uint8_t>(10, 7));
}

TEST_F(BufferPoolTest, PinsChangeTheFrameInPlace) {
  disk_[2] = Image(2);
  auto f = pool_.Pin(2, false);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(pool_.DirtyCount(), 0) << "a pin for reading marks nothing";
  Frame* w = pool_.MakeDirty(*f);
  EXPECT_EQ(w, *f) << "the frame stays where it is";
  w->data[0] = 9;
  pool_.Unpin(w, true);
  EXPECT_EQ(pool_.DirtyCount(), 1);
  EXPECT_EQ(Read(2)[0], 9);

  // A new page gets a frame without a read.
  Frame* n = pool_.PinNew(40);
  pool_.Unpin(n, true);
  EXPECT_EQ(diskReads_, 1);
  std::span<const DirtyView> views = pool_.BeginCommit();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].Data.data(), w->data) << "the commit sees the frame, not a copy";
  pool_.EndCommit(true);
}

TEST_F(BufferPoolTest, DirtyCountCountsPagesTurningDirty) {
  Write(2, 1);
  Write(2, 2);
  EXPECT_EQ(pool_.DirtyCount(), 1);
  pool_.InstallClean(3, Image(3));
  EXPECT_EQ(pool_.DirtyCount(), 1) << "a clean install is not counted";
  Write(3, 4);
  EXPECT_EQ(pool_.DirtyCount(), 2) << "a held clean page made dirty again counts";
  pool_.InstallClean(2, Image(5));
  EXPECT_EQ(pool_.DirtyCount(), 2) << "the count is only reset by collection";

  std::span<const DirtyView> got = pool_.BeginCommit();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].PageID, 3u);
  EXPECT_TRUE(std::equal(got[0].Data.begin(), got[0].Data.end(), Image(4).begin()));
  EXPECT_EQ(pool_.DirtyCount(), 0);
  EXPECT_EQ(pool_.Len(), 0);
  pool_.EndCommit(true);
}

TEST_F(BufferPoolTest, CommitSeesTheLatestImagesInAscendingOrderAndKeepsThem) {
  for (uint32_t id : {9u, 3u, 700u, 5u, 2u, 100000u}) Write(id, static_cast<uint8_t>(id));
  Write(5, 55);
  pool_.InstallClean(4, Image(4));
  EXPECT_EQ(Commit(), (std::vector<uint32_t>{2, 3, 5, 9, 700, 100000}));
  EXPECT_EQ(disk_[5], Image(55));
  EXPECT_EQ(pool_.Len(), 0);
  EXPECT_EQ(pool_.DirtyCount(), 0);

  // Written pages and the installed image stay as clean frames.
  const int reads = diskReads_;
  EXPECT_EQ(Read(5), Image(55));
  EXPECT_EQ(Read(4), Image(4));
  EXPECT_EQ(diskReads_, reads);
  EXPECT_TRUE(Commit().empty());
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

  // A pin that only reads never fires.
  auto f = pool_.Pin(5, false);
  ASSERT_TRUE(f.has_value());
  pool_.Unpin(*f, false);
  EXPECT_EQ(fired_, 3);
}

// The threshold sees dirty pages and the clean images a commit installs, and
// nothing else the cache keeps.
TEST_F(BufferPoolTest, InstalledImagesCountTowardsTheThresholdCachedPagesDoNot) {
  Threshold(3);
  pool_.InstallClean(2, Image(1));
  pool_.InstallClean(3, Image(1));
  pool_.InstallClean(4, Image(1));
  EXPECT_EQ(fired_, 0) << "clean installs never fire";
  Write(9, 1);
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(pool_.DirtyCount(), 1);
  EXPECT_EQ(pool_.Len(), 4);

  Commit();  // 9 written home; the installed images become cached pages
  EXPECT_EQ(pool_.Len(), 0);
  for (uint32_t id = 20; id < 25; ++id) disk_[id] = Image(1);
  for (uint32_t id = 20; id < 25; ++id) Read(id);
  Write(10, 1);
  Write(11, 1);
  EXPECT_EQ(fired_, 1) << "six cached pages and two dirty ones: below 3";
  EXPECT_EQ(pool_.Len(), 2);
  Write(2, 2);  // a cached page turning dirty is an entry again
  EXPECT_EQ(fired_, 2);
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
    Commit();
  }
}

TEST_F(BufferPoolTest, CallbackMayCommit) {
  std::vector<uint32_t> committed;
  pool_.SetDirtyThreshold(2, [&] { committed = Commit(); });
  Write(2, 1);
  Write(3, 1);
  EXPECT_EQ(committed, (std::vector<uint32_t>{2, 3}))
      << "the triggering page is stored before the callback";
  EXPECT_EQ(pool_.Len(), 0);
  Write(4, 1);
  EXPECT_EQ(pool_.Len(), 1);
}

TEST_F(BufferPoolTest, ClearAllGivesUpTheChangesButKeepsTheImages) {
  Write(2, 1);
  Write(3, 1);
  pool_.ClearAll();
  EXPECT_EQ(pool_.DirtyCount(), 0);
  EXPECT_EQ(pool_.Len(), 2);
  EXPECT_EQ(Read(2), Image(1));
  EXPECT_TRUE(pool_.BeginCommit().empty());
  pool_.EndCommit(true);
  EXPECT_TRUE(disk_.empty());
}

TEST_F(BufferPoolTest, FlushWritesDirtyPagesAndDropsFailures) {
  Write(2, 1);
  Write(3, 2);
  Write(4, 3);
  pool_.InstallClean(5, Image(4));
  failWrite_ = 3;
  pool_.Flush();
  EXPECT_EQ(disk_.size(), 2u);
  EXPECT_EQ(disk_[2], Image(1));
  EXPECT_EQ(disk_[4], Image(3));
  EXPECT_EQ(pool_.Len(), 0);
  EXPECT_FALSE(pool_.Holds(3)) << "an image that did not reach the file is not kept as clean";
  EXPECT_TRUE(pool_.Holds(2));
  Write(6, 6);
  pool_.Close();
  EXPECT_EQ(disk_[6], Image(6));
}

TEST_F(BufferPoolTest, FailedCommitKeepsPagesDirtyWithoutFiringAndKeepsNewerImages) {
  Write(2, 1);
  Write(3, 1);
  std::span<const DirtyView> taken = pool_.BeginCommit();
  ASSERT_EQ(taken.size(), 2u);
  Threshold(1);
  Write(3, 9);  // written again while the commit runs
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(taken[1].Data[0], 1) << "the commit's view keeps the collected image";
  pool_.InstallClean(4, Image(4));
  pool_.EndCommit(false);
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(pool_.DirtyCount(), 2) << "3's newer image was counted when written";
  EXPECT_EQ(Read(3), Image(9));
  EXPECT_EQ(Commit(), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(disk_[2], Image(1));
  EXPECT_EQ(disk_[3], Image(9));
}

TEST_F(BufferPoolTest, WritesThatBypassTheCacheReachCleanFramesOnly) {
  disk_[2] = Image(1);
  Read(2);
  Write(3, 1);
  pool_.WroteThrough(2, Image(7));
  pool_.WroteThrough(3, Image(7));
  pool_.WroteThrough(4, Image(7));
  EXPECT_EQ(Read(2), Image(7)) << "a clean frame follows the file";
  EXPECT_EQ(Read(3), Image(1)) << "a dirty frame keeps its changes";
  EXPECT_FALSE(pool_.Holds(4));
}

// The image of a free page whose link is `next`: four bytes, then zeros.
page::Buffer FreeImage(uint8_t next) {
  page::Buffer b = page::NewBuffer();
  b[3] = next;
  return b;
}
std::array<uint8_t, 4> Link(uint8_t next) { return {0, 0, 0, next}; }

// A freed page is held as a stub: counted like an installed image until the next
// commit, read back without a frame or a disk read, cached after the commit.
TEST_F(BufferPoolTest, FreePageStubsCountAndReadLikeInstalledImages) {
  Threshold(3);
  pool_.InstallFree(2, Link(0));
  pool_.InstallFree(3, Link(2));
  pool_.InstallFree(3, Link(2));  // installing it again counts once
  EXPECT_EQ(pool_.Len(), 2);
  EXPECT_EQ(pool_.DirtyCount(), 0);
  EXPECT_EQ(pool_.Frames(), 0) << "a stub has no frame";
  EXPECT_TRUE(pool_.Holds(3));
  EXPECT_EQ(Read(3), FreeImage(2));
  page::Buffer head(4);
  ASSERT_TRUE(pool_.ReadPage(3, head).has_value());
  EXPECT_EQ(head, (page::Buffer{0, 0, 0, 2})) << "a shorter buffer gets the start";
  EXPECT_EQ(pool_.Frames(), 0) << "reading a stub builds no frame";
  EXPECT_EQ(fired_, 0);
  Write(9, 1);
  EXPECT_EQ(fired_, 1) << "two stubs and a dirty page reach 3";

  EXPECT_EQ(Commit(), (std::vector<uint32_t>{9}));
  EXPECT_EQ(pool_.Len(), 0) << "after the commit the stubs are cached";
  EXPECT_EQ(pool_.Stubs(), 2);
  EXPECT_EQ(Read(2), FreeImage(0));
  EXPECT_EQ(diskReads_, 0);
  pool_.InstallFree(2, Link(3));
  EXPECT_EQ(pool_.Len(), 1) << "a cached stub installed again counts again";
  EXPECT_EQ(Read(2), FreeImage(3));
}

// A pin builds the page's frame from its stub, in the stub's state; a failed
// operation that took a freed page gives back the installed image, still counted.
TEST_F(BufferPoolTest, PinnedStubsBecomeFramesAndComeBackOnUndo) {
  pool_.InstallFree(2, Link(7));
  pool_.InstallFree(3, Link(0));
  auto f = pool_.Pin(2, false);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(page::Buffer((*f)->data, (*f)->data + page::PageSize), FreeImage(7));
  EXPECT_EQ((*f)->state, FrameState::Installed);
  pool_.Unpin(*f, false);
  EXPECT_EQ(pool_.Len(), 2);
  EXPECT_EQ(pool_.Stubs(), 1);

  const size_t mark = pool_.BeginOp();
  Frame* n = pool_.PinNew(3);
  n->data[100] = 9;
  pool_.Unpin(n, true);
  EXPECT_EQ(pool_.DirtyCount(), 1);
  EXPECT_EQ(pool_.Len(), 2) << "an installed page turning dirty stays one entry";
  pool_.EndOp(mark, false);
  EXPECT_EQ(pool_.DirtyCount(), 0);
  EXPECT_EQ(pool_.Len(), 2);
  EXPECT_EQ(Read(3), FreeImage(0));
  EXPECT_TRUE(Commit().empty()) << "nothing of the undone operation is written";

  // A cached stub becomes a cached frame; a change to it is a dirty page.
  Write(3, 5);
  EXPECT_EQ(pool_.DirtyCount(), 1);
  EXPECT_EQ(Commit(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(diskReads_, 0);
}

// What writes that bypass the cache and installs leave of a stub, by its state.
// Freed pages wait for a commit to take them; undoing the operation or the
// transaction that freed them forgets them, a kept one passes them on.
TEST_F(BufferPoolTest, FreedPagesWaitForTheCommitAndLeaveWithUndo) {
  size_t op = pool_.BeginOp();
  pool_.DeferFree(5);
  pool_.EndOp(op, true);
  op = pool_.BeginOp();
  pool_.DeferFree(6);
  pool_.EndOp(op, false);
  EXPECT_EQ(pool_.FreedCount(), 1u);

  pool_.BeginTxn();
  op = pool_.BeginOp();
  pool_.DeferFree(7);
  pool_.EndOp(op, true);
  pool_.EndTxn(false);
  pool_.BeginTxn();
  op = pool_.BeginOp();
  pool_.DeferFree(8);
  pool_.EndOp(op, true);
  op = pool_.BeginOp();
  pool_.DeferFree(9);
  pool_.EndOp(op, false);
  pool_.EndTxn(true);

  EXPECT_EQ(pool_.TakeFreed(), (std::vector<uint32_t>{5, 8}));
  EXPECT_EQ(pool_.FreedCount(), 0u);
  EXPECT_TRUE(pool_.TakeFreed().empty());
}

TEST_F(BufferPoolTest, WritesThroughAndInstallsOverStubs) {
  struct Case {
    const char* what;
    bool cached;  // the stub outlived a commit
    std::function<void(BufferPool&, uint32_t)> act;
    bool held;
    int64_t entries;     // what the act adds to Len
    page::Buffer image;  // what a read then returns (when held)
  } cases[] = {
      {"whole page over an installed stub", false,
       [](BufferPool& p, uint32_t id) { p.WroteThrough(id, Image(7)); }, true, 0, Image(7)},
      {"part of a page over an installed stub", false,
       [](BufferPool& p, uint32_t id) { p.WroteThrough(id, page::Buffer(4096, 7)); }, true, 0,
       FreeImage(4)},
      {"whole page over a cached stub",
       true,
       [](BufferPool& p, uint32_t id) { p.WroteThrough(id, Image(7)); },
       false,
       0,
       {}},
      {"part of a page over a cached stub",
       true,
       [](BufferPool& p, uint32_t id) { p.WroteThrough(id, page::Buffer(4096, 7)); },
       false,
       0,
       {}},
      {"clean image over an installed stub", false,
       [](BufferPool& p, uint32_t id) { p.InstallClean(id, Image(8)); }, true, 0, Image(8)},
      {"clean image over a cached stub", true,
       [](BufferPool& p, uint32_t id) { p.InstallClean(id, Image(8)); }, true, 1, Image(8)},
  };
  const uint32_t first = 10;
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].cached) pool_.InstallFree(first + i, Link(4));
  }
  Commit();
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].cached) pool_.InstallFree(first + i, Link(4));
  }
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const int64_t len = pool_.Len();
    c.act(pool_, first + i);
    EXPECT_EQ(pool_.Holds(first + i), c.held);
    EXPECT_EQ(pool_.Len() - len, c.entries);
    if (c.held) {
      EXPECT_EQ(Read(first + i), c.image);
    }
  }
  EXPECT_EQ(diskReads_, 0);

  // A page that has a frame gets the free image in it.
  disk_[5] = Image(1);
  Read(5);
  const int64_t len = pool_.Len();
  const int64_t stubs = pool_.Stubs();
  pool_.InstallFree(5, Link(2));
  EXPECT_EQ(pool_.Len(), len + 1);
  EXPECT_EQ(pool_.Stubs(), stubs);
  EXPECT_EQ(Read(5), FreeImage(2));
}

class BoundedPoolTest : public BufferPoolTest {
 protected:
  BoundedPoolTest() : BufferPoolTest(4) {}
};

TEST_F(BoundedPoolTest, EvictsOnlyCleanUnpinnedFrames) {
  for (uint32_t id = 2; id < 40; ++id) disk_[id] = Image(static_cast<uint8_t>(id));
  for (uint32_t id = 2; id < 8; ++id) Write(id + 100, 1);  // dirty: never evicted
  auto pinned = pool_.Pin(2, false);
  ASSERT_TRUE(pinned.has_value());
  for (uint32_t id = 3; id < 40; ++id) Read(id);
  EXPECT_LE(pool_.CachedPages(), 5) << "the cache size plus the pinned page";
  EXPECT_LE(pool_.Frames(), 4 + 6 + 2);
  EXPECT_EQ((*pinned)->data[0], 2) << "a pinned frame keeps its page";
  pool_.Unpin(*pinned, false);
  for (uint32_t id = 102; id < 108; ++id) EXPECT_EQ(Read(id), Image(1));
  EXPECT_EQ(pool_.DirtyCount(), 6);

  // Once written home, the dirty pages are cached pages like any other.
  Commit();
  EXPECT_LE(pool_.CachedPages(), 4);
}

TEST_F(BoundedPoolTest, RecentlyUsedPagesOutliveOthers) {
  for (uint32_t id = 2; id < 40; ++id) disk_[id] = Image(static_cast<uint8_t>(id));
  for (uint32_t id = 2; id < 6; ++id) Read(id);
  for (uint32_t id = 6; id < 40; ++id) {
    Read(2);  // in use all along
    Read(id);
  }
  const int reads = diskReads_;
  Read(2);
  EXPECT_EQ(diskReads_, reads);
}

// Many pages coming and going through a small cache, against a model of the file:
// every read sees the page's latest image.
TEST_F(BoundedPoolTest, ImagesSurviveChurn) {
  std::mt19937 rng(7);
  std::map<uint32_t, uint8_t> latest;
  for (int step = 0; step < 4000; ++step) {
    const uint32_t id = 2 + rng() % 300;
    const int op = static_cast<int>(rng() % 10);
    if (op < 3) {
      const uint8_t v = static_cast<uint8_t>(rng());
      Write(id, v);
      latest[id] = v;
    } else if (op == 3) {
      Commit();
    } else if (latest.count(id)) {
      ASSERT_EQ(Read(id)[100], latest[id]) << "page " << id << " step " << step;
    }
  }
}

}  // namespace
}  // namespace vexa::pool

namespace vexa::pool {
namespace {

// A table of 24 pages walked in order through a cache of 16, with the previous page
// still pinned when the next one is read (as a scan holds its page): inside a scan
// the pages read first stay, so a repeated scan reads from the disk only what did not
// fit; without one, CLOCK leaves it nothing.
TEST_F(BufferPoolTest, RepeatedScansKeepWhatTheyReadFirst) {
  for (uint32_t id = 2; id < 26; ++id) disk_[id] = Image(uint8_t(id));
  auto walk = [&](bool scan, uint32_t id) {
    if (scan) pool_.BeginScan(id);
    Frame* held = nullptr;
    for (uint32_t p = 2; p < 26; ++p) {
      Frame* f = pool_.Pin(p, false).value();
      EXPECT_EQ(f->data[0], uint8_t(p));
      if (held != nullptr) pool_.Unpin(held, false);
      held = f;
    }
    pool_.Unpin(held, false);
    if (scan) pool_.EndScan();
  };
  struct Case {
    const char* name;
    bool scan;
    int secondPassReads;
  };
  for (const Case& c : {Case{"plain reads", false, 24}, Case{"a scan", true, 10}}) {
    SCOPED_TRACE(c.name);
    walk(c.scan, 7);  // the cache fills with what the first pass can keep
    diskReads_ = 0;
    walk(c.scan, 7);
    EXPECT_EQ(diskReads_, c.secondPassReads);
    EXPECT_LE(pool_.CachedPages(), 16);
    diskReads_ = 0;
    walk(c.scan, 7);
    EXPECT_EQ(diskReads_, c.secondPassReads);
  }
}

}  // namespace
}  // namespace vexa::pool
