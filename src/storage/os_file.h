// The operating-system file layer.
//
// OsFile is the small interface through which the database file reaches the disk:
// positional reads and writes of whole buffers, vectored writes of several buffers
// laid back to back, the size, a flush to stable storage and close. PosixFile
// implements it over a file descriptor; the test fixture FaultDisk
// (testutil/fault_disk.h, not part of the library) implements it in memory with
// injected failures and simulated power loss, so that crash behaviour can be
// tested. Everything above this layer (File,
// the buffer pool, the commit, recovery) is written against OsFile only.
//
// A short read is an end-of-file error (util::ErrEOF): a page that lies wholly or
// partly beyond the end of the file cannot be read.
//
// Lock takes an advisory lock on the whole file, held until the OsFile is closed or
// destroyed. Every open of a file has a lock of its own: a second open of the same
// file, in this process or another, conflicts with the first.
//
// Thread-safety: an OsFile may be used from several threads for positional reads
// and writes; Close must not race with other calls.
#ifndef VEXA_STORAGE_OS_FILE_H_
#define VEXA_STORAGE_OS_FILE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "src/util/error.h"

namespace vexa::core {

enum class LockMode { Shared, Exclusive };

class OsFile {
 public:
  virtual ~OsFile() = default;

  // Reads exactly buf.size() bytes at `offset`; fewer available bytes fail with
  // util::ErrEOF.
  virtual Result<void> ReadAt(uint64_t offset, std::span<uint8_t> buf) = 0;
  // Writes all of `buf` at `offset`, extending the file when needed.
  virtual Result<void> WriteAt(uint64_t offset, std::span<const uint8_t> buf) = 0;
  // Writes the buffers back to back from `offset` as one write (a run of pages
  // with one system call). This default gathers them into one buffer for WriteAt.
  virtual Result<void> WriteAtV(uint64_t offset, std::span<const std::span<const uint8_t>> bufs);
  // The current size in bytes.
  virtual Result<uint64_t> Size() = 0;
  // Flushes everything written so far to stable storage.
  virtual Result<void> Sync() = 0;
  // Takes (or changes to) a lock of `mode` without waiting: util::ErrLocked when
  // another open of the file holds an exclusive lock, or `mode` is exclusive and
  // another holds any lock.
  virtual Result<void> Lock(LockMode mode) = 0;
  // Releases the file. Every call afterwards fails with util::ErrClosed.
  virtual Result<void> Close() = 0;
};

// Opens `path` for reading and writing, creating it with permission bits rw-r--r--
// when it is missing. An existing file is never truncated. A directory, or anything
// else that is not a regular file, gives util::ErrNotAFile (the path is the caller's
// to name); other failures the platform's error unchanged.
Result<std::unique_ptr<OsFile>> OpenPosixFile(const std::string& path);

// Opens an existing file at `path` for reading only (never creating it); writes
// through it fail; util::ErrNotAFile as for OpenPosixFile. For tools that inspect a
// database without changing it.
Result<std::unique_ptr<OsFile>> OpenPosixFileReadOnly(const std::string& path);

// Creates the file at `path` for reading and writing (rw-r--r--), refusing a path
// that names anything already (util::ErrFileExists); other failures as OpenPosixFile.
Result<std::unique_ptr<OsFile>> CreatePosixFile(const std::string& path);

// Renames the file at `from` to `to`, replacing a file there, in one step
// (rename(2)): `to` names either the old file or the new one, at every moment.
Result<void> RenameFile(const std::string& from, const std::string& to);

// Flushes the directory that holds `path` to stable storage, so that a file created,
// renamed or removed there stays so after a power loss.
Result<void> SyncDirectoryOf(const std::string& path);

// The size of the file at `path`.
Result<uint64_t> FileSize(const std::string& path);

// Removes the file at `path`.
Result<void> RemoveFile(const std::string& path);

}  // namespace vexa::core

#endif  // VEXA_STORAGE_OS_FILE_H_
