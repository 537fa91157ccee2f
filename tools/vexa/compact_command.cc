// vexa compact and vexa backup: a compacted copy of a database, put in its place or
// written to a new file.
#include <cstdio>

#include "src/util/error.h"
#include "tools/vexa/open_file.h"
#include "tools/vexa/tool.h"

namespace vexa::tool {

namespace {

// "N bytes (M MB)".
std::string sizeText(uint64_t bytes) {
  // Megabytes here are decimal: 1500000 bytes prints as "1500000 bytes (1.5 MB)". The cast makes
  // the argument match %llu on platforms where uint64_t is another type.
  return util::Sprintf("%llu bytes (%.1f MB)", static_cast<unsigned long long>(bytes),
                       static_cast<double>(bytes) / 1e6);
}

}  // namespace

int Compact(const std::string& dbPath, std::ostream& out, std::ostream& err) {
  if (auto r = ExistingFile(dbPath); !r) return Report(err, dbPath, r.error());
  // Taken before the open, so the first size reported is that of the file as it was found.
  auto before = core::FileSize(dbPath);
  if (!before) return Report(err, dbPath, before.error());
  auto db = core::DB::Open(dbPath);
  if (!db) return Report(err, dbPath, db.error());
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto compacted = (*db)->Compact();
  // Close runs even when compaction failed, and its result is kept aside so that the compaction
  // error, the earlier cause, is reported first.
  auto closed = (*db)->Close();
  if (!compacted) return Report(err, dbPath, compacted.error());
  if (!closed) return Report(err, dbPath, closed.error());
  // Read by path after the close, so it measures the finished file.
  auto after = core::FileSize(dbPath);
  if (!after) return Report(err, dbPath, after.error());
  out << "compacted " << dbPath << ": " << sizeText(*before) << " -> " << sizeText(*after) << "\n";
  return 0;
}

int Backup(const std::string& dbPath, const std::string& dest, std::ostream& out,
           std::ostream& err) {
  if (auto r = ExistingFile(dbPath); !r) return Report(err, dbPath, r.error());
  auto db = OpenForReading(dbPath);
  if (!db) return Report(err, dbPath, db.error());
  auto copied = (*db)->Backup(dest);
  (void)(*db)->Close();
  // From here on errors name the destination, since the source has already been opened
  // successfully.
  if (!copied) return Report(err, dest, copied.error());
  auto size = core::FileSize(dest);
  if (!size) return Report(err, dest, size.error());
  out << "backed up " << dbPath << " to " << dest << ": " << sizeText(*size) << "\n";
  return 0;
}

}  // namespace vexa::tool
