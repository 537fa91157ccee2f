// The command line of the vexa tool: the commands, their help texts, and the parsing
// of their arguments and options. Usage errors print one line naming what was wrong
// and a line pointing to `vexa help`, and give exit code 2.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/header_page.h"
#include "tools/vexa/tool.h"

#ifndef VEXA_VERSION
#error "the build defines VEXA_VERSION, the library's version"
#endif

namespace vexa::tool {

namespace {

// What a command was given.
struct Invocation {
  std::vector<std::string> args;  // the positional arguments
  ReadOptions opts;
  bool strict = false;  // exec --strict
  // The streams are references, so an Invocation has to be given them when it is made, and they
  // have to outlive the command's run.
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// One row of the command table. The same row drives the lookup, both help texts and the argument
// checks, so a new command needs a row and a run function but no change to the parsing loop.
struct Command {
  std::string_view name;
  // Options belong in brackets after the arguments: the wrong-count error quotes only what stands
  // before " [", so "DBFILE TABLE [OPTIONS]" is shown as "DBFILE TABLE".
  std::string_view synopsis;  // the arguments, after the name
  std::string_view summary;   // one line for the list of commands
  std::string_view details;   // the rest of `vexa help NAME`
  std::string_view example;
  // runCommand compares this with the arguments given before it calls run, which is why the run
  // functions index args without a check of their own.
  size_t argCount;   // the number of positional arguments
  bool readOptions;  // takes --format, --where, --count and --limit
  // Also serves as the command's identity: runCommand compares it with runExec to decide whether
  // --strict is allowed.
  int (*run)(Invocation&);
};

// Help text only, printed for commands whose readOptions is set. The parsing is in readOption, so
// a changed option has to be changed in both places.
constexpr std::string_view kReadOptions =
    "Options:\n"
    "  --format text|csv|json  text (the default): one line a row, name=value for each\n"
    "                          column the row holds; csv: a header row of the table's\n"
    "                          columns, then one record a row (RFC 4180 quoting); json:\n"
    "                          one object a row, numbers as numbers, text as strings,\n"
    "                          other bytes as {\"bytes_hex\":\"...\"}\n"
    "  --where FIELD OP VALUE  only the rows whose column FIELD compares to VALUE by OP\n"
    "                          (= != < <= > >=); may be given more than once (all must\n"
    "                          hold); the key column and indexed columns are read\n"
    "                          through their index\n"
    "  --count                 print the number of matching rows instead\n"
    "  --limit N               print at most N rows\n"
    "  --agg LIST              (scan) print aggregates of the matching rows instead, one\n"
    "                          line: LIST is comma-separated count, sum:FIELD,\n"
    "                          min:FIELD, max:FIELD, avg:FIELD, first:FIELD, last:FIELD\n"
    "                          (first and last in the rows' order); e.g.\n"
    "                          --agg count,avg:Temp,max:Temp\n"
    "  --group-by FIELD        (scan) one line per value of FIELD: the value, then the\n"
    "                          aggregates of its rows (count when no --agg)\n"
    "  --group-by-time DURATION  (scan, time-series tables) one line per time bucket:\n"
    "                          its start (a multiple of DURATION), then the aggregates;\n"
    "                          DURATION is 30s, 1m, 1h, 1d, 500ms, ... or a plain number\n"
    "                          in the time column's units\n"
    "  --time-unit s|ms|us|ns  what one unit of the time column is, for a DURATION with\n"
    "                          a suffix (default s: Unix seconds)\n"
    "  --explain               (scan) print the way the rows would be read, e.g.\n"
    "                          \"index ix_Age range [30, 40] limit 20\", instead\n"
    "\n"
    "Values print by their column's type, as a record field of the column's own\n"
    "width reads them back: 1-byte and 8-byte integer columns as unsigned numbers,\n"
    "2-byte and 4-byte ones as signed numbers (so -5 stored in a 1-byte column prints\n"
    "as 251), byte-string columns as text when they hold printable UTF-8, otherwise\n"
    "as 0x and hexadecimal. A --where VALUE is written the same way.\n";

int runExec(Invocation& c) {
  const std::string& script = c.args[1];
  // A dash reads the script from the tool's input stream, which a test can replace with a string.
  if (script == "-") return Exec(c.args[0], "stdin", c.in, c.out, c.err, c.strict);
  std::ifstream in(script);
  // Checked before Exec is called, so a mistyped script name does not create an empty database.
  if (!in) return Report(c.err, script, Error::Msg("cannot read the script"));
  return Exec(c.args[0], script, in, c.out, c.err, c.strict);
}
int runDump(Invocation& c) { return Dump(c.args[0], c.out, c.err); }
int runTables(Invocation& c) { return Tables(c.args[0], c.out, c.err); }
int runScan(Invocation& c) { return Scan(c.args[0], c.args[1], c.opts, c.out, c.err); }
int runVerify(Invocation& c) { return Verify(c.args[0], c.out, c.err); }
int runCompact(Invocation& c) { return Compact(c.args[0], c.out, c.err); }
int runBackup(Invocation& c) { return Backup(c.args[0], c.args[1], c.out, c.err); }
// Declared ahead of its body because the table below needs its address, while the body uses number
// and usageError, which come later.
int runGet(Invocation& c);

// Rows are listed in the overview in this order, and their values follow the order of Command's
// fields. help and version have no row; Main handles them before it searches here.
const Command kCommands[] = {
    {"tables", "DBFILE", "list the tables: columns, row counts and indexes",
     "Lists each table of DBFILE: its live rows (with the rows inserted and deleted),\n"
     "its columns (name and type word, as a model annotation writes it) and its indexes\n"
     "(name, unique or not, kind, columns).\n",
     "vexa tables shop.db", 1, false, runTables},
    {"scan", "DBFILE TABLE [OPTIONS]", "print a table's rows",
     "Prints the rows of TABLE in primary-key order (in time order on a time-series\n"
     "table), or with --agg, --group-by or --group-by-time aggregates of them: one\n"
     "line, or one line a group, e.g. Sensor=1 count=3 avg:Temp=20.5 (in csv and json\n"
     "too; an aggregate of no row prints none, an empty field or null).\n",
     "vexa scan shop.db user --where Age '>=' 18 --format csv --limit 10", 2, true, runScan},
    {"get", "DBFILE TABLE KEY [OPTIONS]", "print the row of one key",
     "Prints the row whose primary key is KEY (a whole number), or on a time-series\n"
     "table every row at time KEY. Exits 1 when there is none.\n",
     "vexa get shop.db user 42 --format json", 3, true, runGet},
    {"exec", "DBFILE SCRIPT [--strict]", "run a script of operations (creates DBFILE when missing)",
     "Opens DBFILE (creating it when it is missing) with auto-commit off, runs the\n"
     "operations of SCRIPT (a file, or - for standard input), one JSON object a line,\n"
     "and closes the database, which commits. Operations: set_threshold, fill_factor,\n"
     "create_table, create_index, insert, delete, update, delete_before, add_field,\n"
     "drop_field, select, begin, commit, rollback, file_size, close (docs/tool.md\n"
     "describes each). A failing line stops the script: what the lines before it did\n"
     "is committed, except an open transaction, which is rolled back; the exit code is 1.\n"
     "\n"
     "Options:\n"
     "  --strict  refuse a value that its column cannot hold exactly (text or bytes\n"
     "            longer than the column; a dynamic column keeps 12 bytes) instead of\n"
     "            cutting it; the line fails and writes nothing\n",
     "echo '{\"op\":\"select\",\"table\":\"user\",\"where\":[[\"Age\",\">\",30]]}' | vexa exec "
     "shop.db -",
     2, false, runExec},
    {"dump", "DBFILE", "print the header, the free list and every table's structures",
     "Prints the header record (times also as UTC dates), the free list and, for each\n"
     "table, its catalog record, master field list, schema versions and index catalog\n"
     "records, as they are stored (a pending log is shown, not applied).\n",
     "vexa dump shop.db", 1, false, runDump},
    {"verify", "DBFILE", "check the file's integrity",
     "Checks every structure of DBFILE (a pending log is applied in memory first).\n"
     "Prints one line per problem and exits 1, or a one-line summary and exits 0.\n",
     "vexa verify shop.db", 1, false, runVerify},
    {"compact", "DBFILE", "rewrite the file with only its live data (shrinks it)",
     "Rewrites DBFILE into a fresh file holding only its live rows, tables, schema\n"
     "versions and indexes, densely, and puts it in place of DBFILE (written beside it\n"
     "as DBFILE-compact, synced, renamed over it): a crash leaves the old file or the\n"
     "new one, each whole. Keys stay. Prints the size before and after.\n",
     "vexa compact shop.db", 1, false, runCompact},
    {"backup", "DBFILE DEST", "write a compacted copy of the database to a new file",
     "Writes a consistent copy of DBFILE's last commit to DEST, compacted as vexa compact\n"
     "writes it, reading DBFILE without changing it. DEST must not exist. Prints the\n"
     "copy's size.\n",
     "vexa backup shop.db shop-backup.db", 2, false, runBackup},
};

constexpr std::string_view kReadOnlyNote =
    "Every command but exec and compact opens the file for reading only and never\n"
    "writes it.\n";

// Matches the whole name, case included. The result points into the static table, so it stays
// valid; an unknown name gives nullptr.
const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// A usage error: what was wrong, then where to read the usage.
int usageError(std::ostream& err, const std::string& what, std::string_view command = {}) {
  err << "vexa: " << what << "\n";
  // Without a command the line reads 'vexa help', with one 'vexa help get'; the space is printed
  // only when a name follows it.
  err << "Run 'vexa help" << (command.empty() ? "" : " ") << command << "' for usage.\n";
  // Returned so that callers can report the error and leave with its exit code in one statement.
  return 2;
}

void printOverview(std::ostream& out) {
  out << "usage: vexa COMMAND ARGUMENTS...\n\nCommands:\n";
  for (const Command& c : kCommands) {
    out << "  vexa " << c.name << " " << c.synopsis << "\n      " << c.summary << "\n      e.g. "
        << c.example << "\n";
  }
  // These two are written out by hand because the loop above covers only the table's rows.
  out << "  vexa help [COMMAND]\n      this text, or one command's in full (also -h, --help)\n";
  out << "  vexa version\n      the library's version and the file format version (also "
         "--version)\n\n"
      << kReadOnlyNote
      << "Exit codes: 0 done, 1 failed (one line on standard error: vexa: FILE: what went\n"
         "wrong), 2 a usage error.\n";
}

void printCommandHelp(const Command& c, std::ostream& out) {
  out << "usage: vexa " << c.name << " " << c.synopsis << "\n\n" << c.details;
  if (c.readOptions) out << "\n" << kReadOptions;
  out << "\nExample:\n  " << c.example << "\n";
}

int help(std::span<const std::string> topics, std::ostream& out, std::ostream& err) {
  if (topics.empty()) {
    printOverview(out);
    return 0;
  }
  if (topics.size() > 1) return usageError(err, "help takes at most one command");
  const Command* c = findCommand(topics[0]);
  if (c == nullptr) return usageError(err, "no command \"" + topics[0] + "\"");
  printCommandHelp(*c, out);
  return 0;
}

int version(std::ostream& out) {
  out << "vexa " << VEXA_VERSION << " (file format version " << core::Version << ", "
      << core::PageSize << "-byte pages)\n";
  return 0;
}

// A whole decimal number without sign in [0, 2^64).
std::optional<uint64_t> number(const std::string& s) {
  // strtoull by itself skips leading spaces and accepts a sign, turning "-1" into
  // 18446744073709551615. Requiring a digit first rules out both.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise make a good number look bad.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // errno catches 18446744073709551616, one past the largest value; the end pointer catches
  // trailing text, as in "12x", where it stops at the x.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return uint64_t(v);
}

int runGet(Invocation& c) {
  // The key is the third argument, which runCommand has already made sure is there.
  auto key = number(c.args[2]);
  if (!key) {
    return usageError(
        c.err,
        "get: KEY must be a whole number from 0 to 18446744073709551615, not \"" + c.args[2] + "\"",
        "get");
  }
  return Get(c.args[0], c.args[1], *key, c.opts, c.out, c.err);
}

bool isHelpFlag(std::string_view a) { return a == "-h" || a == "--help"; }

// An option: a word starting with "-" that is not "-" alone or a negative number.
bool isOption(std::string_view a) {
  // A lone "-" has to pass as an argument because exec uses it for standard input. "-5" passes
  // too, so get answers it with its message about KEY instead of an unknown option. The size test
  // comes first to keep a[1] in range.
  return a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
}

// --group-by-time and --time-unit as given, read once every option is known.
struct TimeBucketOption {
  // Stays as text until groupOptions runs, because a later --time-unit can still change its
  // meaning. Empty means that no bucket was asked for.
  std::string duration;
  std::string unit = "s";
  // Tells an explicit "--time-unit s" from the default, since the first is an error without
  // --group-by-time.
  bool unitGiven = false;
};

// Parses the read options at args[i]; advances i past them. An error text on failure.
std::optional<std::string> readOption(std::span<const std::string> args, size_t& i,
                                      ReadOptions& opts, TimeBucketOption& bucket) {
  // On success i rests on the option's last word and the caller's loop steps over it: "--limit 5"
  // at index 3 leaves i at 4, and the next word read is 5.
  const std::string& a = args[i];
  // True when at least n words follow the option. It does not look at them, so "--where Age = -5"
  // works, and "--format --count" takes --count as the format and refuses it.
  auto operand = [&](size_t n) { return i + n < args.size(); };
  if (a == "--agg") {
    if (!operand(1)) return "--agg needs a list such as count,avg:Temp";
    if (auto e = ParseAggregates(args[++i], opts.aggs)) return "--agg: " + *e;
  } else if (a == "--group-by") {
    if (!operand(1)) return "--group-by needs a column";
    opts.groupBy = args[++i];
  } else if (a == "--group-by-time") {
    if (!operand(1)) return "--group-by-time needs a duration such as 1m";
    bucket.duration = args[++i];
  } else if (a == "--time-unit") {
    if (!operand(1)) return "--time-unit needs s, ms, us or ns";
    bucket.unit = args[++i];
    bucket.unitGiven = true;
    // Parses a trial duration of 1 just to test the unit, so that a bad unit is reported under its
    // own option and not as a bad --group-by-time.
    if (!ParseDuration("1", bucket.unit)) {
      return "--time-unit must be s, ms, us or ns, not \"" + bucket.unit + "\"";
    }
  } else if (a == "--count") {
    opts.count = true;
  } else if (a == "--explain") {
    opts.explain = true;
  } else if (a == "--format") {
    if (!operand(1)) return "--format needs text, csv or json";
    auto f = ParseFormat(args[++i]);
    if (!f) return "--format must be text, csv or json, not \"" + args[i] + "\"";
    opts.format = *f;
  } else if (a == "--limit") {
    if (!operand(1)) return "--limit needs a number";
    auto n = number(args[++i]);
    // The limit is stored as a signed 64-bit number whose negative values mean that none was
    // given, so anything above 9223372036854775807 is refused before the conversion.
    if (!n || *n > uint64_t(INT64_MAX)) {
      return "--limit must be a whole number, not \"" + args[i] + "\"";
    }
    opts.limit = int64_t(*n);
  } else if (a == "--where") {
    // All three words are checked at once, so the indexing below stays inside args.
    if (!operand(3)) return "--where needs FIELD OP VALUE";
    Condition c{args[i + 1], args[i + 2], args[i + 3]};
    i += 3;
    if (!IsOperator(c.op)) return "--where: unknown operator \"" + c.op + "\" (use = != < <= > >=)";
    // Conditions add up over repeated --where options, whereas a repeated --format or --limit
    // replaces the earlier value.
    opts.where.push_back(std::move(c));
  } else {
    return "unknown option \"" + a + "\"";
  }
  return std::nullopt;
}

// Checks the aggregate and group options once all are read, and reads the time
// bucket's duration. An error text on failure.
std::optional<std::string> groupOptions(const Command& cmd, const TimeBucketOption& bucket,
                                        ReadOptions& opts) {
  // The width has to be stored first, because the conflict check with --group-by further down
  // reads opts.groupByTime, where 0 means no time bucket. A duration of 1m becomes 60 with the
  // unit s and 60000 with ms.
  if (!bucket.duration.empty()) {
    auto width = ParseDuration(bucket.duration, bucket.unit);
    if (!width) {
      return "--group-by-time must be a whole number of time units above 0, alone or with "
             "ns, us, ms, s, m, h or d, not \"" +
             bucket.duration + "\" (time unit " + bucket.unit + ")";
    }
    opts.groupByTime = *width;
  } else if (bucket.unitGiven) {
    return "--time-unit goes with --group-by-time";
  }
  if (!Aggregating(opts)) return std::nullopt;
  // get accepts the same read options as scan, so readOption lets the aggregate ones through and
  // they are turned away here.
  if (cmd.name != "scan") return "--agg, --group-by and --group-by-time are options of scan";
  if (opts.count) return "--count does not go with --agg, --group-by or --group-by-time";
  if (!opts.groupBy.empty() && opts.groupByTime != 0) {
    return "--group-by and --group-by-time do not go together";
  }
  return std::nullopt;
}

int runCommand(const Command& cmd, std::span<const std::string> rest, std::istream& in,
               std::ostream& out, std::ostream& err) {
  // The values follow the field order: no arguments yet, default options, not strict, then the
  // three streams.
  Invocation inv{{}, {}, false, in, out, err};
  TimeBucketOption bucket;
  bool formatGiven = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    // A help flag wins as soon as the loop meets it, before arguments are counted, so "vexa scan
    // -h" works without a file. A word used up as an operand is not seen here: in "--where Name =
    // -h" it is the value.
    if (isHelpFlag(rest[i])) {
      printCommandHelp(cmd, out);
      return 0;
    }
    // Arguments and options may be mixed in any order; only the arguments' order among themselves
    // counts.
    if (!isOption(rest[i])) {
      inv.args.push_back(rest[i]);
      continue;
    }
    // Has to come before the readOptions test, which exec's row fails and which would refuse
    // --strict as unknown.
    if (cmd.run == runExec && rest[i] == "--strict") {
      inv.strict = true;
      continue;
    }
    if (!cmd.readOptions) {
      return usageError(err, std::string(cmd.name) + ": unknown option \"" + rest[i] + "\"",
                        cmd.name);
    }
    // Noted before readOption moves i off the option's name. The stored format cannot show this,
    // since "--format text" leaves it at the default.
    formatGiven = formatGiven || rest[i] == "--format";
    if (auto e = readOption(rest, i, inv.opts, bucket)) {
      return usageError(err, std::string(cmd.name) + ": " + *e, cmd.name);
    }
  }
  // "vexa scan shop.db" ends here with "scan takes DBFILE TABLE, got 1 argument". A synopsis
  // without brackets is quoted whole, because substr takes a failed find as no limit.
  if (inv.args.size() != cmd.argCount) {
    return usageError(err,
                      std::string(cmd.name) + " takes " +
                          std::string(cmd.synopsis.substr(0, cmd.synopsis.find(" ["))) + ", got " +
                          std::to_string(inv.args.size()) + " argument" +
                          (inv.args.size() == 1 ? "" : "s"),
                      cmd.name);
  }
  // Like the aggregates, --explain gets through the shared parser for get and is refused here.
  if (inv.opts.explain && cmd.name != "scan") {
    return usageError(err, std::string(cmd.name) + ": --explain is for scan", cmd.name);
  }
  if (auto e = groupOptions(cmd, bucket, inv.opts)) {
    return usageError(err, std::string(cmd.name) + ": " + *e, cmd.name);
  }
  // Any limit that was given is zero or more, so "--limit 0" conflicts with --count too.
  if (inv.opts.count && (inv.opts.limit >= 0 || formatGiven)) {
    return usageError(
        err,
        std::string(cmd.name) + ": --count prints a number: it takes no " + "--limit or --format",
        cmd.name);
  }
  return cmd.run(inv);
}

}  // namespace

// args starts with the command, without the program's name. The result is the process's exit code:
// 2 for a usage error, otherwise what the command returns.
int Main(std::span<const std::string> args, std::istream& in, std::ostream& out,
         std::ostream& err) {
  if (args.empty()) return usageError(err, "no command given");
  const std::string& name = args[0];
  // The flags act as the word help, so "vexa --help scan" prints the same as "vexa help scan".
  if (name == "help" || isHelpFlag(name)) return help(args.subspan(1), out, err);
  if (name == "version" || name == "--version") {
    if (args.size() > 1) return usageError(err, "version takes no arguments");
    return version(out);
  }
  const Command* cmd = findCommand(name);
  if (cmd == nullptr) {
    // Chooses only the wording; either way the exit code is 2.
    if (isOption(name)) return usageError(err, "unknown option \"" + name + "\"");
    return usageError(err, "unknown command \"" + name + "\"");
  }
  return runCommand(*cmd, args.subspan(1), in, out, err);
}

}  // namespace vexa::tool
