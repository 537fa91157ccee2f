// UndoJournal: what the page cache needs to put its pages back as they were when an
// operation, or a transaction of operations, began.
//
// Scopes. An operation scope (BeginOp .. EndOp) may sit inside a transaction scope
// (BeginTxn .. EndTxn). The cache notes every writable pin of a frame made inside a
// scope (Record) before the caller changes a byte; undoing a scope replays its notes,
// newest first, so the oldest note of a byte wins and the bytes end as they were when
// the scope began. Each scope keeps notes of its own: an operation's notes put its
// pages back as they were when it began and go when it ends (the transaction no
// longer needs them); a transaction's notes put its pages back as they were at
// BeginTxn. A transaction's page is noted in small pieces until the pieces would pass
// a quarter of a page, and then whole, once: after that the transaction notes nothing
// more of it, however often its operations change it. So a transaction of many
// inserts into the middle of index nodes keeps at most a page and a quarter per node
// it changed, not a copy of the moved entries per insert.
//
// What a note keeps, by the frame's state at its first writable pin in the scope:
//   not held, or cached  nothing: the file holds the page as it was (a page new in
//                        the scope was never anywhere). Undo drops the frame.
//   installed            the whole image (rare: a free-page image of the last
//                        commit). Undo puts it back, installed again.
//   dirty                only what the caller promises to change (page::Change): the
//                        page's head, the bytes of the promised range below the
//                        page's UseSize, and the place where the range passes
//                        UseSize, which undo fills with zeros. "UseSize" is the
//                        largest of the page's UseSize now and when the scope first
//                        changed it: a page that shrank within a scope (a split, a
//                        removed entry) still has bytes that were meaningful when the
//                        scope began, and no earlier note kept them where earlier
//                        changes promised not to touch them. A page whose UseSize is
//                        not within the page is kept whole. Bytes past that UseSize
//                        are not meaningful (the log does not carry them), so they
//                        come back as zeros. Later pins of the same page in the same
//                        scope add notes for their own ranges, until one keeps the
//                        page whole.
// So an insert, which appends to pages that are usually dirty already and patches a
// record in the catalog, keeps a few hundred bytes, not the pages it changes.
//
// Thread-safety: none; the cache's (under the database lock).
#ifndef VEXA_STORAGE_UNDO_JOURNAL_H_
#define VEXA_STORAGE_UNDO_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/storage/page.h"

namespace vexa::pool {

struct Frame;

class UndoJournal {
 public:
  enum class Kind : uint8_t {
    Drop,       // the frame goes: the file holds the page as it was
    Bytes,      // `len` saved bytes go back at `off`, and `zeroLen` bytes at
                // `zeroOff` become zero (a range apart from the saved one)
    Installed,  // the whole saved image goes back, as an installed frame
  };
  struct Note {
    Frame* frame = nullptr;
    uint32_t pageID = 0;
    Kind kind = Kind::Drop;
    uint32_t off = 0;
    uint32_t len = 0;
    uint32_t zeroOff = 0;
    uint32_t zeroLen = 0;
    size_t at = 0;  // where the saved bytes lie in the arena
  };
  // How a frame was when the cache was asked to make it writable.
  enum class Prior : uint8_t { Clean, Installed, Dirty };

  bool Active() const { return ops_ > 0 || txn_; }
  bool InTxn() const { return txn_; }

  void BeginTxn();
  // Ends the transaction scope (the caller has applied the operation notes and then
  // TxnNotes when it undoes); every note goes.
  void EndTxn();
  // Starts an operation scope; returns the mark that Since and EndOp take.
  size_t BeginOp();
  // Ends the operation that began at `mark`. `undone`: the caller has applied
  // Since(mark) and those notes go. When the outermost operation ends every operation
  // note goes (a transaction keeps its own).
  void EndOp(size_t mark, bool undone);

  // Records what undoing needs before frame `f` of page `pageID` is changed within
  // `change`. Does nothing outside a scope.
  void Record(Frame* f, uint32_t pageID, Prior prior, page::Change change);

  // Notes, oldest first, and the bytes they saved.
  struct Notes {
    std::vector<Note> notes;
    std::vector<uint8_t> arena;

    const uint8_t* Saved(const Note& n) const { return arena.data() + n.at; }
    void Truncate(size_t mark);
  };

  // The operation notes taken since `mark`.
  std::span<const Note> Since(size_t mark) const {
    return std::span<const Note>(op_.notes).subspan(mark);
  }
  const Notes& OpNotes() const { return op_; }
  // The transaction's notes.
  const Notes& TxnNotes() const { return txnNotes_; }

  // Distinct pages changed since BeginTxn.
  int64_t TxnPages() const { return txnPages_; }
  // Bytes the notes keep (their saved images), of operations and of the transaction.
  size_t Bytes() const { return op_.arena.size() + txnNotes_.arena.size(); }

 private:
  // How much of a page a scope notes for a change: UseSize as above, and whether the
  // notes already cover the page whole.
  struct Scope {
    Notes& notes;
    uint32_t use;
    bool& whole;
  };
  static void keep(Notes& to, Frame* f, uint32_t pageID, Kind kind, uint32_t off, uint32_t len,
                   uint32_t zeroOff = 0, uint32_t zeroLen = 0);
  // Notes of `scope` for frame `f`, `prior` as it was when the scope first changed it.
  static void note(Scope scope, Frame* f, uint32_t pageID, Prior prior, page::Change change);
  // Notes for a dirty page changed within `change`.
  static void keepDirty(Scope scope, Frame* f, uint32_t pageID, page::Change change);
  // The transaction's notes for a dirty page: in pieces within the budget, else whole.
  void noteTxnDirty(Frame* f, uint32_t pageID, page::Change change);

  Notes op_;
  Notes txnNotes_;
  uint64_t opEpoch_ = 0;
  uint64_t txnEpoch_ = 0;
  int ops_ = 0;
  bool txn_ = false;
  int64_t txnPages_ = 0;
};

}  // namespace vexa::pool

#endif  // VEXA_STORAGE_UNDO_JOURNAL_H_
