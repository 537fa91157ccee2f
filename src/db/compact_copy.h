// WriteCompactCopy: writes the live content of a database into a new file as a fresh
// database of densely filled pages (what compaction and backup write).
//
// The copy holds, for every live table in catalog order: its catalog record (name,
// row counts, row size, schema area size), its master field list and every schema
// version (rows keep the version they were written with, byte for byte), and every
// live index of its index catalog, in order, with its name, kind, key fields and
// unique flag. What changes:
//   - rows: only live rows are copied. A primary-keyed table's rows fill data pages
//     in key order; a time-series table's rows go through its time index in time
//     order (rows of equal time in the order reads give them), filling its data
//     pages. Keys and record ids stay what they were; deleted rows leave no trace,
//     so the key index no longer holds their keys (DeletedRows still counts them,
//     and no key is ever given again: TotalRows stays);
//   - the primary tree and every B-tree index are built bottom-up with full leaves
//     (btBuild, node.h), entries of equal keys in the order the source index holds
//     them; composite indexes get their entries sorted into full pages;
//   - a time-series table's first row carries its record id as prefix unless it is
//     record 1 (the form the time index gives the first row of a table otherwise);
//   - dropped tables, free pages, leaked pages and dead bytes are left behind;
//   - the header keeps the creation time, the comment, the configuration bytes and
//     the next transaction id; the modification time is the copy's.
// Nothing else is written beside the pages: no log, no free list.
//
// A table whose rows two indexes store (a second primary or time index) is refused
// with index::ErrNotSupported.
//
// Memory: the primary tree's leaf entries (12 bytes a row) and one secondary index's
// entries at a time (key + 8 bytes an entry) are held while their tree is built;
// pages are written out every few thousand.
//
// Thread-safety: the caller holds the source database's lock, and the tables' gate
// lets the caller's reads through without taking it again (core::DB's does for the
// thread that copies); `out` belongs to the call.
#ifndef VEXA_DB_COMPACT_COPY_H_
#define VEXA_DB_COMPACT_COPY_H_

#include <span>

#include "src/catalog/stored_table.h"
#include "src/storage/file.h"
#include "src/storage/header_page.h"
#include "src/util/error.h"

namespace vexa::core {

// Writes the copy of `tables` (with header fields from `source`) into `out`, an
// empty file, syncs it, then writes and syncs its header record, so that a file cut
// short by a crash is never taken for a database. Returns the copy's header.
// Errors: the source's read errors, the file's write and sync errors,
// index::ErrNotSupported as above.
Result<HeaderPage> WriteCompactCopy(const HeaderPage& source, std::span<Table* const> tables,
                                    File& out);

}  // namespace vexa::core

#endif  // VEXA_DB_COMPACT_COPY_H_
