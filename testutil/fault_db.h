// A database file on a FaultDisk, for tests of the commit and of recovery: the
// File with its page cache and the in-memory header record, as the database handle
// holds them, plus helpers to build page images and look at the file.
// Not thread-safe.
#ifndef VEXA_TESTUTIL_FAULT_DB_H_
#define VEXA_TESTUTIL_FAULT_DB_H_

#include <cstdint>
#include <memory>

#include "src/storage/file.h"
#include "src/storage/header_page.h"
#include "src/storage/page.h"
#include "testutil/fault_disk.h"

namespace vexa::testutil {

// A page image: a data-page header for `id` with UseSize `useSize`, bytes from 20 up
// to the used size (the whole page for 0 or 16384) filled from `seed`, zeros after.
page::Buffer PatternPage(uint32_t id, uint32_t useSize, uint32_t seed);

class FaultDb {
 public:
  // A fresh database file: its header written and synced (TablePage 2, a page that
  // is not written, so allocation starts at page 3), a cache attached.
  FaultDb();
  // A database over an existing disk (e.g. after a simulated crash): reads the
  // header and attaches a cache; no recovery.
  explicit FaultDb(core::FaultDisk disk);

  core::FaultDisk& Disk() { return disk_; }
  core::File& File() { return *file_; }
  core::HeaderPage& Header() { return header_; }

  // Allocates a page as the database's NewPage does (header written at once).
  uint32_t Alloc();
  // Saves a page into the cache.
  void Save(uint32_t id, const page::Buffer& image);
  // The page as the file holds it, or an empty buffer when it cannot be read.
  page::Buffer OnDisk(uint32_t id);
  // The header record as the file holds it.
  core::HeaderPage HeaderOnDisk();

 private:
  core::FaultDisk disk_;
  std::unique_ptr<core::File> file_;
  core::HeaderPage header_;
};

}  // namespace vexa::testutil

#endif  // VEXA_TESTUTIL_FAULT_DB_H_
