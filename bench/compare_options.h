// What the programs that compare vexa with SQLite share: their command line
// (--rows N, --runs N, --only TEXT, --dir DIR, --quick), the choice of workloads by
// name, the median of a side's runs and the directory their files go to.
//
// Thread-safety: none needed (each program's main thread).
#ifndef VEXA_BENCH_COMPARE_OPTIONS_H_
#define VEXA_BENCH_COMPARE_OPTIONS_H_

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct CompareOptions {
  int64_t rows = 0;
  int runs = 5;
  std::vector<std::string> only;  // workloads whose name contains one of these
  std::string dir;                // where the files go; empty: a new directory
  bool quick = false;             // a smoke test: few rows, one run
};

// Prints "<program>: <what>" and exits with 1.
[[noreturn]] inline void Die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

// The options of `argv`: `rows` rows by default, `quickRows` with --quick (and one
// run). Exits through Die on an unknown or incomplete argument, fewer than 1000
// rows or no run.
inline CompareOptions ParseCompareOptions(int argc, char** argv, const char* program, int64_t rows,
                                          int64_t quickRows) {
  CompareOptions opt;
  opt.rows = rows;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(program, a + " needs a value");
      return argv[++i];
    };
    if (a == "--rows") {
      opt.rows = std::atoll(value().c_str());
    } else if (a == "--runs") {
      opt.runs = std::atoi(value().c_str());
    } else if (a == "--only") {
      opt.only.push_back(value());
    } else if (a == "--dir") {
      opt.dir = value();
    } else if (a == "--quick") {
      opt.rows = quickRows;
      opt.runs = 1;
      opt.quick = true;
    } else {
      Die(program, "unknown argument " + a +
                       " (usage: [--rows N] [--runs N] [--only TEXT] [--dir DIR] [--quick])");
    }
  }
  if (opt.rows < 1000) Die(program, "--rows must be at least 1000");
  if (opt.runs < 1) Die(program, "--runs must be positive");
  return opt;
}

// Whether the workload `name` runs: no --only, or one whose text it contains.
inline bool Selected(const CompareOptions& opt, std::string_view name) {
  if (opt.only.empty()) return true;
  return std::any_of(opt.only.begin(), opt.only.end(),
                     [&](const std::string& o) { return name.find(o) != std::string_view::npos; });
}

// The median of a side's run times (the upper middle one of an even count).
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A new directory named `<stem>_XXXXXX` under TMPDIR, or /tmp.
inline std::string TempDir(const char* program, const char* stem) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Die(program, "cannot make a directory under " + pattern);
  return pattern;
}

}  // namespace bench

#endif  // VEXA_BENCH_COMPARE_OPTIONS_H_
