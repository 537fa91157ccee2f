// vexa verify: the integrity check of a database file, read-only.
#include "src/check/verify.h"

#include "tools/vexa/tool.h"

namespace vexa::tool {

int Verify(const std::string& dbPath, std::ostream& out, std::ostream& err) {
  auto report = core::VerifyFile(dbPath);
  if (!report) {
    err << "vexa: verify " << dbPath << ": " << ErrorText(report.error()) << "\n";
    return 1;
  }
  if (!report->ok()) {
    for (const std::string& p : report->problems) out << p << "\n";
    if (report->truncated) out << "(stopped after " << report->problems.size() << " problems)\n";
    return 1;
  }
  out << report->Summary() << "\n";
  return 0;
}

}  // namespace vexa::tool
