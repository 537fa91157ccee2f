/*
 * Exercises File against a real file in a temporary directory and against a FaultDisk in memory of
 * its calls, comparing what the cache returns with what the file holds. Most checks write through
 * one path and read through another: WritePage stays in the cache until a flush, while
 * WritePageDirect and readPageDisk go around it. The fixture opens its file with no cache, so a
 * test that needs one calls InitBufferPool first. Allocation tests also share one HeaderPage
 * between the handle and ReleaseFreedPages, and read the header back from the file to see what was
 * written.
 */
#include <gtest/gtest.h>

#include "src/storage/file.h"
#include "src/util/bytes.h"
#include "testutil/fault_disk.h"
#include "testutil/testutil.h"

namespace vexa::core {
namespace {

// Builds a recognizable page: the encoded header carries the id, and bytes 20 to 99 hold the fill
// value. Two images differ if either the id or the fill does, so comparing whole buffers detects
// both a misplaced page and a stale one.
page::Buffer Image(uint32_t id, uint8_t fill) {
  page::Buffer b = page::NewBuffer();
  page::PageHdr{page::DataIndex, id, 0, 0, 100}.Encode(b.data());
  std::fill(b.begin() + 20, b.begin() + 100, fill);
  return b;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("t.db");
    auto f = File::Open(path_);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    f_ = std::move(*f);
  }
  // Members are destroyed in reverse order, so f_ goes before dir_. Keep the directory declared
  // first.
  testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<File> f_;
};

TEST_F(FileTest, PagesLieAfterTheHeaderAtTheirPositions) {
  EXPECT_EQ(PageOffset(5, page::PageSize), 4096u + 4 * 16384);
  EXPECT_EQ(PageOffset(1, page::PageSize), 4096u);
  ASSERT_TRUE(f_->WritePageDirect(5, Image(5, 0xAB)).has_value());
  // Writing page 5 alone extends the file to the end of that page, 4096 + 5 * 16384 = 86016 bytes,
  // although pages 1 to 4 were never written.
  EXPECT_EQ(f_->Size().value(), 4096u + 5 * 16384);
  std::vector<uint8_t> raw = testutil::ReadFileBytes(path_);
  EXPECT_EQ(static_cast<uint8_t>(raw[4096 + 4 * 16384 + 4]), 5);
  EXPECT_EQ(static_cast<uint8_t>(raw[4096 + 4 * 16384 + 20]), 0xAB);

  page::Buffer got = page::NewBuffer();
  ASSERT_TRUE(f_->ReadPage(5, got).has_value());
  EXPECT_EQ(got, Image(5, 0xAB));
  // Page 6 would start exactly at the end of the file, so the read comes up short.
  auto beyond = f_->readPageDisk(6, got);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(beyond.error().Is(util::ErrEOF));
}

TEST_F(FileTest, HeaderRoundTripsAndIsNotValidated) {
  HeaderPage h = newHeader("hello").value();
  h.NextFreePage = 42;
  ASSERT_TRUE(f_->WriteHeader(h).has_value());
  EXPECT_EQ(f_->Size().value(), 4096u);
  HeaderPage back = f_->ReadHeader().value();
  EXPECT_EQ(back.NextFreePage, 42u);
  EXPECT_EQ(back.CreateTime, h.CreateTime);
  EXPECT_EQ(util::BytesToString(back.Comment), "hello");

  // Neither the write nor the read rejects a foreign magic or version; CheckFileStart is where
  // those fields are tested.
  h.Magic = {'N', 'O', 'P', 'E'};
  h.Version = 99;
  ASSERT_TRUE(f_->WriteHeader(h).has_value());
  auto odd = f_->ReadHeader();
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->Version, 99u);
}

TEST_F(FileTest, ShortFileHasNoHeader) {
  ASSERT_TRUE(f_->WriteHeaderBytes(std::vector<uint8_t>(100, 1)).has_value());
  auto h = f_->ReadHeader();
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().Is(util::ErrEOF));
}

TEST_F(FileTest, CacheHoldsWritesUntilFlushedAndCloseFlushes) {
  f_->InitBufferPool(16);
  ASSERT_TRUE(f_->WritePage(3, Image(3, 1)).has_value());
  // No header was written either, so the size stays 0 until the flush.
  EXPECT_EQ(f_->Size().value(), 0u) << "a cached write must not reach the file";
  page::Buffer got = page::NewBuffer();
  ASSERT_TRUE(f_->ReadPage(3, got).has_value());
  EXPECT_EQ(got, Image(3, 1));
  EXPECT_FALSE(f_->readPageDisk(3, got).has_value());

  // A page that is neither cached nor in the file: the file's error.
  EXPECT_TRUE(f_->ReadPage(4, got).error().Is(util::ErrEOF));

  ASSERT_TRUE(f_->Close().has_value());
  EXPECT_TRUE(f_->Close().error().Is(util::ErrInvalid));
  EXPECT_TRUE(f_->ReadHeader().error().Is(util::ErrClosed));
  // The reopened File has no cache attached, so this read shows that Close put the dirty page in
  // the file.
  auto re = File::Open(path_);
  ASSERT_TRUE(re.has_value());
  ASSERT_TRUE((*re)->ReadPage(3, got).has_value());
  EXPECT_EQ(got, Image(3, 1));
}

TEST_F(FileTest, CacheForwardingIsANoOpWithoutACache) {
  EXPECT_TRUE(f_->BeginCommit().empty());
  f_->EndCommit(true);
  f_->FlushBufferPool();
  f_->ClearCache();
  f_->SyncCache(3, Image(3, 1));
  f_->SetDirtyThreshold(1, [] { FAIL(); });
  EXPECT_EQ(f_->Pool(), nullptr);
  ASSERT_TRUE(f_->WritePage(3, Image(3, 2)).has_value());  // straight to the file
  page::Buffer got = page::NewBuffer();
  ASSERT_TRUE(f_->readPageDisk(3, got).has_value());
  EXPECT_EQ(got, Image(3, 2));
}

TEST_F(FileTest, HandleAllocatesFreesAndWritesTheHeaderAtOnce) {
  f_->InitBufferPool(16);
  HeaderPage h = newHeader("").value();
  ASSERT_TRUE(f_->WriteHeader(h).has_value());
  page::HandleDb hd = NewHandleDb(*f_, h);
  // A new header starts with NextFreePage at 2, so the first two allocations return 2 and 3 and
  // leave 4 in the header.
  EXPECT_EQ(hd.NewPage(), 2u);
  EXPECT_EQ(hd.NewPage(), 3u);
  EXPECT_EQ(f_->ReadHeader()->NextFreePage, 4u);

  ASSERT_TRUE(hd.SavePage(2, Image(2, 5)).has_value());
  page::Buffer got = page::NewBuffer();
  ASSERT_TRUE(hd.ReadPage(2, got).has_value());
  EXPECT_EQ(got, Image(2, 5));

  hd.FreePage(3);  // waits for the commit that stops naming it
  EXPECT_EQ(f_->ReadHeader()->FreePageStart, 0u);
  EXPECT_EQ(hd.NewPage(), 4u) << "a page freed since the last commit is not handed out";
  ReleaseFreedPages(*f_, h);  // the commit is durable: straight to the file
  EXPECT_EQ(f_->ReadHeader()->FreePageStart, 3u);
  ASSERT_TRUE(f_->readPageDisk(3, got).has_value());
  // Page 3 is the only free page, so its link is 0 and the whole free-page image is zeros.
  EXPECT_EQ(got, page::NewBuffer());
  // The free list is used before the end of the file: page 3 passes CheckFreePage, being below
  // NextFreePage (now 5) with a zero link, and the list becomes empty.
  EXPECT_EQ(hd.NewPage(), 3u);
  EXPECT_EQ(f_->ReadHeader()->FreePageCount, 0u);
  ReleaseFreedPages(*f_, h);
  EXPECT_EQ(f_->ReadHeader()->FreePageCount, 0u) << "each freed page is released once";
}

// Pages given in pieces; each run of consecutive ids is one vectored write, in
// the order given, and the file counts pages, writes, reads and syncs.
TEST(FileAdoptTest, PagesGoOutInRunsAndAreCounted) {
  FaultDisk disk;
  std::unique_ptr<File> f = File::Adopt(disk.Open());
  std::vector<page::Buffer> images;
  const uint32_t ids[] = {5, 6, 7, 9, 3, 4};
  for (uint32_t id : ids) images.push_back(Image(id, static_cast<uint8_t>(id)));
  // Each PageOut only views the bytes in images, so that vector must stay alive and unchanged
  // until the writes are done.
  std::vector<PageOut> pages;
  for (size_t i = 0; i < images.size(); ++i) {
    std::span<const uint8_t> img = images[i];
    // Split unevenly, with an empty piece, as the log's pages are.
    pages.push_back(PageOut{ids[i], {img.first(51), std::span<const uint8_t>(), img.subspan(51)}});
  }
  ASSERT_TRUE(f->writePagesDisk(pages).has_value());
  EXPECT_EQ(disk.Writes(), 3u) << "5-7, 9, 3-4";
  page::Buffer got = page::NewBuffer();
  for (size_t i = 0; i < images.size(); ++i) {
    ASSERT_TRUE(f->readPageDisk(ids[i], got).has_value());
    EXPECT_EQ(got, images[i]) << ids[i];
  }
  ASSERT_TRUE(f->WriteHeader(newHeader("").value()).has_value());
  ASSERT_TRUE(f->ReadHeader().has_value());
  ASSERT_TRUE(f->sync().has_value());
  DiskCounts c = f->Counts();
  // Six pages plus the header record make 7 pages written; three runs plus the header make 4
  // writes; six page reads plus the header make 7 reads.
  EXPECT_EQ(c.PagesWritten, 7u);
  EXPECT_EQ(c.Writes, 4u);
  EXPECT_EQ(c.Reads, 7u);
  EXPECT_EQ(c.Syncs, 1u);

  EXPECT_EQ(RunLength(pages), 3u);
  EXPECT_EQ(RunLength(std::span(pages).subspan(3)), 1u);
  EXPECT_EQ(RunLength({}), 0u);

  // A failing run stops the writes.
  disk.SetWriteFault([](uint64_t i, uint64_t, size_t) { return i == 5; });
  // Writes 0 to 3 were the three runs and the header. This call sends 5-7 as write 4 and fails on
  // page 9 as write 5, so 3-4 is never attempted.
  auto r = f->writePagesDisk(pages);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrInjectedWrite));
  EXPECT_EQ(disk.Writes(), 6u) << "nothing after the failed run";
}

// A page the cache holds clean follows what is written to the file around it (log
// pages, free-page images); a dirty one keeps its changes for the next commit.
TEST_F(FileTest, WritesAroundTheCacheKeepCleanPagesInStep) {
  f_->InitBufferPool(16);
  HeaderPage h = newHeader("").value();
  ASSERT_TRUE(f_->WriteHeader(h).has_value());
  ASSERT_TRUE(f_->WritePageDirect(2, Image(2, 1)).has_value());
  ASSERT_TRUE(f_->WritePageDirect(3, Image(3, 1)).has_value());
  page::Buffer got = page::NewBuffer();
  // This read leaves page 2 in the cache as a clean frame, while the next line makes page 3 dirty,
  // giving one page of each kind.
  ASSERT_TRUE(f_->ReadPage(2, got).has_value());
  ASSERT_TRUE(f_->WritePage(3, Image(3, 2)).has_value());

  ASSERT_TRUE(f_->WritePageDirect(2, Image(2, 7)).has_value());
  ASSERT_TRUE(f_->WritePageDirect(3, Image(3, 7)).has_value());
  ASSERT_TRUE(f_->ReadPage(2, got).has_value());
  EXPECT_EQ(got, Image(2, 7));
  ASSERT_TRUE(f_->ReadPage(3, got).has_value());
  // The file now holds fill 7 for page 3, but the dirty frame with fill 2 wins.
  EXPECT_EQ(got, Image(3, 2));

  // The temporary handle can go at once, because the deferred free is kept by the file's cache,
  // where ReleaseFreedPages picks it up.
  NewHandleDb(*f_, h).FreePage(2);
  ReleaseFreedPages(*f_, h);
  ASSERT_TRUE(f_->ReadPage(2, got).has_value());
  EXPECT_EQ(got, page::NewBuffer()) << "the free-page image, as the file holds it";
}

TEST(FileAdoptTest, WorksOnAnyOsFile) {
  FaultDisk disk;
  std::unique_ptr<File> f = File::Adopt(disk.Open());
  ASSERT_TRUE(f->WritePageDirect(2, Image(2, 9)).has_value());
  ASSERT_TRUE(f->sync().has_value());
  // The synced length covers the header area and page 1, though only page 2 was written.
  EXPECT_EQ(disk.Durable().size(), 4096u + 2 * 16384);
  disk.SetSyncFault([](uint64_t) { return true; });
  EXPECT_TRUE(f->sync().error().Is(ErrInjectedSync));
}

}  // namespace
}  // namespace vexa::core
