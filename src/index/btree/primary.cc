#include "src/index/btree/primary.h"

#include <algorithm>
#include <array>

#include "src/index/btree/node.h"
#include "src/index/datapage/data_page.h"

namespace vexa::btree {

namespace {

constexpr uint16_t kKeyLen = 8;

btTree pkTree(const page::HandleDb& handle) {
  return btTree{handle, page::IndexTypePrimary, PKEntryLen,           kKeyLen,
                true,   "load failed",          "parent load failed", nullptr};
}

// The tree key: the first 8 bytes of `key`, zero-filled when it is shorter.
std::array<uint8_t, kKeyLen> pkKey(std::span<const uint8_t> key) {
  std::array<uint8_t, kKeyLen> k{};
  std::copy_n(key.begin(), std::min<size_t>(key.size(), kKeyLen), k.begin());
  return k;
}

}  // namespace

Result<PKInsertResult> BTreePKInsertRow(
    uint32_t rootPID, std::span<const uint8_t> key, const page::HandleDb& handle,
    util::FunctionRef<Result<uint32_t>(uint32_t)> pickDataPage) {
  const btTree t = pkTree(handle);
  const auto k = pkKey(key);
  std::array<uint8_t, PKEntryLen> entry{};
  std::copy(k.begin(), k.end(), entry.begin());

  if (rootPID == 0) {
    auto dp = pickDataPage(0);
    if (!dp) return Fail(dp.error());
    btSetPID(entry.data(), PKEntryLen, *dp);
    return PKInsertResult{btNewRoot(t, entry.data()), 0, false};
  }

  btNode leaf;
  btPath path;
  if (auto r = btDescend(t, rootPID, k.data(), leaf, path); !r) return Fail(r.error());
  const uint32_t count = leaf.count();
  const uint32_t ip = btLowerBound(t, leaf, k.data());
  if (ip < count && t.cmp(leaf.entry(ip, PKEntryLen), k.data()) == 0)
    return PKInsertResult{rootPID, btPID(leaf.entry(ip, PKEntryLen), PKEntryLen), true};

  const uint32_t last = count == 0 ? 0 : btPID(leaf.entry(count - 1, PKEntryLen), PKEntryLen);
  auto dp = pickDataPage(last);
  if (!dp) return Fail(dp.error());
  btSetPID(entry.data(), PKEntryLen, *dp);
  auto root = btInsertAt(t, rootPID, path, leaf, entry.data(), ip);
  if (!root) return Fail(root.error());
  return PKInsertResult{*root, 0, false};
}

Result<PKInsertResult> BTreePKInsert(uint32_t rootPID, std::span<const uint8_t> key, uint32_t dpID,
                                     const page::HandleDb& handle) {
  return BTreePKInsertRow(rootPID, key, handle, [dpID](uint32_t) { return dpID; });
}

Result<bool> BTreePKMoveRow(uint32_t rootPID, std::span<const uint8_t> key,
                            const page::HandleDb& handle,
                            util::FunctionRef<Result<uint32_t>(uint32_t)> pickDataPage) {
  if (rootPID == 0) return false;
  const btTree t = pkTree(handle);
  const auto k = pkKey(key);
  btNode leaf;
  btPath path;
  if (auto r = btDescend(t, rootPID, k.data(), leaf, path); !r) return Fail(r.error());
  const uint32_t count = leaf.count();
  const uint32_t ip = btLowerBound(t, leaf, k.data());
  if (ip >= count || t.cmp(leaf.entry(ip, PKEntryLen), k.data()) != 0) return false;
  auto dp = pickDataPage(btPID(leaf.entry(count - 1, PKEntryLen), PKEntryLen));
  if (!dp) return Fail(dp.error());
  // The entry's page number alone changes.
  leaf.editRange(page::IndexHeadSize + ip * PKEntryLen + kKeyLen, 4);
  btSetPID(leaf.mentry(ip, PKEntryLen), PKEntryLen, *dp);
  return true;
}

std::optional<uint32_t> FindLastLeafDP(const page::HandleDb& handle, uint32_t rootPID,
                                       uint32_t rowSize, std::span<const uint8_t> key) {
  if (rootPID == 0) return std::nullopt;
  const btTree t = pkTree(handle);
  const auto k = pkKey(key);
  btNode leaf;
  btPath path;
  if (!btDescend(t, rootPID, k.data(), leaf, path)) return std::nullopt;
  const uint32_t count = leaf.count();
  if (count == 0) return std::nullopt;
  const uint32_t dpID = btPID(leaf.entry(count - 1, PKEntryLen), PKEntryLen);
  auto dp = datapage::DataPage::Load(handle, dpID);
  if (!dp || dp->IsFull(rowSize)) return std::nullopt;
  return dpID;
}

namespace {

// Descends the tree at `rootPID` (not 0) to the leaf `key` routes to, pinned in
// `leaf` with the inner nodes in `path`; the position of the key's entry there, or
// none when the tree does not hold the key.
Result<std::optional<uint32_t>> findKey(const btTree& t, uint32_t rootPID,
                                        std::span<const uint8_t> key, btNode& leaf, btPath& path) {
  const auto k = pkKey(key);
  if (auto r = btDescend(t, rootPID, k.data(), leaf, path); !r) return Fail(r.error());
  const uint32_t ip = btLowerBound(t, leaf, k.data());
  if (ip < leaf.count() && t.cmp(leaf.entry(ip, PKEntryLen), k.data()) == 0) return ip;
  return std::nullopt;
}

}  // namespace

Result<std::optional<uint32_t>> BTreePKFind(const page::HandleDb& handle, uint32_t rootPID,
                                            std::span<const uint8_t> key) {
  return PKFinder(handle, rootPID).Find(pkKey(key));
}

Result<bool> BTreePKRemove(const page::HandleDb& handle, uint32_t rootPID,
                           std::span<const uint8_t> key, uint32_t dpID) {
  if (rootPID == 0) return false;
  const btTree t = pkTree(handle);
  btNode leaf;
  btPath path;
  auto ip = findKey(t, rootPID, key, leaf, path);
  if (!ip) return Fail(ip.error());
  if (!*ip || btPID(leaf.entry(**ip, PKEntryLen), PKEntryLen) != dpID) return false;
  leaf.edit();
  btDelEntry(t, leaf, **ip);
  if (auto r = btFreeEmptyLeaf(t, path, leaf); !r) return Fail(r.error());
  return true;
}

Result<void> BTreePKScan(const page::HandleDb& handle, uint32_t rootPID,
                         std::span<const uint8_t> low, std::span<const uint8_t> high,
                         bool includeLow, bool includeHigh, bool reverse,
                         util::FunctionRef<bool(const uint8_t*)> visit) {
  const btTree t = pkTree(handle);
  const auto lo = pkKey(low), hi = pkKey(high);
  const btBounds b{low.empty() ? nullptr : lo.data(), high.empty() ? nullptr : hi.data(),
                   includeLow, includeHigh, reverse};
  btNode scratch;
  return btScan(t, rootPID, b, visit, scratch);
}

namespace {

uint64_t entryKey(const btNode& n, uint32_t i) { return util::LoadBE64(n.entry(i, PKEntryLen)); }

// The first entry of `n` whose key is not below `k` (above it with `upper`), as
// btLowerBound (btUpperBound) gives it, touching fewer of the node's lines: primary
// keys are mostly dense, so the search starts where `k` lies between the first and
// last keys and widens from there until it brackets the answer, then halves.
uint32_t pkBound(const btNode& n, uint64_t k, bool upper) {
  const uint32_t count = n.count();
  auto before = [&](uint32_t i) {
    const uint64_t e = entryKey(n, i);
    return upper ? e <= k : e < k;
  };
  if (count == 0 || !before(0)) return 0;
  if (before(count - 1)) return count;
  // Entry 0 lies before the answer and entry count - 1 does not.
  const uint64_t first = entryKey(n, 0), last = entryKey(n, count - 1);
  uint32_t guess = 0;
  if (last > first && k > first) {
    const auto at = static_cast<unsigned __int128>(k - first) * (count - 1) / (last - first);
    guess = static_cast<uint32_t>(std::min<unsigned __int128>(at, count - 1));
  }
  uint32_t lo = 0, hi = count - 1;
  if (before(guess)) {
    lo = guess;
    for (uint32_t step = 1;; step *= 2) {
      const uint32_t next = lo + std::min(step, count - 1 - lo);
      if (next == count - 1 || !before(next)) {
        hi = next;
        break;
      }
      lo = next;
    }
  } else {
    hi = guess;
    for (uint32_t step = 1;; step *= 2) {
      const uint32_t next = hi - std::min(step, hi);
      if (next == 0 || before(next)) {
        lo = next;
        break;
      }
      hi = next;
    }
  }
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    (before(mid) ? lo : hi) = mid;
  }
  return hi;
}

}  // namespace

bool PKFinder::descend(uint64_t k) {
  const btTree t = pkTree(handle_);
  int d = depth_;
  while (d > 0 && !levels_[d - 1].holds(k)) --d;
  if (d == 0) {
    if (!btLoad(handle_, root_, levels_[0].node)) return false;
    levels_[0].low = 0;
    levels_[0].last = true;
    d = 1;
  }
  depth_ = 0;  // set again once a leaf is reached
  for (;;) {
    Level& at = levels_[d - 1];
    if (!btValid(t, at.node)) return false;
    if (at.node.isLeaf()) break;
    if (d == kLevels) return false;
    // The child routed to takes the keys of this level from its separator (all
    // below it for the first child) up to the next separator (all above it for the
    // last child).
    const uint32_t ci = std::max(pkBound(at.node, k, true), 1u) - 1;
    const bool lastChild = ci + 1 == at.node.count();
    Level& child = levels_[d];
    child.low = ci == 0 ? at.low : std::max(at.low, entryKey(at.node, ci));
    child.last = at.last && lastChild;
    child.high = lastChild ? at.high
                 : at.last ? entryKey(at.node, ci + 1)
                           : std::min(at.high, entryKey(at.node, ci + 1));
    if (!btLoad(handle_, btPID(at.node.entry(ci, PKEntryLen), PKEntryLen), child.node))
      return false;
    ++d;
  }
  depth_ = d;
  return true;
}

Result<std::optional<uint32_t>> PKFinder::Find(std::span<const uint8_t, 8> key) {
  if (root_ == 0) return std::nullopt;
  const btTree t = pkTree(handle_);
  const uint64_t k = util::LoadBE64(key.data());
  const btNode* leaf = nullptr;
  btNode fallback;
  if (descend(k)) {
    leaf = &levels_[depth_ - 1].node;
  } else {
    // The descent of the whole tree, for its error (or a tree deeper than kept).
    depth_ = 0;
    btPath path;
    if (auto r = btDescend(t, root_, key.data(), fallback, path); !r) return Fail(r.error());
    leaf = &fallback;
  }
  const uint32_t ip = pkBound(*leaf, k, false);
  if (ip < leaf->count() && entryKey(*leaf, ip) == k)
    return btPID(leaf->entry(ip, PKEntryLen), PKEntryLen);
  return std::nullopt;
}

uint32_t BTreePKBuild(const page::HandleDb& handle, util::FunctionRef<const uint8_t*()> next,
                      util::FunctionRef<void()> idle) {
  return btBuild(pkTree(handle), next, idle);
}

}  // namespace vexa::btree
