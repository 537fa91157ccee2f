// For the tool's tests: runs a command line through tool::Main in this process.
#ifndef VEXA_TOOLS_VEXA_RUN_TOOL_H_
#define VEXA_TOOLS_VEXA_RUN_TOOL_H_

#include <sstream>
#include <string>
#include <vector>

#include "tools/vexa/tool.h"

namespace vexa::tool {

// What a command did: its exit code and what it printed.
struct Outcome {
  int rc;
  std::string out;
  std::string err;
};

// Runs `vexa <args>` with an empty standard input.
inline Outcome RunTool(const std::vector<std::string>& args) {
  std::istringstream in;
  std::ostringstream out, err;
  const int rc = Main(args, in, out, err);
  return {rc, out.str(), err.str()};
}

}  // namespace vexa::tool

#endif  // VEXA_TOOLS_VEXA_RUN_TOOL_H_
