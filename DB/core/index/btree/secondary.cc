/*
 * Inserts one entry into a secondary B-tree whose entries are a key followed by eight trailing
 * bytes: it descends to a leaf, finds the slot and inserts there.
 */
#include "DB/core/index/btree/secondary.h"

#include "DB/core/index/btree/node.h"

namespace vexa::btree {

Result<uint32_t> SBTInsert(uint32_t rootPID, std::span<const uint8_t> entry,
                           const page::HandleDb& handle) {
  if (entry.size() < 8 || entry.size() > MaxEntryLen) return Fail(ErrEntryLenRange);
  const auto el = static_cast<uint16_t>(entry.size());
  // Only the first el - 8 bytes order the entries, so a 20-byte entry is compared by its first 12.
  // The length check above keeps the subtraction from wrapping.
  const btTree t{handle,
                 page::IndexTypeBTree,
                 el,
                 static_cast<uint16_t>(el - 8),
                 false,
                 "sbt load failed",
                 "sbt parent load failed",
                 &ErrEntryLenMismatch};
  if (rootPID == 0) return btNewRoot(t, entry.data());

  btNode leaf;
  btPath path;
  if (auto r = btDescend(t, rootPID, entry.data(), leaf, path); !r) return Fail(r.error());
  // After every entry with an equal key: equal keys keep their insertion order.
  const uint32_t ip = btUpperBound(t, leaf, entry.data());
  return btInsertAt(t, rootPID, path, leaf, entry.data(), ip);
}

}  // namespace vexa::btree
