// OverlayFile: a file that shows another file with the writes made through it laid
// over, while nothing reaches the file below. The integrity check runs recovery on
// one to see a file as the next open would leave it, and a read-only database opens
// through one, so that recovering a pending log or formatting a new file happens in
// memory only.
//
// Writes are kept by their offset (whole pages and the header record, which never
// overlap in part). Once sealed, an overlay refuses every write with ErrReadOnly,
// and a read-only database can then commit nothing.
//
// Thread-safety: none; used by one thread, like the database that owns it.
#ifndef VEXA_STORAGE_OVERLAY_FILE_H_
#define VEXA_STORAGE_OVERLAY_FILE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include <vexa/error.h>
#include "src/storage/os_file.h"

namespace vexa::core {

class OverlayFile final : public OsFile {
 public:
  // An overlay over `base`, which it owns, or over `base` kept by the caller.
  explicit OverlayFile(std::unique_ptr<OsFile> base);
  explicit OverlayFile(OsFile& base);

  // Takes the size of the file below; call once before anything else.
  Result<void> Init();
  // From now on every write fails with ErrReadOnly.
  void Seal() { sealed_ = true; }

  Result<void> ReadAt(uint64_t off, std::span<uint8_t> buf) override;
  Result<void> WriteAt(uint64_t off, std::span<const uint8_t> buf) override;
  Result<uint64_t> Size() override { return size_; }
  Result<void> Sync() override { return {}; }
  // The lock is the file's below.
  Result<void> Lock(LockMode mode) override { return base_.Lock(mode); }
  Result<void> Close() override;

 private:
  std::unique_ptr<OsFile> owned_;
  OsFile& base_;
  bool sealed_ = false;
  uint64_t baseSize_ = 0;
  uint64_t size_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> writes_;
};

}  // namespace vexa::core

#endif  // VEXA_STORAGE_OVERLAY_FILE_H_
