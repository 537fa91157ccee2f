// The bodies of vexa's fuzz targets, shared by the libFuzzer binaries (fuzz/*_fuzz.cc)
// and by the replay test, which runs every kept input through the same functions in
// the normal test suite.
//
// Each function takes one input and returns nothing: whatever the input holds, the
// code under test must answer with errors, never crash, hang, leak or read outside
// a buffer. A finding is a sanitizer report, a crash or a timeout.
//
// Thread-safety: each call is independent.
#ifndef VEXA_FUZZ_LIB_TARGETS_H_
#define VEXA_FUZZ_LIB_TARGETS_H_

#include <cstdint>
#include <span>

namespace vexa::fuzz {

using Input = std::span<const uint8_t>;

// The integrity check over a database file (an encoded image, image.h).
void FuzzVerify(Input in);
// readSchema over a catalog page and an overflow page:
//   u16 start offset, u16 schema area size, u16 n (little-endian), then the first n
//   bytes of catalog page 2 and the first bytes of the overflow page (the rest).
// Every page but 2 reads as the overflow page.
void FuzzSchema(Input in);
// Opening a database from a file (an encoded image): the header, recovery and the
// catalog load, then a look at every table and a close. A refused open must leave
// the file unchanged, a file without vexa's header (and not new) must be refused,
// and while the database is open every other open, for writing or reading, must be
// locked out without a change to the file.
void FuzzOpen(Input in);
// A database file (an encoded image) whose pages may be damaged: opens it, inserts
// into, reads from and changes the schema of every table, creates an index over
// existing rows and a table, commits and closes, then opens it again and reads
// every table. A file that passed the integrity check before must pass it after.
void FuzzDatabase(Input in);
// The script reader of `vexa exec`: the input is a script run against a fresh
// database in memory, which must pass the integrity check afterwards.
void FuzzExec(Input in);
// Recovery of a pending log (the log scanner, replay and freeing of the chain) over
// a database file (an encoded image), then the integrity check of the result.
void FuzzRecovery(Input in);

struct Target {
  const char* name;  // the fuzzer's name: fuzz/<name>.cc, fuzz/corpus/<name>/
  void (*run)(Input);
};
// Every target, for the replay test.
std::span<const Target> Targets();

}  // namespace vexa::fuzz

#endif  // VEXA_FUZZ_LIB_TARGETS_H_
