#include "src/storage/undo_journal.h"

#include <algorithm>
#include <cstring>

#include "src/storage/buffer_pool.h"

namespace vexa::pool {

using page::PageSize;

namespace {

// What a transaction notes of a page in pieces before it keeps the page whole.
constexpr uint32_t kTxnPieceBudget = PageSize / 4;

}  // namespace

void UndoJournal::Notes::Truncate(size_t mark) {
  if (mark >= notes.size()) return;
  arena.resize(notes[mark].at);
  notes.resize(mark);
}

void UndoJournal::BeginTxn() {
  txn_ = true;
  ++txnEpoch_;
  txnPages_ = 0;
}

void UndoJournal::EndTxn() {
  txn_ = false;
  op_.Truncate(0);
  txnNotes_.Truncate(0);
}

size_t UndoJournal::BeginOp() {
  ++ops_;
  ++opEpoch_;
  return op_.notes.size();
}

void UndoJournal::EndOp(size_t mark, bool undone) {
  --ops_;
  if (undone) op_.Truncate(mark);
  if (ops_ == 0) op_.Truncate(0);
}

void UndoJournal::keep(Notes& to, Frame* f, uint32_t pageID, Kind kind, uint32_t off, uint32_t len,
                       uint32_t zeroOff, uint32_t zeroLen) {
  const size_t at = to.arena.size();
  if (kind == Kind::Bytes || kind == Kind::Installed) {
    to.arena.insert(to.arena.end(), f->data + off, f->data + off + len);
  }
  to.notes.push_back(Note{f, pageID, kind, off, len, zeroOff, zeroLen, at});
}

void UndoJournal::keepDirty(Scope scope, Frame* f, uint32_t pageID, page::Change change) {
  const uint32_t now = page::UseSizeOf(f->data);
  if (now < page::PageHdrSize || now > PageSize) {
    keep(scope.notes, f, pageID, Kind::Bytes, 0, PageSize);
    scope.whole = true;
    return;
  }
  // Bytes that were meaningful when the scope began stay meaningful to its undo even
  // where the page has shrunk since (a split, a removed entry): they are kept too.
  const uint32_t use = std::min(std::max(now, scope.use), PageSize);
  if (change.whole()) {
    keep(scope.notes, f, pageID, Kind::Bytes, 0, use, use, PageSize - use);
    scope.whole = true;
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
    keep(scope.notes, f, pageID, Kind::Bytes, 0, page::ChangeHeadSize, past, zeros);
  } else if (from == page::ChangeHeadSize) {
    keep(scope.notes, f, pageID, Kind::Bytes, 0, below, past, zeros);
  } else {
    keep(scope.notes, f, pageID, Kind::Bytes, 0, page::ChangeHeadSize);
    keep(scope.notes, f, pageID, Kind::Bytes, from, below - from, past, zeros);
  }
}

void UndoJournal::note(Scope scope, Frame* f, uint32_t pageID, Prior prior, page::Change change) {
  switch (prior) {
    case Prior::Clean:
      keep(scope.notes, f, pageID, Kind::Drop, 0, 0);
      scope.whole = true;
      break;
    case Prior::Installed:
      keep(scope.notes, f, pageID, Kind::Installed, 0, PageSize);
      scope.whole = true;
      break;
    case Prior::Dirty:
      keepDirty(scope, f, pageID, change);
      break;
  }
}

void UndoJournal::noteTxnDirty(Frame* f, uint32_t pageID, page::Change change) {
  const Scope scope{txnNotes_, f->undoUseTxn, f->undoTxnWhole};
  // The bytes the pieces would keep (the head, the promised range below UseSize).
  const uint32_t use = std::min(std::max(page::UseSizeOf(f->data), f->undoUseTxn), PageSize);
  const uint32_t from = std::max(change.From, page::ChangeHeadSize);
  const uint32_t below = std::min(std::min(change.To, PageSize), use);
  const uint32_t pieces = page::ChangeHeadSize + (below > from ? below - from : 0);
  if (f->undoTxnBytes + pieces > kTxnPieceBudget) change = page::Change::Whole();
  f->undoTxnBytes += pieces;
  keepDirty(scope, f, pageID, change);
}

void UndoJournal::Record(Frame* f, uint32_t pageID, Prior prior, page::Change change) {
  if (!Active()) return;
  const uint32_t use = page::UseSizeOf(f->data);
  if (txn_) {
    if (f->undoTxn != txnEpoch_) {
      f->undoTxn = txnEpoch_;
      f->undoTxnWhole = false;
      f->undoUseTxn = use;
      f->undoTxnBytes = 0;
      ++txnPages_;
    }
    if (!f->undoTxnWhole) {
      if (prior == Prior::Dirty) {
        noteTxnDirty(f, pageID, change);
      } else {
        note(Scope{txnNotes_, f->undoUseTxn, f->undoTxnWhole}, f, pageID, prior, change);
      }
    }
  }
  if (ops_ == 0) return;
  if (f->undoOp != opEpoch_) {
    f->undoOp = opEpoch_;
    f->undoWhole = false;
    f->undoUseOp = use;
  }
  if (!f->undoWhole) note(Scope{op_, f->undoUseOp, f->undoWhole}, f, pageID, prior, change);
}

}  // namespace vexa::pool
