// WalkTree: reads a B+tree straight from a MemPages store (without counting reads)
// and checks its shape, for tests of the primary-key and secondary trees.
//
// Checked: every node's header (Type 5, the expected IndexType and EntryLen, UseSize
// = 32 + Count * EntryLen, reserved bytes zero, Count >= 1), every node's keys in
// order, every subtree's keys within its separators (a key below the first separator
// is allowed only in the first child), all leaves at one depth, leaf links that
// match the left-to-right order, and inner nodes without links. Keys are the first
// keyLen bytes of an entry; with `distinct` keys must strictly ascend.
// Not thread-safe.
#ifndef VEXA_TESTUTIL_BTREE_WALK_H_
#define VEXA_TESTUTIL_BTREE_WALK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "testutil/mem_pages.h"

namespace vexa::testutil {

struct TreeWalk {
  std::vector<std::vector<uint8_t>> entries;  // leaf entries, left to right
  std::vector<uint32_t> leaves;               // leaf pages, left to right
  std::vector<uint32_t> inner;                // inner pages, root first
  int depth = 0;                              // levels, 1 for a lone root leaf
  std::string problem;                        // the first failed check, or empty
};

TreeWalk WalkTree(const MemPages& mem, uint32_t root, uint8_t indexType, uint16_t entryLen,
                  size_t keyLen, bool distinct);

}  // namespace vexa::testutil

#endif  // VEXA_TESTUTIL_BTREE_WALK_H_
