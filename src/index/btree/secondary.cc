#include "src/index/btree/secondary.h"

#include <cstring>

#include "src/index/btree/node.h"
#include "src/util/chain_guard.h"

namespace vexa::btree {

namespace {

btTree sbtTree(const page::HandleDb& handle, uint16_t el) {
  return btTree{handle,
                page::IndexTypeBTree,
                el,
                static_cast<uint16_t>(el - 8),
                false,
                "sbt load failed",
                "sbt parent load failed",
                &ErrEntryLenMismatch};
}

}  // namespace

Result<uint32_t> SBTInsert(uint32_t rootPID, std::span<const uint8_t> entry,
                           const page::HandleDb& handle) {
  if (entry.size() < 8 || entry.size() > MaxEntryLen) return Fail(ErrEntryLenRange);
  const auto el = static_cast<uint16_t>(entry.size());
  const btTree t = sbtTree(handle, el);
  if (rootPID == 0) return btNewRoot(t, entry.data());

  btNode leaf;
  btPath path;
  if (auto r = btDescend(t, rootPID, entry.data(), leaf, path); !r) return Fail(r.error());
  // After every entry with an equal key: equal keys keep their insertion order.
  const uint32_t ip = btUpperBound(t, leaf, entry.data());
  return btInsertAt(t, rootPID, path, leaf, entry.data(), ip);
}

namespace {

// Loads the root into `scratch` and returns the tree's entry length.
Result<uint16_t> rootEntryLen(const page::HandleDb& handle, uint32_t rootPID, btNode& scratch) {
  if (!btLoad(handle, rootPID, scratch)) return Fail(Error::Msg("sbt load failed"));
  const uint16_t el = scratch.entryLen();
  if (el < 8 || el > MaxEntryLen)
    return Fail(Error::Format("sbt load failed: page %u is not a valid node", rootPID));
  return el;
}

}  // namespace

Result<bool> SBTRemove(uint32_t rootPID, std::span<const uint8_t> entry,
                       const page::HandleDb& handle) {
  if (rootPID == 0) return false;
  btNode leaf;
  auto rootLen = rootEntryLen(handle, rootPID, leaf);
  if (!rootLen) return Fail(rootLen.error());
  if (*rootLen != entry.size()) return Fail(ErrEntryLenMismatch);
  const uint16_t el = *rootLen;
  const btTree t = sbtTree(handle, el);
  btPath path;
  // A run of equal keys may begin in a leaf before the one the key routes to.
  if (auto r = btDescend(t, rootPID, entry.data(), leaf, path, btRoute::LastLT, true); !r)
    return Fail(r.error());
  const uint32_t reached = leaf.pageID();
  util::ChainGuard guard(reached);
  // Within the run of the key (found by halving) only primary-key numbers are
  // compared: equal keys stand in insertion order, not by number.
  const uint8_t* pk = entry.data() + t.keyLen;
  for (;;) {
    const uint32_t end = btUpperBound(t, leaf, entry.data());
    for (uint32_t i = btLowerBound(t, leaf, entry.data()); i < end; ++i) {
      if (std::memcmp(leaf.entry(i, el) + t.keyLen, pk, 8) == 0) {
        // The entries from i on move down one place.
        leaf.editFrom(page::IndexHeadSize + i * el);
        btDelEntry(t, leaf, i);
        // Only the leaf the descent reached has its parent on the path.
        if (leaf.pageID() == reached) {
          if (auto r = btFreeEmptyLeaf(t, path, leaf); !r) return Fail(r.error());
        }
        return true;
      }
    }
    if (end < leaf.count()) return false;  // the run ends in this leaf
    const uint32_t next = leaf.nextPage();
    if (next == 0) return false;
    if (!guard.Visit(next))
      return Fail(Error::Format("%s: leaf links loop back to page %u", t.loadFailed, next));
    if (!btLoad(handle, next, leaf) || !btValid(t, leaf) || !leaf.isLeaf())
      return Fail(Error::Msg(t.loadFailed));
  }
}

Result<void> SBTCheckEntryLen(const page::HandleDb& handle, uint32_t rootPID, size_t entryLen) {
  if (entryLen < 8 || entryLen > MaxEntryLen) return Fail(ErrEntryLenRange);
  if (rootPID == 0) return {};
  btNode root;
  auto el = rootEntryLen(handle, rootPID, root);
  if (!el) return Fail(el.error());
  if (*el != entryLen) return Fail(ErrEntryLenMismatch);
  return {};
}

Result<void> SBTScan(const page::HandleDb& handle, uint32_t rootPID, std::span<const uint8_t> low,
                     std::span<const uint8_t> high, bool includeLow, bool includeHigh, bool reverse,
                     util::FunctionRef<bool(std::span<const uint8_t>)> visit) {
  if (rootPID == 0) return {};
  // The root tells the tree's entry length; the scan starts from its image.
  btNode scratch;
  auto rootLen = rootEntryLen(handle, rootPID, scratch);
  if (!rootLen) return Fail(rootLen.error());
  const uint16_t el = *rootLen;
  const btTree t = sbtTree(handle, el);
  if ((!low.empty() && low.size() != t.keyLen) || (!high.empty() && high.size() != t.keyLen))
    return Fail(ErrEntryLenMismatch);
  const btBounds b{low.empty() ? nullptr : low.data(), high.empty() ? nullptr : high.data(),
                   includeLow, includeHigh, reverse};
  auto entry = [&](const uint8_t* e) { return visit(std::span<const uint8_t>(e, el)); };
  return btScan(t, rootPID, b, entry, scratch, true);
}

Result<uint32_t> SBTBuild(const page::HandleDb& handle, size_t entryLen,
                          util::FunctionRef<const uint8_t*()> next,
                          util::FunctionRef<void()> idle) {
  if (entryLen < 8 || entryLen > MaxEntryLen) return Fail(ErrEntryLenRange);
  return btBuild(sbtTree(handle, static_cast<uint16_t>(entryLen)), next, idle);
}

}  // namespace vexa::btree
