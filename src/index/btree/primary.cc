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
  leaf.edit();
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
  if (rootPID == 0) return std::nullopt;
  btNode leaf;
  btPath path;
  auto ip = findKey(pkTree(handle), rootPID, key, leaf, path);
  if (!ip) return Fail(ip.error());
  if (!*ip) return std::nullopt;
  return btPID(leaf.entry(**ip, PKEntryLen), PKEntryLen);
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

uint32_t BTreePKBuild(const page::HandleDb& handle, util::FunctionRef<const uint8_t*()> next,
                      util::FunctionRef<void()> idle) {
  return btBuild(pkTree(handle), next, idle);
}

}  // namespace vexa::btree
