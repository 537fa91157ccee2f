#include "src/storage/undo_journal.h"

#include <algorithm>
#include <cstring>

#include "src/storage/buffer_pool.h"

namespace vexa::pool {

using page::PageSize;

void UndoJournal::BeginTxn() {
  txn_ = true;
  ++txnEpoch_;
  txnPages_ = 0;
}

void UndoJournal::EndTxn() {
  txn_ = false;
  notes_.clear();
  arena_.clear();
}

size_t UndoJournal::BeginOp() {
  ++ops_;
  ++opEpoch_;
  return notes_.size();
}

void UndoJournal::EndOp(size_t mark, bool undone) {
  --ops_;
  if (undone && mark < notes_.size()) {
    arena_.resize(notes_[mark].at);
    notes_.resize(mark);
  }
  if (!txn_ && ops_ == 0) {
    notes_.clear();
    arena_.clear();
  }
}

void UndoJournal::keep(Frame* f, uint32_t pageID, Kind kind, uint32_t off, uint32_t len,
                       uint32_t zeroOff, uint32_t zeroLen) {
  const size_t at = arena_.size();
  if (kind == Kind::Bytes || kind == Kind::Installed) {
    arena_.insert(arena_.end(), f->data + off, f->data + off + len);
  }
  notes_.push_back(Note{f, pageID, kind, off, len, zeroOff, zeroLen, at});
}

void UndoJournal::keepDirty(Frame* f, uint32_t pageID, page::Change change) {
  const uint32_t now = page::UseSizeOf(f->data);
  if (now < page::PageHdrSize || now > PageSize) {
    keep(f, pageID, Kind::Bytes, 0, PageSize);
    f->undoWhole = true;
    return;
  }
  // Bytes that were meaningful when a scope began stay meaningful to its undo even
  // where the page has shrunk since (a split, a removed entry): they are kept too.
  uint32_t use = std::max(now, f->undoUseOp);
  if (txn_) use = std::max(use, f->undoUseTxn);
  use = std::min(use, PageSize);
  if (change.whole()) {
    keep(f, pageID, Kind::Bytes, 0, use, use, PageSize - use);
    f->undoWhole = true;
    return;
  }
  // The head, the promised bytes below `use` and the zeros past it, in as few notes
  // as the ranges allow (one for an append: the head and the zeros).
  const uint32_t from = std::max(change.From, page::ChangeHeadSize);
  const uint32_t to = std::min(change.To, PageSize);
  const uint32_t below = std::min(to, use);
  const uint32_t past = std::max(use, from);
  const uint32_t zeros = to > past ? to - past : 0;
  if (from >= below) {
    keep(f, pageID, Kind::Bytes, 0, page::ChangeHeadSize, past, zeros);
  } else if (from == page::ChangeHeadSize) {
    keep(f, pageID, Kind::Bytes, 0, below, past, zeros);
  } else {
    keep(f, pageID, Kind::Bytes, 0, page::ChangeHeadSize);
    keep(f, pageID, Kind::Bytes, from, below - from, past, zeros);
  }
}

void UndoJournal::Record(Frame* f, uint32_t pageID, Prior prior, page::Change change) {
  if (!Active()) return;
  if (f->undoOp != opEpoch_) {
    const uint32_t use = page::UseSizeOf(f->data);
    f->undoOp = opEpoch_;
    f->undoWhole = false;
    f->undoUseOp = use;
    if (txn_ && f->undoTxn != txnEpoch_) {
      f->undoTxn = txnEpoch_;
      f->undoUseTxn = use;
      ++txnPages_;
    }
  }
  if (f->undoWhole) return;
  switch (prior) {
    case Prior::Clean:
      keep(f, pageID, Kind::Drop, 0, 0);
      f->undoWhole = true;
      break;
    case Prior::Installed:
      keep(f, pageID, Kind::Installed, 0, PageSize);
      f->undoWhole = true;
      break;
    case Prior::Dirty:
      keepDirty(f, pageID, change);
      break;
  }
}

}  // namespace vexa::pool
