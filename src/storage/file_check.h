// The checks an open makes of a file before anything is written to it: whether the
// file is a vexa database, a file still to become one, or something else.
//
// States:
//   New       nothing in the file was ever committed, and opening it (re)creates an
//             empty database: the file is empty; or every byte up to at most the end
//             of page 2 is zero, except that page 2 may hold an empty table catalog
//             page (what a creation cut short leaves: it writes page 2 first, syncs,
//             and writes the header last); or it holds a header record of a database
//             that never began a commit (NextTxnID 0, no log) whose catalog page is
//             missing, beyond the end of the file or all zero (an older creation cut
//             short).
//   Database  a header record with the magic "VEXA", format version 1 and page size
//             16384, at least 4096 bytes long.
// A file that is neither is not a vexa database (util::ErrNotDatabase): an all-zero
// header in front of anything more, another magic, version or page size. A header
// of a database that began a commit, in a file shorter than the header, is a
// truncated database (util::ErrDamaged).
//
// Thread-safety: none; reads the file through the caller's File.
#ifndef VEXA_STORAGE_FILE_CHECK_H_
#define VEXA_STORAGE_FILE_CHECK_H_

#include <cstdint>

#include <vexa/error.h>
#include "src/storage/file.h"
#include "src/storage/header_page.h"

namespace vexa::core {

// The bytes a creation writes: the header, page 1 (never used) and page 2.
inline constexpr uint64_t CreatedFileSize = PageSize4K + 2 * uint64_t{PageSize};
// The page creation gives the table catalog.
inline constexpr uint32_t FirstCatalogPage = 2;

// How far NextFreePage may run ahead of the end of the file: by the pages allocated
// since the last commit, which wait in the cache until it (a transaction holds at
// most 16000 by default, a threshold commit comes every 2000). 65536 pages (1 GB)
// further is damage: an open refuses it and the integrity check reports it.
inline constexpr uint64_t MaxPagesAhead = uint64_t{1} << 16;

// The whole pages that a file of `size` bytes holds after its header (pages 1 to n).
inline uint64_t PagesInFile(uint64_t size) {
  return size < PageSize4K ? 0 : (size - PageSize4K) / PageSize;
}

enum class FileState { New, Database };

struct FileStart {
  FileState state = FileState::New;
  HeaderPage header;  // the header read, for a Database
};

// Reads the start of `f` (never through its cache) and tells its state.
Result<FileStart> CheckFileStart(File& f);

}  // namespace vexa::core

#endif  // VEXA_STORAGE_FILE_CHECK_H_
