// Long values: how a text or blob column (type codes 13 and 14) keeps a value of any
// length up to MaxLongValueSize in a fixed 16-byte slot.
//
// File format. The slot, integers big-endian:
//   0  u32  Length   the value's length in bytes
//   4  12   when Length <= 12: the value, then zeros (inline)
//   4  u32  First    when Length > 12: 0 = the value lies in the row's own tail;
//                    else the first page of the value's overflow chain
//   8  u32  Offset   tail only: where the value starts, counted from the row's
//                    version byte; 0 in a chained slot
//   12 u32  zero
// A row's slots keep their widths: the tail, the bytes of the values kept in the row,
// follows the last slot, value after value in slot order. A value goes to the tail
// while the encoded row stays within MaxLocalRowLen bytes; a longer one goes to a
// chain of its own.
//
// Overflow page (page type 8, ValueOverflowPage), after the 20-byte page header:
//   PrePage   the chain's previous page, 0 on the first
//   NextPage  the chain's next page, 0 on the last
//   UseSize   20 + the value bytes the page holds: every page but the last is full
//             (OverflowPageBytes of them)
//   20..      the value's bytes
// A chain belongs to one slot of one row; no page is shared. A reader knows from the
// slot's length how many pages and bytes to expect, and refuses any chain that
// disagrees (ErrLongValueDamaged) rather than return part of a value.
//
// Thread-safety: the functions hold no state; page access is the handle's (callers
// hold the database lock).
#ifndef VEXA_CATALOG_LONG_VALUE_H_
#define VEXA_CATALOG_LONG_VALUE_H_

#include <cstdint>
#include <span>

#include "src/catalog/field_types.h"
#include "src/storage/page.h"
#include "src/util/error.h"
#include "src/util/function_ref.h"

namespace vexa::core {

inline constexpr uint16_t LongSlotSize = 16;
// The longest value kept inside the slot itself.
inline constexpr uint32_t LongInlineLimit = 12;
// The longest text or blob value (16 MiB).
inline constexpr uint32_t MaxLongValueSize = 16u * 1024 * 1024;
// A row keeps long values in its tail while the encoded row stays within this many
// bytes (a quarter page: short rows, four and more to a data page).
inline constexpr uint32_t MaxLocalRowLen = 4096;
// Value bytes on one overflow page: as many as let the page's used prefix fit one
// log page when a commit logs it (16333 bytes: a page of 16384 less the log chain's
// first-page header and an entry's id, length and checksum), so that a chain costs one
// log page per page, not two.
inline constexpr uint32_t OverflowPageBytes = 16333 - page::PageHdrSize;

// Where a slot says its value lies.
enum class LongPlace : uint8_t { Inline, Tail, Chain };

struct LongRef {
  uint32_t length = 0;
  LongPlace place = LongPlace::Inline;
  uint32_t where = 0;  // tail: offset in the row; chain: first page
};

// Reads a slot (LongSlotSize bytes).
LongRef ParseLongSlot(std::span<const uint8_t> slot);
// Writes a slot: the value itself (at most LongInlineLimit bytes).
void PutInlineSlot(uint8_t* slot, std::span<const uint8_t> value);
// Writes a slot whose value lies in the row's tail at `offset`.
void PutTailSlot(uint8_t* slot, uint32_t length, uint32_t offset);
// Writes a slot whose value lies in the chain starting at `firstPage`.
void PutChainSlot(uint8_t* slot, uint32_t length, uint32_t firstPage);

// The number of overflow pages a value of `length` bytes takes in a chain.
inline uint32_t ChainPages(uint32_t length) {
  return (length + OverflowPageBytes - 1) / OverflowPageBytes;
}

// Stores `value` in a new chain of overflow pages; the first page's id. Fails with
// ErrNoPageLeft when allocation runs out (the pages taken so far leak until the
// operation is undone).
Result<uint32_t> WriteChain(const page::HandleDb& handle, std::span<const uint8_t> value);

// Calls `onPage` with each page of the chain that starts at `first` and must hold
// `length` bytes, and with the value bytes it holds, in order. ErrLongValueDamaged,
// naming the page, when a page cannot be read, is not an overflow page, does not name
// itself or its predecessor, holds another count of bytes than expected, or when the
// chain ends early or goes on past the value's last page.
using ChainPageFn = util::FunctionRef<void(uint32_t, std::span<const uint8_t>)>;
Result<void> WalkChain(const page::HandleDb& handle, uint32_t first, uint32_t length,
                       ChainPageFn onPage);

// The value of a text or blob slot of `encodedRow` into `out` (whose storage is
// reused). ErrLongValueDamaged for a tail that lies outside the row or a broken
// chain; `out` is then unspecified.
Result<void> ReadLongValue(const page::HandleDb& handle, std::span<const uint8_t> encodedRow,
                           std::span<const uint8_t> slot, types::Bytes& out);

}  // namespace vexa::core

#endif  // VEXA_CATALOG_LONG_VALUE_H_
