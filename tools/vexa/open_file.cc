/*
 * Takes a command from a path to an open read-only database and a table in it, and turns library
 * errors into one-line messages. OpenForReading runs ExistingFile first, so a bad path fails
 * before the library sees it. Report formats a failure with ErrorText and returns the exit code 1.
 */
#include "tools/vexa/open_file.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string_view>

#include "tools/vexa/tool.h"

namespace vexa::tool {

Result<void> ExistingFile(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return Fail(Error::Msg("no such file"));
  if (!std::filesystem::is_regular_file(status)) return Fail(ErrNotAFile);
  return {};
}

Result<std::unique_ptr<core::DB>> OpenForReading(const std::string& path) {
  if (auto r = ExistingFile(path); !r) return Fail(r.error());
  auto db = core::DB::OpenReadOnly(path);
  if (!db) return Fail(db.error());
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  return db;
}

Result<core::Table*> FindTable(core::DB& db, const std::string& name) {
  core::Table* t = db.FindTable(name);
  if (t == nullptr) return Fail(Error::Format("no table \"%s\"", name.c_str()));
  return t;
}

std::string ErrorText(const Error& e) {
  // The library's texts start with "vexa: " at every level of wrapping; the tool's
  // own prefix says it once.
  static constexpr std::string_view kPrefix = "vexa: ";
  const std::string text = e.Text();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // A wrapping level starts at the beginning or after ": ", so "vexa: open: vexa: bad page"
    // becomes "open: bad page", while a "vexa: " inside other words stays. Prefixes in a row all
    // go, as each skip ends after ": ".
    const bool atStart = i == 0 || (i >= 2 && text.compare(i - 2, 2, ": ") == 0);
    if (atStart && text.compare(i, kPrefix.size(), kPrefix) == 0) {
      i += kPrefix.size();
      continue;
    }
    out += text[i++];
  }
  if (std::string_view name = e.Name(); !name.empty()) {
    out += " (";
    out += name;
    out += ')';
  }
  return out;
}

int Report(std::ostream& err, std::string_view path, const Error& e) {
  err << "vexa: " << path << ": " << ErrorText(e) << "\n";
  return 1;
}

}  // namespace vexa::tool
