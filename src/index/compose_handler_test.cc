/*
 * Drives composite index inserts against in-memory pages at three levels: the chain handler, the
 * page worker it relies on for entry order, and the registry that hands both out. Most tests go
 * through one fixture whose entry page id is passed to the handler and updated by it, so
 * successive inserts continue the same chain. Results are checked by reading page images back by
 * id; an untouched store allocates from id 2, which is why the first index page is 2 and its
 * overflow page 3.
 */
#include "src/index/compose_handler.h"

#include <gtest/gtest.h>

#include "src/index/composepage/compose_entry_page.h"
#include "src/index/entry_chain.h"
#include "testutil/index_pages.h"
#include "testutil/mem_pages.h"

namespace vexa::index {
namespace {

using testutil::BE32;
using testutil::BE64;
using testutil::Bytes;
using testutil::Cat;
using testutil::EntryBE64;
using testutil::HeadOf;
using testutil::MakeIndexPage;

// A composite index over one column, inserted into through the handler.
class ComposeIndex {
 public:
  // The declared key length is the key's own size, so this path neither pads nor cuts keys. The
  // three row bytes must not show up in an entry, which is just key plus primary key.
  Result<uint32_t> Insert(const Bytes& key, uint64_t pk) {
    return handler.Insert(pages.Handle(), entryPage, key, pk, Bytes{1, 2, 3}, int(key.size()));
  }
  // The primary keys of page `id`'s entries, in stored order.
  std::vector<uint64_t> PKs(uint32_t id) const {
    std::vector<uint64_t> out;
    page::IndexHead h = HeadOf(pages, id);
    for (uint32_t i = 0; i < h.Count; i++) {
      // The primary key is the last 8 bytes of an entry, so its offset follows the key length: 8
      // in a 16-byte entry, 4 in a 12-byte one.
      out.push_back(EntryBE64(pages, id, i, h.EntryLen - 8));
    }
    return out;
  }

  testutil::MemPages pages;
  ComposeChainHandler handler;
  // Zero means no chain exists yet; the first successful insert replaces it with the id of the
  // page it allocated.
  uint32_t entryPage = 0;
};

TEST(ComposeChainHandlerTest, FirstInsertStartsTheChain) {
  ComposeIndex idx;
  auto r = idx.Insert(BE64(77), 1001);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(idx.entryPage, 2u);
  page::IndexHead h = HeadOf(idx.pages, 2);
  EXPECT_EQ(h.Hdr.Type, page::IndexDataIndex);
  EXPECT_EQ(h.Count, 1u);
  EXPECT_EQ(h.EntryLen, 16u);
  // A 32-byte header plus one 16-byte entry.
  EXPECT_EQ(h.Hdr.UseSize, 48u);
  EXPECT_EQ(h.IndexType, 0u);
  EXPECT_EQ(h.IsLeaf, 1u);
  EXPECT_EQ(testutil::EntryOf(idx.pages, 2, 0), Cat({BE64(77), BE64(1001)}));
}

TEST(ComposeChainHandlerTest, KeyOrderWithinAPage) {
  // A key of `len` bytes: the low bytes of hi when shorter than 8, else hi followed
  // by the low len - 8 bytes of lo.
  auto key = [](size_t len, uint64_t hi, uint64_t lo) {
    Bytes h = BE64(hi), l = BE64(lo);
    // Needed before the general path: len - 8 is unsigned and would wrap for a short key. Length 4
    // with high word 5 gives 00 00 00 05.
    if (len < 8) return Bytes(h.end() - len, h.end());
    Bytes k = h;
    k.insert(k.end(), l.end() - (len - 8), l.end());
    return k;
  };
  struct Case {
    const char* name;
    size_t keyLen;
    std::vector<std::pair<uint64_t, uint64_t>> keys;  // (high word, low word), pk = position + 1
    std::vector<uint64_t> wantPKs;
  } cases[] = {
      {"8-byte keys sort", 8, {{5, 0}, {3, 0}, {9, 0}}, {2, 1, 3}},
      {"equal keys: later first", 8, {{4, 0}, {4, 0}, {1, 0}, {4, 0}}, {3, 4, 2, 1}},
      {"4-byte keys are not compared", 4, {{5, 0}, {3, 0}, {9, 0}}, {3, 2, 1}},
      {"12-byte keys: the tail is not compared", 12, {{2, 1}, {2, 9}, {1, 5}}, {3, 2, 1}},
      {"16-byte keys by both words", 16, {{2, 9}, {2, 1}, {1, 5}}, {3, 2, 1}},
      {"16-byte keys, second word decides", 16, {{2, 1}, {2, 9}, {2, 5}}, {1, 3, 2}},
      {"high bit sorts last", 8, {{1ull << 63, 0}, {1, 0}}, {2, 1}},
  };
  // Each insert lands before the first stored key that is not below it. For keys 4, 4, 1, 4 the
  // primary keys go 1; 2 1; 3 2 1; then 3 4 2 1. Four-byte keys hold no full 8-byte word, so they
  // all tie and each new one goes to the front.
  for (const Case& c : cases) {
    ComposeIndex idx;
    for (size_t i = 0; i < c.keys.size(); i++) {
      ASSERT_TRUE(idx.Insert(key(c.keyLen, c.keys[i].first, c.keys[i].second), i + 1)) << c.name;
    }
    EXPECT_EQ(idx.PKs(2), c.wantPKs) << c.name;
    EXPECT_EQ(HeadOf(idx.pages, 2).EntryLen, c.keyLen + 8) << c.name;
  }
}

TEST(ComposeChainHandlerTest, SecondPageAfter1022EntriesOf16Bytes) {
  ComposeIndex idx;
  // Keys descend so that every insert moves the whole page.
  for (uint64_t i = 0; i < 1022; i++) ASSERT_TRUE(idx.Insert(BE64(5000 - i), i));
  EXPECT_EQ(idx.pages.NextPage(), 3u) << "one page so far";
  page::IndexHead first = HeadOf(idx.pages, 2);
  EXPECT_EQ(first.Count, 1022u);
  // The page is filled to its last byte: 32 + 1022 * 16 = 16384.
  EXPECT_EQ(first.Hdr.UseSize, 16384u);
  for (uint32_t i = 0; i < 1022; i++) {
    // The last insert, key 5000 - 1021 = 3979 with primary key 1021, ends up in slot 0.
    ASSERT_EQ(EntryBE64(idx.pages, 2, i, 0), 5000 - 1021 + i) << i;
    ASSERT_EQ(EntryBE64(idx.pages, 2, i, 8), 1021 - i) << i;
  }

  page::Buffer before = *idx.pages.Get(2);
  // Key 1 is below everything on page 2 yet goes to a new page: a full page is neither split nor
  // shifted, so order holds within a page, not across the chain.
  auto r = idx.Insert(BE64(1), 9999);
  ASSERT_TRUE(r);
  // The result is the head of the chain, not the page that took the entry.
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(idx.entryPage, 2u);
  EXPECT_EQ(page::NextPageOf(idx.pages.Get(2)->data()), 3u);
  page::Buffer after = *idx.pages.Get(2);
  // Clearing the link in the copy lets the whole-page comparison expose any other changed byte.
  page::SetNextPage(after.data(), 0);
  EXPECT_EQ(after, before) << "only the link of the first page changed";
  EXPECT_EQ(HeadOf(idx.pages, 3).Count, 1u);
  EXPECT_EQ(idx.PKs(3), std::vector<uint64_t>{9999});

  // The next entry passes the full first page and sorts into the second.
  ASSERT_TRUE(idx.Insert(BE64(0), 10000));
  EXPECT_EQ(idx.PKs(3), (std::vector<uint64_t>{10000, 9999}));
  EXPECT_EQ(idx.pages.NextPage(), 4u);
}

TEST(ComposeChainHandlerTest, ShortKeyBytesAreZeroFilled) {
  ComposeIndex idx;
  // The last argument, not the key's size, fixes the entry width: two key bytes still make an 8 +
  // 8 byte entry.
  ASSERT_TRUE(idx.handler.Insert(idx.pages.Handle(), idx.entryPage, Bytes{0xAA, 0xBB}, 7, {}, 8));
  EXPECT_EQ(testutil::EntryOf(idx.pages, 2, 0),
            Cat({Bytes{0xAA, 0xBB, 0, 0, 0, 0, 0, 0}, BE64(7)}));
  // A second, shorter key on the existing page: filled the same way.
  ASSERT_TRUE(idx.handler.Insert(idx.pages.Handle(), idx.entryPage, Bytes{0x01}, 8, {}, 8));
  // Padding goes after the key bytes, so 01 00... compares below AA BB 00... and takes slot 0.
  EXPECT_EQ(testutil::EntryOf(idx.pages, 2, 0), Cat({Bytes{1, 0, 0, 0, 0, 0, 0, 0}, BE64(8)}));
}

// Refusals: nothing may be written or allocated.
TEST(ComposeChainHandlerTest, RefusesBeforeWritingAnything) {
  // Exactly fills a page, forcing an insert to follow the page's link.
  std::vector<Bytes> full(1022, Cat({BE64(1), BE64(1)}));
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, page::Buffer>> planted;
    Bytes key;
    // The oversized case is one byte too long: 16345 + 8 = 16353, while 16384 - 32 leaves 16352
    // for entries.
    int keyLen;
    const ErrorDef* want;  // nullptr: the read error
    uint32_t failRead = 0;
  } cases[] = {
      {"key shorter than the entries",
       {{2, MakeIndexPage(2, 16, {Cat({BE64(1), BE64(1)})})}},
       Bytes(4, 1),
       4,
       &ErrComposeKeyLen},
      {"key longer than the entries on a later page",
       {{2, MakeIndexPage(2, 16, full, 3)}, {3, MakeIndexPage(3, 24, {Bytes(24, 0)})}},
       BE64(1),
       8,
       &ErrComposeKeyLen},
      {"Count past the page",
       {{2,
         [] {
           page::Buffer b = MakeIndexPage(2, 16, {});
           // Overwrites the count after the page is built: 2000 entries of 16 bytes need 32000
           // bytes, more than a page has.
           util::StoreLE32(&b[24], 2000);
           return b;
         }()}},
       BE64(1),
       8,
       &ErrIndexPageDamaged},
      {"full pages in a loop",
       {{2, MakeIndexPage(2, 16, full, 3)}, {3, MakeIndexPage(3, 16, full, 2)}},
       BE64(1),
       8,
       &ErrIndexChainCycle},
      {"full page linked to itself",
       {{2, MakeIndexPage(2, 16, full, 2)}},
       BE64(1),
       8,
       &ErrIndexChainCycle},
      {"unreadable second page", {{2, MakeIndexPage(2, 16, full, 3)}}, BE64(1), 8, nullptr, 3},
      {"negative key length", {}, {}, -1, &ErrIndexEntrySize},
      {"key longer than a page", {}, Bytes(16345, 0), 16345, &ErrIndexEntrySize},
  };
  for (const Case& c : cases) {
    ComposeIndex idx;
    for (const auto& [id, image] : c.planted) idx.pages.Put(id, image);
    idx.entryPage = c.planted.empty() ? 0 : 2;
    if (c.failRead != 0) idx.pages.FailReads(c.failRead);
    auto r = idx.handler.Insert(idx.pages.Handle(), idx.entryPage, c.key, 5, {}, c.keyLen);
    ASSERT_FALSE(r) << c.name;
    if (c.want != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_TRUE(r.error().Is(util::ErrEOF)) << c.name << ": " << r.error().Text();
    }
    EXPECT_EQ(idx.pages.Saves(), 0u) << c.name;
    // Planting pages does not advance the allocator, so any other value would mean the refused
    // insert allocated one.
    EXPECT_EQ(idx.pages.NextPage(), 2u) << c.name;
    EXPECT_EQ(idx.entryPage, c.planted.empty() ? 0u : 2u) << c.name;
  }
}

TEST(ComposeEntryPageTest, CreateDataPageAlwaysFails) {
  composepage::ComposeEntryPage worker;
  testutil::MemPages pages;
  auto r = worker.CreateDataPage(pages.Handle(), BE64(1), Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "compose index does not create data pages");
  EXPECT_EQ(pages.NextPage(), 2u);
}

TEST(ComposeEntryPageTest, RefusesABufferWithoutRoomForOneMoreEntry) {
  composepage::ComposeEntryPage worker;
  testutil::MemPages pages;
  // A third entry would need 48 bytes. The filler makes a stray write visible, which matters
  // because the worker uses the free slot as scratch before searching.
  Bytes area(32, 0xEE);  // two 16-byte entries, no free slot
  Bytes before = area;
  auto r = worker.Insert(pages.Handle(), area, 16, 2, BE64(1), 1, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(util::ErrInvalid));
  // Seven bytes cannot hold the 8-byte primary key; one such entry would fit the buffer, so only
  // the length check refuses it.
  EXPECT_FALSE(worker.Insert(pages.Handle(), area, 7, 0, BE64(1), 1, {}));
  // Count -1 plus one wraps to 0 in unsigned arithmetic and would pass the room check, so the sign
  // needs its own test.
  EXPECT_FALSE(worker.Insert(pages.Handle(), area, 16, -1, BE64(1), 1, {}));
  EXPECT_EQ(area, before);
}

TEST(ComposeRegistryTest, TypesFourAndThreeHoldDistinctComposeEntries) {
  const ComposeType& c = Compose();
  // A pointer dynamic_cast yields null for another type, so this checks the concrete class behind
  // the interface.
  EXPECT_NE(dynamic_cast<ComposeChainHandler*>(c.GetHandler(page::IndexTypeCompose)), nullptr);
  auto* four = dynamic_cast<ComposeEntry*>(c.GetEntryHandler(page::IndexTypeCompose));
  auto* three = dynamic_cast<ComposeEntry*>(c.GetEntryHandler(page::IndexTypeStr));
  ASSERT_NE(four, nullptr);
  ASSERT_NE(three, nullptr);
  EXPECT_NE(four, three);
  auto worker = ComposeChainHandler::getDataEntry();
  ASSERT_TRUE(worker);
  EXPECT_NE(dynamic_cast<composepage::ComposeEntryPage*>(worker->get()), nullptr);
}

}  // namespace
}  // namespace vexa::index
