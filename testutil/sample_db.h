// A sample database file with every kind of table and index, for the integrity
// check's tests and the fuzz seed corpora.
//
// BuildSampleDb creates the file through the database handle (auto-commit off, a
// commit after the rows of "t", the final one at Close): table "t" (_id, Name 32
// bytes, Age) with a primary index "pk_t", a B-tree index "ix_age" and a composite
// index "cx_name"; time-series table "ts" (_id, _ts, v) with a time index "ti_ts";
// table "w" whose schema spills into an overflow page (a field dropped, a primary
// index, five rows). "t" and "ts" get `rows` rows each; the last commit's log pages
// are on the free list.
// Not thread-safe.
#ifndef VEXA_TESTUTIL_SAMPLE_DB_H_
#define VEXA_TESTUTIL_SAMPLE_DB_H_

#include <cstdint>
#include <string>
#include <vector>

#include "src/util/error.h"
#include "testutil/fault_disk.h"

namespace vexa::testutil {

Result<void> BuildSampleDb(const std::string& path, uint64_t rows);

// Inserts `rows` rows into table "t" of the sample database held by `disk` and
// commits them through the log. When `cut` is not negative, power is lost at the
// commit's operation `cut` (its writes and syncs counted from 0). Returns the
// number of operations the commit ran.
uint64_t CommitSampleRows(core::FaultDisk& disk, uint64_t rows, int64_t cut);

// The sample database `ref` (the file's bytes) as a power loss during a commit of
// `rows` more rows of "t" leaves it: a committed log that the next open replays
// (the cut nearest the commit's end that leaves one). Empty when no cut does.
std::vector<uint8_t> PendingLogImage(const std::vector<uint8_t>& ref, uint64_t rows);

}  // namespace vexa::testutil

#endif  // VEXA_TESTUTIL_SAMPLE_DB_H_
