/*
 * Carries out file access with POSIX calls on a descriptor, repeating partial reads and writes
 * until the whole buffer is done. The three open functions differ in the flags they pass to
 * openRegular, which turns away anything but a regular file and hands the descriptor to a
 * PosixFile; that object owns it until Close or destruction. The functions at the end work on
 * paths instead of open files, and a creation, rename or removal needs SyncDirectoryOf afterwards
 * to survive a power loss.
 */
#include "src/storage/os_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vexa::core {

// The price of the single WriteAt is a temporary copy as large as all the buffers together.
Result<void> OsFile::WriteAtV(uint64_t offset, std::span<const std::span<const uint8_t>> bufs) {
  std::vector<uint8_t> all;
  for (std::span<const uint8_t> b : bufs) all.insert(all.end(), b.begin(), b.end());
  return WriteAt(offset, all);
}

namespace {

// At most this many buffers go into one pwritev call.
constexpr size_t kMaxIov = IOV_MAX < 1024 ? IOV_MAX : 1024;

class PosixFile final : public OsFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    // A failure of this close goes unreported, so a caller that needs the result calls Close
    // first; fd_ is then -1 and nothing is closed twice.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would own the same descriptor number, and both destructors would close it.
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<void> ReadAt(uint64_t offset, std::span<uint8_t> buf) override {
    if (fd_ < 0) return Fail(util::ErrClosed);
    size_t done = 0;
    // If pread returns 4096 of 16384 bytes, the next round asks for the other 12288 at offset +
    // 4096. An empty buffer succeeds without a system call, and after a failure `buf` may be
    // partly filled.
    while (done < buf.size()) {
      ssize_t n =
          ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        // A signal arrived before any byte was moved, so `done` is still right and the same range
        // is tried again.
        if (errno == EINTR) continue;
        return Fail(Error::Errno("read", path_, errno));
      }
      if (n == 0) return Fail(util::ErrEOF);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Result<void> WriteAt(uint64_t offset, std::span<const uint8_t> buf) override {
    if (fd_ < 0) return Fail(util::ErrClosed);
    // An error after a partial write leaves the bytes written so far in the file; nothing is
    // rolled back.
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n =
          ::pwrite(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Errno("write", path_, errno));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // pwritev in batches of at most kMaxIov buffers; a short write continues where
  // it stopped, inside a buffer if need be.
  Result<void> WriteAtV(uint64_t offset, std::span<const std::span<const uint8_t>> bufs) override {
    if (fd_ < 0) return Fail(util::ErrClosed);
    iovec iov[kMaxIov];
    while (!bufs.empty()) {
      // With a limit of 1024, a list of 1504 buffers goes out as batches of 1024 and 480.
      const size_t n = std::min(bufs.size(), kMaxIov);
      for (size_t i = 0; i < n; ++i) {
        // iovec has a non-const pointer because reads use it too; pwritev only reads from the
        // buffers.
        iov[i].iov_base = const_cast<uint8_t*>(bufs[i].data());
        iov[i].iov_len = bufs[i].size();
      }
      bufs = bufs.subspan(n);
      auto r = writeAllV(offset, iov, n);
      if (!r) return Fail(r.error());
      offset += *r;
    }
    return {};
  }

  Result<uint64_t> Size() override {
    if (fd_ < 0) return Fail(util::ErrClosed);
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(Error::Errno("stat", path_, errno));
    return static_cast<uint64_t>(st.st_size);
  }

  Result<void> Sync() override {
    if (fd_ < 0) return Fail(util::ErrClosed);
    if (::fsync(fd_) != 0) return Fail(Error::Errno("sync", path_, errno));
    return {};
  }

  // flock locks belong to the open file description: a second open of the file, even
  // in this process, gets a lock of its own that conflicts (fcntl record locks would
  // not).
  Result<void> Lock(LockMode mode) override {
    if (fd_ < 0) return Fail(util::ErrClosed);
    // LOCK_NB makes flock return at once with EWOULDBLOCK on a conflict, which becomes ErrLocked
    // below.
    const int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (::flock(fd_, op) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return Fail(util::ErrLocked);
      return Fail(Error::Errno("lock", path_, errno));
    }
    return {};
  }

  Result<void> Close() override {
    if (fd_ < 0) return Fail(util::ErrClosed);
    int fd = fd_;
    // Cleared before the close, so that even a failed close is not repeated: the number may
    // already belong to another file opened by another thread.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Error::Errno("close", path_, errno));
    return {};
  }

 private:
  // Writes every byte of iov[0..n), advancing the vector past what each call
  // wrote. Returns the number of bytes written.
  Result<uint64_t> writeAllV(uint64_t offset, iovec* iov, size_t n) {
    uint64_t done = 0;
    size_t i = 0;
    while (i < n) {
      // Without this skip, a tail of empty buffers would make pwritev return 0 and the loop would
      // never advance.
      if (iov[i].iov_len == 0) {
        ++i;
        continue;
      }
      ssize_t w =
          ::pwritev(fd_, iov + i, static_cast<int>(n - i), static_cast<off_t>(offset + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Errno("write", path_, errno));
      }
      done += static_cast<uint64_t>(w);
      // Walks past the bytes just written. With lengths 3 and 5 and w = 6, the first entry is used
      // up and the second moves on by 3, leaving 2 bytes for the next call at offset + done. An
      // empty entry in between is passed with a step of 0.
      for (size_t left = static_cast<size_t>(w); left > 0;) {
        const size_t step = std::min(left, iov[i].iov_len);
        iov[i].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + step;
        iov[i].iov_len -= step;
        left -= step;
        if (iov[i].iov_len == 0) ++i;
      }
    }
    return done;
  }

  // -1 once closed; the public methods test for it before they touch the descriptor.
  int fd_;
  std::string path_;
};

}  // namespace

namespace {

// The open file `path` with `flags`: util::ErrNotAFile for a directory or anything
// else that is not a regular file (the caller names the path), an errno error
// otherwise.
Result<std::unique_ptr<OsFile>> openRegular(const std::string& path, int flags) {
  // The mode matters only when O_CREAT makes a new file, and the process umask can still remove
  // bits from it.
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    // Opening a directory for writing fails here with EISDIR; opening it read-only succeeds and is
    // caught by the S_ISREG test below.
    if (errno == EISDIR) return Fail(util::ErrNotAFile);
    return Fail(Error::Errno("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(util::ErrNotAFile);
  }
  return std::unique_ptr<OsFile>(new PosixFile(fd, path));
}

}  // namespace

Result<std::unique_ptr<OsFile>> OpenPosixFile(const std::string& path) {
  return openRegular(path, O_RDWR | O_CREAT | O_CLOEXEC);
}

Result<std::unique_ptr<OsFile>> OpenPosixFileReadOnly(const std::string& path) {
  return openRegular(path, O_RDONLY | O_CLOEXEC);
}

Result<std::unique_ptr<OsFile>> CreatePosixFile(const std::string& path) {
  // O_EXCL makes the existence check and the creation one step, so two processes cannot both
  // create the path.
  auto f = openRegular(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC);
  if (!f && errno == EEXIST) return Fail(util::ErrFileExists);
  return f;
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail(Error::Errno("rename", from + " to " + to, errno));
  return {};
}

Result<void> SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "a.db" gives ".", "/a.db" gives "/", and "/x/a.db" gives "/x".
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open", dir, errno));
  const int r = ::fsync(fd);
  // Saved at once, because the close that follows may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (r != 0) return Fail(Error::Errno("sync", dir, err));
  return {};
}

Result<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Errno("stat", path, errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<void> RemoveFile(const std::string& path) {
  // unlink removes the name only; a process that still has the file open can go on using its data.
  if (::unlink(path.c_str()) != 0) return Fail(Error::Errno("remove", path, errno));
  return {};
}

}  // namespace vexa::core
