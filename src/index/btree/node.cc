#include "src/index/btree/node.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "src/util/chain_guard.h"

namespace vexa::btree {

namespace {

using page::IndexHeadSize;
using page::PageSize;

Error damaged(const char* text, uint32_t pid) {
  return Error::Format("%s: page %u is not a valid node", text, pid);
}

Error tooDeep(const char* text) {
  return Error::Format("%s: more than %d levels (cycle of child links)", text, MaxDepth);
}

// Entry j of the list formed by the leaf's entries with `entry` inserted at ip.
const uint8_t* listEntry(const btNode& leaf, uint32_t el, const uint8_t* entry, uint32_t ip,
                         uint32_t j) {
  if (j < ip) return leaf.entry(j, el);
  if (j == ip) return entry;
  return leaf.entry(j - 1, el);
}

// Inserts the separator `promoKey` (sepLen() bytes) for a node that has just split
// into `leftPID` (which kept its page) and `rightPID`, splitting ancestors as needed.
// Returns the root after the insertion. A node is made writable only once nothing
// can refuse its change.
Result<uint32_t> btPromote(const btTree& t, uint32_t rootPID, btPath path, uint32_t leftPID,
                           uint8_t* promoKey, uint32_t rightPID) {
  const uint32_t el = t.entryLen;
  const uint32_t sl = t.sepLen();
  const uint32_t threshold = page::SplitThreshold();
  std::array<uint8_t, MaxEntryLen> entry{};
  std::array<uint8_t, MaxEntryLen> leftmost{};
  btNode parent;
  for (;;) {
    if (path.n == 0) {
      // The split node was the root: a new root names both halves.
      const uint32_t rootID = t.handle.NewPage();
      if (!btLeftmostKey(t, leftPID, leftmost.data())) return Fail(Error::Msg(t.loadFailed));
      btNode root = btNewAt(t, rootID, false);
      std::memcpy(root.mentry(0, el), leftmost.data(), sl);
      btSetPID(root.mentry(0, el), el, leftPID);
      std::memcpy(root.mentry(1, el), promoKey, sl);
      btSetPID(root.mentry(1, el), el, rightPID);
      root.setCount(2, el);
      return rootID;
    }
    const btPathEntry pe = path.e[--path.n];
    if (!btLoad(t.handle, pe.nodePID, parent)) return Fail(Error::Msg(t.parentLoadFailed));
    const uint32_t count = parent.count();
    const uint32_t ci = static_cast<uint32_t>(pe.childIdx);
    if (!btValid(t, parent) || parent.isLeaf() || ci >= count)
      return Fail(damaged(t.parentLoadFailed, pe.nodePID));

    uint32_t pos = ci + 1;
    while (pos < count && t.cmp(parent.entry(pos, el), promoKey) < 0) ++pos;
    // A key below the first separator went into the first child; when that child's
    // split promotes a separator below the first separator, lower the first
    // separator to the child's leftmost key so that the node stays sorted.
    const bool lower = pos == ci + 1 && t.cmp(parent.entry(ci, el), promoKey) > 0;
    if (lower && !btLeftmostKey(t, leftPID, leftmost.data()))
      return Fail(Error::Msg(t.parentLoadFailed));
    parent.editFrom(page::IndexHeadSize + (lower ? ci : pos) * el);
    if (lower) std::memcpy(parent.mentry(ci, el), leftmost.data(), sl);
    std::memcpy(entry.data(), promoKey, sl);
    btSetPID(entry.data(), el, rightPID);
    btInsEntry(t, parent, entry.data(), pos);
    if (parent.useSize() + el <= threshold) return rootPID;

    // Split the inner node: the new node takes entries mid.. and its first key goes up.
    const uint32_t cnt = parent.count();
    const uint32_t mid = cnt / 2;
    btNode right = btNew(t, false);
    std::memcpy(right.mentry(0, el), parent.entry(mid, el), size_t{cnt - mid} * el);
    right.setCount(cnt - mid, el);
    parent.setCount(mid, el);
    std::memcpy(promoKey, right.entry(0, el), sl);
    leftPID = parent.pageID();
    rightPID = right.pageID();
  }
}

}  // namespace

bool btLoad(const page::HandleDb& handle, uint32_t pid, btNode& n) {
  if (pid == 0) return false;
  auto ref = handle.Read(pid);
  if (!ref) return false;
  n.ref = std::move(*ref);
  return true;
}

btNode btNew(const btTree& t, bool isLeaf) { return btNewAt(t, t.handle.NewPage(), isLeaf); }

btNode btNewAt(const btTree& t, uint32_t pid, bool isLeaf) {
  btNode n{t.handle.Fresh(pid)};
  page::IndexHead h;
  h.Hdr.Type = page::IndexDataIndex;
  h.Hdr.PageID = pid;
  h.Hdr.UseSize = IndexHeadSize;
  h.IndexType = t.indexType;
  h.EntryLen = t.entryLen;
  h.IsLeaf = isLeaf ? 1 : 0;
  h.Encode(n.ref.mut());
  return n;
}

bool btValid(const btTree& t, const btNode& n) {
  if (n.entryLen() != t.entryLen) return false;
  const uint64_t used = IndexHeadSize + uint64_t{n.count()} * t.entryLen;
  if (n.useSize() != used || used > PageSize) return false;
  return n.isLeaf() || (n.count() > 0 && used + t.entryLen <= PageSize);
}

uint32_t btChildIdx(const btTree& t, const btNode& n, const uint8_t* key) {
  return std::max(btUpperBound(t, n, key), 1u) - 1;
}

// Both bounds look at the last entry first: keys that ascend (the primary key of
// every insert) land behind it without a search.
uint32_t btLowerBound(const btTree& t, const btNode& n, const uint8_t* key) {
  const uint32_t el = t.entryLen;
  uint32_t lo = 0, hi = n.count();
  if (hi > 0 && t.cmp(n.entry(hi - 1, el), key) < 0) return hi;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (t.cmp(n.entry(mid, el), key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

uint32_t btUpperBound(const btTree& t, const btNode& n, const uint8_t* key) {
  const uint32_t el = t.entryLen;
  uint32_t lo = 0, hi = n.count();
  if (hi > 0 && t.cmp(n.entry(hi - 1, el), key) <= 0) return hi;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (t.cmp(n.entry(mid, el), key) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void btInsEntry(const btTree& t, btNode& n, const uint8_t* entry, uint32_t pos) {
  const uint32_t el = t.entryLen;
  const uint32_t count = n.count();
  std::memmove(n.mentry(pos + 1, el), n.entry(pos, el), size_t{count - pos} * el);
  std::memcpy(n.mentry(pos, el), entry, el);
  n.setCount(count + 1, el);
}

void btDelEntry(const btTree& t, btNode& n, uint32_t pos) {
  const uint32_t el = t.entryLen;
  const uint32_t count = n.count();
  std::memmove(n.mentry(pos, el), n.entry(pos + 1, el), size_t{count - pos - 1} * el);
  n.setCount(count - 1, el);
}

namespace {

// Pins node `pid` of `t` writable in `n` for a change of its header (and entries:
// `whole`); false when it cannot be read or is not a node of the tree.
bool btEditNode(const btTree& t, uint32_t pid, btNode& n, bool whole) {
  if (!btLoad(t.handle, pid, n) || !btValid(t, n)) return false;
  if (whole) {
    n.edit();
  } else {
    n.editHead();
  }
  return true;
}

}  // namespace

Result<void> btFreeEmptyLeaf(const btTree& t, const btPath& path, btNode& leaf) {
  if (path.n == 0 || leaf.count() != 0) return {};
  const uint32_t pid = leaf.pageID();
  btNode parent;
  const btPathEntry& up = path.e[path.n - 1];
  if (!btLoad(t.handle, up.nodePID, parent) || !btValid(t, parent) || parent.isLeaf())
    return Fail(Error::Msg(t.loadFailed));
  if (up.childIdx < 0 || uint32_t(up.childIdx) >= parent.count() ||
      btPID(parent.entry(uint32_t(up.childIdx), t.entryLen), t.entryLen) != pid)
    return {};
  parent = {};
  const uint32_t prev = leaf.prePage(), next = leaf.nextPage();
  btNode side;
  if (prev != 0) {
    if (!btEditNode(t, prev, side, false)) return Fail(Error::Msg(t.loadFailed));
    side.setNextPage(next);
  }
  if (next != 0) {
    if (!btEditNode(t, next, side, false)) return Fail(Error::Msg(t.loadFailed));
    side.setPrePage(prev);
  }
  leaf = {};
  t.handle.FreePage(pid);
  // Each inner node on the way up loses the entry of the child freed below it.
  uint32_t freed = pid;
  for (int level = path.n - 1; level >= 0; --level) {
    const btPathEntry& at = path.e[level];
    btNode node;
    if (!btEditNode(t, at.nodePID, node, true)) return Fail(Error::Msg(t.loadFailed));
    const uint32_t i = uint32_t(at.childIdx);
    if (i >= node.count() || btPID(node.entry(i, t.entryLen), t.entryLen) != freed)
      return Fail(Error::Msg(t.loadFailed));
    btDelEntry(t, node, i);
    if (node.count() > 0) return {};
    if (level == 0) {
      // The root lost its last child: the tree is one empty leaf.
      node.ref.mut()[28] = 1;
      node.setPrePage(0);
      node.setNextPage(0);
      return {};
    }
    freed = node.pageID();
    node = {};
    t.handle.FreePage(freed);
  }
  return {};
}

bool btLeftmostKey(const btTree& t, uint32_t nodePID, uint8_t* out) {
  btNode n;
  for (int depth = 0; depth <= MaxDepth; ++depth) {
    if (!btLoad(t.handle, nodePID, n) || !btValid(t, n)) return false;
    if (n.isLeaf()) {
      if (n.count() == 0) {
        std::memset(out, 0, t.sepLen());
        return true;
      }
      std::memcpy(out, n.entry(0, t.entryLen), t.keyLen);
      std::memset(out + t.keyLen, 0, t.sepLen() - t.keyLen);
      return true;
    }
    nodePID = btPID(n.entry(0, t.entryLen), t.entryLen);
  }
  return false;
}

Result<void> btDescend(const btTree& t, uint32_t rootPID, const uint8_t* key, btNode& leaf,
                       btPath& path, btRoute route, bool rootInLeaf) {
  uint32_t pid = rootPID;
  path.n = 0;
  for (bool loaded = rootInLeaf;; loaded = false) {
    if (!loaded && !btLoad(t.handle, pid, leaf)) return Fail(Error::Msg(t.loadFailed));
    if (!btValid(t, leaf)) {
      if (pid == rootPID && t.rootLenMismatch && leaf.entryLen() != t.entryLen)
        return Fail(*t.rootLenMismatch);
      return Fail(damaged(t.loadFailed, pid));
    }
    if (leaf.isLeaf()) return {};
    if (path.n == MaxDepth) return Fail(tooDeep(t.loadFailed));
    uint32_t ci = 0;
    switch (route) {
      case btRoute::LastLE:
        ci = btChildIdx(t, leaf, key);
        break;
      case btRoute::LastLT:
        ci = std::max(btLowerBound(t, leaf, key), 1u) - 1;
        break;
      case btRoute::First:
        ci = 0;
        break;
      case btRoute::Last:
        ci = leaf.count() - 1;
        break;
    }
    path.e[path.n++] = {pid, static_cast<int>(ci)};
    pid = btPID(leaf.entry(ci, t.entryLen), t.entryLen);
  }
}

Result<void> btScan(const btTree& t, uint32_t rootPID, const btBounds& b,
                    util::FunctionRef<bool(const uint8_t*)> visit, btNode& scratch,
                    bool rootInLeaf) {
  if (rootPID == 0) return {};
  const uint32_t el = t.entryLen;
  // Descend to the first leaf in scan order that can hold an entry of the range.
  const uint8_t* from = b.reverse ? b.high : b.low;
  const bool inclusive = b.reverse ? b.includeHigh : b.includeLow;
  btRoute route = b.reverse ? btRoute::Last : btRoute::First;
  if (from != nullptr) {
    // Forward from an inclusive low bound, equal keys may start in an earlier leaf;
    // backward to an exclusive high bound, keys below it may end in one.
    route = (inclusive != b.reverse) ? btRoute::LastLT : btRoute::LastLE;
  }
  btNode& leaf = scratch;
  btPath path;
  if (auto r = btDescend(t, rootPID, from, leaf, path, route, rootInLeaf); !r) return r;

  auto beforeLow = [&](const uint8_t* e) {
    if (b.low == nullptr) return false;
    const int c = t.cmp(e, b.low);
    return c < 0 || (c == 0 && !b.includeLow);
  };
  auto pastHigh = [&](const uint8_t* e) {
    if (b.high == nullptr) return false;
    const int c = t.cmp(e, b.high);
    return c > 0 || (c == 0 && !b.includeHigh);
  };

  // The position in the first leaf: forward the first entry in range, backward one
  // past the last.
  uint32_t i;
  if (b.reverse) {
    i = from == nullptr ? leaf.count()
                        : (inclusive ? btUpperBound(t, leaf, from) : btLowerBound(t, leaf, from));
  } else {
    i = from == nullptr ? 0
                        : (inclusive ? btLowerBound(t, leaf, from) : btUpperBound(t, leaf, from));
  }
  util::ChainGuard guard(leaf.pageID());
  for (;;) {
    if (b.reverse) {
      for (; i > 0; --i) {
        const uint8_t* e = leaf.entry(i - 1, el);
        if (beforeLow(e)) return {};
        if (!visit(e)) return {};
      }
    } else {
      for (const uint32_t n = leaf.count(); i < n; ++i) {
        const uint8_t* e = leaf.entry(i, el);
        if (pastHigh(e)) return {};
        if (!visit(e)) return {};
      }
    }
    const uint32_t fromPID = leaf.pageID();
    const uint32_t next = b.reverse ? leaf.prePage() : leaf.nextPage();
    if (next == 0) return {};
    if (!guard.Visit(next))
      return Fail(Error::Format("%s: leaf links loop back to page %u", t.loadFailed, next));
    if (!btLoad(t.handle, next, leaf)) return Fail(Error::Msg(t.loadFailed));
    // Going backward, the previous leaf must name the one we came from as its next:
    // a split whose following leaf could not be updated leaves that leaf's PrePage
    // behind, and following it would skip the new leaf.
    if (!btValid(t, leaf) || !leaf.isLeaf() || (b.reverse && leaf.nextPage() != fromPID))
      return Fail(damaged(t.loadFailed, next));
    i = b.reverse ? leaf.count() : 0;
  }
}

uint32_t btNewRoot(const btTree& t, const uint8_t* entry) {
  btNode leaf = btNew(t, true);
  btInsEntry(t, leaf, entry, 0);
  return leaf.pageID();
}

Result<uint32_t> btInsertAt(const btTree& t, uint32_t rootPID, const btPath& path, btNode& leaf,
                            const uint8_t* entry, uint32_t ip) {
  const uint32_t el = t.entryLen;
  // The leaf changes from entry ip on (and in its header), split or not.
  const uint32_t changedFrom = page::IndexHeadSize + ip * el;
  if (leaf.useSize() + el <= page::SplitThreshold()) {
    leaf.editFrom(changedFrom);
    btInsEntry(t, leaf, entry, ip);
    return rootPID;
  }

  // Split the leaf: of the Count + 1 entries (the new one at ip), the new leaf takes
  // the upper half.
  const uint32_t total = leaf.count() + 1;
  uint32_t mid = total / 2;
  if (t.keepEqualRunsLeft) {
    while (mid < total - 1 &&
           t.cmp(listEntry(leaf, el, entry, ip, mid - 1), listEntry(leaf, el, entry, ip, mid)) >= 0)
      ++mid;
  }
  btNode right = btNew(t, true);
  for (uint32_t j = mid; j < total; ++j)
    std::memcpy(right.mentry(j - mid, el), listEntry(leaf, el, entry, ip, j), el);
  right.setCount(total - mid, el);
  leaf.editFrom(changedFrom);
  if (ip < mid) {
    // The left leaf keeps list entries 0..mid-1, the new entry among them.
    std::memmove(leaf.mentry(ip + 1, el), leaf.entry(ip, el), size_t{mid - 1 - ip} * el);
    std::memcpy(leaf.mentry(ip, el), entry, el);
  }
  leaf.setCount(mid, el);

  const uint32_t leftPID = leaf.pageID();
  const uint32_t rightPID = right.pageID();
  const uint32_t next = leaf.nextPage();
  right.setNextPage(next);
  right.setPrePage(leftPID);
  leaf.setNextPage(rightPID);
  if (next != 0) {
    // The following leaf now follows the new one; left as it is if it cannot be read.
    btNode follow;
    if (btLoad(t.handle, next, follow)) {
      follow.editHead();
      follow.setPrePage(rightPID);
    }
  }

  std::array<uint8_t, MaxEntryLen> sep{};
  std::memcpy(sep.data(), right.entry(0, el), t.keyLen);  // the new leaf's first key
  return btPromote(t, rootPID, path, leftPID, sep.data(), rightPID);
}

uint32_t btBuild(const btTree& t, util::FunctionRef<const uint8_t*()> next,
                 util::FunctionRef<void()> idle) {
  const uint32_t el = t.entryLen;
  const uint32_t perPage = (page::PageSize - IndexHeadSize) / el;
  // One inner entry (separator, then child) per node of the level being built.
  std::vector<uint8_t> level;
  auto addChild = [&](const uint8_t* firstKey, uint32_t keyLen, uint32_t pid) {
    const size_t at = level.size();
    level.resize(at + el, 0);
    std::memcpy(level.data() + at, firstKey, keyLen);
    btSetPID(level.data() + at, el, pid);
  };

  // The leaves, full but the last, each linked to its neighbours.
  const uint8_t* e = next();
  if (e == nullptr) return 0;
  uint32_t pid = t.handle.NewPage();
  uint32_t prev = 0;
  while (e != nullptr) {
    uint32_t following = 0;
    {
      btNode leaf = btNewAt(t, pid, true);
      uint32_t n = 0;
      for (; n < perPage && e != nullptr; ++n, e = next()) std::memcpy(leaf.mentry(n, el), e, el);
      leaf.setCount(n, el);
      leaf.setPrePage(prev);
      if (e != nullptr) following = t.handle.NewPage();
      leaf.setNextPage(following);
      addChild(leaf.entry(0, el), t.keyLen, pid);
    }
    idle();
    prev = pid;
    pid = following;
  }

  // The inner levels, up to a single node: the root.
  const uint32_t perInner = perPage - 1;
  while (level.size() > el) {
    const std::vector<uint8_t> below = std::move(level);
    level.clear();
    const size_t children = below.size() / el;
    const size_t nodes = (children + perInner - 1) / perInner;
    size_t from = 0;
    for (size_t i = 0; i < nodes; ++i) {
      // Even shares, so that no node is left with a single child.
      const size_t take = (children - from) / (nodes - i);
      const uint32_t inner = t.handle.NewPage();
      {
        btNode node = btNewAt(t, inner, false);
        std::memcpy(node.mentry(0, el), below.data() + from * el, take * el);
        node.setCount(static_cast<uint32_t>(take), el);
        addChild(node.entry(0, el), t.sepLen(), inner);
      }
      idle();
      from += take;
    }
  }
  return btPID(level.data(), el);
}

}  // namespace vexa::btree
