#include <gtest/gtest.h>

#include <vector>

#include "src/wal/wal.h"
#include "src/wal/wal_recovery.h"
#include "testutil/fault_db.h"

namespace vexa::core {
namespace {

using testutil::FaultDb;
using testutil::PatternPage;
using util::LoadLE16;
using util::LoadLE32;
using util::LoadLE64;

// A log page as the file holds it.
struct LogPage {
  page::Buffer b;
  bool first;
  uint32_t Next() const { return LoadLE32(&b[first ? walFirstNextOff : walContNextOff]); }
  uint16_t Count() const { return LoadLE16(&b[first ? walFirstCountOff : walContCountOff]); }
  uint32_t Off() const { return first ? walFirstHdr : walContHdr; }
  uint32_t EntryPage() const { return LoadLE32(&b[Off()]); }
  uint32_t EntryLen() const { return LoadLE32(&b[Off() + 4]); }
  uint32_t EntryCrc() const { return LoadLE32(&b[Off() + 8]); }
};

// Follows the next links from `first`, as the file holds them.
std::vector<std::pair<uint32_t, LogPage>> ReadChain(FaultDb& db, uint32_t first) {
  std::vector<std::pair<uint32_t, LogPage>> out;
  for (uint32_t id = first; id != 0 && out.size() < 100;) {
    LogPage p{db.OnDisk(id), id == first};
    if (p.b.empty()) break;
    out.emplace_back(id, p);
    id = p.Next();
  }
  return out;
}

TEST(StoredLengthTest, FollowsUseSize) {
  struct Case {
    uint32_t pageID;
    uint32_t useSize;
    uint32_t want;
  } cases[] = {
      {5, 300, 300},     {5, 20, 20},  {5, 0, 16384},   {5, 16384, 16384},
      {5, 90000, 16384}, {0, 2, 4096}, {0, 5000, 5000}, {5, 16383, 16383},
  };
  for (const Case& c : cases) {
    page::Buffer b = page::NewBuffer();
    page::SetUseSize(b.data(), c.useSize);
    EXPECT_EQ(storedLength(c.pageID, b), c.want) << c.pageID << " " << c.useSize;
  }
  std::vector<uint8_t> tiny(10);
  EXPECT_EQ(storedLength(5, tiny), 10u);
}

TEST(MarshalHeaderTest, IsTheRecordFollowedByZeros) {
  HeaderPage h = newHeader("x").value();
  h.TableCount = 7;
  page::Buffer img = marshalHeader(h);
  ASSERT_EQ(img.size(), page::PageSize);
  EXPECT_EQ(
      HeaderPage::Decode(std::span<const uint8_t, PageSize4K>(img.data(), PageSize4K)).TableCount,
      7u);
  EXPECT_TRUE(std::all_of(img.begin() + PageSize4K, img.end(), [](uint8_t b) { return b == 0; }));
}

TEST(CommitTest, EmptyCommitWritesNothingAndUsesNoTransactionID) {
  FaultDb db;
  const uint64_t ops = db.Disk().Ops();
  ASSERT_TRUE(CommitDirty(db.File(), db.Header()).has_value());
  EXPECT_EQ(db.Disk().Ops(), ops);
  EXPECT_EQ(db.Header().NextTxnID, 0u);
  WALWriter w = BeginTxn(db.File(), db.Header());
  EXPECT_EQ(w.TxnID(), 0u);
  ASSERT_TRUE(w.Commit().has_value());
  EXPECT_EQ(db.Disk().Ops(), ops);
}

TEST(CommitTest, ChainHasOnePagePerEntryWithTheHeaderImageLast) {
  FaultDb db;
  const uint32_t a = db.Alloc(), b = db.Alloc(), c = db.Alloc();
  ASSERT_EQ(a, 3u);
  const page::Buffer ia = PatternPage(a, 300, 1), ib = PatternPage(b, 20, 1),
                     ic = PatternPage(c, 1000, 1);
  WALWriter w = BeginTxn(db.File(), db.Header());
  EXPECT_EQ(db.Header().NextTxnID, 1u);
  w.RecordPage(a, PatternPage(a, 50, 9));  // replaced below: one entry per page
  w.RecordPage(a, ia);
  w.RecordPage(b, ib);
  w.RecordPage(c, ic);
  const page::Buffer hdrImg = marshalHeader(db.Header());
  w.RecordPage(0, hdrImg);
  auto pages = w.writeWALPages();
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(*pages, (std::vector<uint32_t>{6, 7, 8, 9}));

  HeaderPage onDisk = db.HeaderOnDisk();
  EXPECT_EQ(onDisk.FirstWALPage, 6u);
  EXPECT_EQ(onDisk.LastWALPage, 9u);
  EXPECT_EQ(onDisk.NextTxnID, 1u);
  EXPECT_EQ(onDisk.NextFreePage, 10u);

  auto chain = ReadChain(db, 6);
  ASSERT_EQ(chain.size(), 4u);
  const LogPage& first = chain[0].second;
  EXPECT_EQ(first.b[0], 7);
  EXPECT_EQ(LoadLE64(&first.b[walTxnOff]), 0u);
  EXPECT_EQ(LoadLE32(&first.b[walTotalOff]), 4u);
  EXPECT_EQ(first.b[walCommittedOff], 0);
  const uint32_t wantPage[] = {a, b, c, 0};
  const uint32_t wantLen[] = {300, 20, 1000, 4096};
  const page::Buffer* images[] = {&ia, &ib, &ic, nullptr};
  for (size_t k = 0; k < 4; ++k) {
    const auto& [id, p] = chain[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(p.b[0], page::WALIndex);
    EXPECT_EQ(p.b[1] | p.b[2] | p.b[3], 0);
    EXPECT_EQ(LoadLE32(&p.b[4]), id);
    EXPECT_EQ(LoadLE32(&p.b[8]), k == 0 ? 0u : chain[k - 1].first);
    EXPECT_EQ(LoadLE32(&p.b[12]), 0u);
    EXPECT_EQ(p.Count(), 1);
    EXPECT_EQ(p.EntryPage(), wantPage[k]);
    EXPECT_EQ(p.EntryLen(), wantLen[k]);
    EXPECT_EQ(page::UseSizeOf(p.b.data()), p.Off() + 12 + wantLen[k]);
    const page::Buffer& img = images[k] ? *images[k] : hdrImg;
    EXPECT_EQ(p.EntryCrc(), Crc32(std::span(img).first(wantLen[k])));
    EXPECT_TRUE(std::equal(img.begin(), img.begin() + wantLen[k], p.b.begin() + p.Off() + 12));
    EXPECT_TRUE(std::all_of(p.b.begin() + p.Off() + 12 + wantLen[k], p.b.end(),
                            [](uint8_t x) { return x == 0; }));
  }
  EXPECT_EQ(chain[3].second.Next(), 0u);

  ASSERT_TRUE(w.markCommitted(6).has_value());
  EXPECT_EQ(db.OnDisk(6)[walCommittedOff], 1);
}

TEST(CommitTest, LongEntriesContinueOnTheNextLogPage) {
  FaultDb db;
  const uint32_t a = db.Alloc(), b = db.Alloc(), c = db.Alloc();
  // a: whole page (UseSize 0) on the first log page: 16333 bytes there, 51 after.
  // b: 16350 bytes on a further page: 16346 there, 4 after. c fits.
  const page::Buffer ia = PatternPage(a, 0, 2), ib = PatternPage(b, 16350, 2),
                     ic = PatternPage(c, 16346, 2);
  WALWriter w = BeginTxn(db.File(), db.Header());
  w.RecordPage(a, ia);
  w.RecordPage(b, ib);
  w.RecordPage(c, ic);
  w.RecordPage(0, marshalHeader(db.Header()));
  auto pages = w.writeWALPages();
  ASSERT_TRUE(pages.has_value());
  ASSERT_EQ(pages->size(), 6u);
  auto chain = ReadChain(db, pages->front());
  ASSERT_EQ(chain.size(), 6u);
  EXPECT_EQ(LoadLE32(&chain[0].second.b[walTotalOff]), 4u) << "entries, not pages";

  struct Want {
    uint16_t count;
    uint32_t useSize;
  } want[] = {{1, 16384},  {0, 26 + 51},         {1, 16384},
              {0, 26 + 4}, {1, 26 + 12 + 16346}, {1, 26 + 12 + 4096}};
  for (size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const LogPage& p = chain[k].second;
    EXPECT_EQ(p.b[0], page::WALIndex);
    EXPECT_EQ(LoadLE32(&p.b[8]), k == 0 ? 0u : chain[k - 1].first);
    EXPECT_EQ(p.Count(), want[k].count);
    EXPECT_EQ(page::UseSizeOf(p.b.data()), want[k].useSize);
  }
  EXPECT_EQ(chain[0].second.EntryLen(), 16384u);
  EXPECT_EQ(chain[0].second.EntryCrc(), Crc32(ia));
  EXPECT_TRUE(std::equal(ia.begin() + 16333, ia.end(), chain[1].second.b.begin() + 26));
  EXPECT_EQ(chain[2].second.EntryCrc(), Crc32(std::span(ib).first(16350)));
  EXPECT_TRUE(std::equal(ib.begin() + 16346, ib.begin() + 16350, chain[3].second.b.begin() + 26));

  // Committed and recovered, every image comes back whole.
  ASSERT_TRUE(w.markCommitted(pages->front()).has_value());
  FaultDb re(db.Disk());
  ASSERT_TRUE(RecoverWAL(re.File(), re.Header()).has_value());
  EXPECT_EQ(re.OnDisk(a), ia);
  EXPECT_EQ(re.OnDisk(b), ib);
  EXPECT_EQ(re.OnDisk(c), ic);
  EXPECT_EQ(re.Header().FreePageCount, 6u) << "continuation pages are freed too";
}

TEST(CommitTest, CommitWritesHomeFreesTheLogAndCachesItsFreeImages) {
  FaultDb db;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(db.Alloc());
  for (uint32_t id : ids) db.Save(id, PatternPage(id, 500, 3));
  EXPECT_TRUE(db.OnDisk(ids[0]).empty()) << "saves stay in the cache";
  const uint64_t syncs = db.Disk().Syncs();
  ASSERT_TRUE(CommitDirty(db.File(), db.Header()).has_value());
  // The log, its committed flag, the home pages, the header that forgets the log.
  EXPECT_EQ(db.Disk().Syncs() - syncs, 4u);
  for (uint32_t id : ids) EXPECT_EQ(db.OnDisk(id), PatternPage(id, 500, 3));
  HeaderPage& h = db.Header();
  EXPECT_EQ(h.FirstWALPage, 0u);
  EXPECT_EQ(h.LastWALPage, 0u);
  EXPECT_EQ(h.NextTxnID, 1u);
  EXPECT_EQ(h.FreePageCount, 4u);
  EXPECT_EQ(h.FreePageStart, 9u) << "the chain's last page is on top";
  HeaderPage disk = db.HeaderOnDisk();
  EXPECT_EQ(disk.FreePageStart, 9u);
  EXPECT_EQ(disk.FirstWALPage, 0u);
  pool::BufferPool* bp = db.File().Pool();
  EXPECT_EQ(bp->Len(), 4);
  EXPECT_EQ(bp->DirtyCount(), 0);
  page::Buffer img = page::NewBuffer();
  ASSERT_TRUE(db.File().ReadPage(9, img).has_value());
  page::Buffer want = page::NewBuffer();
  want[3] = 8;  // link to page 8
  EXPECT_EQ(img, want);

  // The next commit takes transaction id 1 and reuses the log pages, top first.
  db.Save(ids[1], PatternPage(ids[1], 600, 4));
  WALWriter w = BeginTxn(db.File(), db.Header());
  EXPECT_EQ(w.TxnID(), 1u);
  w.RecordPage(ids[1], PatternPage(ids[1], 600, 4));
  w.RecordPage(0, marshalHeader(db.Header()));
  auto pages = w.writeWALPages();
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(*pages, (std::vector<uint32_t>{9, 8}));
  EXPECT_EQ(LoadLE64(&db.OnDisk(9)[walTxnOff]), 1u);
}

// The I/O of a commit: each log page is built and written once, consecutive pages
// go out as one write, the mark rewrites only the first log page, and nothing is
// read back. Entries b and c continue on a further log page each.
TEST(CommitTest, LogPagesAreWrittenOnceInRunsAndNothingIsReadBack) {
  FaultDb db;
  const uint32_t a = db.Alloc(), b = db.Alloc(), c = db.Alloc();
  ASSERT_EQ(a, 3u);
  db.Save(a, PatternPage(a, 300, 7));
  db.Save(b, PatternPage(b, 0, 7));
  db.Save(c, PatternPage(c, 16350, 7));
  struct Write {
    int step;  // syncs before it
    uint64_t offset;
    size_t length;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> seen;
  int step = 0;
  db.Disk().SetWriteFault([&](uint64_t, uint64_t off, size_t len) {
    seen.push_back({step, off, len});
    return false;
  });
  db.Disk().SetSyncFault([&](uint64_t) {
    ++step;
    return false;
  });
  const DiskCounts before = db.File().Counts();
  ASSERT_TRUE(CommitDirty(db.File(), db.Header()).has_value());
  const DiskCounts after = db.File().Counts();

  // The chain: a on 6; b on 7 and 8; c on 9 and 10; the header image on 11.
  const uint64_t log = PageOffset(6, page::PageSize);
  const std::vector<Write> want = {
      {0, log, 6 * page::PageSize},                            // the log
      {0, 0, PageSize4K},                                      // the header naming it
      {1, log, page::PageSize},                                // the mark
      {2, PageOffset(a, page::PageSize), 3 * page::PageSize},  // home
      {3, 0, PageSize4K},                                      // the header without the log
      {4, log, 6 * page::PageSize},                            // the free-page images
      {4, 0, PageSize4K},                                      // the header with them
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(after.Reads - before.Reads, 0u);
  EXPECT_EQ(after.Writes - before.Writes, want.size());
  EXPECT_EQ(after.PagesWritten - before.PagesWritten, 6u + 1 + 1 + 3 + 1 + 6 + 1);
  EXPECT_EQ(after.Syncs - before.Syncs, 4u);
  EXPECT_EQ(db.OnDisk(b), PatternPage(b, 0, 7));
  EXPECT_EQ(db.HeaderOnDisk().FreePageStart, 11u);

  // The next commit takes the log pages from the free list, top first (11, 10,
  // ...), reading them from the cache, and still writes them as one run.
  db.Save(a, PatternPage(a, 300, 8));
  seen.clear();
  step = 0;
  const uint64_t reads = db.File().Counts().Reads;
  ASSERT_TRUE(CommitDirty(db.File(), db.Header()).has_value());
  EXPECT_EQ(db.File().Counts().Reads, reads) << "the free list is read from the cache";
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Write{0, PageOffset(10, page::PageSize), 2 * page::PageSize}));
  EXPECT_EQ(db.HeaderOnDisk().FreePageStart, 10u) << "the chain was 11, 10";
}

// Threshold commits: clean free-page images left by a commit count towards the
// threshold, so with writes that keep creating new entries, commits alternate
// between T - 2 pages and 1 page.
TEST(CommitTest, ThresholdCommitsAlternate) {
  FaultDb db;
  constexpr int T = 5;
  std::vector<int64_t> sizes;
  db.File().SetDirtyThreshold(T, [&] {
    sizes.push_back(db.File().Pool()->DirtyCount());
    EXPECT_TRUE(CommitDirty(db.File(), db.Header()).has_value());
  });
  for (int i = 0; i < 14; ++i) {
    uint32_t id = db.Header().newPage();  // a page the cache does not hold
    db.Save(id, PatternPage(id, 100, 5));
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{5, 1, 3, 1, 3, 1}));
}

// A commit that fails anywhere puts its pages back as dirty; the next commit
// writes them, and the file then holds them after a reopen.
// Allocation never wraps past the largest page id (an open refuses a header that
// names one near it, so a file reaches it only by growing there): a commit that
// finds no page left for its log fails with ErrNoPageLeft and writes nothing, and so
// does every later one.
TEST(CommitTest, CommitThatFindsNoPageLeftWritesNothing) {
  FaultDb db;
  const uint32_t id = db.Alloc();
  db.Save(id, PatternPage(id, 400, 6));
  db.Header().NextFreePage = MaxPageID;  // one page left: the log needs two
  const std::vector<uint8_t> before = db.Disk().Contents();
  for (int i = 0; i < 2; ++i) {
    auto r = CommitDirty(db.File(), db.Header());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrNoPageLeft)) << r.error().Text();
    EXPECT_TRUE(std::equal(before.begin() + PageSize4K, before.end(),
                           db.Disk().Contents().begin() + PageSize4K))
        << "a page was written";
    EXPECT_EQ(db.Disk().Contents().size(), before.size());
  }
}

TEST(CommitTest, FailedCommitKeepsItsPages) {
  // Writes and syncs of one successful commit of 3 pages, counted on a dry run,
  // and which writes are those of the free-page images: after the last sync, all
  // but the final header write.
  uint64_t writes, syncs;
  std::vector<bool> freeImage;
  {
    FaultDb db;
    for (int i = 0; i < 3; ++i) db.Save(db.Alloc(), PatternPage(3 + i, 400, 6));
    const uint64_t w0 = db.Disk().Writes(), s0 = db.Disk().Syncs();
    db.Disk().SetWriteFault([&](uint64_t, uint64_t, size_t) {
      freeImage.push_back(true);
      return false;
    });
    db.Disk().SetSyncFault([&](uint64_t) {
      std::fill(freeImage.begin(), freeImage.end(), false);
      return false;
    });
    ASSERT_TRUE(CommitDirty(db.File(), db.Header()).has_value());
    writes = db.Disk().Writes() - w0;
    syncs = db.Disk().Syncs() - s0;
    ASSERT_EQ(freeImage.size(), writes);
    freeImage.back() = false;
    ASSERT_NE(std::count(freeImage.begin(), freeImage.end(), true), 0);
  }
  struct Fault {
    bool sync;
    uint64_t n;
  };
  std::vector<Fault> faults;
  for (uint64_t n = 0; n < writes; ++n) faults.push_back({false, n});
  for (uint64_t n = 0; n < syncs; ++n) faults.push_back({true, n});
  for (const Fault& f : faults) {
    SCOPED_TRACE(::testing::Message() << (f.sync ? "sync " : "write ") << f.n);
    FaultDb db;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(db.Alloc());
    for (uint32_t id : ids) db.Save(id, PatternPage(id, 400, 6));
    const uint64_t w0 = db.Disk().Writes(), s0 = db.Disk().Syncs();
    if (f.sync) {
      db.Disk().SetSyncFault([&](uint64_t i) { return i == s0 + f.n; });
    } else {
      db.Disk().SetWriteFault([&](uint64_t i, uint64_t, size_t) { return i == w0 + f.n; });
    }
    const uint32_t failedFirst = db.Header().NextFreePage;  // the failed chain's first page
    auto r = CommitDirty(db.File(), db.Header());
    // The free-page image writes are the only ones whose failure the commit
    // ignores: a page whose image did not reach the file is refused by the next
    // allocation.
    if (!f.sync && freeImage[f.n]) {
      ASSERT_TRUE(r.has_value());
      FaultDb re(db.Disk());
      ASSERT_TRUE(RecoverWAL(re.File(), re.Header()).has_value());
      for (uint32_t id : ids) EXPECT_EQ(re.OnDisk(id), PatternPage(id, 400, 6));
      for (int i = 0; i < 5; ++i) {
        uint32_t p = re.Alloc();
        EXPECT_TRUE(std::find(ids.begin(), ids.end(), p) == ids.end()) << p;
      }
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(f.sync ? ErrInjectedSync : ErrInjectedWrite));
    EXPECT_EQ(db.File().Pool()->DirtyCount(), 3);
    db.Disk().SetSyncFault(nullptr);
    db.Disk().SetWriteFault(nullptr);

    // The next commit's chain replaces whatever the failed one left in the header.
    db.Disk().SetSyncFault([&](uint64_t) { return true; });
    ASSERT_FALSE(CommitDirty(db.File(), db.Header()).has_value());
    db.Disk().SetSyncFault(nullptr);
    if (db.Header().FirstWALPage != 0) {
      EXPECT_NE(db.Header().FirstWALPage, failedFirst);
      EXPECT_EQ(db.HeaderOnDisk().FirstWALPage, db.Header().FirstWALPage);
    }

    ASSERT_TRUE(CommitDirty(db.File(), db.Header()).has_value());
    EXPECT_EQ(db.File().Pool()->DirtyCount(), 0);
    FaultDb re(db.Disk());
    ASSERT_TRUE(RecoverWAL(re.File(), re.Header()).has_value());
    for (uint32_t id : ids) EXPECT_EQ(re.OnDisk(id), PatternPage(id, 400, 6));
  }
}

}  // namespace
}  // namespace vexa::core
