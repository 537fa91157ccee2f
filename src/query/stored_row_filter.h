// A query's conditions tested on a row's stored bytes, before any of it is decoded.
//
// Each condition's column is found in the row by the row's own schema version
// (core::RowDecoder::Locate, remembered for the version and length of the last row,
// which the rows of a table mostly share) and its slot is read in place as the
// field's kind reads it: integer slots big-endian, sign- or zero-extended by the
// field; float slots through their ordered form; text up to its first zero byte,
// byte sequences without their trailing zeros; a text or blob column's whole value
// (from its slot, the row's tail or its overflow chain). A row without the column (written
// before it was added, or dropped since) reads as the field's zero; a row that holds
// it but cannot decode it there meets no condition on it. A nullable column's
// presence byte is looked at first: a null meets "is null" only (as does a row
// written before the column was added). The outcome is exactly that of matches() on
// the decoded row (conditions.h); nothing is allocated per row.
//
// Thread-safety: a filter is used by one read on one thread.
#ifndef VEXA_QUERY_STORED_ROW_FILTER_H_
#define VEXA_QUERY_STORED_ROW_FILTER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/catalog/row.h"
#include "src/query/conditions.h"
#include "src/query/slot_view.h"

namespace vexa {

class StoredRowFilter {
 public:
  StoredRowFilter(const core::Table& t, const std::vector<Cond>& conds);

  // Whether the stored row (8-byte prefix, then the encoded row; at least 8 bytes)
  // meets every condition. A damaged row (no version byte, or a version the table
  // does not have) passes, so that decoding it reports the damage as before.
  bool Passes(std::span<const uint8_t> stored);

 private:
  struct Test {
    const Cond* cond;
    int position;    // -1: no row holds the column (none, or dropped now)
    SlotView value;  // the condition's value
    bool nullable;   // the column may hold a null
  };
  // Where each test's slot lies in rows of one version and length.
  void place(std::span<const uint8_t> row);

  const core::Table& table_;
  core::RowDecoder decoder_;
  std::vector<Test> tests_;
  std::vector<std::optional<core::RowDecoder::Place>> places_;
  // Per test, the width of an integer slot compared in place (0: read as a value).
  std::vector<uint8_t> widths_;
  int placedVersion_ = -1;
  size_t placedLength_ = 0;
  bool unknownVersion_ = false;
  // The value of the text or blob column last tested (reused from row to row).
  types::Bytes long_;
};

}  // namespace vexa

#endif  // VEXA_QUERY_STORED_ROW_FILTER_H_
