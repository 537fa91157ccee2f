// UndoJournal: what the page cache needs to put its pages back as they were when an
// operation, or a transaction of operations, began.
//
// Scopes. An operation scope (BeginOp .. EndOp) may sit inside a transaction scope
// (BeginTxn .. EndTxn). The cache notes every writable pin of a frame made inside a
// scope (Note) before the caller changes a byte; undoing a scope replays the notes
// taken since it began, newest first, so the oldest note of a byte wins and the
// bytes end as they were when the scope began. An operation that succeeds inside a
// transaction keeps its notes (the transaction may still be rolled back); outside
// one they are dropped.
//
// What a note keeps, by the frame's state at its first writable pin in the operation:
//   not held, or cached  nothing: the file holds the page as it was (a page new in
//                        the scope was never anywhere). Undo drops the frame.
//   installed            the whole image (rare: a free-page image of the last
//                        commit). Undo puts it back, installed again.
//   dirty                only what the caller promises to change (page::Change): the
//                        page's head, the bytes of the promised range below the
//                        page's UseSize, and the place where the range passes
//                        UseSize, which undo fills with zeros. "UseSize" is the
//                        largest of the page's UseSize now and when the operation
//                        and the transaction first changed it: a page that shrank
//                        within a scope (a split, a removed entry) still has bytes
//                        that were meaningful when the scope began, and no earlier
//                        note kept them where earlier changes promised not to
//                        touch them. A page whose UseSize is not within the page is
//                        kept whole. Bytes past that UseSize are not meaningful
//                        (the log does not carry them), so they come back as
//                        zeros. Later pins of the same page in the same operation
//                        add notes for their own ranges, until one keeps the page
//                        whole.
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
  // Ends the transaction scope (the caller has applied Since(0) when it undoes); every
  // note goes.
  void EndTxn();
  // Starts an operation scope; returns the mark that Since and EndOp take.
  size_t BeginOp();
  // Ends the operation that began at `mark`. `undone`: the caller has applied
  // Since(mark) and those notes go. Outside a transaction every note goes.
  void EndOp(size_t mark, bool undone);

  // Records what undoing needs before frame `f` of page `pageID` is changed within
  // `change`. Does nothing outside a scope.
  void Record(Frame* f, uint32_t pageID, Prior prior, page::Change change);

  // The notes taken since `mark`, oldest first, and the bytes a note saved.
  std::span<const Note> Since(size_t mark) const {
    return std::span<const Note>(notes_).subspan(mark);
  }
  const uint8_t* Saved(const Note& n) const { return arena_.data() + n.at; }

  // Distinct pages changed since BeginTxn.
  int64_t TxnPages() const { return txnPages_; }
  // Bytes the notes keep (their saved images).
  size_t Bytes() const { return arena_.size(); }

 private:
  void keep(Frame* f, uint32_t pageID, Kind kind, uint32_t off, uint32_t len, uint32_t zeroOff = 0,
            uint32_t zeroLen = 0);
  // Notes for a dirty page changed within `change`.
  void keepDirty(Frame* f, uint32_t pageID, page::Change change);

  std::vector<Note> notes_;
  std::vector<uint8_t> arena_;
  uint64_t opEpoch_ = 0;
  uint64_t txnEpoch_ = 0;
  int ops_ = 0;
  bool txn_ = false;
  int64_t txnPages_ = 0;
};

}  // namespace vexa::pool

#endif  // VEXA_STORAGE_UNDO_JOURNAL_H_
