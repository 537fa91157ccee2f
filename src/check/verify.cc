/*
 * Checks a whole database file and reports what does not hold together. VerifyOsFile reads the
 * header, recovers a pending log in memory, then walks the free list and the table catalog;
 * checkTable follows each record to its schema, its own pages and its indexes, and the index walks
 * go on to the data pages. Pages are registered with Claim as the walks reach them, which finds
 * pages used twice and ends cycles. Problem collects findings up to a limit, and the loops test
 * Full to stop early. Finish comes last, since it counts pages from the claims.
 */
#include "src/check/verify.h"
#include "src/check/verify_entries.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "src/catalog/field_types.h"
#include "src/catalog/index_meta_page.h"
#include "src/catalog/long_value.h"
#include "src/catalog/stored_table.h"
#include "src/index/btree/node.h"
#include "src/index/composepage/compose_entry_page.h"
#include "src/index/datapage/data_page.h"
#include "src/index/entry_chain.h"
#include "src/index/timedatapage/time_data_page.h"
#include "src/storage/file.h"
#include "src/storage/file_check.h"
#include "src/storage/overlay_file.h"
#include "src/storage/page.h"
#include "src/util/bytes.h"
#include "src/util/endian.h"
#include "src/util/function_ref.h"
#include "src/wal/wal_recovery.h"

namespace vexa::core {

using util::Sprintf;

namespace {

// Also the owner name by which Claim recognizes free pages, so that Finish can count them apart.
constexpr const char* kFreeList = "free list";
// How the owners of a dropped table's pages begin.
constexpr std::string_view kDroppedTable = "dropped table \"";

std::string PageWhere(const std::string& owner, uint32_t pid) {
  return owner + Sprintf(": page %u", pid);
}

std::string Plural(uint64_t n, const char* one, const char* many) {
  return Sprintf("%llu %s", static_cast<unsigned long long>(n), n == 1 ? one : many);
}

// Stands in for the row's bytes when indexes are compared, which saves keeping every row in
// memory. Equal rows give equal digests. The values are for use within one run, since std::hash
// may differ between programs.
size_t rowDigest(std::span<const uint8_t> row) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(row.data()), row.size()));
}

}  // namespace

// Pages that no walk claimed show as unused: of 100 pages with 80 in use, 5 free and 10 held by
// dropped tables, 5 remain. The page counts are the ones Finish fills in, so call it first. Notes
// are appended after everything else and are not counted as problems.
std::string VerifyReport::Summary() const {
  const uint32_t held = usedPages + freePages + droppedPages;
  const uint32_t unused = pages >= held ? pages - held : 0;
  std::string s =
      ok() ? "ok"
           : Plural(problems.size(), "problem", "problems") + (truncated ? " (stopped early)" : "");
  s += ": " + Plural(tables, "table", "tables") + ", " + Plural(indexes, "index", "indexes") +
       ", " + Plural(rows, "row", "rows") + ", " + Plural(pages, "page", "pages") +
       Sprintf(" (%u in use, %u free, %u unused)", usedPages, freePages, unused);
  if (deletedRows > 0 || deadBytes > 0)
    s += Sprintf(", %llu deleted (%llu dead bytes)", static_cast<unsigned long long>(deletedRows),
                 static_cast<unsigned long long>(deadBytes));
  if (droppedTables > 0)
    s += ", " + Plural(droppedTables, "dropped table", "dropped tables") + " holding " +
         Plural(droppedPages, "page", "pages");
  if (pendingLog) s += ", pending log checked as recovery leaves it";
  for (const std::string& n : notes) s += "; " + n;
  return s;
}

Verifier::Verifier(PageReader read, uint32_t nextFreePage, size_t maxProblems)
    : read_(std::move(read)), nextFreePage_(nextFreePage), maxProblems_(maxProblems) {
  // Allocated pages are numbered from 2, so NextFreePage 10 means 8 pages. Below 2 the unsigned
  // subtraction would wrap.
  report_.pages = nextFreePage_ >= 2 ? nextFreePage_ - 2 : 0;
}

// Once the limit is reached, a further finding is not stored but marks the report as truncated.
// Callers may therefore report without testing Full; the loops test it to save work.
void Verifier::Problem(const std::string& where, const std::string& what) {
  if (Full()) {
    report_.truncated = true;
    return;
  }
  report_.problems.push_back(where + ": " + what);
}

// Registers a page for an owner and returns true only the first time the page is claimed. The
// walks stop at false, which is what ends them on a cycle or on a page that another structure
// holds. Owner texts are stored once and claims_ keeps their number, so all pages of one structure
// must be claimed under exactly the same text.
bool Verifier::Claim(uint32_t pageID, const std::string& owner) {
  if (pageID < 2) {
    Problem(owner, Sprintf("names page %u, which is never allocated", pageID));
    return false;
  }
  if (pageID >= nextFreePage_) {
    Problem(owner, Sprintf("page %u lies at or beyond NextFreePage %u", pageID, nextFreePage_));
    return false;
  }
  uint32_t id = 0;
  if (auto it = ownerIDs_.find(owner); it != ownerIDs_.end()) {
    id = it->second;
  } else {
    id = static_cast<uint32_t>(owners_.size());
    owners_.push_back(owner);
    ownerIDs_.emplace(owner, id);
    if (owner == kFreeList) freeOwner_ = id;
  }
  auto [it, inserted] = claims_.emplace(pageID, id);
  if (!inserted) {
    // The same owner twice means a cycle or a doubled link inside one structure; two owners mean
    // that structures overlap.
    if (it->second == id)
      Problem(owner, Sprintf("page %u is reached twice", pageID));
    else
      Problem(Sprintf("page %u", pageID), "used by both " + owners_[it->second] + " and " + owner);
    return false;
  }
  return true;
}

// Reads a page and turns a failure into a finding, so callers just stop or skip. On false the
// contents of buf must not be used.
bool Verifier::Read(uint32_t pageID, std::span<uint8_t> buf, const std::string& where) {
  if (auto r = read_(pageID, buf); !r) {
    Problem(where, r.error().Is(util::ErrEOF) ? "lies beyond the end of the file"
                                              : "cannot be read: " + r.error().Text());
    return false;
  }
  return true;
}

// The walk follows the allocator (header_page.cc): it takes a page off the list only
// while the list claims one, the page lies below NextFreePage, reads as a free-page
// image, and links to 0 or another such page; at the first page that fails, the
// allocator drops the whole list and allocates from the end of the file. A power
// loss can leave exactly such a list (a free page overwritten by a log page before
// the header that took it off the list reached the disk), so a list the allocator
// drops is a leak, noted in the summary, not a problem. A cycle, a page also in use,
// and a length that disagrees with FreePageCount while every page is sound are
// problems: no crash leaves them, and a cycle would hand one page out twice.
void Verifier::CheckFreeList(const HeaderPage& h) {
  // Start and count must be zero together. If they disagree, the count cannot serve as the bound
  // of the walk below, so the walk is not begun.
  if ((h.FreePageStart == 0) != (h.FreePageCount == 0)) {
    Problem("header",
            Sprintf("FreePageStart %u but FreePageCount %u", h.FreePageStart, h.FreePageCount));
    return;
  }
  page::Buffer buf = page::NewBuffer();
  // Adds a note and no problem. Pages claimed before this point stay counted as free.
  auto dropped = [&](uint32_t p, const char* why) {
    report_.notes.push_back(
        Sprintf("the free list is dropped at the next allocation (page %u %s)", p, why));
  };
  uint32_t n = 0;
  uint32_t p = h.FreePageStart;
  for (; p != 0 && !Full(); ++n) {
    // Tested before the page is read: the count is used up but a link is left. With count 3, the
    // fourth page is never claimed.
    if (n == h.FreePageCount) {
      Problem(kFreeList, Sprintf("longer than FreePageCount %u", h.FreePageCount));
      return;
    }
    uint32_t link = 0;
    switch (CheckFreePage(read_, p, nextFreePage_, buf, &link)) {
      case FreePageFault::None:
        break;
      case FreePageFault::Outside:
        return dropped(p, "lies outside the allocated pages");
      case FreePageFault::Unreadable:
        return dropped(p, "cannot be read");
      case FreePageFault::NotFreeImage:
        return dropped(p, "is not a free-page image");
      case FreePageFault::BadLink:
        return dropped(p, "links outside the allocated pages");
    }
    // A cycle comes back to a page already claimed for the free list, and a page also in use is
    // claimed again later by its table; Claim reports both.
    if (!Claim(p, kFreeList)) return;
    p = link;
  }
  // The test of p matters, because the loop also ends when the report is full, and then n says
  // nothing about the length of the list.
  if (p == 0 && n < h.FreePageCount)
    Problem(kFreeList, Sprintf("%u pages, but FreePageCount is %u", n, h.FreePageCount));
}

// State of one tree walk.
struct Verifier::TreeWalk {
  TreeWalk(const std::string& owner, uint8_t indexType, uint16_t el, uint16_t keyLen, bool distinct,
           util::FunctionRef<void(const uint8_t*)> onEntry)
      : owner(owner),
        indexType(indexType),
        el(el),
        keyLen(keyLen),
        distinct(distinct),
        onEntry(onEntry) {}

  // A reference to the caller's string, which must outlive the walk.
  const std::string& owner;
  uint8_t indexType;
  uint16_t el;      // entry length
  uint16_t keyLen;  // leading bytes of an entry that order it
  bool distinct;    // keys strictly ascend (else equal keys may repeat)
  util::FunctionRef<void(const uint8_t*)> onEntry;
  // -1 until the first leaf is met; its depth then becomes the one that all other leaves must
  // have.
  int leafDepth = -1;
  uint32_t prevLeaf = 0;      // the last leaf visited, 0 before the first
  uint32_t prevLeafNext = 0;  // its NextPage
  bool linksKnown = true;     // false once a leaf was skipped as damaged
  // Key of the last entry seen in a leaf. An empty leaf leaves it unchanged, so the order is still
  // checked across it.
  std::vector<uint8_t> lastKey;

  // Comparing bytes gives numeric order for the primary keys because they are stored big-endian:
  // 255 ends in 00 FF and sorts before 256, which ends in 01 00.
  int cmp(const uint8_t* a, const uint8_t* b) const { return std::memcmp(a, b, keyLen); }
  // True when `c` (a comparison of a key with an upper bound) breaks the bound.
  bool aboveHi(int c) const { return c > 0 || (c == 0 && distinct); }
};

// Checks the subtree at pid depth first, children from left to right, so that leaves arrive in key
// order and can be compared with their links. lo and hi are the separators around this child in
// its ancestors, null where there is no bound, as at the root. Findings that leave the entries
// readable are reported and the walk goes on; a node whose layout does not hold is left out
// together with everything below it.
void Verifier::walkTree(TreeWalk& w, uint32_t pid, int depth, const uint8_t* lo,
                        const uint8_t* hi) {
  if (Full()) return;
  const std::string where = PageWhere(w.owner, pid);
  // Bounds the recursion, in which each level holds a page buffer of its own.
  if (depth > btree::MaxDepth) {
    Problem(where, Sprintf("more than %d levels below the root", btree::MaxDepth));
    return;
  }
  page::Buffer buf = page::NewBuffer();
  if (!Claim(pid, w.owner) || !Read(pid, buf, where)) {
    // Leaves may have been missed here, so the links of the next leaf reached cannot be compared
    // with prevLeaf.
    w.linksKnown = false;
    return;
  }
  const uint8_t* p = buf.data();
  const page::IndexHead h = page::IndexHead::Decode(p);
  const uint32_t el = w.el;
  // Gives the node up after reporting it. A plain call to Problem is used for faults that do not
  // prevent reading the entries.
  auto skip = [&](const std::string& what) {
    Problem(where, what);
    w.linksKnown = false;
  };
  if (h.Hdr.Type != page::IndexDataIndex)
    return skip(Sprintf("not a tree node (page type %u)", h.Hdr.Type));
  if (h.Hdr.PageID != pid) Problem(where, Sprintf("header names page %u", h.Hdr.PageID));
  if (h.IndexType != w.indexType)
    Problem(where, Sprintf("IndexType %u, expected %u", h.IndexType, w.indexType));
  // The callers' entry length is used to address entries, so a node that disagrees must be left
  // before any entry is touched.
  if (h.EntryLen != el) return skip(Sprintf("EntryLen %u, expected %u", h.EntryLen, el));
  if (h.IsLeaf > 1) return skip(Sprintf("IsLeaf is %u", h.IsLeaf));
  // Computed in 64 bits so that a huge Count cannot wrap and pass. Once it has passed, the 32-bit
  // products below cannot overflow.
  if (uint64_t{h.Count} * el + page::IndexHeadSize > page::PageSize)
    return skip(Sprintf("Count %u does not fit the page", h.Count));
  if (h.Hdr.UseSize != page::IndexHeadSize + h.Count * el)
    Problem(where, Sprintf("UseSize %u, Count %u entries of %u bytes need %u", h.Hdr.UseSize,
                           h.Count, el, page::IndexHeadSize + h.Count * el));
  if (p[1] || p[2] || p[3] || p[21] || p[29] || p[30] || p[31])
    Problem(where, "reserved header bytes not zero");
  const bool leaf = h.IsLeaf == 1;
  // Removing entries never merges leaves: a leaf may be emptied, an inner node not.
  if (h.Count == 0 && !leaf) return skip("no entries");

  auto entry = [&](uint32_t i) { return p + page::IndexHeadSize + size_t{i} * el; };
  // Equal neighbours are a fault only in a leaf with distinct keys; in an inner node equal
  // separators are let through. One report for each node is enough, hence the break.
  for (uint32_t i = 1; i < h.Count; ++i) {
    const int c = w.cmp(entry(i - 1), entry(i));
    if (c > 0 || (c == 0 && leaf && w.distinct)) {
      Problem(where, Sprintf("keys out of order at entry %u", i));
      break;
    }
  }
  // Each entry is tested against both bounds, not just the first and last, because a node with
  // keys out of order still gets here.
  for (uint32_t i = 0; i < h.Count; ++i) {
    if (lo != nullptr && w.cmp(entry(i), lo) < 0) {
      Problem(where, Sprintf("entry %u lies below its separator in the parent", i));
      break;
    }
    if (hi != nullptr && w.aboveHi(w.cmp(entry(i), hi))) {
      Problem(where, Sprintf("entry %u does not lie below the next separator in the parent", i));
      break;
    }
  }

  if (leaf) {
    if (w.leafDepth == -1) w.leafDepth = depth;
    if (depth != w.leafDepth)
      Problem(where, Sprintf("leaf at depth %d, other leaves at %d", depth, w.leafDepth));
    // prevLeaf is 0 before the first leaf, so the first leaf must have PrePage 0. The second test
    // looks at the same link from the other side and blames the previous leaf.
    if (w.linksKnown) {
      if (h.Hdr.PrePage != w.prevLeaf)
        Problem(where, Sprintf("PrePage %u, the previous leaf is %u", h.Hdr.PrePage, w.prevLeaf));
      if (w.prevLeaf != 0 && w.prevLeafNext != pid)
        Problem(PageWhere(w.owner, w.prevLeaf),
                Sprintf("NextPage %u, the next leaf is %u", w.prevLeafNext, pid));
    }
    if (h.Count > 0) {
      if (!w.lastKey.empty() && w.aboveHi(w.cmp(w.lastKey.data(), entry(0))))
        Problem(where, "first key not above the previous leaf's last key");
      w.lastKey.assign(entry(h.Count - 1), entry(h.Count - 1) + w.keyLen);
    }
    // The state moves on only after the comparisons above. A sound leaf also makes the links known
    // again, so checking resumes with the leaf after a damaged one.
    w.prevLeaf = pid;
    w.prevLeafNext = h.Hdr.NextPage;
    w.linksKnown = true;
    // Entries are handed on even when the leaf had findings, so the pages they name are still
    // checked and claimed.
    for (uint32_t i = 0; i < h.Count; ++i) w.onEntry(entry(i));
    return;
  }
  if (h.Hdr.PrePage != 0 || h.Hdr.NextPage != 0)
    Problem(where, "inner node with PrePage or NextPage set");
  // The outer children inherit the bounds of this node. With entries 10, 20 and 30 and an upper
  // bound of 40, the children get: below 20, 20 to 30, and 30 to 40. The first child takes lo, not
  // entry 0, as its lower bound.
  for (uint32_t i = 0; i < h.Count && !Full(); ++i) {
    const uint8_t* childLo = i == 0 ? lo : entry(i);
    const uint8_t* childHi = i + 1 < h.Count ? entry(i + 1) : hi;
    walkTree(w, btree::btPID(entry(i), el), depth + 1, childLo, childHi);
  }
}

// Returns the number of deleted rows the index accounts for, which checkDeleted compares with the
// table record. Each leaf entry names a key and the data page that should hold it. A data page is
// checked at the first entry that names it and its sorted keys are kept, so later entries need
// just a search. Gaps between keys are collected during the walk and judged at the end, when the
// marked rows have been counted.
uint64_t Verifier::CheckPrimaryTree(uint32_t root, const RowShape& shape, const std::string& owner,
                                    RowDigests* digests) {
  // The sorted keys of the live rows and of the marked slots of each data page the
  // leaves name, and the keys named with the page that it does not hold.
  struct PageKeys {
    std::vector<uint64_t> keys;
    std::vector<uint64_t> deletedKeys;
    bool usable = false;
    uint64_t absent = 0;
    uint64_t firstAbsent = 0;
  };
  std::map<uint32_t, PageKeys> pageKeys;
  uint64_t deleted = 0;
  uint64_t expect = 1;  // the next primary key the leaves should hold
  // The runs of keys the tree does not hold (the first few) and how many keys they
  // span: deleted rows a compaction left out, or keys missing.
  std::vector<std::pair<uint64_t, uint64_t>> absentRuns;
  uint64_t absent = 0;
  // The total stays exact even though just the first 64 runs are kept for the report.
  auto missing = [&](uint64_t from, uint64_t to) {
    absent += to - from + 1;
    if (absentRuns.size() < 64) absentRuns.emplace_back(from, to);
  };
  auto reportMissing = [&] {
    for (const auto& [from, to] : absentRuns) {
      if (from == to)
        Problem(owner, Sprintf("primary key %llu missing", static_cast<unsigned long long>(from)));
      else
        Problem(owner,
                Sprintf("primary keys %llu to %llu missing", static_cast<unsigned long long>(from),
                        static_cast<unsigned long long>(to)));
    }
  };
  auto onEntry = [&](const uint8_t* e) {
    const uint64_t key = util::LoadBE64(e);
    const uint32_t dp = util::LoadBE32(e + 8);
    // A failed insert can leave the key after TotalRows in the tree; the next insert
    // then reuses it.
    if (key > shape.totalRows + 1) {
      Problem(owner, Sprintf("primary key %llu beyond TotalRows %llu",
                             static_cast<unsigned long long>(key),
                             static_cast<unsigned long long>(shape.totalRows)));
    } else if (key >= expect) {
      // With TotalRows 10 and expect 4, key 7 records the gap 4 to 6 and moves expect to 8. The
      // minimum matters for the one extra key: with expect 9, key 11 records 9 to 10.
      if (key > expect && expect <= shape.totalRows)
        missing(expect, std::min(key - 1, shape.totalRows));
      expect = key + 1;
    }
    // An unusable page is remembered too. Checking it again for its next entry would claim it a
    // second time and report a false repeat.
    auto it = pageKeys.find(dp);
    if (it == pageKeys.end()) {
      DataRows rows = CheckDataPage(dp, shape.sound ? &shape : nullptr, owner, digests);
      std::sort(rows.keys.begin(), rows.keys.end());
      std::sort(rows.deletedKeys.begin(), rows.deletedKeys.end());
      it =
          pageKeys
              .emplace(dp, PageKeys{std::move(rows.keys), std::move(rows.deletedKeys), rows.usable})
              .first;
    }
    PageKeys& pk = it->second;
    // What is wrong with an unusable page was reported when it was checked, so its keys are not
    // reported as absent as well.
    if (!pk.usable || std::binary_search(pk.keys.begin(), pk.keys.end(), key)) return;
    // A marked slot still holds its key, so the key counts as deleted and not as absent.
    if (std::binary_search(pk.deletedKeys.begin(), pk.deletedKeys.end(), key))
      ++deleted;
    else if (pk.absent++ == 0)
      pk.firstAbsent = key;
  };
  if (root != 0) {
    // An entry is an 8-byte key followed by a 4-byte page number, 12 bytes, ordered by the key
    // alone.
    TreeWalk w(owner, page::IndexTypePrimary, 12, 8, true, onEntry);
    walkTree(w, root, 1, nullptr, nullptr);
    if (w.linksKnown && w.prevLeafNext != 0)
      Problem(PageWhere(owner, w.prevLeaf), Sprintf("last leaf has NextPage %u", w.prevLeafNext));
  }
  // Covers the keys after the last one in the tree. When the report is full the walk was cut
  // short, and a gap proves nothing.
  if (!Full() && expect <= shape.totalRows) missing(expect, shape.totalRows);
  if (absent > 0) {
    // Gaps are taken for deleted rows as long as the record's count has room for all of them. With
    // DeletedRows 5 and 2 marked rows, 3 absent keys give 5; with 4 absent keys the runs are
    // reported and 2 is returned.
    if (deleted + absent <= shape.deletedRows)
      deleted += absent;
    else
      reportMissing();
  }
  for (const auto& [dp, pk] : pageKeys) {
    if (pk.absent > 0)
      Problem(owner + Sprintf(": data page %u", dp),
              Sprintf("holds no row for %llu keys the tree names with it (the first: %llu)",
                      static_cast<unsigned long long>(pk.absent),
                      static_cast<unsigned long long>(pk.firstAbsent)));
  }
  return deleted;
}

void Verifier::CheckSecondaryTree(uint32_t root, uint64_t totalRows, const std::string& owner) {
  if (root == 0) return;
  // The entry length comes from the root; every node must agree with it.
  page::Buffer buf = page::NewBuffer();
  // Read without a claim, because walkTree claims the root itself and a claim here would make that
  // one look like a second visit.
  if (!Read(root, buf, PageWhere(owner, root))) return;
  const uint16_t el = page::IndexHead::Decode(buf.data()).EntryLen;
  // An entry ends in the 8-byte primary key, so 9 leaves at least one byte of indexed key. It also
  // keeps el - 8 from reaching zero or wrapping.
  if (el < 9 || el > btree::MaxEntryLen) {
    Problem(PageWhere(owner, root), Sprintf("EntryLen %u out of range", el));
    return;
  }
  // One report for the whole tree: a wrong TotalRows would otherwise fill the report with an entry
  // for each row.
  bool reported = false;
  auto onEntry = [&](const uint8_t* e) {
    const uint64_t pk = util::LoadBE64(e + el - 8);
    if ((pk == 0 || pk > totalRows + 1) && !reported) {
      reported = true;
      Problem(owner, Sprintf("entry names primary key %llu, TotalRows is %llu",
                             static_cast<unsigned long long>(pk),
                             static_cast<unsigned long long>(totalRows)));
    }
  };
  // Ordered by the indexed part alone, where several rows may share a value, so repeated keys are
  // allowed.
  TreeWalk w(owner, page::IndexTypeBTree, el, static_cast<uint16_t>(el - 8), false, onEntry);
  walkTree(w, root, 1, nullptr, nullptr);
  if (w.linksKnown && w.prevLeafNext != 0)
    Problem(PageWhere(owner, w.prevLeaf), Sprintf("last leaf has NextPage %u", w.prevLeafNext));
}

// Checks one data page and returns its keys, with live and marked rows apart. usable is set only
// once the slots could be walked; until then the callers must not draw conclusions from the lists.
// shape is null when the table's schema is unsound, and then versions, lengths and long values are
// left unchecked, while keys and key bounds are still compared.
Verifier::DataRows Verifier::CheckDataPage(uint32_t pageID, const RowShape* shape,
                                           const std::string& owner, RowDigests* digests) {
  const std::string where = owner + Sprintf(": data page %u", pageID);
  DataRows out;
  // Claimed under a text of its own, so a page that serves both as a tree node and as a data page
  // is reported as used by both.
  if (!Claim(pageID, owner + " (data pages)")) return out;
  const page::HandleDb h = page::ReadOnlyHandle(read_);
  auto loaded = datapage::DataPage::Load(h, pageID);
  if (!loaded) {
    Problem(where, "cannot be read: " + loaded.error().Text());
    return {};
  }
  const datapage::DataPage& dp = *loaded;
  const uint8_t* p = dp.Image().data();
  const page::PageHdr hdr = page::PageHdr::Decode(p);
  if (hdr.Type != page::DataIndex) {
    Problem(where, Sprintf("not a data page (page type %u)", hdr.Type));
    return {};
  }
  if (hdr.PageID != pageID) Problem(where, Sprintf("header names page %u", hdr.PageID));
  if (p[1] || p[2] || p[3] || hdr.PrePage != 0 || hdr.NextPage != 0)
    Problem(where, "reserved header bytes or links not zero");
  auto rows = dp.Slots();
  if (!rows) {
    Problem(where, Sprintf("row slots do not end at the data end %u", dp.DataEnd()));
    return {};
  }
  out.usable = true;
  if (dp.Count() != rows->size())
    Problem(where, Sprintf("row count %u, the slots hold %zu rows", dp.Count(), rows->size()));
  if (!util::AllZero(std::span(dp.Image()).subspan(dp.DataEnd())))
    Problem(where, "bytes after the data end not zero");

  // The key bounds as the appends left them: the first row sets both, later rows
  // widen them; rows shorter than 8 bytes have no key.
  uint64_t lo = 0, hi = 0;
  out.keys.reserve(rows->size());
  // Row problems are counted per kind and reported once per page, with the first.
  struct RowFault {
    size_t count = 0;
    std::string first;
  };
  RowFault shortRows, badVersion, badLength;
  auto fault = [](RowFault& f, std::string what) {
    if (f.count++ == 0) f.first = std::move(what);
  };
  for (size_t i = 0; i < rows->size(); ++i) {
    std::span<const uint8_t> r = (*rows)[i].row;
    const bool marked = (*rows)[i].deleted;
    if (marked) {
      ++out.deleted;
      // A dead slot costs 4 bytes on top of its row: a row of 57 bytes adds 61.
      report_.deadBytes += 4 + r.size();
    }
    if (r.size() < 8) {
      if (shape != nullptr) fault(shortRows, Sprintf("row %zu is %zu bytes", i, r.size()));
      continue;
    }
    const uint64_t key = util::LoadBE64(r.data());
    // The first row of a time index carries no key (timedatapage::HasRecordID).
    if (!timedatapage::HasRecordID(r)) {
      ++out.copiedPrefixes;
      // Adds 1 when the row is marked, so this stays a subset of copiedPrefixes.
      out.copiedDeleted += marked;
    } else if (marked) {
      out.deletedKeys.push_back(key);
    } else {
      out.keys.push_back(key);
      // The key is kept beside the digest and left out of it; hashing starts at the version byte.
      // Marked rows get no digest, so only live rows are compared between indexes.
      if (digests != nullptr) digests->emplace_back(key, rowDigest(r.subspan(8)));
    }
    // Marked rows count for the bounds as well, and so does the row without a key, whose first 8
    // bytes are taken as they stand.
    if (i == 0) {
      lo = hi = key;
    } else {
      lo = std::min(lo, key);
      hi = std::max(hi, key);
    }
    if (shape == nullptr) continue;
    if (r.size() < 9) {
      fault(shortRows, Sprintf("row %zu is %zu bytes", i, r.size()));
      continue;
    }
    // The version byte follows the 8-byte key and selects the expected length, which is negative
    // for a version the schema does not define.
    const uint8_t v = r[8];
    const int32_t want = shape->rowLen[v];
    // Rows with text or blob columns may carry a tail after their slots.
    const bool tails = !shape->longSlots[v].empty();
    if (want < 0) {
      fault(badVersion, Sprintf("row %zu, key %llu, has version %u", i,
                                static_cast<unsigned long long>(key), v));
    } else if (v == shape->activeVersion && (tails ? r.size() - 8 < static_cast<size_t>(want)
                                                   : r.size() - 8 != static_cast<size_t>(want))) {
      fault(badLength, Sprintf("row %zu, key %llu, is %zu bytes; rows of version %u are %d", i,
                               static_cast<unsigned long long>(key), r.size() - 8, v, want));
    } else if (tails && !marked && r.size() - 8 >= static_cast<size_t>(want)) {
      // The size test in the branch is needed for rows of older versions, which pass the length
      // check above at any size: the slots are read at fixed offsets below want.
      CheckLongValues(
          r.subspan(8), *shape, v, owner,
          where + Sprintf(", row %zu (key %llu)", i, static_cast<unsigned long long>(key)));
    }
  }
  auto report = [&](const RowFault& f, const char* what) {
    if (f.count > 0)
      Problem(where, Plural(f.count, "row", "rows") + " " + what + " (the first: " + f.first + ")");
  };
  report(shortRows, "without a key and a version byte");
  report(badVersion, "of an unknown schema version");
  report(badLength, "of the wrong length");
  // Compared after all rows are seen. A page without rows must have both bounds at 0, the starting
  // values of lo and hi.
  if (dp.MinKey() != lo || dp.MaxKey() != hi) {
    Problem(where,
            Sprintf("key bounds %llu..%llu, the rows give %llu..%llu",
                    static_cast<unsigned long long>(dp.MinKey()),
                    static_cast<unsigned long long>(dp.MaxKey()),
                    static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi)));
  }
  return out;
}

// Checks the values that the row's long slots point to. row starts at the version byte, as do the
// offsets in longSlots, and the caller has made sure that it covers all slots of version v.
void Verifier::CheckLongValues(std::span<const uint8_t> row, const RowShape& shape, uint8_t v,
                               const std::string& owner, const std::string& where) {
  const page::HandleDb h = page::ReadOnlyHandle(read_);
  const std::string chains = owner + " (value chains)";
  const size_t fixed = static_cast<size_t>(shape.rowLen[v]);
  for (uint16_t off : shape.longSlots[v]) {
    const LongRef ref = ParseLongSlot(row.subspan(off, LongSlotSize));
    // The order of the tests keeps the subtraction from wrapping. With 49 fixed bytes in a row of
    // 60, a value at 49 may have 11 bytes but not 12; a value that starts below 49 would overlap
    // the slots.
    if (ref.place == LongPlace::Tail &&
        (ref.where < fixed || ref.where > row.size() || ref.length > row.size() - ref.where)) {
      Problem(where, Sprintf("a value of %u bytes at %u lies outside the row's tail", ref.length,
                             ref.where));
    } else if (ref.place == LongPlace::Chain) {
      // Refused before the chain is walked, so that a damaged length does not send the walk after
      // pages no value could need.
      if (ref.length > MaxLongValueSize) {
        Problem(where, Sprintf("a value of %u bytes, longer than the limit", ref.length));
        continue;
      }
      // All chains of an index are claimed under one text, so a chain page shared by two rows is
      // reported as reached twice.
      auto walked = WalkChain(h, ref.where, ref.length,
                              [&](uint32_t id, std::span<const uint8_t>) { Claim(id, chains); });
      if (!walked) Problem(where, walked.error().Text());
    }
  }
}

// Walks the linked entry pages of a composite or time index and passes each entry to onEntry.
// Unlike in a tree, the rest can be reached only through the current page, so the walk ends at the
// first page whose layout does not hold. composeOrder selects the key comparison and also whether
// empty pages are accepted; minLen is the shortest entry the caller can decode.
void Verifier::walkChain(uint32_t entryPage, const std::string& owner, uint16_t minLen,
                         bool composeOrder,
                         const std::function<void(const uint8_t*, uint16_t)>& onEntry) {
  page::Buffer buf = page::NewBuffer();
  uint16_t el = 0;  // the chain's entry length, from its first page
  for (uint32_t pid = entryPage; pid != 0 && !Full();) {
    const std::string where = PageWhere(owner, pid);
    if (!Claim(pid, owner) || !Read(pid, buf, where)) return;
    const uint8_t* p = buf.data();
    const page::IndexHead h = page::IndexHead::Decode(p);
    if (h.Hdr.Type != page::IndexDataIndex) {
      Problem(where, Sprintf("not an index entry page (page type %u)", h.Hdr.Type));
      return;
    }
    // Must come before entries are addressed, since Count and EntryLen decide how far the loops
    // below read.
    if (auto r = index::checkIndexPage(pid, buf); !r) {
      Problem(where, Sprintf("Count %u entries of %u bytes do not match UseSize %u", h.Count,
                             h.EntryLen, h.Hdr.UseSize));
      return;
    }
    // The first page sets the length for the whole chain. A length of 0 falls below minLen and
    // ends the walk, so el is nonzero from the second page on.
    if (el == 0) {
      el = h.EntryLen;
      if (el < minLen) {
        Problem(where, Sprintf("EntryLen %u below %u", el, minLen));
        return;
      }
    } else if (h.EntryLen != el) {
      Problem(where, Sprintf("EntryLen %u, the chain's first page has %u", h.EntryLen, el));
      return;
    }
    if (h.Hdr.PageID != pid) Problem(where, Sprintf("header names page %u", h.Hdr.PageID));
    if (h.IsLeaf != 1 || h.IndexType != 0 || h.Hdr.PrePage != 0 || p[1] || p[2] || p[3] || p[21] ||
        p[29] || p[30] || p[31])
      Problem(where, "IsLeaf, IndexType, PrePage or reserved bytes not as written");
    // Deletes can empty a composite page; a time index whose data pages were all
    // freed keeps its first page, empty, and no other.
    if (h.Count == 0 && !composeOrder && (pid != entryPage || h.Hdr.NextPage != 0))
      Problem(where, "no entries");
    auto entry = [&](uint32_t i) { return p + page::IndexHeadSize + size_t{i} * el; };
    // The bytes after the key are left out of the comparison: 8 for the primary key in a composite
    // entry, 4 for the data page number in a time entry. Equal keys are accepted.
    for (uint32_t i = 1; i < h.Count; ++i) {
      const int c = composeOrder ? composepage::compareComposeKey(entry(i - 1), entry(i), el - 8)
                                 : index::compareEntryKeys(entry(i - 1), entry(i), el - 4);
      if (c > 0) {
        Problem(where, Sprintf("keys out of order at entry %u", i));
        break;
      }
    }
    for (uint32_t i = 0; i < h.Count; ++i) onEntry(entry(i), el);
    pid = h.Hdr.NextPage;
  }
}

void Verifier::CheckComposeChain(uint32_t entryPage, uint64_t totalRows, const std::string& owner) {
  bool reported = false;
  // The minimum is one key byte and the primary key, so the subtraction in the callback cannot
  // wrap.
  walkChain(entryPage, owner, composepage::pkIDLen + 1, true, [&](const uint8_t* e, uint16_t el) {
    const uint64_t pk = util::LoadBE64(e + el - composepage::pkIDLen);
    if ((pk == 0 || pk > totalRows + 1) && !reported) {
      reported = true;
      Problem(owner, Sprintf("entry names primary key %llu, TotalRows is %llu",
                             static_cast<unsigned long long>(pk),
                             static_cast<unsigned long long>(totalRows)));
    }
  });
}

// Returns the number of deleted rows, as CheckPrimaryTree does, but has no tree of keys to go by:
// the keys are gathered from the data pages that the entries name in their last 4 bytes. Coverage
// of 1 to TotalRows is then checked on the whole set, once replaced readings have been told apart
// from deleted rows.
uint64_t Verifier::CheckTimeChain(uint32_t entryPage, const RowShape& shape,
                                  const std::string& owner, RowDigests* digests) {
  std::vector<uint64_t> keys, marked;
  uint32_t keyless = 0, keylessMarked = 0;
  walkChain(entryPage, owner, timedatapage::MinTimeEntryLen, false,
            [&](const uint8_t* e, uint16_t el) {
              DataRows rows = CheckDataPage(util::LoadBE32(e + el - 4),
                                            shape.sound ? &shape : nullptr, owner, digests);
              keys.insert(keys.end(), rows.keys.begin(), rows.keys.end());
              marked.insert(marked.end(), rows.deletedKeys.begin(), rows.deletedKeys.end());
              keyless += rows.copiedPrefixes;
              keylessMarked += rows.copiedDeleted;
            });
  if (keyless > 1) Problem(owner, Sprintf("%u rows without a primary key", keyless));
  // An update that stores a reading again marks its old slot and appends the row
  // under the same record id (the index's first row, stored without one, under 1):
  // a marked slot whose id another slot holds is a replaced reading, not a deleted
  // one. A deleted row keeps its record id: it still covers its key.
  std::sort(keys.begin(), keys.end());
  std::sort(marked.begin(), marked.end());
  // A reading replaced several times leaves several marked slots with one id. With live keys 2, 3,
  // 5 and marked 3, 3, 4, the 3 is a replaced reading and only the 4 is deleted.
  marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
  std::vector<uint64_t> deletedKeys;
  for (uint64_t k : marked) {
    if (!std::binary_search(keys.begin(), keys.end(), k)) deletedKeys.push_back(k);
  }
  uint64_t deleted = deletedKeys.size();
  keys.insert(keys.end(), deletedKeys.begin(), deletedKeys.end());
  // If key 1 is present, the marked first row was stored again and must not cover a second key.
  // Otherwise it is a deleted row: it is counted, and stays in keyless to cover its own key.
  if (keylessMarked > 0 && std::find(keys.begin(), keys.end(), uint64_t{1}) != keys.end()) {
    keyless -= keylessMarked;  // the first row, stored again under its id
  } else {
    deleted += keylessMarked;
  }
  // Deleted rows not yet found may explain absent keys, so what is left of DeletedRows is passed
  // as the allowance, with 0 in place of a negative difference. A full report means the walk may
  // be incomplete, and the check is skipped.
  if (!Full())
    deleted += checkCoverage(owner, keys, shape.totalRows, keyless,
                             shape.deletedRows > deleted ? shape.deletedRows - deleted : 0);
  return deleted;
}

// Checks that `keys` and `keyless` rows (whose keys are unknown) hold every primary
// key from 1 to totalRows once; totalRows + 1 may be present (a failed insert).
uint64_t Verifier::checkCoverage(const std::string& owner, std::vector<uint64_t>& keys,
                                 uint64_t totalRows, uint32_t keyless, uint64_t absentAllowed) {
  std::sort(keys.begin(), keys.end());
  uint64_t missing = 0, firstMissing = 0, expect = 1;
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint64_t k = keys[i];
    if (i > 0 && k == keys[i - 1]) {
      Problem(owner, Sprintf("primary key %llu stored twice", static_cast<unsigned long long>(k)));
      continue;
    }
    if (k > totalRows + 1) {
      Problem(owner,
              Sprintf("primary key %llu beyond TotalRows %llu", static_cast<unsigned long long>(k),
                      static_cast<unsigned long long>(totalRows)));
      // The keys are sorted, so all later ones lie beyond the limit too.
      break;
    }
    if (k > expect && expect <= totalRows) {
      if (missing == 0) firstMissing = expect;
      missing += std::min(k, totalRows + 1) - expect;
    }
    expect = std::max(expect, k + 1);
  }
  // The loop sees gaps only in front of a key, so the tail after the last key is added here. With
  // no keys at all this is the whole range.
  if (expect <= totalRows) {
    if (missing == 0) firstMissing = expect;
    missing += totalRows + 1 - expect;
  }
  if (missing <= keyless) return 0;
  // Keyless rows are used up first, and the allowance has to cover just the remainder.
  if (missing - keyless <= absentAllowed) return missing - keyless;
  Problem(owner, Sprintf("%llu of the primary keys 1 to %llu missing (the first is %llu)",
                         static_cast<unsigned long long>(missing - keyless),
                         static_cast<unsigned long long>(totalRows),
                         static_cast<unsigned long long>(firstMissing)));
  return 0;
}

// What the checks of one table share.
struct Verifier::TableCheck {
  std::string owner;  // `table "name"` (`dropped table "name"`)
  bool dropped = false;
  TableInfo info;
  SchemaRead schema;
  RowShape shape;
  // Filled by checkIndex as it goes, so a repeated name is reported at the second index that has
  // it.
  std::set<std::string> indexNames;
};

// Walks the same chain as TablePage::Init, but where loading clamps sizes and carries on, this
// reports what does not fit. Damage to a page header ends the walk, as its link cannot be relied
// on; damage to a record ends only that page.
void Verifier::CheckCatalog(uint32_t tablePage) {
  page::Buffer buf = page::NewBuffer();
  const std::string owner = "table catalog";
  for (uint32_t pid = tablePage; pid != 0 && !Full();) {
    const std::string where = PageWhere(owner, pid);
    if (!Claim(pid, owner) || !Read(pid, buf, where)) return;
    if (util::AllZero(buf)) {
      Problem(where, "all zero");
      return;
    }
    const page::PageHdr h = page::PageHdr::Decode(buf.data());
    if (h.Type != page::TableIndex) {
      Problem(where, Sprintf("not a table catalog page (page type %u)", h.Type));
      return;
    }
    if (h.PageID != pid) Problem(where, Sprintf("header names page %u", h.PageID));
    if (h.PrePage != 0) Problem(where, Sprintf("PrePage %u", h.PrePage));
    if (h.UseSize < page::PageHdrSize || h.UseSize > page::PageSize) {
      Problem(where, Sprintf("UseSize %u outside the page", h.UseSize));
      return;
    }
    uint32_t off = page::PageHdrSize;
    while (off + TableInfoSize <= h.UseSize && !Full()) {
      const TableInfo info = TableInfo::Decode(buf.data() + off);
      const uint32_t fas = info.FieldAllocateSize;
      // checkTable subtracts the link size from the area and reads the link at its end, so the
      // area must be large enough and lie inside the used part before it is called.
      if (fas < MinFieldAllocateSize || off + TableInfoSize + fas > h.UseSize) {
        Problem(where, Sprintf("record at %u: schema area of %u bytes does not fit UseSize %u", off,
                               fas, h.UseSize));
        // Without a valid size the next record cannot be located. The walk still continues with
        // the next catalog page.
        break;
      }
      // checkTable gets a pointer into buf and reads other pages into a buffer of its own; reusing
      // this one would overwrite the record being checked.
      checkTable(buf.data(), pid, off);
      off += TableInfoSize + fas;
    }
    if (off != h.UseSize && !Full())
      Problem(where,
              Sprintf("UseSize %u does not end a record (the records end at %u)", h.UseSize, off));
    if (!util::AllZero(std::span(buf).subspan(h.UseSize)))
      Problem(where, "bytes after UseSize not zero");
    pid = h.NextPage;
  }
}

// Checks one record and everything it names. The schema comes first because it yields the shape by
// which rows are judged; the table's own pages follow, then the index catalog, then each index
// with its data pages, and last the rows of several storing indexes against each other. A schema
// fault does not stop the rest: it clears sound, which turns off just the checks that need the
// schema.
void Verifier::checkTable(const uint8_t* catalogPage, uint32_t pageID, uint32_t off) {
  TableCheck t;
  t.info = TableInfo::Decode(catalogPage + off);
  const TableInfo& info = t.info;
  // A dropped table keeps its pages: they are walked like a live table's and
  // counted as the dropped table's.
  const bool dropped = t.dropped = info.Deleted();
  t.owner = std::string(dropped ? kDroppedTable : "table \"") + info.NameString() + "\"";
  const std::string& owner = t.owner;
  if (dropped) {
    ++report_.droppedTables;
    // The page numbers left in such a record may have new owners by now, and walking them would
    // report those pages as used twice.
    if (info.PagesFreed()) return;
  } else {
    ++report_.tables;
    report_.rows += info.TotalRows;
    report_.deletedRows += info.DeletedRows;
    if (!tableNames_.insert(info.NameString()).second)
      Problem(owner, "a second live table of that name (never found by name)");
  }

  // Schema.
  const page::HandleDb handle = page::ReadOnlyHandle(read_);
  t.schema = readSchema(handle, pageID, static_cast<uint16_t>(off + TableInfoSize),
                        info.FieldAllocateSize);
  const SchemaRead& s = t.schema;
  bool& sound = t.shape.sound;
  // For faults that make row lengths unreliable. Findings that leave the lengths known go to
  // Problem directly and keep the row checks on.
  auto bad = [&](const std::string& what) {
    Problem(owner, what);
    sound = false;
  };
  if (!s.Complete) bad("schema record cut short");
  if (s.Fields.size() != info.FieldCount)
    bad(Sprintf("schema has %zu fields, FieldCount is %u", s.Fields.size(), info.FieldCount));
  size_t live = 0;
  for (size_t i = 0; i < s.Fields.size(); ++i) {
    // The high bit marks a dropped field and is masked off: 0x84 is a dropped field of type 4,
    // whose type must still be known because older rows contain it.
    const uint8_t code = s.Fields[i].FieldType & 0x7F;
    if (types::GetSize(code) == 0 && sound)
      bad(Sprintf("field %zu has unknown type %u", i, s.Fields[i].FieldType));
    if (!util::IsHighBitSet(s.Fields[i].FieldType)) ++live;
  }
  if (live != info.ActiveFieldCount)
    Problem(owner, Sprintf("%zu live fields, ActiveFieldCount is %u", live, info.ActiveFieldCount));
  std::set<uint8_t> versionNumbers;
  const SchemaVersion* active = nullptr;
  size_t repeated = 0, badPositions = 0;
  for (const SchemaVersion& v : s.Versions) {
    if (!versionNumbers.insert(v.Version).second) {
      ++repeated;
      continue;
    }
    if (v.Version == s.ActiveVersion) active = &v;
    std::set<uint8_t> seen;
    // Starts at 1 for the version byte and grows by each slot in turn, dropped fields included, so
    // older versions keep their own length. Along the way the offsets of long values are noted,
    // one byte further for a nullable field: after an 8-byte field, a nullable long value sits at
    // 1 + 8 + 1 = 10.
    int32_t len = 1;
    std::vector<uint16_t>& longSlots = t.shape.longSlots[v.Version];
    for (uint8_t p : v.FieldIndices) {
      if (p >= s.Fields.size() || !seen.insert(p).second) {
        // A version with a bad position gets no length and no long slots, since all offsets after
        // that position would be wrong.
        ++badPositions;
        len = -1;
        longSlots.clear();
        break;
      }
      if (types::IsLongValue(s.Fields[p].FieldType))
        longSlots.push_back(static_cast<uint16_t>(len + (s.Fields[p].Nullable ? 1 : 0)));
      len += types::SlotWidth(s.Fields[p]);
    }
    t.shape.rowLen[v.Version] = len;
  }
  if (repeated > 0) bad(Sprintf("%zu schema versions repeat an earlier version number", repeated));
  if (badPositions > 0)
    bad(Sprintf("%zu schema versions name a field twice or beyond the field list", badPositions));
  if (active == nullptr) {
    bad(Sprintf("active schema version %u does not exist", s.ActiveVersion));
  } else {
    for (uint8_t p : active->FieldIndices) {
      if (p < s.Fields.size() && util::IsHighBitSet(s.Fields[p].FieldType))
        Problem(owner, Sprintf("active schema version lists dropped field %u", p));
    }
    // Together with the test above, this makes the active version list exactly the live fields.
    if (active->FieldIndices.size() != live)
      Problem(owner, Sprintf("active schema version lists %zu fields, %zu are live",
                             active->FieldIndices.size(), live));
  }
  t.shape.activeVersion = s.ActiveVersion;
  t.shape.totalRows = info.TotalRows;
  t.shape.deletedRows = info.DeletedRows;

  // Schema overflow page: named by the record's link when the schema spills.
  const uint32_t linkOff = off + TableInfoSize + info.FieldAllocateSize - SchemaLinkSize;
  const uint32_t link = util::LoadLE32(catalogPage + linkOff);
  if (info.FirstOverflow != info.LastOverflow)
    Problem(owner,
            Sprintf("FirstOverflow %u, LastOverflow %u", info.FirstOverflow, info.LastOverflow));
  if (link != 0 && (link != info.FirstOverflow ||
                    util::LoadLE16(catalogPage + linkOff + 4) != page::PageHdrSize))
    Problem(owner,
            Sprintf("schema link names page %u, FirstOverflow is %u", link, info.FirstOverflow));
  page::Buffer buf = page::NewBuffer();
  // Claims and checks a page that belongs to the table itself. The purpose is part of the owner
  // text, so a page that serves two purposes of one table is reported with both.
  auto ownPage = [&](uint32_t pid, uint8_t type, const char* what) {
    const std::string o = owner + " (" + what + ")";
    if (!Claim(pid, o) || !Read(pid, buf, PageWhere(o, pid))) return;
    const page::PageHdr h = page::PageHdr::Decode(buf.data());
    if (h.Type != type)
      Problem(PageWhere(o, pid), Sprintf("page type %u, expected %u", h.Type, type));
    if (h.PageID != pid) Problem(PageWhere(o, pid), Sprintf("header names page %u", h.PageID));
  };
  if (info.FirstOverflow != 0)
    ownPage(info.FirstOverflow, page::DataOverflowPage, "schema overflow");
  if (info.FirstHeap != info.LastHeap)
    Problem(owner, Sprintf("FirstHeap %u, LastHeap %u", info.FirstHeap, info.LastHeap));
  ownPage(info.FirstHeap, page::HeapIndex, "heap page");
  if (info.FirstData != info.LastData)
    Problem(owner, Sprintf("FirstData %u, LastData %u", info.FirstData, info.LastData));
  // The data page made with the table holds no rows: its UseSize is 20.
  ownPage(info.FirstData, page::DataIndex, "first data page");

  // Index catalog: its live records first, then each index.
  const std::string catOwner = owner + " (index catalog)";
  // Collected before any index is checked, because the number of indexes that store rows decides
  // whether digests are needed.
  std::vector<IndexMeta> metas;
  for (uint32_t pid = info.FirstIndexID; pid != 0 && !Full();) {
    const std::string where = PageWhere(catOwner, pid);
    if (!Claim(pid, catOwner) || !Read(pid, buf, where)) break;
    const page::PageHdr h = page::PageHdr::Decode(buf.data());
    if (h.Type != page::IndexMetaIndex) {
      Problem(where, Sprintf("not an index catalog page (page type %u)", h.Type));
      break;
    }
    if (h.PageID != pid) Problem(where, Sprintf("header names page %u", h.PageID));
    // The first test keeps the subtraction in the last one from wrapping; the last makes sure that
    // the records end exactly at UseSize.
    if (h.UseSize < page::PageHdrSize || h.UseSize > page::PageSize ||
        (h.UseSize - page::PageHdrSize) % IndexMetaSize != 0) {
      Problem(where, Sprintf("UseSize %u does not end a record", h.UseSize));
      break;
    }
    for (uint32_t o = page::PageHdrSize; o + IndexMetaSize <= h.UseSize; o += IndexMetaSize) {
      const IndexMeta m = IndexMeta::Decode(buf.data() + o);
      if (!m.Deleted()) metas.push_back(m);
    }
    pid = h.NextPage;
  }
  if (info.FirstIndexID == 0) Problem(owner, "no index catalog page");

  const auto storing = std::count_if(metas.begin(), metas.end(), [](const IndexMeta& m) {
    return index::StoresRows(m.IndexType);
  });
  // Rows live in the data pages of an index that stores them, so without such an index the counted
  // rows cannot be reached.
  if (storing == 0 && info.TotalRows > 0)
    Problem(owner, Plural(info.TotalRows, "row", "rows") + ", but no index that stores rows");
  std::vector<std::pair<std::string, RowDigests>> stored;
  for (const IndexMeta& m : metas) {
    if (Full()) return;
    RowDigests* digests = nullptr;
    // Digests are gathered only when there is a second copy to compare with. The pointer is good
    // until the next emplace_back, so it is used within this round.
    if (storing > 1 && index::StoresRows(m.IndexType))
      digests = &stored.emplace_back(m.Name(), RowDigests{}).second;
    checkIndex(t, m, digests);
  }
  compareStoredRows(t, stored);
}

// Compares each further index with the first by merging two lists sorted by key. Keys held by one
// side only are passed over, as the coverage checks deal with them: lists 1, 3, 4 and 1, 2, 4 are
// compared at 1 and 4. Each pair of indexes gives at most one finding, with the first key that
// differs and the number of others.
void Verifier::compareStoredRows(const TableCheck& t,
                                 std::vector<std::pair<std::string, RowDigests>>& stored) {
  for (auto& [name, rows] : stored) std::sort(rows.begin(), rows.end());
  for (size_t i = 1; i < stored.size() && !Full(); ++i) {
    const RowDigests& a = stored[0].second;
    const RowDigests& b = stored[i].second;
    uint64_t differ = 0, first = 0;
    for (size_t x = 0, y = 0; x < a.size() && y < b.size();) {
      if (a[x].first < b[y].first) {
        ++x;
      } else if (b[y].first < a[x].first) {
        ++y;
      } else {
        if (a[x].second != b[y].second && differ++ == 0) first = a[x].first;
        ++x, ++y;
      }
    }
    if (differ == 0) continue;
    std::string what = Sprintf(
        "primary key %llu: index \"%s\" and index \"%s\" store different rows",
        static_cast<unsigned long long>(first), stored[0].first.c_str(), stored[i].first.c_str());
    if (differ > 1)
      what += Sprintf(" (and %llu more keys)", static_cast<unsigned long long>(differ - 1));
    Problem(t.owner, what);
  }
}

void Verifier::checkKeyFields(const TableCheck& t, const IndexMeta& m, const std::string& owner) {
  const std::vector<types::FieldInfo>& fields = t.schema.Fields;
  // With a schema cut short, the field list may lack entries, and good positions would be reported
  // as lying beyond it.
  if (!t.schema.Complete) return;
  // A damaged FieldCnt is reported by checkIndex; here it is capped so that the loop stays inside
  // FieldIDs.
  for (uint8_t i = 0; i < std::min<uint32_t>(m.FieldCnt, MaxIndexFields); ++i) {
    const uint8_t p = m.FieldIDs[i];
    if (p >= fields.size()) {
      Problem(owner, Sprintf("key field %u lies beyond the %zu fields", p, fields.size()));
    } else if (util::IsHighBitSet(fields[p].FieldType)) {
      Problem(owner, Sprintf("key field %u is a dropped column", p));
    }
  }
}

void Verifier::checkIndex(TableCheck& t, const IndexMeta& m, RowDigests* digests) {
  // Begins with the table's text, so pages of a dropped table's indexes still match the prefix
  // that Finish looks for.
  const std::string owner = t.owner + ", index \"" + m.Name() + "\"";
  if (!t.dropped) ++report_.indexes;
  if (!t.indexNames.insert(m.Name()).second) Problem(owner, "a second live index of that name");
  if (m.FieldCnt == 0 || m.FieldCnt > MaxIndexFields)
    Problem(owner, Sprintf("FieldCnt %u outside 1 to %u", m.FieldCnt, MaxIndexFields));
  checkKeyFields(t, m, owner);
  // Only the primary and time indexes store rows, so only their walks return a deleted count to
  // compare with the record.
  switch (m.IndexType) {
    case page::IndexTypePrimary:
      checkDeleted(t, CheckPrimaryTree(m.EntryPage, t.shape, owner, digests));
      break;
    // Both types are held to the same tree layout, whose nodes carry IndexTypeBTree.
    case page::IndexTypeStr:
    case page::IndexTypeBTree:
      CheckSecondaryTree(m.EntryPage, t.info.TotalRows, owner);
      break;
    case page::IndexTypeCompose:
      CheckComposeChain(m.EntryPage, t.info.TotalRows, owner);
      break;
    case page::IndexTypeTime:
      checkDeleted(t, CheckTimeChain(m.EntryPage, t.shape, owner, digests));
      break;
    default:
      // No handler: such an index never receives a row.
      Problem(owner, Sprintf("index type %u has no handler", m.IndexType) +
                         (m.EntryPage != 0 ? Sprintf(" but names entry page %u", m.EntryPage)
                                           : std::string(": it never receives a row")));
  }
}

void Verifier::checkDeleted(const TableCheck& t, uint64_t found) {
  // A full report means that the walk may have stopped early, and its count would then be too low.
  if (Full() || found == t.info.DeletedRows) return;
  Problem(t.owner, Sprintf("DeletedRows is %u, the key index holds %llu deleted rows",
                           t.info.DeletedRows, static_cast<unsigned long long>(found)));
}

std::vector<uint32_t> Verifier::Claimed() const {
  std::vector<uint32_t> ids;
  ids.reserve(claims_.size());
  for (const auto& [pid, owner] : claims_) ids.push_back(pid);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Lists the pages of one table, or gives nothing if the check finds any problem, so a returned
// list names each page once and no page is claimed by two owners. A limit of one problem is
// enough, since the first already refuses the table. The bounds test comes first because the
// record is decoded through a bare pointer.
std::optional<std::vector<uint32_t>> TablePages(PageReader read, uint32_t nextFreePage,
                                                std::span<const uint8_t> catalogPage,
                                                uint32_t pageID, uint32_t off) {
  if (catalogPage.size() < page::PageSize || off + TableInfoSize > page::PageSize)
    return std::nullopt;
  Verifier v(std::move(read), nextFreePage, 1);
  v.CheckTable(catalogPage.data(), pageID, off);
  if (!v.Report().ok()) return std::nullopt;
  return v.Claimed();
}

// Sorts the claims into used, free and dropped pages by their owner. The counters are reset first,
// so a second call does not add to the first.
VerifyReport Verifier::Finish() {
  report_.usedPages = 0;
  report_.freePages = 0;
  report_.droppedPages = 0;
  for (const auto& [pid, id] : claims_) {
    if (id == freeOwner_) {
      ++report_.freePages;
    } else if (owners_[id].starts_with(kDroppedTable)) {
      ++report_.droppedPages;
    } else {
      ++report_.usedPages;
    }
  }
  return report_;
}

// ---------------------------------------------------------------------------
// The whole file.

namespace {

void CheckHeader(Verifier& v, const HeaderPage& h) {
  if (h.Magic != HeaderMagic) v.Problem("header", "magic is not \"VEXA\"");
  if (h.Version != Version)
    v.Problem("header", Sprintf("version %u, expected %u", h.Version, Version));
  if (h.PageSize != PageSize)
    v.Problem("header", Sprintf("page size %u, expected %u", h.PageSize, PageSize));
  if (h.NextFreePage < 2) v.Problem("header", Sprintf("NextFreePage %u below 2", h.NextFreePage));
}

}  // namespace

// A failure to read the file comes back as an error. Damage found in it goes into the report,
// which is returned as a success even when it lists problems.
Result<VerifyReport> VerifyOsFile(OsFile& os, size_t maxProblems) {
  auto size = os.Size();
  if (!size) return Fail(size.error());
  // Builds a report with a single finding for a file that cannot be walked at all. Nothing is read
  // through this Verifier, so it gets no reader.
  auto alone = [&](const char* where, const std::string& what) {
    Verifier v(nullptr, 0, maxProblems);
    v.Problem(where, what);
    return v.Finish();
  };
  if (*size < PageSize4K) {
    return alone("file", Sprintf("%llu bytes, shorter than the %u-byte header",
                                 static_cast<unsigned long long>(*size), PageSize4K));
  }
  std::array<uint8_t, PageSize4K> raw{};
  if (auto r = os.ReadAt(0, raw); !r) return Fail(r.error());
  if (util::AllZero(raw)) return alone("header", "all zero: the file holds no database");
  HeaderPage h = HeaderPage::Decode(raw);

  // The check reads the file through an overlay that keeps writes in memory: a
  // pending log is recovered there as the next open would recover it, and the check
  // reads the recovered file.
  auto overlay = std::make_unique<OverlayFile>(os);
  if (auto r = overlay->Init(); !r) return Fail(r.error());
  std::unique_ptr<File> file = File::Adopt(std::move(overlay));
  // Noted before RecoverWAL is handed h, so the report can say that a log was pending whatever
  // recovery does to the header.
  const bool pendingLog = h.FirstWALPage != 0;
  if (pendingLog) {
    if (auto r = RecoverWAL(*file, h); !r)
      return alone("log", "recovery fails (the file cannot be opened): " + r.error().Text());
  }
  // Captures file by reference, so file must outlive the Verifier built on this reader.
  PageReader read = [&](uint32_t pid, std::span<uint8_t> buf) -> Result<void> {
    return file->readPageDisk(pid, buf);
  };
  Verifier v(read, h.NextFreePage, maxProblems);
  v.Report().pendingLog = pendingLog;
  CheckHeader(v, h);
  if (h.FirstWALPage == 0 && h.LastWALPage != 0)
    v.Problem("header", Sprintf("LastWALPage %u without a FirstWALPage", h.LastWALPage));
  auto end = file->Size();
  if (!end) return Fail(end.error());
  // NextFreePage may run ahead of the end of the file by the pages allocated since
  // the last commit (file_check.h), which the next writable open takes back.
  const uint64_t inFile = PagesInFile(*end);
  // With 10 pages in the file, NextFreePage 11 is exactly at its end, and up to MaxPagesAhead more
  // are accepted. The sum is formed in 64 bits and cannot wrap.
  if (h.NextFreePage > inFile + 1 + MaxPagesAhead) {
    v.Problem("header",
              Sprintf("NextFreePage %u lies %llu pages beyond the end of the file", h.NextFreePage,
                      static_cast<unsigned long long>(h.NextFreePage - inFile - 1)));
  }
  // Walked before the catalog, so a page that is both free and in use is reported when its table
  // claims it.
  v.CheckFreeList(h);
  auto start = CheckFileStart(*file);
  if (start && start->state == FileState::New) {
    // Nothing was ever committed: the next open makes the file an empty database.
    v.Report().notes.push_back("no commit ever began; the next open creates an empty database");
  } else if (h.TablePage == 0) {
    v.Problem("header", "names no table catalog");
  } else {
    v.CheckCatalog(h.TablePage);
  }
  // A crash between a table's creation and the next commit leaves the count ahead
  // of the catalog; the next open recounts.
  if (!v.Full() && h.TableCount != v.Report().tables) {
    v.Report().notes.push_back(Sprintf("TableCount %u, the catalog holds %u live tables",
                                       h.TableCount, v.Report().tables));
  }
  return v.Finish();
}

Result<VerifyReport> VerifyFile(const std::string& path, size_t maxProblems) {
  auto os = OpenPosixFileReadOnly(path);
  if (!os) return Fail(os.error());
  // os stays open until the function returns, so the lock is meant to cover the second open below
  // as well.
  if (auto r = (*os)->Lock(LockMode::Shared); !r) return Fail(r.error());
  auto report = VerifyOsFile(**os, maxProblems);
  if (!report || !report->ok()) return report;
  // The structures are sound: the indexes are compared with the rows through a
  // read-only open (a file that no open accepts has no rows to compare).
  if (auto db = DB::OpenReadOnly(path)) {
    CheckIndexEntries(**db, *report, maxProblems);
    (void)(*db)->Close();
  }
  return report;
}

}  // namespace vexa::core
