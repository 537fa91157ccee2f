// Shared helpers for vexa's tests. Not part of the library.
#ifndef VEXA_TESTUTIL_TESTUTIL_H_
#define VEXA_TESTUTIL_TESTUTIL_H_

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vexa::testutil {

// A fresh temporary directory, removed with everything in it when the object dies.
// With VEXA_KEEP_TEST_FILES=<dir> set, its files are first copied to
// <dir>/<suite>.<test>/<n>/ (for scripts/pin_files.py).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Path of a file named `name` inside the directory.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The bytes of the file at `path` (none when it cannot be read).
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
// Replaces the file at `path` with `bytes`.
void WriteFileBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace vexa::testutil

#endif  // VEXA_TESTUTIL_TESTUTIL_H_
