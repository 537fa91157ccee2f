#include "src/storage/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace vexa::core {

namespace {

class PosixFile final : public OsFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<void> ReadAt(uint64_t offset, std::span<uint8_t> buf) override {
    if (fd_ < 0) return Fail(util::ErrClosed);
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n =
          ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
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

  Result<void> Close() override {
    if (fd_ < 0) return Fail(util::ErrClosed);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Error::Errno("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<OsFile>> OpenPosixFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::Errno("open", path, errno));
  return std::unique_ptr<OsFile>(new PosixFile(fd, path));
}

Result<std::unique_ptr<OsFile>> OpenPosixFileReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open", path, errno));
  return std::unique_ptr<OsFile>(new PosixFile(fd, path));
}

Result<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Errno("stat", path, errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::Errno("remove", path, errno));
  return {};
}

}  // namespace vexa::core
