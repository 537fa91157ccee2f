// vexa: a command-line tool for vexa database files. `vexa help` lists its commands;
// cli.cc parses the command line, the other files of this folder run the commands.
#include <iostream>
#include <string>
#include <vector>

#include "tools/vexa/tool.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vexa::tool::Main(args, std::cin, std::cout, std::cerr);
}
