// A field's value read in place from its stored slot, as a field of a given kind
// reads the decoded column (scalarOf in src/model/convert_back.h): integer slots
// big-endian, sign- or zero-extended by the field's kind; float slots through their
// ordered form; text up to its first zero byte; byte sequences without their
// trailing zeros. Used by the conditions tested on stored rows and by the records
// built straight from stored rows, so that neither decodes a row first.
//
// Thread-safety: pure functions.
#ifndef VEXA_QUERY_SLOT_VIEW_H_
#define VEXA_QUERY_SLOT_VIEW_H_

#include <cstdint>
#include <span>

#include <vexa/describe.h>
#include "src/catalog/field_types.h"

namespace vexa {

// The value of one slot as a kind reads it: `i` for signed integer kinds, `u` for
// unsigned ones and bool (0 or 1), `d` for floats, `bytes` (a view of the slot) for
// text and byte sequences.
struct SlotView {
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::span<const uint8_t> bytes;
};

// Slot `slot` of stored type `t` read as a field of kind `kind` reads it.
SlotView readSlot(types::FieldType t, std::span<const uint8_t> slot, Kind kind);

}  // namespace vexa

#endif  // VEXA_QUERY_SLOT_VIEW_H_
