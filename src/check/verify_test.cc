// The structure-level checks of the integrity check, over in-memory pages: a sound
// structure passes, and each deliberately damaged copy (one defect each) is caught.
#include "src/check/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/index/btree/secondary.h"
#include "src/index/registry.h"
#include "src/storage/header_page.h"
#include "src/util/endian.h"
#include "testutil/mem_pages.h"
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace vexa::core {
namespace {

using ::testing::HasSubstr;
using testutil::MemPages;

// A version byte, an 8-byte value and 32 bytes that stay zero, 41 in all. The wrong-length case
// below expects that number in its message.
constexpr size_t kRowLen = 1 + 8 + 32;

// The leading 1 is the schema version and must match the version that Shape declares. The value is
// derived from the key, so key 3 stores 21, big-endian.
index::Bytes RowFor(uint64_t pk) {
  index::Bytes r(kRowLen, 0);
  r[0] = 1;
  util::StoreBE64(r.data() + 1, pk * 7);
  return r;
}

// Only version 1 is given a row length here, which is why a row whose version byte is changed to 9
// is reported as unknown.
RowShape Shape(uint64_t totalRows) {
  RowShape s;
  s.rowLen[1] = kRowLen;
  s.activeVersion = 1;
  s.totalRows = totalRows;
  return s;
}

Verifier MakeVerifier(const MemPages& mem) { return Verifier(mem.Reader(), mem.NextPage()); }

// A primary index of `n` rows: a two-level tree over several data pages.
struct PrimaryFixture {
  MemPages mem;
  // Starts at 0, meaning no tree yet. Every insert is handed this same variable, so after the
  // constructor it names the finished tree's root.
  uint32_t root = 0;
  uint64_t rows = 0;

  // Keys go in as 1 to n without gaps, because the check compares the keys it finds with a row
  // total. The default of 2000 is large enough to split the root, which the helpers below depend
  // on.
  explicit PrimaryFixture(uint64_t n = 2000) : rows(n) {
    index::IndexHandler* ph = index::Compose().GetHandler(page::IndexTypePrimary);
    for (uint64_t pk = 1; pk <= n; ++pk)
      EXPECT_TRUE(ph->Insert(mem.Handle(), root, {}, pk, RowFor(pk), 0));
  }
  // The page image of `pid`, to be changed and planted back with Put.
  page::Buffer Page(uint32_t pid) const { return *mem.Get(pid); }
  // The first leaf, a data page its first entry names, and the root's children.
  uint32_t FirstLeaf() const { return util::LoadBE32(mem.Get(root)->data() + 32 + 8); }
  // Node entries start at byte 32 and take 12 bytes: an 8-byte key, then a big-endian 4-byte page
  // ID. The second entry's ID is therefore at 32 + 12 + 8 = 52. This names a leaf only while the
  // root is an internal node; in a leaf root the same bytes would name a data page.
  uint32_t SecondLeaf() const { return util::LoadBE32(mem.Get(root)->data() + 32 + 12 + 8); }
  // Follows the first entry twice, from root to leaf and from leaf to data page, so it lands on
  // the page holding key 1.
  uint32_t FirstDataPage() const { return util::LoadBE32(mem.Get(FirstLeaf())->data() + 32 + 8); }

  // The row total is a parameter rather than `rows`, so that a case can claim more or fewer rows
  // than the tree holds. The label passed here is the text that the expected messages repeat.
  VerifyReport Check(uint64_t totalRows) const {
    Verifier v(mem.Reader(), mem.NextPage());
    v.CheckPrimaryTree(root, Shape(totalRows), "table \"t\", index \"pk_t\"");
    return v.Finish();
  }
};

TEST(VerifierTest, SoundPrimaryIndexPasses) {
  PrimaryFixture f;
  ASSERT_EQ(page::IndexHead::Decode(f.mem.Get(f.root)->data()).IsLeaf, 0);  // two levels
  VerifyReport r = f.Check(f.rows);
  EXPECT_TRUE(r.ok()) << testutil::ProblemLines(r);
  // Page IDs start at 2 here, hence the subtraction. A page of the index that the walk did not
  // reach would make usedPages fall short.
  EXPECT_EQ(r.usedPages, f.mem.NextPage() - 2);  // every page the index made
}

// A case either plants a defect through `apply` or leaves the pages sound and misstates the row
// total through `totalRowsDelta`.
struct Damage {
  const char* name;
  std::function<void(PrimaryFixture&)> apply;
  const char* expect;          // a substring of one reported problem
  int64_t totalRowsDelta = 0;  // TotalRows handed to the check, relative to the rows
};

TEST(VerifierTest, DamagedPrimaryIndexIsCaught) {
  // Edits a copy and plants it back. The page ID is worked out before the edit, so helpers such as
  // FirstDataPage still follow undamaged links.
  auto patch = [](PrimaryFixture& f, uint32_t pid, const std::function<void(uint8_t*)>& fn) {
    page::Buffer b = f.Page(pid);
    fn(b.data());
    f.mem.Put(pid, std::move(b));
  };
  const std::vector<Damage> cases = {
      {"leaf keys swapped",
       [&](PrimaryFixture& f) {
         // Exchanges the 8-byte keys of the first two entries and leaves their page IDs in place,
         // so the leaf starts 2, 1.
         patch(f, f.FirstLeaf(), [](uint8_t* p) { std::swap_ranges(p + 32, p + 40, p + 44); });
       },
       "keys out of order"},
      {"leaf Count past the page",
       [&](PrimaryFixture& f) {
         // 5000 entries of 12 bytes would take 60000 bytes, so the count has to be rejected before
         // the entries are walked.
         patch(f, f.FirstLeaf(), [](uint8_t* p) { util::StoreLE32(p + 24, 5000); });
       },
       "does not fit the page"},
      {"leaf UseSize off",
       [&](PrimaryFixture& f) {
         // 100 cannot fit any count of 12-byte entries, whether or not the 32-byte head is
         // included: 100 and 68 both leave a remainder.
         patch(f, f.FirstLeaf(), [](uint8_t* p) { util::StoreLE32(p + 16, 100); });
       },
       "UseSize 100"},
      {"second leaf's PrePage",
       [&](PrimaryFixture& f) {
         patch(f, f.SecondLeaf(), [](uint8_t* p) { util::StoreLE32(p + 8, 0); });
       },
       "PrePage 0"},
      {"last leaf's NextPage",
       [&](PrimaryFixture& f) {
         // Relies on the fixture having exactly two leaves, so that the second is also the last
         // and must have no successor.
         patch(f, f.SecondLeaf(), [](uint8_t* p) { util::StoreLE32(p + 12, 3); });
       },
       "last leaf has NextPage 3"},
      {"node page type",
       [&](PrimaryFixture& f) { patch(f, f.SecondLeaf(), [](uint8_t* p) { p[0] = 2; }); },
       "not a tree node"},
      {"child names the root (cycle)",
       [&](PrimaryFixture& f) {
         // The root's second child becomes the root itself. The walk has to notice the repeated
         // page instead of descending forever.
         patch(f, f.root, [&](uint8_t* p) { util::StoreBE32(p + 32 + 12 + 8, f.root); });
       },
       "reached twice"},
      {"leaf entry names a tree node",
       [&](PrimaryFixture& f) {
         // The second leaf is now claimed both as a tree node and as a data page. The "(data
         // pages)" suffix in the message tells the two roles apart.
         patch(f, f.FirstLeaf(), [&](uint8_t* p) { util::StoreBE32(p + 32 + 8, f.SecondLeaf()); });
       },
       "used by both table \"t\", index \"pk_t\" (data pages) and table \"t\", index \"pk_t\""},
      {"leaf entry names a page beyond the end",
       [&](PrimaryFixture& f) {
         patch(f, f.FirstLeaf(), [&](uint8_t* p) { util::StoreBE32(p + 32 + 8, 100000); });
       },
       "beyond NextFreePage"},
      {"separator above its child's keys",
       [&](PrimaryFixture& f) {
         // The root's second key is the exclusive upper bound for the first leaf. Lowered to 500,
         // it falls among keys that leaf really holds.
         patch(f, f.root, [&](uint8_t* p) { util::StoreBE64(p + 32 + 12, 500); });
       },
       "does not lie below the next separator"},
      {"data page row count",
       [&](PrimaryFixture& f) {
         patch(f, f.FirstDataPage(), [](uint8_t* p) { util::StoreLE32(p + 20, 1); });
       },
       "row count 1"},
      {"data page min key",
       [&](PrimaryFixture& f) {
         // A data page keeps its smallest key at byte 24, its largest at 32 and its first row slot
         // at 40. This page starts with key 1, so a bound of 9 contradicts its rows.
         patch(f, f.FirstDataPage(), [](uint8_t* p) { util::StoreBE64(p + 24, 9); });
       },
       "key bounds 9.."},
      {"data page slot length past the data end",
       [&](PrimaryFixture& f) {
         // Each slot opens with a 4-byte length covering key and row. A length of 60000 would
         // carry the slot walk far past the page if it were followed.
         patch(f, f.FirstDataPage(), [](uint8_t* p) { util::StoreLE32(p + 40, 60000); });
       },
       "row slots do not end"},
      {"data page data end past the page",
       [&](PrimaryFixture& f) {
         patch(f, f.FirstDataPage(), [](uint8_t* p) { util::StoreLE32(p + 16, 20000); });
       },
       "row slots do not end"},
      {"bytes after the data end",
       [&](PrimaryFixture& f) {
         patch(f, f.FirstDataPage(), [](uint8_t* p) { p[page::PageSize - 1] = 1; });
       },
       "after the data end"},
      {"row of an unknown version",
       [&](PrimaryFixture& f) {
         // Skips the 40-byte head, the 4-byte length and the 8-byte key to reach the row's version
         // byte.
         patch(f, f.FirstDataPage(), [](uint8_t* p) { p[40 + 4 + 8] = 9; });
       },
       "of an unknown schema version"},
      {"row of the wrong length",
       [&](PrimaryFixture& f) {
         // Shorten the only row of a fresh data page by planting a page of one short row.
         patch(f, f.FirstDataPage(), [](uint8_t* p) {
           // The slot keeps its 8-byte key but only 5 bytes of row, so the data now ends at 40 + 4
           // + 13 = 57. Everything after that is zeroed, since leftover bytes would be a defect of
           // their own.
           util::StoreLE32(p + 40, 8 + 5);
           std::fill(p + 40 + 4 + 13, p + page::PageSize, 0);
           util::StoreLE32(p + 16, 40 + 4 + 13);
           // The leaf entries and the page's largest key still refer to the removed rows, so
           // further problems are reported too; the test looks only for the length message.
           util::StoreLE32(p + 20, 1);
         });
       },
       "is 5 bytes; rows of version 1 are 41"},
      {"row missing from the page the tree names",
       [&](PrimaryFixture& f) {
         // Byte 44 is the first row's key. The leaf still sends key 1 to this page, where no row
         // carries it any more.
         patch(f, f.FirstDataPage(), [](uint8_t* p) { util::StoreBE64(p + 44, 77777); });
       },
       "holds no row for 1 keys the tree names with it (the first: 1)"},
      {"keys missing after TotalRows", [](PrimaryFixture&) {}, "primary keys 2001 to 2005 missing",
       5},
      {"key beyond TotalRows", [](PrimaryFixture&) {}, "primary key 2000 beyond TotalRows 1998",
       -2},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    // Damage stays in the pages, so each case builds its own index.
    PrimaryFixture f;
    d.apply(f);
    // A delta of 5 passes 2005, leaving 2001 to 2005 missing. A delta of -2 passes 1998: key 1999
    // is tolerated as TotalRows + 1, so 2000 is the one reported.
    VerifyReport r = f.Check(f.rows + d.totalRowsDelta);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(testutil::ProblemLines(r), HasSubstr(d.expect));
  }
}

TEST(VerifierTest, KeyLeftByAFailedInsertIsAccepted) {
  // A failed insert can leave TotalRows + 1 in the tree; the next insert reuses it.
  PrimaryFixture f(10);
  VerifyReport r = f.Check(9);
  EXPECT_TRUE(r.ok()) << testutil::ProblemLines(r);
}

TEST(VerifierTest, EmptyPrimaryIndexWithRowsMissesThem) {
  MemPages mem;
  Verifier v = MakeVerifier(mem);
  // Root 0 means there is no tree to walk, yet the row total must still be compared with the keys
  // found.
  v.CheckPrimaryTree(0, Shape(3), "t");
  EXPECT_THAT(testutil::ProblemLines(v.Finish()), HasSubstr("primary keys 1 to 3 missing"));
}

TEST(VerifierTest, SecondaryTree) {
  MemPages mem;
  uint32_t root = 0;
  for (uint64_t pk = 1; pk <= 3000; ++pk) {
    // An entry is the 8-byte indexed value followed by the 8-byte primary key. The 3000 entries
    // share 100 values, 30 entries each.
    std::vector<uint8_t> e(16);
    util::StoreBE64(e.data(), pk % 100);  // many equal keys, across leaves
    util::StoreBE64(e.data() + 8, pk);
    auto r = btree::SBTInsert(root, e, mem.Handle());
    ASSERT_TRUE(r) << r.error().Text();
    // An insert can split the root, so the returned page must be used for the next one.
    root = *r;
  }
  {
    Verifier v = MakeVerifier(mem);
    v.CheckSecondaryTree(root, 3000, "ix");
    VerifyReport r = v.Finish();
    EXPECT_TRUE(r.ok()) << testutil::ProblemLines(r);
  }
  {
    Verifier v = MakeVerifier(mem);
    // The tree is still sound here; only the claimed total shrinks, so entries for primary keys
    // above 2000 name rows that cannot exist.
    v.CheckSecondaryTree(root, 2000, "ix");
    EXPECT_THAT(testutil::ProblemLines(v.Finish()), HasSubstr("entry names primary key"));
  }
  // A key out of order in the first leaf.
  const uint32_t leaf = util::LoadBE32(mem.Get(root)->data() + 32 + 12);
  page::Buffer b = *mem.Get(leaf);
  // 99 is the largest indexed value in the tree, so as the first key it exceeds the ones that
  // follow it.
  util::StoreBE64(b.data() + 32, 99);
  mem.Put(leaf, b);
  Verifier v = MakeVerifier(mem);
  v.CheckSecondaryTree(root, 3000, "ix");
  EXPECT_THAT(testutil::ProblemLines(v.Finish()), HasSubstr("keys out of order"));
}

// A header whose free list is pages 5 -> 4 -> 3, images planted in `mem`.
HeaderPage FreeListFixture(MemPages& mem) {
  HeaderPage h = newHeader("").value();
  for (int i = 0; i < 5; ++i) mem.Handle().NewPage();  // pages 2..6 allocated
  auto save = [&](uint32_t pid, std::span<const uint8_t> img) -> Result<void> {
    mem.Put(pid, page::Buffer(img.begin(), img.end()));
    return {};
  };
  h.NextFreePage = mem.NextPage();
  // Each recycled page becomes the new head and links to the previous one, so this order gives
  // start 5 and count 3. Pages 2 and 6 stay allocated but off the list.
  h.recyclePage(3, save);
  h.recyclePage(4, save);
  h.recyclePage(5, save);
  return h;
}

TEST(VerifierTest, FreeList) {
  struct Case {
    const char* name;
    std::function<void(MemPages&, HeaderPage&)> apply;
    const char* problem;  // a substring of a problem; nullptr: none
    const char* note;     // a substring of a note; nullptr: none
  };
  // A free page keeps the ID of the next one in its first four bytes, big-endian.
  auto link = [](MemPages& mem, uint32_t pid, uint32_t next) {
    page::Buffer b = *mem.Get(pid);
    util::StoreBE32(b.data(), next);
    mem.Put(pid, b);
  };
  const std::vector<Case> cases = {
      {"sound", [](MemPages&, HeaderPage&) {}, nullptr, nullptr},
      {"count too high", [](MemPages&, HeaderPage& h) { h.FreePageCount = 4; },
       "3 pages, but FreePageCount is 4", nullptr},
      {"count too low", [](MemPages&, HeaderPage& h) { h.FreePageCount = 2; },
       "longer than FreePageCount 2", nullptr},
      {"cycle",
       [&](MemPages& m, HeaderPage& h) {
         // Page 3 ends the list, so this closes the loop 5, 4, 3, 5. The count is raised to 9
         // because with 3 the walk would report a list longer than its count before reaching page
         // 5 again.
         link(m, 3, 5);
         h.FreePageCount = 9;
       },
       "reached twice", nullptr},
      {"start without count", [](MemPages&, HeaderPage& h) { h.FreePageCount = 0; },
       "FreePageStart 5 but FreePageCount 0", nullptr},
      // What the allocator drops at its next allocation: a leak, not a problem.
      {"link past NextFreePage", [&](MemPages& m, HeaderPage&) { link(m, 4, 99); }, nullptr,
       "page 4 links outside the allocated pages"},
      {"not a free-page image",
       [](MemPages& m, HeaderPage&) {
         page::Buffer b = *m.Get(4);
         // The link in the first four bytes stays intact; a stray byte elsewhere is enough to
         // disqualify the image.
         b[100] = 1;
         m.Put(4, b);
       },
       nullptr, "page 4 is not a free-page image"},
      {"unreadable page", [](MemPages& m, HeaderPage&) { m.FailReads(5); }, nullptr,
       "page 5 cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemPages mem;
    HeaderPage h = FreeListFixture(mem);
    c.apply(mem, h);
    Verifier v(mem.Reader(), h.NextFreePage);
    v.CheckFreeList(h);
    VerifyReport r = v.Finish();
    if (c.problem == nullptr) {
      EXPECT_TRUE(r.ok()) << testutil::ProblemLines(r);
    } else {
      EXPECT_THAT(testutil::ProblemLines(r), HasSubstr(c.problem));
    }
    if (c.note != nullptr) {
      EXPECT_THAT(r.Summary(), HasSubstr(c.note));
    }
    // Only the sound case has neither a problem nor a note, so only there must all three pages be
    // counted as free.
    if (c.problem == nullptr && c.note == nullptr) {
      EXPECT_EQ(r.freePages, 3u);
    }
  }
}

TEST(VerifierTest, PageFreeAndInUse) {
  MemPages mem;
  HeaderPage h = FreeListFixture(mem);
  Verifier v(mem.Reader(), h.NextFreePage);
  v.CheckFreeList(h);
  // The claim follows the free-list walk, which fixes the order of the two owners in the message.
  v.Claim(4, "table \"t\"");
  EXPECT_THAT(testutil::ProblemLines(v.Finish()),
              HasSubstr("page 4: used by both free list and table \"t\""));
}

TEST(VerifierTest, ProblemsStopAtTheLimit) {
  // No reader is needed because no page is read. The last argument caps the problems kept: of five
  // reported, three stay and the report is marked truncated.
  Verifier v(nullptr, 10, 3);
  for (int i = 0; i < 5; ++i) v.Problem("x", "y");
  VerifyReport r = v.Finish();
  EXPECT_EQ(r.problems.size(), 3u);
  EXPECT_TRUE(r.truncated);
  EXPECT_THAT(r.Summary(), HasSubstr("3 problems (stopped early)"));
}

TEST(VerifyFileTest, FilesThatAreNoDatabase) {
  testutil::TempDir dir;
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    testutil::WriteFileBytes(dir.File(name), bytes);
    return dir.File(name);
  };
  // A file that opens but is no database gives a report with problems, not an error result.
  auto r = VerifyFile(write("short.db", std::vector<uint8_t>(100, 7)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(testutil::ProblemLines(*r),
              HasSubstr("100 bytes, shorter than the 4096-byte header"));

  // The length is plausible, a 4096-byte header and 16384 bytes more, so the zero content has to
  // be what is reported.
  r = VerifyFile(write("zero.db", std::vector<uint8_t>(4096 + 16384, 0)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(testutil::ProblemLines(*r), HasSubstr("all zero"));

  // Exactly as long as the header and not zero, so it gets past both earlier complaints and fails
  // on the magic.
  std::vector<uint8_t> junk(4096, 0xAB);
  r = VerifyFile(write("junk.db", junk));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(testutil::ProblemLines(*r), HasSubstr("magic is not"));

  // A file that cannot be opened gives an error result instead of a report.
  EXPECT_FALSE(VerifyFile(dir.File("missing.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));  // never created
}

}  // namespace
}  // namespace vexa::core
