// The check that secondary indexes agree with the rows (part of `vexa verify`).
//
// For every live table and each of its live B-tree and composite indexes, the rows
// the key index holds are compared with the index's entries: each live row must
// have exactly one entry, under the key its column gives (Table::RowKey: the slot, or
// the column's zero when the row does not hold the column), and each entry must name
// a live row. A unique index must not hold two rows that are one key in every one of
// its columns (index_key.h). Problems name the table and the index:
//   table "t", index "ux_a": 1 entry names no live row (primary key 1, key 0x00000007)
//
// Thread-safety: reads `db` through its tables (each read under the database lock);
// the caller keeps the tables from changing meanwhile.
#ifndef VEXA_CHECK_VERIFY_ENTRIES_H_
#define VEXA_CHECK_VERIFY_ENTRIES_H_

#include <cstddef>

#include "src/check/verify.h"
#include "src/db/database.h"

namespace vexa::core {

// Adds what it finds to `report` (as problems; at most up to `maxProblems` in all).
void CheckIndexEntries(DB& db, VerifyReport& report, size_t maxProblems);

}  // namespace vexa::core

#endif  // VEXA_CHECK_VERIFY_ENTRIES_H_
