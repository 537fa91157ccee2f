#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "src/wal/wal.h"
#include "src/wal/wal_recovery.h"
#include "testutil/fault_db.h"

namespace vexa::core {
namespace {

using testutil::FaultDb;
using testutil::PatternPage;

// A file whose last commit stopped after writing its log: pages 3, 4 and 5 hold
// their old images at home, committed; a second log (four pages, reused from the
// free list) holds new images of them and the header image. Pages carry bytes beyond their UseSize
// so that a replay, which restores the logged prefix followed by zeros, is visible.
struct LogFile {
  static page::Buffer WithTail(page::Buffer b) {
    std::fill(b.end() - 100, b.end(), 0xEE);
    return b;
  }
  static page::Buffer Trimmed(page::Buffer b) {
    std::fill(b.end() - 100, b.end(), 0);
    return b;
  }

  // Writes the log; `commit` sets its committed flag.
  void WriteLog(bool commit) {
    for (int i = 0; i < 3; ++i) ids_.push_back(db_.Alloc());
    for (uint32_t id : ids_) db_.Save(id, PatternPage(id, 200, 1));
    ASSERT_TRUE(CommitDirty(db_.File(), db_.Header()).has_value());  // the old images
    WALWriter w = BeginTxn(db_.File(), db_.Header());
    for (uint32_t id : ids_) w.RecordPage(id, WithTail(PatternPage(id, 300, 2)));
    db_.Header().TableCount = 42;
    w.RecordPage(0, marshalHeader(db_.Header()));
    auto pages = w.writeWALPages();
    ASSERT_TRUE(pages.has_value());
    chain_ = *pages;
    if (commit) {
      ASSERT_TRUE(w.markCommitted(chain_.front()).has_value());
    }
    ASSERT_TRUE(db_.File().sync().has_value());
  }

  // Opens the file again and recovers.
  Result<void> Recover() {
    re_ = std::make_unique<FaultDb>(db_.Disk());
    return RecoverWAL(re_->File(), re_->Header());
  }

  void ExpectOld() {
    for (uint32_t id : ids_) EXPECT_EQ(re_->OnDisk(id), PatternPage(id, 200, 1)) << id;
  }
  void ExpectNew(size_t n = 3) {
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(re_->OnDisk(ids_[i]), Trimmed(WithTail(PatternPage(ids_[i], 300, 2)))) << i;
    }
  }
  // The chain pages are on the free list, and the header names no log.
  void ExpectFreed(uint32_t freeBefore, size_t pages) {
    EXPECT_EQ(re_->Header().FreePageCount, freeBefore + pages);
    HeaderPage h = re_->HeaderOnDisk();
    EXPECT_EQ(h.FirstWALPage, 0u);
    EXPECT_EQ(h.LastWALPage, 0u);
    EXPECT_EQ(h.FreePageCount, freeBefore + pages);
  }
  uint32_t FreeBefore() { return db_.HeaderOnDisk().FreePageCount; }

  void Corrupt(uint32_t id, size_t at, uint8_t v) {
    page::Buffer b = db_.OnDisk(id);
    b[at] = v;
    ASSERT_TRUE(db_.File().WritePageDirect(id, b).has_value());
  }
  void Patch32(uint32_t id, size_t at, uint32_t v) {
    page::Buffer b = db_.OnDisk(id);
    util::StoreLE32(&b[at], v);
    ASSERT_TRUE(db_.File().WritePageDirect(id, b).has_value());
  }

  FaultDb db_;
  std::unique_ptr<FaultDb> re_;
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> chain_;
};

class RecoveryTest : public ::testing::Test, public LogFile {};

TEST_F(RecoveryTest, NoLogChangesNothing) {
  for (int i = 0; i < 2; ++i) db_.Save(db_.Alloc(), PatternPage(3 + i, 100, 1));
  ASSERT_TRUE(CommitDirty(db_.File(), db_.Header()).has_value());
  const uint64_t ops = db_.Disk().Ops();
  ASSERT_TRUE(Recover().has_value());
  EXPECT_EQ(db_.Disk().Ops(), ops);
}

TEST_F(RecoveryTest, UncommittedChainIsOnlyFreed) {
  WriteLog(false);
  const uint32_t before = FreeBefore();
  ASSERT_TRUE(Recover().has_value());
  ExpectOld();
  ExpectFreed(before, 4);
  EXPECT_EQ(re_->Header().FreePageStart, chain_.back()) << "the chain's end on top";
}

TEST_F(RecoveryTest, CommittedChainIsReplayedAndFreed) {
  WriteLog(true);
  const uint32_t before = FreeBefore();
  ASSERT_TRUE(Recover().has_value());
  ExpectNew();
  ExpectFreed(before, 4);
  // The header area got the logged image, then the in-memory header over it.
  EXPECT_EQ(re_->HeaderOnDisk().TableCount, 42u);
}

TEST_F(RecoveryTest, ReplayFailureKeepsTheLogForTheNextOpen) {
  WriteLog(true);
  re_ = std::make_unique<FaultDb>(db_.Disk());
  db_.Disk().SetWriteFault([](uint64_t, uint64_t, size_t) { return true; });
  EXPECT_FALSE(RecoverWAL(re_->File(), re_->Header()).has_value());
  db_.Disk().SetWriteFault(nullptr);
  EXPECT_EQ(re_->HeaderOnDisk().FirstWALPage, chain_.front());
  ASSERT_TRUE(Recover().has_value());
  ExpectNew();
}

// A header whose log pointer names no chain of its commit: nothing is replayed or
// freed, the pointers are cleared and the open goes on.
TEST_F(RecoveryTest, ChainThatIsNotTheHeadersIsIgnored) {
  struct Case {
    const char* name;
    std::function<void(LogFile&)> damage;
  } cases[] = {
      {"first page beyond the end of the file",
       [](LogFile& t) {
         HeaderPage h = t.db_.HeaderOnDisk();
         h.FirstWALPage = h.NextFreePage + 5;
         h.NextFreePage += 10;
         ASSERT_TRUE(t.db_.File().WriteHeader(h).has_value());
       }},
      {"first page of another transaction",
       [](LogFile& t) {
         HeaderPage h = t.db_.HeaderOnDisk();
         ++h.NextTxnID;
         ASSERT_TRUE(t.db_.File().WriteHeader(h).has_value());
       }},
      {"first page is not a log page", [](LogFile& t) { t.Corrupt(t.chain_[0], 0, 2); }},
      {"first page is a freed page",
       [](LogFile& t) {
         ASSERT_TRUE(t.db_.File().WritePageDirect(t.chain_[0], page::NewBuffer()).has_value());
       }},
      {"first page id out of range",
       [](LogFile& t) {
         HeaderPage h = t.db_.HeaderOnDisk();
         h.FirstWALPage = 1;
         ASSERT_TRUE(t.db_.File().WriteHeader(h).has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile t;
    t.WriteLog(true);
    c.damage(t);
    const uint32_t before = t.FreeBefore();
    ASSERT_TRUE(t.Recover().has_value());
    t.ExpectOld();
    t.ExpectFreed(before, 0);
  }
}

// A committed log is replayed whole or not at all. One that yields fewer entries
// than its first page records (a flipped bit, a broken link, a damaged length or
// count) fails recovery with ErrDamaged and leaves every byte of the file as it
// was: the pages it would have overwritten stay as the last complete commit left
// them, for the user to salvage. Whatever the log holds, recovery stays inside its
// buffers and ends.
TEST_F(RecoveryTest, CommittedLogIsReplayedWholeOrRefused) {
  struct Case {
    const char* name;
    std::function<void(LogFile&)> damage;
    bool whole;  // the log still yields every entry it records
  } cases[] = {
      {"bad checksum of the third entry",
       [](LogFile& t) { t.Corrupt(t.chain_[2], walContHdr + 12 + 50, 0x5A); }, false},
      {"third page names the wrong predecessor",
       [](LogFile& t) { t.Patch32(t.chain_[2], 8, t.chain_[0]); }, false},
      {"huge stored length", [](LogFile& t) { t.Patch32(t.chain_[1], walContHdr + 4, 0xFFFFFFF0); },
       false},
      {"length just past the page",
       [](LogFile& t) { t.Patch32(t.chain_[1], walContHdr + 4, 16384 - 26 - 12 + 1); }, false},
      {"huge entry total", [](LogFile& t) { t.Patch32(t.chain_[0], walTotalOff, 0xFFFFFFFF); },
       false},
      {"huge entry count",
       [](LogFile& t) {
         page::Buffer b = t.db_.OnDisk(t.chain_[1]);
         util::StoreLE16(&b[walContCountOff], 0xFFFF);
         ASSERT_TRUE(t.db_.File().WritePageDirect(t.chain_[1], b).has_value());
       },
       false},
      {"link cycle back to the first page after the last entry",
       [](LogFile& t) { t.Patch32(t.chain_[3], walContNextOff, t.chain_[0]); }, true},
      {"link to itself", [](LogFile& t) { t.Patch32(t.chain_[1], walContNextOff, t.chain_[1]); },
       false},
      {"link beyond the allocated pages",
       [](LogFile& t) { t.Patch32(t.chain_[1], walContNextOff, 1u << 30); }, false},
      // An entry's page id lies outside its checksum; the image it names carries its
      // own id inside it.
      {"first entry names the header record",
       [](LogFile& t) { t.Patch32(t.chain_[0], walFirstHdr, 0); }, false},
      {"second entry names page 1", [](LogFile& t) { t.Patch32(t.chain_[1], walContHdr, 1); },
       false},
      {"third entry names a page beyond NextFreePage",
       [](LogFile& t) { t.Patch32(t.chain_[2], walContHdr, 1u << 20); }, false},
      {"second entry names the first entry's page",
       [](LogFile& t) { t.Patch32(t.chain_[1], walContHdr, t.ids_[0]); }, false},
      {"second entry names another allocated page",
       [](LogFile& t) { t.Patch32(t.chain_[1], walContHdr, t.chain_[3]); }, false},
      {"the header image names a page",
       [](LogFile& t) { t.Patch32(t.chain_[3], walContHdr, t.ids_[1]); }, false},
      {"zero entry count everywhere",
       [](LogFile& t) {
         for (uint32_t id : t.chain_) {
           page::Buffer b = t.db_.OnDisk(id);
           util::StoreLE16(&b[id == t.chain_[0] ? walFirstCountOff : walContCountOff], 0);
           ASSERT_TRUE(t.db_.File().WritePageDirect(id, b).has_value());
         }
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile t;
    t.WriteLog(true);
    c.damage(t);
    const std::vector<uint8_t> before = t.db_.Disk().Contents();
    auto r = t.Recover();
    if (c.whole) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      t.ExpectNew();
      EXPECT_EQ(t.re_->HeaderOnDisk().FirstWALPage, 0u);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(util::ErrDamaged)) << r.error().Text();
    EXPECT_TRUE(t.db_.Disk().Contents() == before) << "the file changed";
    t.ExpectOld();
    EXPECT_FALSE(t.Recover().has_value()) << "refused again at the next open";
  }
}

TEST(RecoverHeaderTest, WritesAtMostTheHeaderRecord) {
  FaultDb db;
  ASSERT_TRUE(db.File().WritePageDirect(2, PatternPage(2, 100, 1)).has_value());
  page::Buffer img(page::PageSize, 0xAB);
  ASSERT_TRUE(recoverHeader(db.File(), img).has_value());
  std::vector<uint8_t> c = db.Disk().Contents();
  EXPECT_EQ(c[0], 0xAB);
  EXPECT_EQ(c[4095], 0xAB);
  EXPECT_EQ(c[4096], 0) << "page 1 area untouched";
  std::vector<uint8_t> shortImg(10, 0xCD);
  ASSERT_TRUE(recoverHeader(db.File(), shortImg).has_value());
  c = db.Disk().Contents();
  EXPECT_EQ(c[9], 0xCD);
  EXPECT_EQ(c[10], 0xAB);
}

}  // namespace
}  // namespace vexa::core
