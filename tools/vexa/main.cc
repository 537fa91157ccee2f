// vexa: a command-line tool for vexa database files.
//
//   vexa exec DBFILE SCRIPT   run the operations of SCRIPT (a file, or - for standard
//                             input), one JSON object a line
//   vexa dump DBFILE          print the file's header, free list and tables
//   vexa scan DBFILE TABLE [--limit N]
//                             print the table's rows, one a line
//   vexa get DBFILE TABLE KEY print the row of primary key KEY
//   vexa verify DBFILE        check the file's integrity: one line per problem and
//                             exit status 1, or a one-line summary and status 0
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "tools/vexa/tool.h"

namespace {

int usage() {
  std::cerr << "usage: vexa exec DBFILE SCRIPT|-\n"
               "       vexa dump DBFILE\n"
               "       vexa scan DBFILE TABLE [--limit N]\n"
               "       vexa get DBFILE TABLE KEY\n"
               "       vexa verify DBFILE\n";
  return 2;
}

// A whole decimal number without sign in [0, 2^64).
std::optional<uint64_t> number(const char* s) {
  if (*s < '0' || *s > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return uint64_t(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "exec" && argc == 4) {
    std::string script = argv[3];
    if (script == "-") return vexa::tool::Exec(argv[2], std::cin, std::cout, std::cerr);
    std::ifstream in(script);
    if (!in) {
      std::cerr << "vexa: cannot read script " << script << "\n";
      return 1;
    }
    return vexa::tool::Exec(argv[2], in, std::cout, std::cerr);
  }
  if (cmd == "dump" && argc == 3) return vexa::tool::Dump(argv[2], std::cout, std::cerr);
  if (cmd == "scan" && (argc == 4 || (argc == 6 && std::string(argv[4]) == "--limit"))) {
    int64_t limit = -1;
    if (argc == 6) {
      auto n = number(argv[5]);
      if (!n || *n > uint64_t(INT64_MAX)) return usage();
      limit = int64_t(*n);
    }
    return vexa::tool::Scan(argv[2], argv[3], limit, std::cout, std::cerr);
  }
  if (cmd == "get" && argc == 5) {
    auto key = number(argv[4]);
    if (!key) return usage();
    return vexa::tool::Get(argv[2], argv[3], *key, std::cout, std::cerr);
  }
  if (cmd == "verify" && argc == 3) return vexa::tool::Verify(argv[2], std::cout, std::cerr);
  return usage();
}
