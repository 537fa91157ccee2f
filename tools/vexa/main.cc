// vexa: a command-line tool for vexa database files.
//
//   vexa exec DBFILE SCRIPT   run the operations of SCRIPT (a file, or - for standard
//                             input), one JSON object a line
//   vexa dump DBFILE          print the file's header, free list and tables
#include <fstream>
#include <iostream>
#include <string>

#include "tools/vexa/tool.h"

namespace {

int usage() {
  std::cerr << "usage: vexa exec DBFILE SCRIPT|-\n"
               "       vexa dump DBFILE\n";
  return 2;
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
  return usage();
}
