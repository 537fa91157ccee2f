// Every command of the vexa tool, run through its command line (tool::Main, in
// this process) on files the tests make: the sample database (every index kind,
// a table whose schema changed), the benchmark's file, the sample with a pending log,
// a damaged database, a file that is no database and a missing file. Each case
// checks the exit code and what the command printed; every command but exec must
// leave every one of those files byte-identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <vexa/vexa.h>

#include "demo/dirty_threshold_test/trial.h"
#include "src/storage/file.h"
#include "src/storage/header_page.h"
#include "testutil/sample_db.h"
#include "testutil/testutil.h"
#include "tools/vexa/tool.h"

namespace vexa {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps the two output streams apart, so a case can require that an error goes to standard error
// and leaves standard output empty.
struct Outcome {
  int rc;
  std::string out;
  std::string err;
};

// Runs one command line through tool::Main on string streams, with no child process. `args` starts
// at the command itself, without a program name, so an empty list stands for a bare `vexa`. With
// the default `stdinText` a command that reads its input meets the end at once.
Outcome Vexa(const std::vector<std::string>& args, const std::string& stdinText = "") {
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  const int rc = tool::Main(args, in, out, err);
  return {rc, out.str(), err.str()};
}

// The benchmark's file as its last trial leaves it (one commit, at the close).
constexpr int kBenchRows = dirty_threshold::kRows;

// The files are built once and shared by all the tests of the suite, so a test may only read them:
// a changed file would be seen by the tests that run after it and would also fail their
// ExpectFilesUnchanged, which compares with one snapshot taken at set-up.
class CommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    // The keys are the placeholders that the cases write in place of paths, since the temporary
    // directory is known only at run time. The braces keep them from matching ordinary words in
    // expected output. No step below creates {missing}.
    files_ = new std::map<std::string, std::string>{
        {"{sample}", dir_->File("sample.db")},   {"{bench}", dir_->File("bench.db")},
        {"{pending}", dir_->File("pending.db")}, {"{damaged}", dir_->File("damaged.db")},
        {"{notdb}", dir_->File("notes.txt")},    {"{missing}", dir_->File("missing.db")},
    };
    const std::string sample = File("{sample}");
    // Built first because the pending and the damaged file are both derived from its bytes. The
    // cases spell out the rows of this database, so a change to the argument 3 means changing
    // their expected text too.
    ASSERT_TRUE(testutil::BuildSampleDb(sample, 3));
    const Bytes sampleBytes = testutil::ReadFileBytes(sample);
    // The image adds the 2 rows of an interrupted commit to table t, which is why the cases on
    // {pending} expect 3 + 2 = 5 rows there. An empty image means it could not be made.
    const Bytes pending = testutil::PendingLogImage(sampleBytes, 2);
    ASSERT_FALSE(pending.empty());
    testutil::WriteFileBytes(File("{pending}"), pending);
    // The catalog page overwritten: the header names a page that is no catalog.
    Bytes damaged = sampleBytes;
    // Only this one page is overwritten. The header stays whole, so a command gets as far as
    // following it to page 2 before it meets the damage, and dump can still print the header's
    // fields.
    const uint64_t catalog = core::PageOffset(2, core::PageSize);
    // The fill byte shows up in the expected messages: 0xAB is 171, the page type that tables and
    // verify report for page 2.
    std::fill(damaged.begin() + catalog, damaged.begin() + catalog + core::PageSize, 0xAB);
    testutil::WriteFileBytes(File("{damaged}"), damaged);
    // Two lines of 10 bytes each, newline included: the verify case expects exactly "20 bytes", so
    // an edit to this text changes that message.
    const std::string notes = "Buy milk.\nCall Ann.\n";
    testutil::WriteFileBytes(File("{notdb}"), Bytes(notes.begin(), notes.end()));
    BuildBench(File("{bench}"));

    // Taken last, when the files are complete and the benchmark database is closed; a snapshot
    // made earlier would count the set-up's own writes as changes. The exists check leaves
    // {missing} out, and ExpectFilesUnchanged looks at that one separately.
    before_ = new std::map<std::string, Bytes>;
    for (const auto& [name, path] : *files_) {
      if (std::filesystem::exists(path)) (*before_)[path] = testutil::ReadFileBytes(path);
    }
  }
  static void TearDownTestSuite() {
    delete before_;
    delete files_;
    delete dir_;
  }

  // The threshold is the last entry of kThresholds: std::end points one past the array and [-1]
  // steps back onto its final element, so a value appended there changes how this file is written.
  static void BuildBench(const std::string& path) {
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    (*db)->SetDirtyThreshold(std::end(dirty_threshold::kThresholds)[-1]);
    auto t = UseTable<dirty_threshold::Record>(**db, dirty_threshold::kTableName);
    ASSERT_TRUE(t) << t.error().Text();
    // One record is reused for all the rows, with FillRecord setting it again from `i` before each
    // insert. Numbering starts at 1, so the last row is number kBenchRows.
    dirty_threshold::Record r;
    for (int i = 1; i <= kBenchRows; i++) {
      dirty_threshold::FillRecord(r, i);
      ASSERT_TRUE(t->Insert(r));
    }
    // Closing is checked like the inserts, because the rows reach the file in the commit made
    // here.
    ASSERT_TRUE((*db)->Close());
  }

  // Uses at() so that a misspelt placeholder throws; operator[] would quietly add an empty path to
  // the map.
  static const std::string& File(const std::string& name) { return files_->at(name); }

  // `s` with each file's placeholder replaced by its path.
  static std::string Fill(std::string s) {
    // Works on its own copy of `s`, and text without a placeholder comes back as it was. The
    // search restarts from the beginning after each replacement, which ends only because a path
    // never contains the placeholder it stands for.
    for (const auto& [name, path] : *files_) {
      for (size_t at; (at = s.find(name)) != std::string::npos;) s.replace(at, name.size(), path);
    }
    return s;
  }

  // Every file is as it was made; the missing one is still missing.
  static void ExpectFilesUnchanged() {
    // Compares inside EXPECT_TRUE, so a failure prints the path and not the bytes of both files.
    for (const auto& [path, bytes] : *before_) {
      EXPECT_TRUE(testutil::ReadFileBytes(path) == bytes) << path << " changed";
    }
    // Opening a path that does not exist can create a database, as BuildBench relies on, so a read
    // command that opened {missing} that way would leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(File("{missing}")));
  }

  static testutil::TempDir* dir_;
  static std::map<std::string, std::string>* files_;
  static std::map<std::string, Bytes>* before_;
};
testutil::TempDir* CommandsTest::dir_ = nullptr;
std::map<std::string, std::string>* CommandsTest::files_ = nullptr;
std::map<std::string, Bytes>* CommandsTest::before_ = nullptr;

// Cases are written as positional braces, so the order of these fields matters. A case that
// expects no output leaves both `out` and `outHas` empty, and the empty `out` is then compared
// exactly.
struct Case {
  std::vector<std::string> args;  // file placeholders are replaced
  int rc;
  std::string out;                  // the whole standard output (checked unless `outHas`)
  std::vector<std::string> outHas;  // else: pieces of it
  std::string err;                  // the whole standard error
};

// Takes the placeholder function as a parameter because Fill is a protected member of the fixture:
// the test bodies can name it, this free function cannot.
void RunCases(const std::vector<Case>& cases, auto fill) {
  for (const Case& c : cases) {
    std::vector<std::string> args;
    std::string line;
    for (const std::string& a : c.args) {
      args.push_back(fill(a));
      // The trace keeps the placeholder, so a failure reads "vexa scan {sample} t" and not a
      // temporary path.
      line += a + " ";
    }
    // The trace lasts for one turn of the loop and is attached to the failures in it. The checks
    // below are EXPECT and not ASSERT, so one failing case does not hide the ones after it.
    SCOPED_TRACE("vexa " + line);
    const Outcome r = Vexa(args);
    EXPECT_EQ(r.rc, c.rc);
    if (c.outHas.empty()) {
      EXPECT_EQ(r.out, fill(c.out));
    }
    // Each piece is looked for from the start of the output, so their order is not checked.
    for (const std::string& piece : c.outHas) {
      EXPECT_NE(r.out.find(fill(piece)), std::string::npos) << piece << "\n" << r.out;
    }
    // Standard error is always compared whole, also for commands that succeed: a stray warning
    // fails the case.
    EXPECT_EQ(r.err, fill(c.err));
  }
}

// These rows store 0 in _id, yet `get t 2` finds the second one: the key given to get is not
// matched against the _id column shown here.
const std::string kSampleRows =
    "_id=0 Name=\"Emp0000001\" Age=21\n"
    "_id=0 Name=\"Emp0000002\" Age=22\n"
    "_id=0 Name=\"Emp0000003\" Age=23\n";

TEST_F(CommandsTest, HelpVersionAndUsageErrors) {
  // Captured once and then used as the expected output of `help`, `--help` and `-h`. Those cases
  // therefore prove only that the spellings agree; what the text says is checked by the pieces
  // below.
  const std::string helpAll = Vexa({"help"}).out;
  for (const char* want :
       {"vexa tables DBFILE\n", "vexa scan DBFILE TABLE [OPTIONS]\n",
        "vexa get DBFILE TABLE KEY [OPTIONS]\n", "vexa exec DBFILE SCRIPT [--strict]\n",
        "vexa dump DBFILE\n", "vexa verify DBFILE\n", "e.g. vexa scan ", "vexa help [COMMAND]",
        "--version"}) {
    EXPECT_NE(helpAll.find(want), std::string::npos) << want;
  }
  const std::string helpScan = Vexa({"help", "scan"}).out;
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(helpScan.rfind("usage: vexa scan DBFILE TABLE [OPTIONS]\n", 0), 0u) << helpScan;
  EXPECT_NE(helpScan.find("--where FIELD OP VALUE"), std::string::npos);
  EXPECT_NE(helpScan.find("1-byte and 8-byte integer columns as unsigned numbers,\n"),
            std::string::npos);
  // Mistakes in a scan, get, tables or dump command line point to that command's own help; a
  // missing or unknown command, and mistakes in help or version, point to the general one.
  const std::string usage = "Run 'vexa help' for usage.\n";
  const std::string scanUsage = "Run 'vexa help scan' for usage.\n";
  const std::string getUsage = "Run 'vexa help get' for usage.\n";
  // A bad command line exits with 2, while a failure on a file or its data exits with 1. The cases
  // name a real file and table where they can, so the command line is the only thing wrong. `-1`
  // must be refused as a KEY, not taken for an unknown option.
  RunCases(
      {
          {{"help"}, 0, helpAll, {}, ""},
          {{"--help"}, 0, helpAll, {}, ""},
          {{"-h"}, 0, helpAll, {}, ""},
          {{"help", "scan"}, 0, helpScan, {}, ""},
          {{"scan", "-h"}, 0, helpScan, {}, ""},
          {{"scan", "{sample}", "t", "--help"}, 0, helpScan, {}, ""},
          {{"--version"}, 0, "", {"vexa ", " (file format version 1, 16384-byte pages)\n"}, ""},
          {{"version"}, 0, "", {"(file format version 1, "}, ""},
          {{}, 2, "", {}, "vexa: no command given\n" + usage},
          {{"frobnicate"}, 2, "", {}, "vexa: unknown command \"frobnicate\"\n" + usage},
          {{"--frobnicate"}, 2, "", {}, "vexa: unknown option \"--frobnicate\"\n" + usage},
          {{"help", "nope"}, 2, "", {}, "vexa: no command \"nope\"\n" + usage},
          {{"version", "x"}, 2, "", {}, "vexa: version takes no arguments\n" + usage},
          {{"scan", "{sample}"},
           2,
           "",
           {},
           "vexa: scan takes DBFILE TABLE, got 1 argument\n" + scanUsage},
          {{"tables"},
           2,
           "",
           {},
           "vexa: tables takes DBFILE, got 0 arguments\nRun 'vexa help tables' for usage.\n"},
          {{"get", "{sample}", "t", "abc"},
           2,
           "",
           {},
           "vexa: get: KEY must be a whole number from 0 to 18446744073709551615, not \"abc\"\n" +
               getUsage},
          {{"get", "{sample}", "t", "-1"},
           2,
           "",
           {},
           "vexa: get: KEY must be a whole number from 0 to 18446744073709551615, not \"-1\"\n" +
               getUsage},
          {{"scan", "{sample}", "t", "--format", "xml"},
           2,
           "",
           {},
           "vexa: scan: --format must be text, csv or json, not \"xml\"\n" + scanUsage},
          {{"scan", "{sample}", "t", "--limit", "x"},
           2,
           "",
           {},
           "vexa: scan: --limit must be a whole number, not \"x\"\n" + scanUsage},
          {{"scan", "{sample}", "t", "--where", "Age", "~", "3"},
           2,
           "",
           {},
           "vexa: scan: --where: unknown operator \"~\" (use = != < <= > >=)\n" + scanUsage},
          {{"scan", "{sample}", "t", "--where", "Age", "="},
           2,
           "",
           {},
           "vexa: scan: --where needs FIELD OP VALUE\n" + scanUsage},
          {{"scan", "{sample}", "t", "--count", "--limit", "2"},
           2,
           "",
           {},
           "vexa: scan: --count prints a number: it takes no --limit or --format\n" + scanUsage},
          {{"get", "{sample}", "t", "2", "--explain"},
           2,
           "",
           {},
           "vexa: get: --explain is for scan\n" + getUsage},
          {{"dump", "{sample}", "--count"},
           2,
           "",
           {},
           "vexa: dump: unknown option \"--count\"\nRun 'vexa help dump' for usage.\n"},
      },
      Fill);
  ExpectFilesUnchanged();
}

TEST_F(CommandsTest, ReadCommandsOnTheSampleDatabase) {
  // The totals in the verify case follow from the tables: t has 3 indexes, ts and w 1 each, giving
  // 5, and 3 + 3 + 5 rows give 11. In --explain a square bracket includes the bound and a round
  // one leaves it out: >= 22 prints [22, ..) and > 1010 prints (1010, ..). A key without a row is
  // an error with exit code 1, but with --count it is a plain 0 and success.
  RunCases(
      {
          {{"tables", "{sample}"},
           0,
           "",
           {"table t: 3 rows (3 inserted, 0 deleted)\n"
            "  column _id: 8byte\n"
            "  column Name: 32byte\n"
            "  column Age: 8byte\n"
            "  index pk_t: primary on _id\n"
            "  index ix_age: btree on Age\n"
            "  index cx_name: compose on Name\n"
            "table ts: 3 rows (3 inserted, 0 deleted)\n"
            "  column _id: 8byte\n"
            "  column _ts: 8byte\n"
            "  column v: 8byte\n"
            "  index ti_ts: time on _ts\n"
            "table w: 5 rows (5 inserted, 0 deleted)\n"
            "  column _id: 8byte\n"
            "  column field_00: 8byte\n",
            "  index pk_w: primary on _id\n"},
           ""},
          {{"scan", "{sample}", "t"}, 0, kSampleRows, {}, ""},
          {{"scan", "{sample}", "t", "--format", "csv"},
           0,
           "_id,Name,Age\n0,Emp0000001,21\n0,Emp0000002,22\n0,Emp0000003,23\n",
           {},
           ""},
          {{"scan", "{sample}", "t", "--format", "json", "--limit", "2"},
           0,
           "{\"_id\":0,\"Name\":\"Emp0000001\",\"Age\":21}\n"
           "{\"_id\":0,\"Name\":\"Emp0000002\",\"Age\":22}\n",
           {},
           ""},
          // Through the B-tree index, the composite index and the time index.
          {{"scan", "{sample}", "t", "--where", "Age", ">=", "22", "--limit", "1"},
           0,
           "_id=0 Name=\"Emp0000002\" Age=22\n",
           {},
           ""},
          {{"scan", "{sample}", "t", "--where", "Name", "=", "Emp0000003"},
           0,
           "_id=0 Name=\"Emp0000003\" Age=23\n",
           {},
           ""},
          {{"scan", "{sample}", "ts", "--where", "_ts", ">", "1010", "--where", "v", "!=", "3"},
           0,
           "_id=0 _ts=1020 v=2\n",
           {},
           ""},
          {{"scan", "{sample}", "t", "--count", "--where", "Age", "<", "23"}, 0, "2\n", {}, ""},
          {{"scan", "{sample}", "t", "--limit", "0"}, 0, "", {}, ""},
          // --explain names the path and reads nothing.
          {{"scan", "{sample}", "t", "--explain"}, 0, "scan\n", {}, ""},
          {{"scan", "{sample}", "t", "--where", "Age", ">=", "22", "--limit", "1", "--explain"},
           0,
           "index ix_age range [22, ..) limit 1\n",
           {},
           ""},
          {{"scan", "{sample}", "t", "--where", "Name", "=", "Emp0000003", "--explain"},
           0,
           "index cx_name range = \"Emp0000003\"\n",
           {},
           ""},
          {{"scan", "{sample}", "ts", "--where", "_ts", ">", "1010", "--explain"},
           0,
           "time range (1010, ..) order asc\n",
           {},
           ""},
          {{"get", "{sample}", "t", "2"}, 0, "_id=0 Name=\"Emp0000002\" Age=22\n", {}, ""},
          {{"get", "{sample}", "ts", "1020", "--format", "csv"},
           0,
           "_id,_ts,v\n0,1020,2\n",
           {},
           ""},
          {{"get", "{sample}", "t", "9", "--count"}, 0, "0\n", {}, ""},
          {{"get", "{sample}", "t", "9"},
           1,
           "",
           {},
           "vexa: {sample}: no row with key 9 in table \"t\"\n"},
          {{"get", "{sample}", "t", "2", "--where", "Age", "=", "30"},
           1,
           "",
           {},
           "vexa: {sample}: no row with key 2 in table \"t\" that matches\n"},
          // A dropped column is left out of the columns.
          {{"scan", "{sample}", "w", "--format", "csv", "--limit", "1"},
           0,
           "",
           {"_id,field_00,field_01,", "\n0,0,0,"},
           ""},
          {{"scan", "{sample}", "nope"}, 1, "", {}, "vexa: {sample}: no table \"nope\"\n"},
          {{"scan", "{sample}", "t", "--where", "Nope", "=", "1"},
           1,
           "",
           {},
           "vexa: {sample}: no column \"Nope\" in table \"t\"\n"},
          {{"scan", "{sample}", "t", "--where", "Age", "=", "abc"},
           1,
           "",
           {},
           "vexa: {sample}: Age holds whole numbers from 0 to 18446744073709551615, not \"abc\"\n"},
          {{"dump", "{sample}"},
           0,
           "",
           {"  Magic          \"VEXA\"\n", " UTC)\n  ModifyTime     ", "table \"w\""},
           ""},
          {{"verify", "{sample}"}, 0, "", {"ok: 3 tables, 5 indexes, 11 rows"}, ""},
      },
      Fill);
  ExpectFilesUnchanged();
}

TEST_F(CommandsTest, ReadCommandsOnTheBenchmarksFile) {
  // The totals follow the constant, but the get and JSON cases spell out rows 49999 and 50000, so
  // they hold only while the benchmark writes 50000 rows.
  const std::string last = std::to_string(kBenchRows);
  // Age is expected to go from 59 in row 49999 back to 20 in row 50000, a cycle of 40 values. Age
  // 20 therefore occurs in one row of 40: 50000 / 40 = 1250.
  RunCases(
      {
          {{"tables", "{bench}"},
           0,
           "table test: " + last + " rows (" + last +
               " inserted, 0 deleted)\n"
               "  column _id: 8byte\n"
               "  column Name: 32byte\n"
               "  column Age: 8byte\n"
               "  column Score: 8byte\n"
               "  index pk_test: primary on _id\n",
           {},
           ""},
          {{"get", "{bench}", "test", "49999"},
           0,
           "_id=49999 Name=\"Emp0049999\" Age=59 Score=499990\n",
           {},
           ""},
          {{"scan", "{bench}", "test", "--where", "_id", ">", "49998", "--format", "json"},
           0,
           "{\"_id\":49999,\"Name\":\"Emp0049999\",\"Age\":59,\"Score\":499990}\n"
           "{\"_id\":50000,\"Name\":\"Emp0050000\",\"Age\":20,\"Score\":500000}\n",
           {},
           ""},
          {{"scan", "{bench}", "test", "--count", "--where", "Age", "=", "20"},
           0,
           std::to_string(kBenchRows / 40) + "\n",
           {},
           ""},
          {{"verify", "{bench}"}, 0, "", {"ok: 1 table, 1 index, " + last + " rows"}, ""},
      },
      Fill);
  ExpectFilesUnchanged();
}

// A pending log is recovered in memory: the rows of the interrupted commit show and
// the file keeps every byte. A damaged file still dumps, and verify lists the
// problems of a damaged file and of a file that is no database.
TEST_F(CommandsTest, ReadCommandsOnAPendingLogAndADamagedFile) {
  // The cases on {pending} run one after another on the same file, so the later ones find a log
  // only if the earlier ones left it there. verify splits its report: the problems go to standard
  // output, their number to standard error, and the exit code is 1.
  RunCases(
      {
          {{"tables", "{pending}"}, 0, "", {"table t: 5 rows (5 inserted, 0 deleted)\n"}, ""},
          {{"get", "{pending}", "t", "5"}, 0, "_id=0 Name=\"xxxxx\" Age=1\n", {}, ""},
          {{"verify", "{pending}"}, 0, "", {"pending log checked as recovery leaves it"}, ""},
          {{"dump", "{pending}"}, 0, "", {"(a pending log: the next open recovers it)"}, ""},
          {{"tables", "{damaged}"},
           1,
           "",
           {},
           "vexa: {damaged}: page 2, named as the table catalog, is of page type 171: "
           "database file is damaged (Damaged)\n"},
          {{"dump", "{damaged}"}, 0, "", {"  TablePage      2\n"}, ""},
          {{"verify", "{damaged}"},
           1,
           "table catalog: page 2: not a table catalog page (page type 171)\n",
           {},
           "vexa: {damaged}: 1 problem found\n"},
          {{"verify", "{notdb}"},
           1,
           "file: 20 bytes, shorter than the 4096-byte header\n",
           {},
           "vexa: {notdb}: 1 problem found\n"},
      },
      Fill);
  ExpectFilesUnchanged();
}

// Every read command on a file it cannot read: exit code 1 and one line in the
// common form, the file untouched (the missing one not created).
TEST_F(CommandsTest, ReadCommandsFailInOneLineOnFilesTheyCannotRead) {
  struct Bad {
    const char* file;
    std::vector<std::string> commands;
    const char* error;  // what the line ends in
  };
  // The commands left out behave differently on that file, as the test above shows: dump still
  // prints the damaged one, and verify lists its findings on standard output, which the
  // empty-output check below would reject.
  const Bad bads[] = {
      {"{damaged}", {"tables", "scan", "get"}, "database file is damaged (Damaged)\n"},
      {"{notdb}", {"tables", "scan", "get", "dump"}, "not a vexa database (NotDatabase)\n"},
      {"{missing}", {"tables", "scan", "get", "dump", "verify"}, ": no such file\n"},
  };
  for (const Bad& bad : bads) {
    const std::string path = File(bad.file);
    for (const std::string& command : bad.commands) {
      std::vector<std::string> args = {command, path};
      // Gives each command the arguments it requires, the table before the key. Without them it
      // would stop at a usage error with exit code 2 and never reach the file.
      if (command == "scan" || command == "get") args.push_back("t");
      if (command == "get") args.push_back("1");
      SCOPED_TRACE(command + " " + bad.file);
      const Outcome r = Vexa(args);
      EXPECT_EQ(r.rc, 1);
      EXPECT_EQ(r.out, "");
      // Only the start and the end of the line are fixed, since the middle may carry details such
      // as the page number. For {missing} the two overlap: the colon after the path belongs to
      // both.
      EXPECT_EQ(r.err.rfind("vexa: " + path + ": ", 0), 0u) << r.err;
      // One newline in all, together with an ending that is itself a newline, means exactly one
      // complete line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(r.err.ends_with(bad.error)) << r.err;
    }
  }
  ExpectFilesUnchanged();
}

}  // namespace
}  // namespace vexa
