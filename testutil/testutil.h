// Shared helpers for vexa's tests. Not part of the library.
#ifndef VEXA_TESTUTIL_TESTUTIL_H_
#define VEXA_TESTUTIL_TESTUTIL_H_

#include <filesystem>
#include <string>

namespace vexa::testutil {

// A fresh temporary directory, removed with everything in it when the object dies.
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

}  // namespace vexa::testutil

#endif  // VEXA_TESTUTIL_TESTUTIL_H_
