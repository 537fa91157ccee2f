/*
 * Gives tests a directory of their own and whole-file reads and writes. A TempDir makes its
 * directory when constructed; its destructor first offers the contents to keepFiles and then
 * deletes them, an order that has to stay.
 */
#include "testutil/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace vexa::testutil {

namespace {

// With VEXA_KEEP_TEST_FILES=<dir> set, a TempDir copies what it holds into
// <dir>/<suite>.<test>/<n>/ before it is removed, so that the files the tests write
// can be compared between two builds (scripts/pin_files.py).
void keepFiles(const std::filesystem::path& from) {
  const char* keep = std::getenv("VEXA_KEEP_TEST_FILES");
  if (keep == nullptr || *keep == '\0') return;
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string test =
      info == nullptr ? "no-test" : std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized tests have slashes in their names, which would otherwise nest directories.
  for (char& c : test) {
    if (c == '/') c = '_';
  }
  // Lives as long as the process, so a test's first TempDir is copied to 0, its second to 1.
  static std::map<std::string, int> seen;
  std::filesystem::path to = std::filesystem::path(keep) / test / std::to_string(seen[test]++);
  // Errors land in ec and are dropped: this runs inside a destructor, where an escaping exception
  // ends the process.
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vexa-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, hence the writable string.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  keepFiles(path_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vexa::testutil
