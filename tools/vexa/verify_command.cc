// vexa verify: the integrity check of a database file, read-only.
#include "src/check/verify.h"

#include "tools/vexa/open_file.h"
#include "tools/vexa/tool.h"

namespace vexa::tool {

// Problems are listed on `out`, one a line, while the closing count goes through Report to `err`.
// A missing file, or one VerifyFile returns an error for, yields just that error.
int Verify(const std::string& dbPath, std::ostream& out, std::ostream& err) {
  if (auto r = ExistingFile(dbPath); !r) return Report(err, dbPath, r.error());
  auto report = core::VerifyFile(dbPath);
  if (!report) return Report(err, dbPath, report.error());
  if (!report->ok()) {
    for (const std::string& p : report->problems) out << p << "\n";
    // A truncated list gives a lower bound, hence "at least" in the count below.
    if (report->truncated) out << "(stopped after " << report->problems.size() << " problems)\n";
    const size_t n = report->problems.size();
    return Report(err, dbPath,
                  Error::Format("%s%zu problem%s found", report->truncated ? "at least " : "", n,
                                n == 1 ? "" : "s"));
  }
  out << report->Summary() << "\n";
  return 0;
}

}  // namespace vexa::tool
