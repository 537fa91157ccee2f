/*
 * Checks a database file for structural damage and gathers what it finds as text, up to a limit,
 * instead of stopping at the first fault. The checks share one Verifier: Claim records an owner
 * for each page reached, which exposes cycles and pages used twice, and Read fetches page
 * contents. Tree checks walk nodes in key order and compare leaf entries with the row count and,
 * for primary trees, with the rows in data pages. Finish turns the claims into page totals, so it
 * must come last.
 */
#include "DB/core/verify.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "DB/core/file.h"
#include "DB/core/index/btree/node.h"
#include "DB/core/index/datapage/data_page.h"
#include "DB/core/page/base_page.h"
#include "DB/core/util/endian.h"
#include "DB/core/util/function_ref.h"

namespace vexa::core {

using util::Sprintf;

namespace {

constexpr const char* kFreeList = "free list";

std::string PageWhere(const std::string& owner, uint32_t pid) {
  return owner + Sprintf(": page %u", pid);
}

bool AllZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

std::string Plural(uint64_t n, const char* one, const char* many) {
  return Sprintf("%llu %s", static_cast<unsigned long long>(n), n == 1 ? one : many);
}

}  // namespace

std::string VerifyReport::Summary() const {
  const uint32_t unused = pages >= usedPages + freePages ? pages - usedPages - freePages : 0;
  std::string s =
      ok() ? "ok"
           : Plural(problems.size(), "problem", "problems") + (truncated ? " (stopped early)" : "");
  s += ": " + Plural(tables, "table", "tables") + ", " + Plural(indexes, "index", "indexes") +
       ", " + Plural(rows, "row", "rows") + ", " + Plural(pages, "page", "pages") +
       Sprintf(" (%u in use, %u free, %u unused)", usedPages, freePages, unused);
  if (pendingLog) s += ", pending log checked as recovery leaves it";
  return s;
}

Verifier::Verifier(PageReader read, uint32_t nextFreePage, size_t maxProblems)
    : read_(std::move(read)), nextFreePage_(nextFreePage), maxProblems_(maxProblems) {
  // Page numbers 0 and 1 are never allocated, so NextFreePage 12 stands for 10 pages; a value
  // below 2 gives 0 instead of wrapping.
  report_.pages = nextFreePage_ >= 2 ? nextFreePage_ - 2 : 0;
}

void Verifier::Problem(const std::string& where, const std::string& what) {
  if (Full()) {
    report_.truncated = true;
    return;
  }
  report_.problems.push_back(where + ": " + what);
}

// Gives the page to one owner and returns false when it is out of range or already taken. Code
// that follows links stops on false, which ends a walk over a cyclic chain or tree. With
// NextFreePage 12, valid numbers are 2 to 11.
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
  // emplace leaves an existing claim in place: the first owner keeps the page, and the same owner
  // coming back means a cycle.
  if (!inserted) {
    if (it->second == id)
      Problem(owner, Sprintf("page %u is reached twice (a cycle)", pageID));
    else
      Problem(Sprintf("page %u", pageID), "used by both " + owners_[it->second] + " and " + owner);
    return false;
  }
  return true;
}

bool Verifier::Read(uint32_t pageID, std::span<uint8_t> buf, const std::string& where) {
  if (auto r = read_(pageID, buf); !r) {
    Problem(where, "cannot be read: " + r.error().Text());
    return false;
  }
  return true;
}

void Verifier::CheckFreeList(const HeaderPage& h) {
  if ((h.FreePageStart == 0) != (h.FreePageCount == 0)) {
    Problem("header",
            Sprintf("FreePageStart %u but FreePageCount %u", h.FreePageStart, h.FreePageCount));
  }
  page::Buffer buf = page::NewBuffer();
  uint32_t n = 0;
  bool broken = false;
  // n counts the pages passed so far. Links 7, 9, 0 with FreePageCount 3 end the loop with n at 2,
  // which is reported as a mismatch below.
  for (uint32_t p = h.FreePageStart; p != 0 && !Full(); ++n) {
    if (n == h.FreePageCount) {
      Problem(kFreeList, Sprintf("longer than FreePageCount %u", h.FreePageCount));
      broken = true;
      break;
    }
    if (!Claim(p, kFreeList) || !Read(p, buf, PageWhere(kFreeList, p))) {
      broken = true;
      break;
    }
    // A free page holds the big-endian number of the next free page in its first four bytes and
    // zeros after it. With other content its link is not followed.
    if (!AllZero(std::span(buf).subspan(4))) {
      Problem(PageWhere(kFreeList, p), "not a free-page image (bytes after the link not zero)");
      broken = true;
      break;
    }
    p = util::LoadBE32(buf.data());
  }
  // A break above has already been reported and leaves n incomplete, so the count is compared only
  // after a walk that reached link 0.
  if (!broken && !Full() && n < h.FreePageCount) {
    Problem(kFreeList, Sprintf("%u pages, but FreePageCount is %u", n, h.FreePageCount));
  }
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

  // Held by reference: the caller's string must outlive the walk.
  const std::string& owner;
  uint8_t indexType;
  uint16_t el;      // entry length
  uint16_t keyLen;  // leading bytes of an entry that order it
  bool distinct;    // keys strictly ascend (else equal keys may repeat)
  util::FunctionRef<void(const uint8_t*)> onEntry;
  // Set by the first leaf, -1 until then; later leaves must lie at the same depth.
  int leafDepth = -1;
  uint32_t prevLeaf = 0;      // the last leaf visited, 0 before the first
  uint32_t prevLeafNext = 0;  // its NextPage
  bool linksKnown = true;     // false once a leaf was skipped as damaged
  std::vector<uint8_t> lastKey;

  // memcmp compares unsigned bytes, so big-endian integers sort by their value.
  int cmp(const uint8_t* a, const uint8_t* b) const { return std::memcmp(a, b, keyLen); }
  // True when `c` (a comparison of a key with an upper bound) breaks the bound.
  bool aboveHi(int c) const { return c > 0 || (c == 0 && distinct); }
};

// Checks the node and its subtree depth first, left to right. lo and hi are the separators around
// this child, null where there is no bound. A key equal to lo is allowed; one equal to hi is
// allowed only when keys may repeat.
void Verifier::walkTree(TreeWalk& w, uint32_t pid, int depth, const uint8_t* lo,
                        const uint8_t* hi) {
  if (Full()) return;
  const std::string where = PageWhere(w.owner, pid);
  if (depth > btree::MaxDepth) {
    Problem(where, Sprintf("more than %d levels below the root", btree::MaxDepth));
    return;
  }
  page::Buffer buf = page::NewBuffer();
  // Claiming before reading makes a child link back to a visited page end the recursion here. The
  // leaves below stay unseen, so the next leaf's links have nothing to be compared with.
  if (!Claim(pid, w.owner) || !Read(pid, buf, where)) {
    w.linksKnown = false;
    return;
  }
  const uint8_t* p = buf.data();
  const page::IndexHead h = page::IndexHead::Decode(p);
  const uint32_t el = w.el;
  // For damage that makes the entries unusable: the subtree is left out. Lesser mismatches call
  // Problem directly and the walk goes on.
  auto skip = [&](const std::string& what) {
    Problem(where, what);
    w.linksKnown = false;
  };
  if (h.Hdr.Type != page::IndexDataIndex)
    return skip(Sprintf("not a tree node (page type %u)", h.Hdr.Type));
  if (h.Hdr.PageID != pid) Problem(where, Sprintf("header names page %u", h.Hdr.PageID));
  if (h.IndexType != w.indexType)
    Problem(where, Sprintf("IndexType %u, expected %u", h.IndexType, w.indexType));
  if (h.EntryLen != el) return skip(Sprintf("EntryLen %u, expected %u", h.EntryLen, el));
  if (h.IsLeaf > 1) return skip(Sprintf("IsLeaf is %u", h.IsLeaf));
  // Must hold before entry() is used, as it keeps the entry offsets inside the page; 64 bits keep
  // the product from wrapping.
  if (uint64_t{h.Count} * el + page::IndexHeadSize > page::PageSize)
    return skip(Sprintf("Count %u does not fit the page", h.Count));
  if (h.Hdr.UseSize != page::IndexHeadSize + h.Count * el)
    Problem(where, Sprintf("UseSize %u, Count %u entries of %u bytes need %u", h.Hdr.UseSize,
                           h.Count, el, page::IndexHeadSize + h.Count * el));
  if (p[1] || p[2] || p[3] || p[21] || p[29] || p[30] || p[31])
    Problem(where, "reserved header bytes not zero");
  if (h.Count == 0) return skip("no entries");

  auto entry = [&](uint32_t i) { return p + page::IndexHeadSize + size_t{i} * el; };
  const bool leaf = h.IsLeaf == 1;
  // Equal neighbours count as disorder only in the leaves of a tree with distinct keys.
  for (uint32_t i = 1; i < h.Count; ++i) {
    const int c = w.cmp(entry(i - 1), entry(i));
    if (c > 0 || (c == 0 && leaf && w.distinct)) {
      Problem(where, Sprintf("keys out of order at entry %u", i));
      break;
    }
  }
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
    // Because prevLeaf starts at 0, the first leaf must have PrePage 0. After a skipped node the
    // comparison is left out once, and this leaf becomes the new reference.
    if (w.linksKnown) {
      if (h.Hdr.PrePage != w.prevLeaf)
        Problem(where, Sprintf("PrePage %u, the previous leaf is %u", h.Hdr.PrePage, w.prevLeaf));
      if (w.prevLeaf != 0 && w.prevLeafNext != pid)
        Problem(PageWhere(w.owner, w.prevLeaf),
                Sprintf("NextPage %u, the next leaf is %u", w.prevLeafNext, pid));
    }
    if (!w.lastKey.empty() && w.aboveHi(w.cmp(w.lastKey.data(), entry(0))))
      Problem(where, "first key not above the previous leaf's last key");
    // Copied, because buf is gone when this call returns.
    w.lastKey.assign(entry(h.Count - 1), entry(h.Count - 1) + w.keyLen);
    w.prevLeaf = pid;
    w.prevLeafNext = h.Hdr.NextPage;
    w.linksKnown = true;
    // Entries reach the callback in leaf order, which the gap search in CheckPrimaryTree depends
    // on.
    for (uint32_t i = 0; i < h.Count; ++i) w.onEntry(entry(i));
    return;
  }
  if (h.Hdr.PrePage != 0 || h.Hdr.NextPage != 0)
    Problem(where, "inner node with PrePage or NextPage set");
  for (uint32_t i = 0; i < h.Count && !Full(); ++i) {
    // The leftmost child takes this node's own lower bound rather than entry 0, so keys below the
    // first separator are accepted as far as lo allows. With separators 10, 20, 30, the middle
    // child gets 20 and 30, and the last gets 30 and hi. The pointers stay valid because buf lives
    // in this frame during the recursion.
    const uint8_t* childLo = i == 0 ? lo : entry(i);
    const uint8_t* childHi = i + 1 < h.Count ? entry(i + 1) : hi;
    walkTree(w, btree::btPID(entry(i), el), depth + 1, childLo, childHi);
  }
}

// Walks 12-byte entries, an 8-byte key and a 4-byte data page number, and checks that keys 1 to
// totalRows are present and that each names a page holding its row. With root 0 and 5 rows, keys 1
// to 5 are reported missing.
void Verifier::CheckPrimaryTree(uint32_t root, const RowShape& shape, const std::string& owner) {
  std::unordered_map<uint32_t, std::vector<uint64_t>> pageKeys;  // sorted row keys per page
  uint64_t expect = 1;  // the next primary key the leaves should hold
  auto missing = [&](uint64_t from, uint64_t to) {
    if (from == to)
      Problem(owner, Sprintf("primary key %llu missing", static_cast<unsigned long long>(from)));
    else
      Problem(owner,
              Sprintf("primary keys %llu to %llu missing", static_cast<unsigned long long>(from),
                      static_cast<unsigned long long>(to)));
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
      // With expect 4 and key 7 among 10 rows, keys 4 to 6 are missing and expect moves to 8.
      if (key > expect && expect <= shape.totalRows)
        missing(expect, std::min(key - 1, shape.totalRows));
      expect = key + 1;
    }
    auto it = pageKeys.find(dp);
    // Many entries can name the same data page. Its keys are kept after the first visit, since
    // checking it again would fail in Claim and look like a cycle.
    if (it == pageKeys.end()) {
      std::vector<uint64_t> keys = CheckDataPage(dp, &shape, owner);
      std::sort(keys.begin(), keys.end());
      it = pageKeys.emplace(dp, std::move(keys)).first;
    }
    if (!std::binary_search(it->second.begin(), it->second.end(), key))
      Problem(owner, Sprintf("primary key %llu: no row with that key in data page %u",
                             static_cast<unsigned long long>(key), dp));
  };
  if (root != 0) {
    TreeWalk w(owner, page::IndexTypePrimary, 12, 8, true, onEntry);
    walkTree(w, root, 1, nullptr, nullptr);
    if (w.linksKnown && w.prevLeafNext != 0)
      Problem(PageWhere(owner, w.prevLeaf), Sprintf("last leaf has NextPage %u", w.prevLeafNext));
  }
  if (!Full() && expect <= shape.totalRows) missing(expect, shape.totalRows);
}

void Verifier::CheckSecondaryTree(uint32_t root, uint64_t totalRows, const std::string& owner) {
  if (root == 0) return;
  // The entry length comes from the root; every node must agree with it.
  page::Buffer buf = page::NewBuffer();
  // Read without a claim: walkTree claims the root itself, and a claim here would make it report a
  // cycle.
  if (!Read(root, buf, PageWhere(owner, root))) return;
  const uint16_t el = page::IndexHead::Decode(buf.data()).EntryLen;
  // At least one key byte must precede the 8-byte primary key; this also keeps el - 8 from
  // wrapping.
  if (el < 9 || el > btree::MaxEntryLen) {
    Problem(PageWhere(owner, root), Sprintf("EntryLen %u out of range", el));
    return;
  }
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
  TreeWalk w(owner, page::IndexTypeBTree, el, static_cast<uint16_t>(el - 8), false, onEntry);
  walkTree(w, root, 1, nullptr, nullptr);
  if (w.linksKnown && w.prevLeafNext != 0)
    Problem(PageWhere(owner, w.prevLeaf), Sprintf("last leaf has NextPage %u", w.prevLeafNext));
}

// Checks one data page and returns the keys of its rows in page order, or nothing when the page
// cannot be used. A null shape limits the work to page structure and key bounds, without schema
// checks.
std::vector<uint64_t> Verifier::CheckDataPage(uint32_t pageID, const RowShape* shape,
                                              const std::string& owner) {
  const std::string where = owner + Sprintf(": data page %u", pageID);
  // The suffix makes data pages a separate owner, so a page used both as tree node and as data
  // page is reported as shared and not as a cycle.
  if (!Claim(pageID, owner + " (data pages)")) return {};
  page::HandleDb h;
  h.ReadPage = read_;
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
  auto rows = dp.Rows();
  if (!rows) {
    Problem(where, Sprintf("row slots do not end at the data end %u", dp.DataEnd()));
    return {};
  }
  if (dp.Count() != rows->size())
    Problem(where, Sprintf("row count %u, the slots hold %zu rows", dp.Count(), rows->size()));
  if (!AllZero(std::span(dp.Image()).subspan(dp.DataEnd())))
    Problem(where, "bytes after the data end not zero");

  // The key bounds as the appends left them: the first row sets both, later rows
  // widen them; rows shorter than 8 bytes have no key.
  uint64_t lo = 0, hi = 0;
  std::vector<uint64_t> keys;
  keys.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    std::span<const uint8_t> r = (*rows)[i];
    if (r.size() < 8) {
      if (shape != nullptr) Problem(where, Sprintf("row %zu is %zu bytes, no key", i, r.size()));
      continue;
    }
    const uint64_t key = util::LoadBE64(r.data());
    keys.push_back(key);
    if (i == 0) {
      lo = hi = key;
    } else {
      lo = std::min(lo, key);
      hi = std::max(hi, key);
    }
    if (shape == nullptr) continue;
    if (r.size() < 9) {
      Problem(where, Sprintf("row %zu has no schema version byte", i));
      continue;
    }
    const uint8_t v = r[8];
    // The version byte picks the expected length, negative for an unknown version. Lengths exclude
    // the 8-byte key: for a want of 21 the row must be 29 bytes. Only rows of the active version
    // are measured.
    const int32_t want = shape->rowLen[v];
    if (want < 0) {
      Problem(where, Sprintf("row %zu (key %llu) has unknown schema version %u", i,
                             static_cast<unsigned long long>(key), v));
    } else if (v == shape->activeVersion && r.size() - 8 != static_cast<size_t>(want)) {
      Problem(where, Sprintf("row %zu (key %llu) is %zu bytes, rows of version %u are %d", i,
                             static_cast<unsigned long long>(key), r.size() - 8, v, want));
    }
  }
  if (dp.MinKey() != lo || dp.MaxKey() != hi) {
    Problem(where,
            Sprintf("key bounds %llu..%llu, the rows give %llu..%llu",
                    static_cast<unsigned long long>(dp.MinKey()),
                    static_cast<unsigned long long>(dp.MaxKey()),
                    static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi)));
  }
  return keys;
}

// Counts are rebuilt from the claims on each call. A page wanted by two owners counts once, for
// the first.
VerifyReport Verifier::Finish() {
  report_.usedPages = 0;
  report_.freePages = 0;
  for (const auto& [pid, id] : claims_) {
    if (id == freeOwner_)
      ++report_.freePages;
    else
      ++report_.usedPages;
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

// Returns an error only when the size or the header cannot be read; damage goes into the report. A
// wrong header field does not stop the later checks.
Result<VerifyReport> VerifyOsFile(OsFile& os, size_t maxProblems) {
  auto size = os.Size();
  if (!size) return Fail(size.error());
  if (*size < PageSize4K) {
    // The null reader is never called: only Problem and Finish run on this verifier.
    Verifier v(nullptr, 0, maxProblems);
    v.Problem("file", Sprintf("%llu bytes, shorter than the %u-byte header",
                              static_cast<unsigned long long>(*size), PageSize4K));
    return v.Finish();
  }
  std::array<uint8_t, PageSize4K> raw{};
  if (auto r = os.ReadAt(0, raw); !r) return Fail(r.error());
  HeaderPage h = HeaderPage::Decode(raw);
  PageReader read = [&os](uint32_t pid, std::span<uint8_t> buf) -> Result<void> {
    return os.ReadAt(PageOffset(pid, buf.size()), buf);
  };
  Verifier v(read, h.NextFreePage, maxProblems);
  if (AllZero(raw)) {
    v.Problem("header", "all zero: the file holds no database");
    return v.Finish();
  }
  CheckHeader(v, h);
  if (h.FirstWALPage != 0 || h.LastWALPage != 0) {
    v.Report().pendingLog = true;
    v.Problem("header",
              Sprintf("names a pending log (pages %u to %u)", h.FirstWALPage, h.LastWALPage));
  }
  v.CheckFreeList(h);
  if (h.TablePage == 0) {
    if (h.NextFreePage > 2) v.Problem("header", "names no table catalog");
  } else {
    // Claimed after the free list, so a catalog page that is also listed as free shows up as used
    // by both.
    v.Claim(h.TablePage, "table catalog");
  }
  return v.Finish();
}

Result<VerifyReport> VerifyFile(const std::string& path, size_t maxProblems) {
  auto os = OpenPosixFileReadOnly(path);
  if (!os) return Fail(os.error());
  return VerifyOsFile(**os, maxProblems);
}

}  // namespace vexa::core
