// End-to-end tests of the vexa command-line tool (build/bin/vexa).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "src/catalog/index_meta_page.h"
#include "src/db/database.h"
#include "src/storage/os_file.h"
#include "src/util/endian.h"
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace vexa {
namespace {

// Finds the tool from the running test binary rather than the working directory: /proc/self/exe
// links to build/X/test, so the result is build/X/../bin/vexa. The tests therefore need Linux's
// /proc and a directory layout with bin beside the test's own directory.
std::string ToolPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "bin" / "vexa")
      .string();
}

// Reads in binary mode so that database files compare byte for byte. A file that cannot be opened
// reads as the empty string, with no error, so a caller that cares whether a file exists has to
// check that separately.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What one run of the tool left behind. The tests expect exit code 0 for success, 1 for an
// operation that failed and 2 for a command line the tool does not accept.
struct Outcome {
  int rc;
  std::string out;
  std::string err;
};

class ToolTest : public ::testing::Test {
 protected:
  // Runs `vexa <args>` with `stdinText` as standard input.
  Outcome Vexa(const std::string& args, const std::string& stdinText = "") {
    std::string in = dir.File("stdin"), out = dir.File("stdout"), err = dir.File("stderr");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the shell starts the tool. The same idiom writes the scripts and the damaged
    // files below.
    std::ofstream(in) << stdinText;
    // The arguments reach the shell as they are, so a test that passes < or > as an operator must
    // quote it, as in --where Age '>' 30; unquoted it would become a redirection.
    std::string cmd = ToolPath() + " " + args + " <" + in + " >" + out + " 2>" + err;
    int status = std::system(cmd.c_str());
    // A run that did not end in a normal exit gives -1, which equals none of the codes the tests
    // expect. The captured files are overwritten by the next run, so their text is copied into the
    // Outcome here.
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  }
  // Scripts share one path, which is what lets ScriptError predict the prefix of the error. The
  // database is not reset between calls: a second Exec in a test continues on what the first one
  // committed.
  Outcome Exec(const std::string& script) {
    std::ofstream(scriptPath) << script;
    return Vexa("exec " + db + " " + scriptPath);
  }
  // An error of the script's line as exec prints it.
  std::string ScriptError(const std::string& what) { return "vexa: " + scriptPath + ": " + what; }

  // What the scripts leave in `db` must pass the integrity check.
  void TearDown() override {
    // Some tests never create `db`, and there is nothing to check then. Database handles that are
    // local to a test body are already destroyed when this runs.
    if (std::filesystem::exists(db)) testutil::ExpectSoundFile(db);
  }

  // Must stay the first member: the initializers of `db` and `scriptPath` call dir.File, and
  // members are initialized in the order of their declaration.
  testutil::TempDir dir;
  std::string db = dir.File("tool.db");
  std::string scriptPath = dir.File("script.jsonl");
};

// Adding and then dropping X gives the table three field versions: columns 0 1, then 0 1 2, then 0
// 1 again. Row 1 is written under the first and row 2 under the second. The blank line in the
// middle must be skipped without an error, and file_size is the one operation here that prints.
const char* kScript =
    R"({"op":"set_threshold","n":20}
{"op":"fill_factor","n":100}
{"op":"create_table","name":"t","fields":[[4,"_id"],[6,"Name"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"insert","table":"t","values":[["_id",{"u64":1}],["Name",{"bytes_hex":"414243"}]]}

{"op":"add_field","table":"t","type":4,"name":"X"}
{"op":"insert","table":"t","values":[["_id",{"u64":2}],["X",{"u64":7}]]}
{"op":"drop_field","table":"t","name":"X"}
{"op":"commit"}
{"op":"file_size"}
)";

TEST_F(ToolTest, ExecTransactionsCommitOrRollBackWhole) {
  auto insert = [](int id) {
    return R"({"op":"insert","table":"t","values":[["_id",{"u64":)" + std::to_string(id) + "}]]}\n";
  };
  std::string script = R"({"op":"create_table","name":"t","fields":[[4,"_id"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"begin"}
)" + insert(1) + insert(2) +
                       R"({"op":"commit"}
{"op":"begin"}
)" + insert(3) + R"({"op":"add_field","table":"t","type":4,"name":"X"}
{"op":"rollback"}
{"op":"begin"}
)" + insert(3);  // left open: the end of the script rolls it back, and says so
  Outcome r = Exec(script);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, ScriptError("line 11: the transaction begun here was still open at the end of "
                               "the script: it was rolled back\n"));
  auto d = core::DB::Open(db).value();
  core::Table* t = d->FindTable("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->TotalRows(), 2u);
  // The one remaining field is _id: the rollback undid the schema change add_field along with the
  // row.
  EXPECT_EQ(t->Fields().size(), 1u);
  // The handle stays in scope for the rest of the test, and a database open for writing locks the
  // tool out, so it has to be closed before the next Exec.
  ASSERT_TRUE(d->Close());

  // A rollback without a transaction is an error of its line.
  r = Exec(R"({"op":"rollback"})");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("line 1:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(TxnDone)"), std::string::npos) << r.err;
}

TEST_F(ToolTest, ExecRunsTheOperationsAndDumpShowsThem) {
  Outcome r = Exec(kScript);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // stoull stops at the first character that is not a digit, so it would accept trailing output.
  // The comparison two lines down rebuilds the text from the number and thereby pins stdout to
  // that number and one newline.
  uint64_t sizeAfterCommit = std::stoull(r.out);
  EXPECT_GT(sizeAfterCommit, 4096u);
  EXPECT_EQ(r.out, std::to_string(sizeAfterCommit) + "\n");

  {
    auto d = core::DB::Open(db).value();
    core::Table* t = d->FindTable("t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->TotalRows(), 2u);
    // Dropping a column adds a version instead of removing one: creation, add_field and drop_field
    // make three.
    EXPECT_EQ(t->Versions().size(), 3u);
    EXPECT_EQ(t->GetActiveFieldNames(), (std::vector<std::string>{"_id", "Name"}));
    ASSERT_EQ(t->IndexCatalog().Metas().size(), 1u);
    // A nonzero page number shows that the index got storage for the two rows.
    EXPECT_NE(t->IndexCatalog().Metas()[0].EntryPage, 0u);
    ASSERT_TRUE(d->Close());
  }

  // Taken after the handle above is closed, so that a write made by closing cannot be mistaken for
  // one made by dump.
  std::string before = Slurp(db);
  Outcome dump = Vexa("dump " + db);
  ASSERT_EQ(dump.rc, 0) << dump.err;
  EXPECT_EQ(Slurp(db), before);  // dump changes nothing
  // The fragments are searched for one by one, so text between them may change freely. Type 0x84
  // is 0x04 with the high bit set, which marks the dropped column while keeping its type readable.
  // The last fragment ends before the page number because that value is not fixed by the test.
  for (const char* want : {
           "  Magic          \"VEXA\"\n",
           "  TablePage      2\n",
           "  TableCount     1\n",
           "  FirstWALPage   0\n",
           "table \"t\" (catalog page 2, offset 20)\n",
           "  Flag 0  FieldCount 3  ActiveFieldCount 2  TotalRows 2\n",
           "      0  type 0x04 (int64)  \"_id\"\n",
           "      1  type 0x06 (32byte)  \"Name\"\n",
           "      2  type 0x84 (int64, dropped)  \"X\"\n",
           "  versions (active 3):\n      1: 0 1\n      2: 0 1 2\n      3: 0 1\n",
           "    \"pk_t\"  type 2  fields [0]  EntryPage ",
       }) {
    EXPECT_NE(dump.out.find(want), std::string::npos) << want << "\n" << dump.out;
  }
  // The database is a temporary that dies at the end of this statement. `auto` takes the header by
  // value, so `h` remains valid on the next line.
  auto h = core::DB::Open(db).value()->Header();
  EXPECT_NE(dump.out.find(util::Sprintf("free list (%u pages):", h.FreePageCount)),
            std::string::npos);
}

TEST_F(ToolTest, VerifyPassesOnWhatExecWroteAndCatchesDamage) {
  ASSERT_EQ(Exec(kScript).rc, 0);
  std::string before = Slurp(db);
  Outcome v = Vexa("verify " + db);
  EXPECT_EQ(v.rc, 0) << v.out << v.err;
  // rfind with start position 0 can match at the beginning alone, so this is a "starts with" test.
  // The rest of the line is left open, and the count below makes sure that there is one line.
  EXPECT_EQ(v.out.rfind("ok: 1 table, 1 index, 2 rows, ", 0), 0u) << v.out;
  EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1);
  EXPECT_EQ(Slurp(db), before);  // verify changes nothing

  // One problem a line, exit status 1.
  const std::string bad = dir.File("bad.db");
  std::string damaged = before;
  damaged[0] = 'X';    // magic
  // The page size is stored with its low byte first: 16384 is 0x4000, and flipping the lowest bit
  // of that byte gives 0x4001, the 16385 in the report. Two faults are planted to show that verify
  // goes on after the first problem it finds.
  damaged[8] ^= 0x01;  // page size
  std::ofstream(bad, std::ios::binary | std::ios::trunc) << damaged;
  v = Vexa("verify " + bad);
  EXPECT_EQ(v.rc, 1);
  EXPECT_EQ(v.out,
            "header: magic is not \"VEXA\"\n"
            "header: page size 16385, expected 16384\n");

  std::ofstream(bad, std::ios::binary | std::ios::trunc) << std::string(100, 'x');
  v = Vexa("verify " + bad);
  EXPECT_EQ(v.rc, 1);
  // A file too short for a header gets the length as its one problem. Its first bytes are not the
  // magic either, but that is not reported.
  EXPECT_EQ(v.out, "file: 100 bytes, shorter than the 4096-byte header\n");

  v = Vexa("verify " + dir.File("missing.db"));
  EXPECT_EQ(v.rc, 1);
  // The complete text is compared, so the path must appear once. The next check makes sure that
  // looking for a missing file did not create it.
  EXPECT_EQ(v.err, "vexa: " + dir.File("missing.db") + ": no such file\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));
  // Leaving out the path is a usage error, exit code 2, as opposed to the 1 of a file that fails
  // the check.
  EXPECT_EQ(Vexa("verify").rc, 2);
}

TEST_F(ToolTest, FailingLineIsReportedAndTheDatabaseClosed) {
  Outcome r = Exec(R"({"op":"create_table","name":"t","fields":[[4,"_id"]]}
{"op":"create_table","name":"t","fields":[[4,"_id"]]}
{"op":"create_table","name":"u","fields":[[4,"_id"]]}
)");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "vexa: " + dir.File("script.jsonl") + ": line 2: 表已存在 (TableExists)\n");
  auto d = core::DB::Open(db).value();
  EXPECT_NE(d->FindTable("t"), nullptr);  // committed by the close
  EXPECT_EQ(d->FindTable("u"), nullptr);  // never run
}

TEST_F(ToolTest, MalformedLinesFail) {
  // The 1-byte column `a` and the 2-byte column `b` are the targets for the out-of-range values
  // below.
  ASSERT_EQ(Exec(R"({"op":"create_table","name":"t","fields":[[1,"a"],[2,"b"],[4,"_id"]]})").rc, 0);
  // Each entry is refused while its line is parsed. 300 exceeds the 255 of a byte, both as a
  // column position and as a u8; 40000 exceeds the 32767 of an i16; "abc" has an odd number of hex
  // digits and "zz" none. A value object must hold exactly one known kind, and "unique" must be a
  // boolean, not 1.
  const char* lines[] = {
      "{bad",
      "[1,2]",
      R"({"op":5})",
      R"({"op":"teleport"})",
      R"({"op":"create_table","name":"x"})",
      R"({"op":"create_table","name":"x","fields":[[4]]})",
      R"({"op":"create_index","table":"t","name":"i","type":2,"fields":[300]})",
      R"({"op":"insert","table":"t","values":[["a",{"u8":300}]]})",
      R"({"op":"insert","table":"t","values":[["b",{"i16":40000}]]})",
      R"({"op":"insert","table":"t","values":[["_id",{"u64":-1}]]})",
      R"({"op":"insert","table":"t","values":[["a",{"bytes_hex":"abc"}]]})",
      R"({"op":"insert","table":"t","values":[["a",{"bytes_hex":"zz"}]]})",
      R"({"op":"insert","table":"t","values":[["a",{"complex":1.5}]]})",
      R"({"op":"insert","table":"t","values":[["a",{"u8":1,"u64":2}]]})",
      R"({"op":"set_threshold","n":"20"})",
      R"({"op":"create_index","table":"t","name":"i","type":5,"fields":[0],"unique":1})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    Outcome r = Exec(std::string("{\"op\":\"commit\"}\n") + line + "\n");
    EXPECT_EQ(r.rc, 1);
    // Just the common prefix is compared, since the explanation after it differs from entry to
    // entry.
    EXPECT_EQ(r.err.rfind(ScriptError("line 2: malformed line"), 0), 0u) << r.err;
  }
  // Errors of the database pass through with their own text and, for a fixed
  // error, its name.
  Outcome r = Exec(R"({"op":"insert","table":"t","values":[["a",{"u64":1}]]})");
  EXPECT_EQ(r.rc, 1);
  // This line is well formed and the value 1 would fit in a byte, but the kind u64 does not suit a
  // 1-byte column. That is decided by the database and not by the parser, hence the missing
  // "malformed line".
  EXPECT_EQ(
      r.err,
      ScriptError(
          "line 1: column \"a\" takes a 1-byte integer: 字段值类型不匹配 (FieldValueKind)\n"));
  r = Exec(R"({"op":"drop_field","table":"nope","name":"a"})");
  // The message names the table and carries no error name in parentheses, unlike the fixed errors
  // above.
  EXPECT_EQ(r.err, ScriptError("line 1: no table \"nope\"\n"));
}

// Input the tool would otherwise take silently, with another meaning than the
// script's, is refused at its line: exit code 1, the error names the line, and the
// file keeps every byte (nothing of the refused line, nor of a transaction the
// script left open, reaches it).
TEST_F(ToolTest, BadInputIsRefusedAtItsLineAndChangesNothing) {
  // Column `f` is a float32 given by its type word, for the range cases below; `a` is the 1-byte
  // column that the inserts and indexes use. The row makes sure there is stored data that a
  // wrongly accepted line could change.
  ASSERT_EQ(Exec(R"({"op":"create_table","name":"t","fields":[[4,"_id"],[1,"a"],["float32","f"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"insert","table":"t","values":[["a",{"u8":1}]]}
)")
                .rc,
            0);
  const std::string before = Slurp(db);
  // A commit with nothing pending. It shifts the line numbers, and it must itself leave the file
  // untouched, because the cases compare the whole file afterwards.
  const std::string ok = R"({"op":"commit"})"
                         "\n";
  // A valid insert, used where text could slip through: behind a NUL byte or inside a transaction
  // that never commits. If it did take effect, the byte comparison would show it.
  const std::string insert = R"({"op":"insert","table":"t","values":[["a",{"u8":2}]]})"
                             "\n";
  auto table = [](const std::string& name) {
    return R"({"op":"create_table","name":")" + name + R"(","fields":[[4,"_id"]]})" + "\n";
  };
  auto index = [](const std::string& name) {
    return R"({"op":"create_index","table":"t","name":")" + name + R"(","type":5,"fields":[1]})" +
           "\n";
  };
  const std::string name25(25, 'n');
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // after "vexa: SCRIPT: "
  };
  // In the NUL case the commit object takes 15 characters, which puts the NUL at byte 16, counted
  // from 1. std::string(1, '\0') is needed to build it because a string literal would end at the
  // NUL. The bounds are tested from just outside: 25 bytes against the limit of 24, and 1e39 and
  // -3.5e38 against a float32 maximum of about 3.4028e38.
  const Case cases[] = {
      {"an unknown field",
       ok + R"({"op":"create_index","table":"t","name":"ux","type":5,"fields":[1],"Unique":true})" +
           "\n",
       "line 2: malformed line: create_index takes no field \"Unique\""},
      {"an unknown field of an operation without fields", ok + R"({"op":"commit","now":1})" + "\n",
       "line 2: malformed line: commit takes no field \"now\""},
      {"a second operation after a NUL byte",
       ok + R"({"op":"commit"})" + std::string(1, '\0') + insert,
       "line 2: malformed line: a NUL byte at byte 16"},
      {"a key given twice",
       R"({"op":"insert","table":"t","table":"u","values":[]})"
       "\n",
       "line 1: malformed line: key \"table\" given twice"},
      {"a value kind given twice",
       ok + ok +
           R"({"op":"insert","table":"t","values":[["a",{"u8":1,"u8":2}]]})"
           "\n",
       "line 3: malformed line: key \"u8\" given twice"},
      {"two columns of one name",
       R"({"op":"create_table","name":"u","fields":[[4,"_id"],[1,"x"],[2,"x"]]})"
       "\n",
       "line 1: column \"x\" given twice"},
      {"a NUL byte in a table name", table(R"(a\u0000b)"),
       "line 1: malformed line: \"name\" holds the control byte 0x00"},
      {"a control byte in a table name", table(R"(a\u001bb)"),
       "line 1: malformed line: \"name\" holds the control byte 0x1b"},
      {"a NUL byte in an index name", index(R"(ix\u0000)"),
       "line 1: malformed line: \"name\" holds the control byte 0x00"},
      {"a tab in an index name", index(R"(i\tx)"),
       "line 1: malformed line: \"name\" holds the control byte 0x09"},
      {"a table name of 25 bytes", table(name25),
       "line 1: malformed line: \"name\" is longer than 24 bytes"},
      {"an index name of 25 bytes", index(name25),
       "line 1: malformed line: \"name\" is longer than 24 bytes"},
      {"an empty table name", table(""), "line 1: malformed line: \"name\" is empty"},
      {"an empty index name", index(""), "line 1: malformed line: \"name\" is empty"},
      {"an f32 beyond float range",
       R"({"op":"insert","table":"t","values":[["f",{"f32":1e39}]]})"
       "\n",
       "line 1: malformed line: f32 1e+39 is beyond the range of float32"},
      {"a negative f32 beyond float range",
       R"({"op":"insert","table":"t","values":[["f",{"f32":-3.5e38}]]})"
       "\n",
       "line 1: malformed line: f32 -3.5e+38 is beyond the range of float32"},
      {"a script that ends inside begin", ok + R"({"op":"begin"})" + "\n" + insert,
       "line 2: the transaction begun here was still open at the end of the script: it was "
       "rolled back"},
      {"close inside begin",
       R"({"op":"begin"})"
       "\n" +
           insert + R"({"op":"close"})" + "\n",
       "line 3: close inside a transaction: it was rolled back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Exec(c.script);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, ScriptError(c.error) + "\n");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(Slurp(db) == before) << "the file changed";
  }
  // The edges that are taken: a 24-byte name, the largest float32.
  Outcome r =
      Exec(table(std::string(24, 'n')) + index(std::string(24, 'i')) +
           R"({"op":"insert","table":"t","values":[["f",{"f32":3.4028234663852886e38}]]})" + "\n");
  EXPECT_EQ(r.rc, 0) << r.err;
}

// exec writes nothing into a file that verify reports damaged, as far as an open
// and the pages a write meets can tell: a NextFreePage far beyond the end of the
// file is refused at open, and an insert whose data page was cut off fails.
TEST_F(ToolTest, ExecWritesNothingIntoDamagedFiles) {
  std::string rows =
      R"({"op":"create_table","name":"t","fields":[[4,"_id"],["32byte","Name"],[4,"Age"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
)";
  // Enough rows to spread over many data pages. Cutting the file in half then loses data pages
  // while the header and the catalog at the front survive, so the file still opens and the damage
  // shows at the insert.
  for (int i = 0; i < 4000; ++i) {
    rows += util::Sprintf(
        R"({"op":"insert","table":"t","values":[["Name",{"text":"name%d"}],["Age",{"u64":%d}]]})",
        i, i);
    rows += "\n";
  }
  ASSERT_EQ(Exec(rows).rc, 0);
  const std::string good = Slurp(db);
  // Overwrites four bytes in the little-endian order of the file format. The offset is not
  // checked, so it must leave room for four bytes within the string.
  auto put32 = [](std::string& b, size_t at, uint32_t v) {
    util::StoreLE32(reinterpret_cast<uint8_t*>(b.data()) + at, v);
  };
  struct Case {
    const char* name;
    std::string file;
    const char* exec;    // in the error of exec
    const char* verify;  // in the report of verify
  };
  std::string far = good, wrap = good;
  put32(far, 12, 100000);
  // 0xFFFFFFFD is 3 below 2^32: adding 3 to it in 32 bits gives 0. A bounds check that overflows
  // that way would take the page number for a small one, which the plain 100000 would not reveal.
  put32(wrap, 12, 0xFFFFFFFD);
  const Case cases[] = {
      {"cut in half", good.substr(0, good.size() / 2), "line 1: data page", "cannot be read"},
      {"NextFreePage 100000", far, "pages beyond the end of the file",
       "pages beyond the end of the file"},
      {"NextFreePage 0xFFFFFFFD", wrap, "pages beyond the end of the file",
       "pages beyond the end of the file"},
  };
  const std::string damaged = dir.File("damaged.db");
  // Written once for the whole loop. The cases call Vexa directly because Exec works on `db`,
  // which stays undamaged and has to pass the check in TearDown.
  std::ofstream(scriptPath) << R"({"op":"insert","table":"t","values":[["Age",{"u64":1}]]})"
                            << "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening for output truncates, so each case starts from its own complete image and nothing of
    // the previous one remains.
    std::ofstream(damaged, std::ios::binary) << c.file;
    Outcome v = Vexa("verify " + damaged);
    EXPECT_EQ(v.rc, 1);
    EXPECT_NE(v.out.find(c.verify), std::string::npos) << v.out;
    Outcome r = Vexa("exec " + damaged + " " + scriptPath);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find(c.exec), std::string::npos) << r.err;
    EXPECT_TRUE(Slurp(damaged) == c.file) << "the file changed";
  }
}

// Names that hold control bytes (written by a program, which the tool's own scripts
// refuse) are listed escaped.
TEST_F(ToolTest, TablesEscapesControlBytesInNames) {
  {
    auto d = core::DB::Open(db).value();
    // The literal is split because a \x escape takes in as many hex digits as follow: "\x1bb"
    // would be read as one escape 0x1bb and not as 0x1b followed by the letter b.
    auto t = d->CreateTable(
        "a\x01\x1b"
        "b",
        {{types::FieldType(4), "_id"}, {types::FieldType(1), "c\td"}});
    ASSERT_TRUE(t) << t.error().Text();
    // An index names its columns by position, here 0 for _id, and not by name.
    const uint8_t key[] = {0};
    ASSERT_TRUE((*t)->CreateIndex("pk\n", page::IndexTypePrimary, key));
    ASSERT_TRUE(d->Close());
  }
  Outcome r = Vexa("tables " + db);
  EXPECT_EQ(r.rc, 0) << r.err;
  // Control bytes are printed as \x and two hex digits, so the newline in the index name appears
  // as \x0a and cannot break the listing into an additional line. Types appear by their type
  // words: 4 is 8byte and 1 is 1byte.
  EXPECT_EQ(r.out,
            "table a\\x01\\x1bb: 0 rows (0 inserted, 0 deleted)\n"
            "  column _id: 8byte\n"
            "  column c\\x09d: 1byte\n"
            "  index pk\\x0a: primary on _id\n");
}

// Scripts that would lose data are cut at the line that would lose it: the tool
// reports that line and exits 1, the lines before it are committed by the close, and
// nothing of the refused line reaches the file. Every insert acknowledged afterwards
// (a second script) is stored: the table holds exactly the acknowledged rows, and the
// file passes the integrity check (TearDown).
TEST_F(ToolTest, ScriptsThatWouldLoseRowsAreRefusedAtTheirLine) {
  // The three columns are 8-byte integers at positions 0, 1 and 2, the numbers that the index
  // helpers below take. Without an index that stores rows the table accepts no insert, which is
  // why most cases add `pk` first.
  const std::string table =
      R"({"op":"create_table","name":"t","fields":[[4,"_id"],[4,"ts"],[4,"X"]]})"
      "\n";
  const std::string pk = R"({"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]})"
                         "\n";
  // `more` is pasted after the _id pair and must therefore begin with a comma: insert(1,
  // R"(,["X",{"u64":5}])") sets _id to 1 and X to 5. Columns that are left out read back as 0.
  auto insert = [](int id, const std::string& more = "") {
    return util::Sprintf(R"({"op":"insert","table":"t","values":[["_id",{"u64":%d}]%s]})", id,
                         more.c_str()) +
           "\n";
  };
  // `fields` is the inside of the JSON list as text, so "2" stands for column X.
  auto index = [](const char* name, int type, const char* fields) {
    return util::Sprintf(R"({"op":"create_index","table":"t","name":"%s","type":%d,"fields":[%s]})",
                         name, type, fields) +
           "\n";
  };
  auto unique = [](const char* name, int type, const char* fields) {
    return util::Sprintf(
               R"({"op":"create_index","table":"t","name":"%s","type":%d,"fields":[%s],"unique":true})",
               name, type, fields) +
           "\n";
  };
  auto del = [](int key) {
    return util::Sprintf(R"({"op":"delete","table":"t","key":%d})", key) + "\n";
  };
  auto update = [](int key, int x) {
    return util::Sprintf(R"({"op":"update","table":"t","key":%d,"values":[["X",{"u64":%d}]]})", key,
                         x) +
           "\n";
  };
  // The counterpart of the refused delete_before in a keyed table: in a table of its own with a
  // time index, the same operation is accepted and deletes the reading at time 3, which lies
  // before 5.
  const std::string series =
      R"({"op":"create_table","name":"s","fields":[[4,"_ts"]]})"
      "\n"
      R"({"op":"create_index","table":"s","name":"ts","type":1,"fields":[0]})"
      "\n"
      R"({"op":"insert","table":"s","values":[["_ts",{"u64":3}]]})"
      "\n"
      R"({"op":"delete_before","table":"s","time":5})"
      "\n";
  // An explicit _id must be the next free one, so these two inserts succeed only if the refused
  // script stored no row and used up no key.
  const std::string twoRows = insert(1) + insert(2);
  struct Case {
    const char* name;
    std::string script;  // ends with the refused line
    const char* error;   // what the refused line reports
    std::string after;   // acknowledged inserts that follow (empty: none)
    std::string rows;    // the table's rows at the end, as vexa scan prints them
  };
  // In the first case 9223372036854775808 is 2^63, one past the largest time key. Row 1 is kept,
  // and _id 2 can be used again afterwards, which shows that the refusal came before a key was
  // taken. In the case of rows that share a key, both rows left X out, so they collide on 0. In
  // the undecodable case X was stored as an integer and revived as float64: an update that leaves
  // X out cannot carry the old value over, and one that supplies X succeeds.
  const Case cases[] = {
      {"a refused insert leaves no trace and uses no key",
       table + pk + index("tm", 1, "1") + insert(1, R"(,["ts",{"u64":5}])") +
           insert(2, R"(,["ts",{"u64":9223372036854775808}])"),
       "time index key of 2^63 or more",
       insert(2, R"(,["ts",{"u64":6}])") + insert(3, R"(,["ts",{"u64":7}])"),
       "_id=1 ts=5 X=0\n_id=2 ts=6 X=0\n_id=3 ts=7 X=0\n"},
      {"insert into a table without an index that stores rows", table + insert(1),
       "table has no index that stores rows", "", ""},
      {"insert into a table with only a secondary index", table + index("ix", 5, "2") + insert(1),
       "table has no index that stores rows", "", ""},
      {"drop of the key index's column",
       table + pk + R"({"op":"drop_field","table":"t","name":"_id"})" + "\n",
       "column is used by an index", twoRows, "_id=1 ts=0 X=0\n_id=2 ts=0 X=0\n"},
      {"drop of a secondary index's column",
       table + pk + index("ix", 5, "2") + R"({"op":"drop_field","table":"t","name":"X"})" + "\n",
       "column is used by an index", twoRows, "_id=1 ts=0 X=0\n_id=2 ts=0 X=0\n"},
      {"index over a position past the field list", table + index("ix", 5, "3"),
       "index field is not a column of the table", "", ""},
      {"index over a dropped column",
       table + R"({"op":"drop_field","table":"t","name":"X"})" + "\n" + index("ix", 5, "2"),
       "index field is not a column of the table", "", ""},
      {"index type 0", table + index("ix", 0, "0"), "unknown index type", "", ""},
      {"index type 6", table + index("ix", 6, "0"), "unknown index type", "", ""},
      {"index type 255", table + index("ix", 255, "0"), "unknown index type", "", ""},
      {"primary index declared over stored rows", table + pk + insert(1) + index("pk2", 2, "0"),
       "key index declared on a table with rows", insert(2), "_id=1 ts=0 X=0\n_id=2 ts=0 X=0\n"},
      {"time index declared over stored rows", table + pk + insert(1) + index("tm", 1, "1"),
       "key index declared on a table with rows", "", "_id=1 ts=0 X=0\n"},
      {"insert naming a column the table does not have",
       table + pk + insert(1, R"(,["Y",{"u64":1}])"), "no column \"Y\" in the table", twoRows,
       "_id=1 ts=0 X=0\n_id=2 ts=0 X=0\n"},
      {"insert naming a dropped column",
       table + pk + R"({"op":"drop_field","table":"t","name":"X"})" + "\n" +
           insert(1, R"(,["X",{"u64":1}])"),
       "no column \"X\" in the table", "", ""},
      {"insert of a key a unique index holds",
       table + pk + unique("ux", 5, "2") + insert(1, R"(,["X",{"u64":5}])") +
           insert(2, R"(,["X",{"u64":5}])"),
       "duplicate key in a unique index", insert(2, R"(,["X",{"u64":6}])"),
       "_id=1 ts=0 X=5\n_id=2 ts=0 X=6\n"},
      {"unique index over rows that share a key",
       table + pk + insert(1) + insert(2) + unique("ux", 4, "2"), "duplicate key in a unique index",
       insert(3, R"(,["X",{"u64":1}])"), "_id=1 ts=0 X=0\n_id=2 ts=0 X=0\n_id=3 ts=0 X=1\n"},
      {"unique key index", table + unique("pk", 2, "0"), "operation not supported", "", ""},
      {"delete of a deleted row", table + pk + insert(1) + insert(2) + del(1) + del(1),
       "no row of that key", update(2, 5), "_id=2 ts=0 X=5\n"},
      {"update naming the key column",
       table + pk + insert(1) +
           R"({"op":"update","table":"t","key":1,"values":[["_id",{"u64":7}]]})" + "\n",
       "column \"_id\" is the row's key", update(1, 3), "_id=1 ts=0 X=3\n"},
      {"update to a key a unique index holds",
       table + pk + unique("ux", 5, "2") + insert(1, R"(,["X",{"u64":1}])") +
           insert(2, R"(,["X",{"u64":2}])") + update(2, 1),
       "duplicate key in a unique index", del(1) + update(2, 1), "_id=2 ts=0 X=1\n"},
      {"deleting by time in a keyed table",
       table + pk + insert(1) + R"({"op":"delete_before","table":"t","time":5})" + "\n",
       "operation not supported", series, "_id=1 ts=0 X=0\n"},
      {"insert of a value of the wrong kind for its column",
       table + pk + insert(1, R"(,["X",{"text":"five"}])"),
       "column \"X\" takes an 8-byte integer: 字段值类型不匹配 (FieldValueKind)", twoRows,
       "_id=1 ts=0 X=0\n_id=2 ts=0 X=0\n"},
      {"update that would carry over a value stored under another type",
       table + pk + insert(1, R"(,["X",{"u64":5}])") +
           R"({"op":"drop_field","table":"t","name":"X"})" + "\n" +
           R"({"op":"add_field","table":"t","type":"float64","name":"X"})" + "\n" +
           R"({"op":"update","table":"t","key":1,"values":[["ts",{"u64":1}]]})" + "\n",
       "column \"X\" (give it a value): value stored under another column type (ValueUndecodable)",
       R"({"op":"update","table":"t","key":1,"values":[["X",{"f64":2.5}]]})" + std::string("\n"),
       "_id=1 ts=0 X=2.5\n"},
      {"insert naming a column twice",
       table + pk + insert(1, R"(,["X",{"u64":1}],["X",{"u64":2}])"), "column \"X\" given twice",
       twoRows, "_id=1 ts=0 X=0\n_id=2 ts=0 X=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases begin by creating table t, so the file of the previous case must go first or they
    // would fail with TableExists.
    std::filesystem::remove(db);
    const int line = int(std::count(c.script.begin(), c.script.end(), '\n'));
    Outcome r = Exec(c.script);
    EXPECT_EQ(r.rc, 1);
    // The prefix pins the line and the search below pins the reason. Without the first check, an
    // earlier line failing for the same reason would pass unnoticed.
    EXPECT_EQ(r.err.rfind(ScriptError(util::Sprintf("line %d: ", line)), 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    if (!c.after.empty()) {
      // Runs on the same file without removing it. Success here proves that the refused line left
      // the table in a state that accepts further work.
      Outcome more = Exec(c.after);
      EXPECT_EQ(more.rc, 0) << more.err;
    }
    Outcome scan = Vexa("scan " + db + " t");
    EXPECT_EQ(scan.out, c.rows) << scan.err;
    // Checked inside the loop because the next case removes the file; TearDown gets to see just
    // the file of the last one.
    testutil::ExpectSoundFile(db);
  }
}

// A file that is not a vexa database is refused by every command and keeps every
// byte; the read commands never write, and a database open for writing in another
// process locks every command out, while one open for reading lets the read
// commands in.
TEST_F(ToolTest, CommandsRefuseOtherFilesAndLockedDatabases) {
  const std::string notes = dir.File("notes.txt");
  const std::string text = "Buy milk.\nCall Ann.\n";
  std::ofstream(notes, std::ios::binary) << text;
  const std::string script = dir.File("s.jsonl");
  std::ofstream(script) << R"({"op":"create_table","name":"t","fields":[[4,"_id"]]})"
                        << "\n";
  // exec is among the commands although it writes: it must recognize the foreign file before its
  // first write, or the comparison of the text below fails.
  for (const std::string& args :
       {"scan " + notes + " t", "get " + notes + " t 1", "exec " + notes + " " + script,
        "dump " + notes, "verify " + notes}) {
    SCOPED_TRACE(args);
    Outcome r = Vexa(args);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(Slurp(notes), text);
  }
  EXPECT_NE(Vexa("scan " + notes + " t").err.find("not a vexa database"), std::string::npos);

  ASSERT_EQ(Exec(kScript).rc, 0);
  const std::string before = Slurp(db);
  {
    // The result is kept unopened in `writer` so that a failed open ends the test with an
    // assertion. The handle lives to the end of the block and holds the lock while the tool runs
    // as another process.
    auto writer = core::DB::Open(db);
    ASSERT_TRUE(writer);
    for (const std::string& args : {"scan " + db + " t", "get " + db + " t 1",
                                    "exec " + db + " " + script, "dump " + db, "verify " + db}) {
      SCOPED_TRACE(args);
      Outcome r = Vexa(args);
      EXPECT_EQ(r.rc, 1);
      EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;
    }
    // The comparison of the file comes after this close, so it covers what the locked-out commands
    // did as well as what the idle writer did on closing.
    ASSERT_TRUE((*writer)->Close());
  }
  EXPECT_EQ(Slurp(db), before);
  {
    // A read-only handle shares the file with other readers. exec is left out of the list below
    // because it opens for writing and is still refused, which is tested separately after the
    // loop.
    auto reader = core::DB::OpenReadOnly(db);
    ASSERT_TRUE(reader);
    for (const std::string& args :
         {"scan " + db + " t", "get " + db + " t 1", "dump " + db, "verify " + db}) {
      SCOPED_TRACE(args);
      Outcome r = Vexa(args);
      EXPECT_EQ(r.rc, 0) << r.err;
    }
    Outcome r = Vexa("exec " + db + " " + script);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(db), before);
}

TEST_F(ToolTest, CloseEndsTheScriptAndStdinWorks) {
  // A script path of "-" makes exec read the script from standard input. The last two lines stand
  // after close: creating u would be visible in the file, and an unknown operation would fail the
  // run if it were executed.
  Outcome r = Vexa("exec " + db + " -", R"({"op":"create_table","name":"t","fields":[[4,"_id"]]}
{"op":"close"}
{"op":"create_table","name":"u","fields":[[4,"_id"]]}
{"op":"not even an op"}
)");
  ASSERT_EQ(r.rc, 0) << r.err;
  auto d = core::DB::Open(db).value();
  EXPECT_NE(d->FindTable("t"), nullptr);
  EXPECT_EQ(d->FindTable("u"), nullptr);
}

TEST_F(ToolTest, UsageAndMissingFiles) {
  // Exit code 2 covers an incomplete command line; the paths below are given but cannot be used,
  // and that is exit code 1.
  EXPECT_EQ(Vexa("").rc, 2);
  EXPECT_EQ(Vexa("exec " + db).rc, 2);
  Outcome r = Vexa("dump " + dir.File("missing.db"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("no such file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));
  // Here the script is the missing file, and that too is a failed run and not a usage error.
  EXPECT_EQ(Vexa("exec " + db + " " + dir.File("missing.jsonl")).rc, 1);
  // A directory: one fixed error, the path named once.
  const std::string folder = dir.File("data");
  std::filesystem::create_directory(folder);
  std::ofstream(scriptPath) << R"({"op":"file_size"})"
                            << "\n";
  for (const std::string& args : {"exec " + folder + " " + scriptPath, "tables " + folder,
                                  "scan " + folder + " t", "verify " + folder}) {
    SCOPED_TRACE(args);
    Outcome dirOpen = Vexa(args);
    EXPECT_EQ(dirOpen.rc, 1);
    // One text fits the four commands, including exec, which opens for writing. Comparing it whole
    // shows that the path is not repeated by an inner message.
    EXPECT_EQ(dirOpen.err, "vexa: " + folder + ": not a regular file (NotAFile)\n");
  }
}

TEST_F(ToolTest, ScanAndGetPrintDecodedRows) {
  // The rows are written under different field versions. Rows 1 and 2 have S as a 2-byte column,
  // row 3 comes after M was dropped, and row 4 after S was dropped and added again as an 8-byte
  // column.
  Outcome r = Exec(
      R"({"op":"create_table","name":"t","fields":[[4,"_id"],[6,"Name"],[2,"S"],[3,"M"],[1,"B"],[10,"Dyn"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"insert","table":"t","values":[["_id",{"u64":1}],["Name",{"bytes_hex":"414243"}],["S",{"i16":-2}],["M",{"i32":-70000}],["B",{"u8":200}],["Dyn",{"bytes_hex":"00ff01"}]]}
{"op":"insert","table":"t","values":[["_id",{"u64":2}],["Name",{"bytes_hex":"22c3a95c"}],["Dyn",{"bytes_hex":"41004200"}]]}
{"op":"drop_field","table":"t","name":"M"}
{"op":"insert","table":"t","values":[["_id",{"u64":3}],["Name",{"bytes_hex":"ff"}]]}
{"op":"drop_field","table":"t","name":"S"}
{"op":"add_field","table":"t","type":4,"name":"S"}
{"op":"insert","table":"t","values":[["_id",{"u64":4}],["S",{"u64":9}]]}
)");
  ASSERT_EQ(r.rc, 0) << r.err;
  // Text output follows the version a row was written under: row 4 prints S last, where the
  // revived column now stands, while the older rows keep it in its former place. Dyn is 12 bytes
  // wide, so 00ff01 is padded to 24 hex digits. A byte ff is no valid UTF-8, so that Name falls
  // back to hex over its 32 bytes: ff and 62 zeros.
  const std::string rows[] = {
      "_id=1 Name=\"ABC\" S=? B=200 Dyn=0x00ff01000000000000000000\n",
      // Text stops at its first zero byte only when nothing but zeros follows.
      "_id=2 Name=\"\\\"\xC3\xA9\\\\\" S=? B=0 Dyn=0x410042000000000000000000\n",
      // S was revived 8 bytes wide: this row holds it 2 bytes wide, which it cannot read.
      "_id=3 Name=0xff" + std::string(62, '0') + " S=? B=0 Dyn=\"\"\n",
      "_id=4 Name=\"\" B=0 Dyn=\"\" S=9\n",
  };
  Outcome scan = Vexa("scan " + db + " t");
  ASSERT_EQ(scan.rc, 0) << scan.err;
  EXPECT_EQ(scan.out, rows[0] + rows[1] + rows[2] + rows[3]);
  EXPECT_EQ(Vexa("scan " + db + " t --limit 2").out, rows[0] + rows[1]);
  // A limit of 0 means no rows; it is not a way to ask for an unlimited scan.
  EXPECT_EQ(Vexa("scan " + db + " t --limit 0").out, "");
  Outcome get = Vexa("get " + db + " t 3");
  ASSERT_EQ(get.rc, 0) << get.err;
  EXPECT_EQ(get.out, rows[2]);

  // A missing key is an error with exit code 1 and an empty stdout, so a caller can tell it from a
  // row that was found.
  Outcome missing = Vexa("get " + db + " t 5");
  EXPECT_EQ(missing.rc, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "vexa: " + db + ": no row with key 5 in table \"t\"\n");
  Outcome noTable = Vexa("scan " + db + " nope");
  EXPECT_EQ(noTable.rc, 1);
  EXPECT_EQ(noTable.err, "vexa: " + db + ": no table \"nope\"\n");
  Outcome noFile = Vexa("scan " + dir.File("none.db") + " t");
  EXPECT_EQ(noFile.rc, 1);
  EXPECT_EQ(noFile.err, "vexa: " + dir.File("none.db") + ": no such file\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("none.db")));
  // A negative key and a limit that is no number are rejected as usage errors, before any question
  // of whether a row exists.
  EXPECT_EQ(Vexa("get " + db + " t -1").rc, 2);
  EXPECT_EQ(Vexa("scan " + db + " t --limit x").rc, 2);
  EXPECT_EQ(Vexa("scan " + db + " t --max 1").rc, 2);
}

// Columns dropped and added again: rows written before read back every column their
// version holds; a column revived with its type reads its old value, one revived with
// another type is undecodable (never reinterpreted), and an update keeps the values.
TEST_F(ToolTest, RevivedColumnsReadBackTheirValues) {
  // Table t of `fields`, one row of `values`, then columns x and y dropped and added
  // again as types tx and ty.
  auto revival = [](const char* fields, const char* values, const char* x, const char* y,
                    const char* tx, const char* ty) {
    // The arguments must follow the order of the placeholders, not that of the parameters: x and y
    // occur twice, first in the two drops and then in the two adds, each time after their new
    // type.
    return util::Sprintf(
        R"({"op":"create_table","name":"t","fields":[%s]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"insert","table":"t","values":[%s]}
{"op":"drop_field","table":"t","name":"%s"}
{"op":"drop_field","table":"t","name":"%s"}
{"op":"add_field","table":"t","type":"%s","name":"%s"}
{"op":"add_field","table":"t","type":"%s","name":"%s"}
)",
        fields, values, x, y, tx, x, ty, y);
  };
  // `a` and `b` come back with their old type, so their values 1 and 2 are readable again, but
  // they now stand after `c`, which the printed column order shows. The update names `a` alone,
  // and `b` and `c` must survive it.
  Outcome r = Exec(revival(R"(["8byte","_id"],["8byte","a"],["8byte","b"],["8byte","c"])",
                           R"(["a",{"u64":1}],["b",{"u64":2}],["c",{"u64":3}])", "a", "b", "8byte",
                           "8byte") +
                   R"({"op":"select","table":"t","format":"json"}
{"op":"update","table":"t","key":1,"values":[["a",{"u64":7}]]}
{"op":"select","table":"t","where":[["c","=",3]],"format":"json"}
)");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"_id\":1,\"c\":3,\"a\":1,\"b\":2}\n"
            "{\"_id\":1,\"c\":3,\"a\":7,\"b\":2}\n");
  EXPECT_EQ(Vexa("get " + db + " t 1").out, "_id=1 c=3 a=7 b=2\n");

  // Revived with another type of the same width, and of another width.
  std::filesystem::remove(db);
  // `n` changes from an integer to a float of the same 8 bytes, and `f` from an 8-byte float to a
  // 4-byte integer. The same width does not make the old bytes of `n` readable: the type decides.
  // The second row supplies values of the new kinds.
  r = Exec(
      revival(R"(["8byte","_id"],["8byte","n"],["float64","f"],["8byte","z"])",
              R"(["n",{"u64":11}],["f",{"f64":1.5}],["z",{"u64":9}])", "n", "f", "float64",
              "4byte") +
      R"({"op":"insert","table":"t","values":[["n",{"f64":0.5}],["f",{"i32":-4}],["z",{"u64":8}]]})"
      "\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  // Text prints a row in the order of the version it was written under, so row 1 still has z last.
  // JSON and CSV below use the current column order for both rows, and they show the undecodable
  // value as null and as an empty cell where text prints "?".
  EXPECT_EQ(Vexa("scan " + db + " t").out, "_id=1 n=? f=? z=9\n_id=2 z=8 n=0.5 f=-4\n");
  EXPECT_EQ(Vexa("scan " + db + " t --format json").out,
            "{\"_id\":1,\"z\":9,\"n\":null,\"f\":null}\n{\"_id\":2,\"z\":8,\"n\":0.5,\"f\":-4}\n");
  EXPECT_EQ(Vexa("scan " + db + " t --format csv").out, "_id,z,n,f\n1,9,,\n2,8,0.5,-4\n");
  // An undecodable value meets no condition.
  EXPECT_EQ(Vexa("scan " + db + " t --count --where n != 1").out, "1\n");
  // Row 1 does not match although its `f` cannot be read, so such a value is not taken for zero.
  // Likewise the condition n != 1 above counts just row 2, whose n is 0.5.
  EXPECT_EQ(Vexa("scan " + db + " t --count --where f = 0").out, "0\n");
}

// The value kinds of every integer width and sign, text cut or padded to its
// column, field types by type word, the key a left-out "_id" gets, and select.
TEST_F(ToolTest, ExecValueKindsTypeWordsKeysAndSelect) {
  // The first insert crosses signs on purpose. The 1-byte and 8-byte columns read back unsigned,
  // so -5 becomes 256 - 5 = 251 and -1 becomes 2^64 - 1; the 2-byte and 4-byte columns read back
  // signed, so 65535 and 4294967295 become -1. Text is cut to the width of its column: 12 bytes of
  // D give "a much longe".
  Outcome r = Exec(
      R"({"op":"create_table","name":"t","fields":[["8byte","_id"],["1byte","B"],["2byte","S"],[3,"M"],["8byte","L"],["16byte","Name"],["dynamic","D"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"insert","table":"t","values":[["B",{"i8":-5}],["S",{"u16":65535}],["M",{"u32":4294967295}],["L",{"i64":-1}],["Name",{"text":"Zoë"}],["D",{"text":"a much longer text than twelve"}]]}
{"op":"insert","table":"t","values":[["_id",{"u64":2}],["B",{"u8":5}],["S",{"i16":-2}],["M",{"i32":-3}],["Name",{"text":"exactly sixteen!and more"}]]}
{"op":"insert","table":"t","values":[["Name",{"text":"a,\"b\""}]]}
{"op":"add_field","table":"t","type":"4byte","name":"X"}
{"op":"select","table":"t","where":[["S","=",-1]]}
{"op":"select","table":"t","where":[["Name","=","Zoë"],["B",">=","200"]],"format":"json"}
{"op":"select","table":"t","limit":1,"format":"csv"}
)");
  ASSERT_EQ(r.rc, 0) << r.err;
  // The first select finds row 1 alone, since row 2 has S = -2 and row 3 has 0. The second shows
  // that a condition may give a number as a string: 251 >= "200" is compared as numbers. The third
  // has a limit of 1, and its CSV header does not count as a row.
  EXPECT_EQ(r.out,
            // Two's complement for the sign a column does not read back as.
            "_id=1 B=251 S=-1 M=-1 L=18446744073709551615 Name=\"Zoë\" D=\"a much longe\"\n"
            // A row written before X was added holds no X: zero in CSV and JSON.
            "{\"_id\":1,\"B\":251,\"S\":-1,\"M\":-1,\"L\":18446744073709551615,"
            "\"Name\":\"Zoë\",\"D\":\"a much longe\",\"X\":0}\n"
            "_id,B,S,M,L,Name,D,X\n"
            "1,251,-1,-1,18446744073709551615,Zoë,a much longe,0\n");
  // An explicit key must be the next one; the row inserted without one got _id 3.
  EXPECT_EQ(Vexa("scan " + db + " t --format csv").out,
            "_id,B,S,M,L,Name,D,X\n"
            "1,251,-1,-1,18446744073709551615,Zoë,a much longe,0\n"
            "2,5,-2,-3,0,exactly sixteen!,,0\n"
            "3,0,0,0,0,\"a,\"\"b\"\"\",,0\n");

  // The bounds are missed by one: 128 for i8, -1 for u16, 4294967296 = 2^32 for u32. The table
  // holds rows 1 to 3, so the next key is 4: _id 9 would leave a gap and _id 2 is taken, and the
  // two get different errors.
  const char* refused[][2] = {
      {R"({"op":"insert","table":"t","values":[["B",{"i8":128}]]})", "i8 is out of range"},
      {R"({"op":"insert","table":"t","values":[["_id",{"u64":9}]]})", "(KeyNotNext)"},
      {R"({"op":"insert","table":"t","values":[["_id",{"u64":2}]]})", "(KeyExists)"},
      {R"({"op":"insert","table":"t","values":[["S",{"u16":-1}]]})", "u16 is out of range"},
      {R"({"op":"insert","table":"t","values":[["M",{"u32":4294967296}]]})", "u32 is out of range"},
      {R"({"op":"insert","table":"t","values":[["Name",{"text":5}]]})", "text must be a string"},
      {R"({"op":"insert","table":"t","values":[["B",{"text":"x"}]]})", "(FieldValueKind)"},
      {R"({"op":"add_field","table":"t","type":"3byte","name":"Y"})",
       "type: unknown type word \"3byte\""},
      {R"({"op":"select","table":"t","where":[["B","~",1]]})", "unknown operator \"~\""},
      {R"({"op":"select","table":"t","where":[["B",1]]})",
       "a condition must be [field, op, value]"},
      {R"({"op":"select","table":"t","format":"xml"})", "\"format\" must be text, csv or json"},
      {R"({"op":"select","table":"t","where":[["Q","=",1]]})", "no column \"Q\" in table \"t\""},
  };
  for (const auto& [line, error] : refused) {
    SCOPED_TRACE(line);
    // The lines run against the same database one after another. That works because a refused line
    // stores nothing, so the next key stays the same throughout the loop.
    Outcome bad = Exec(std::string(line) + "\n");
    EXPECT_EQ(bad.rc, 1);
    EXPECT_EQ(bad.err.rfind(ScriptError("line 1: "), 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find(error), std::string::npos) << bad.err;
  }
}

// A secondary index declared on a table that holds rows holds them too: a query
// through it finds the rows stored before it as well as those after.
TEST_F(ToolTest, AnIndexDeclaredOverStoredRowsHoldsThem) {
  // The two secondary indexes are declared between the inserts: rows 1 and 2 have to be brought
  // into them when they are created, while row 3 is added by its own insert.
  Outcome r = Exec(
      R"({"op":"create_table","name":"t","fields":[["8byte","_id"],["32byte","Name"],["4byte","Age"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"insert","table":"t","values":[["Name",{"text":"Ann"}],["Age",{"i32":34}]]}
{"op":"insert","table":"t","values":[["Name",{"text":"Bob"}],["Age",{"i32":27}]]}
{"op":"create_index","table":"t","name":"by_age","type":5,"fields":[2]}
{"op":"create_index","table":"t","name":"by_name","type":4,"fields":[1]}
{"op":"insert","table":"t","values":[["Name",{"text":"Cy"}],["Age",{"i32":41}]]}
)");
  ASSERT_EQ(r.rc, 0) << r.err;
  // Ages 34 and 41 match and 27 does not. The first match was stored before by_age existed and the
  // second after it, so both ways into the index are covered.
  EXPECT_EQ(Vexa("scan " + db + " t --where Age '>' 30 --format csv").out,
            "_id,Name,Age\n1,Ann,34\n3,Cy,41\n");
  EXPECT_EQ(Vexa("scan " + db + " t --where Name = Bob --format csv").out,
            "_id,Name,Age\n2,Bob,27\n");
}

// Rows that change: an update (of a text column that grows, of an indexed column),
// a delete and a delete by time; scan, get and queries through an index pass the
// deleted rows over and verify counts them.
TEST_F(ToolTest, ExecChangesRowsAndReadsPassDeletedOnesOver) {
  // Row 1 gets a longer text in its dynamic column, row 3 moves in by_age from 41 to 29, and row 2
  // is deleted. In the second table the readings arrive out of time order, and 100 and 200 lie
  // before the limit of 250.
  Outcome r = Exec(
      R"({"op":"create_table","name":"t","fields":[["8byte","_id"],["dynamic","Name"],["4byte","Age"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"create_index","table":"t","name":"by_age","type":5,"fields":[2]}
{"op":"insert","table":"t","values":[["Name",{"text":"Ann"}],["Age",{"i32":34}]]}
{"op":"insert","table":"t","values":[["Name",{"text":"Bob"}],["Age",{"i32":27}]]}
{"op":"insert","table":"t","values":[["Name",{"text":"Cy"}],["Age",{"i32":41}]]}
{"op":"update","table":"t","key":1,"values":[["Name",{"text":"Annabel Lee"}]]}
{"op":"update","table":"t","key":3,"values":[["Age",{"i32":29}]]}
{"op":"delete","table":"t","key":2}
{"op":"create_table","name":"ts","fields":[["8byte","_ts"]]}
{"op":"create_index","table":"ts","name":"pk_ts","type":1,"fields":[0]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":300}]]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":100}]]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":200}]]}
{"op":"delete_before","table":"ts","time":250}
{"op":"delete_before","table":"ts","time":250}
)");
  ASSERT_EQ(r.rc, 0) << r.err;
  // delete_before prints how many rows it deleted, and update and delete print nothing here. The
  // second call prints 0 because rows that are already deleted are not counted again.
  EXPECT_EQ(r.out, "2\n0\n");
  EXPECT_EQ(Vexa("scan " + db + " t --format csv").out,
            "_id,Name,Age\n1,Annabel Lee,34\n3,Cy,29\n");
  // Finds row 3 under its new age 29. The next query looks for ages above 40 and must return the
  // header alone: a leftover index entry for 41 would bring the row back.
  EXPECT_EQ(Vexa("scan " + db + " t --where Age '<' 30 --format csv").out,
            "_id,Name,Age\n3,Cy,29\n");
  EXPECT_EQ(Vexa("scan " + db + " t --where Age '>' 40 --format csv").out, "_id,Name,Age\n");
  EXPECT_EQ(Vexa("scan " + db + " ts").out, "_ts=300\n");
  Outcome gone = Vexa("get " + db + " t 2");
  EXPECT_EQ(gone.rc, 1);
  EXPECT_EQ(gone.err, "vexa: " + db + ": no row with key 2 in table \"t\"\n");
  Outcome v = Vexa("verify " + db);
  EXPECT_EQ(v.rc, 0) << v.out;
  // The three are row 2 of t and the two readings that delete_before removed from ts.
  EXPECT_NE(v.out.find(", 3 deleted ("), std::string::npos) << v.out;
}

TEST_F(ToolTest, GetOnATimeSeriesTablePrintsTheRowsAtThatTime) {
  Outcome r = Exec(
      R"({"op":"create_table","name":"ts","fields":[[4,"_ts"],[4,"V"]]}
{"op":"create_index","table":"ts","name":"pk_ts","type":1,"fields":[0]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":500}],["V",{"u64":1}]]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":100}],["V",{"u64":2}]]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":500}],["V",{"u64":3}]]}
)");
  ASSERT_EQ(r.rc, 0) << r.err;
  Outcome get = Vexa("get " + db + " ts 500");
  ASSERT_EQ(get.rc, 0) << get.err;
  // Unlike a primary key, a time need not be unique, so get prints each reading stored at that
  // time and not just the first.
  EXPECT_EQ(get.out, "_ts=500 V=1\n_ts=500 V=3\n");
  // A scan prints the rows in time order; rows of one time in the order they came.
  EXPECT_EQ(Vexa("scan " + db + " ts").out, "_ts=100 V=2\n_ts=500 V=1\n_ts=500 V=3\n");
  // Only an exact time matches: 499 is not rounded to the reading at 500.
  EXPECT_EQ(Vexa("get " + db + " ts 499").rc, 1);
}

// The readings of a time-series table: update and delete name one by its time and
// record id (the n-th insert has id n), or by its time alone when it is the only one
// there; an update keeps the reading's time.
TEST_F(ToolTest, ExecUpdatesAndDeletesOneReadingOfATimeSeriesTable) {
  // Record ids follow the order of insertion: 1 and 3 are at time 500, 2 at 100 and 4 at 700. The
  // updates at 500 have to name their record, while those at 100 and 700 are alone at their time.
  // After the changes V is 10, 2 and 30, so the select on V > 5 returns records 1 and 3.
  Outcome r = Exec(
      R"({"op":"create_table","name":"ts","fields":[[4,"_ts"],[4,"V"],["16byte","Tag"]]}
{"op":"create_index","table":"ts","name":"pk_ts","type":1,"fields":[0]}
{"op":"create_index","table":"ts","name":"by_v","type":5,"fields":[1]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":500}],["V",{"u64":1}],["Tag",{"text":"a"}]]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":100}],["V",{"u64":2}],["Tag",{"text":"b"}]]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":500}],["V",{"u64":3}],["Tag",{"text":"c"}]]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":700}],["V",{"u64":4}],["Tag",{"text":"d"}]]}
{"op":"update","table":"ts","time":500,"record":3,"values":[["V",{"u64":30}]]}
{"op":"update","table":"ts","time":100,"values":[["Tag",{"text":"bee"}]]}
{"op":"update","table":"ts","time":500,"record":1,"values":[["V",{"u64":10}]]}
{"op":"delete","table":"ts","time":700}
{"op":"select","table":"ts","where":[["V",">",5]]}
)");
  ASSERT_EQ(r.rc, 0) << r.err;
  // The first reading is stored again by its update (its page held it without its
  // record id); readings of one time still come in record-id order.
  EXPECT_EQ(r.out, "_ts=500 V=10 Tag=\"a\"\n_ts=500 V=30 Tag=\"c\"\n");
  EXPECT_EQ(Vexa("scan " + db + " ts").out,
            "_ts=100 V=2 Tag=\"bee\"\n_ts=500 V=10 Tag=\"a\"\n_ts=500 V=30 Tag=\"c\"\n");

  // Time and record must both match: record 2 exists, but at time 100, so asking for it at 500
  // finds no row. The reading at 700 was deleted above and is not found a second time. A
  // time-series table has no "key", so the line that gives one is told that "time" is missing.
  const char* refused[][2] = {
      {R"({"op":"delete","table":"ts","time":500})",
       "2 readings at time 500: name one by \"record\""},
      {R"({"op":"delete","table":"ts","time":500,"record":2})", "time 500: no row of that key"},
      {R"({"op":"delete","table":"ts","time":700})", "(RowNotFound)"},
      {R"({"op":"update","table":"ts","time":100,"values":[["_ts",{"u64":101}]]})",
       "column \"_ts\" is the row's key: an update keeps it"},
      {R"({"op":"delete","table":"ts","key":2})", "\"time\" is missing"},
  };
  for (const auto& [line, error] : refused) {
    SCOPED_TRACE(line);
    Outcome bad = Exec(std::string(line) + "\n");
    EXPECT_EQ(bad.rc, 1);
    EXPECT_NE(bad.err.find(error), std::string::npos) << bad.err;
  }
  Outcome v = Vexa("verify " + db);
  EXPECT_EQ(v.rc, 0) << v.out;
}

// --strict: a text or bytes value longer than its column is refused, and the line
// writes nothing; without it the value is cut, as always.
TEST_F(ToolTest, ExecStrictRefusesValuesItWouldCut) {
  // The row fills its columns exactly, 16 bytes of text and 12 bytes of Blob, so it is stored
  // uncut. The refusals below go one byte beyond these widths.
  ASSERT_EQ(
      Exec(
          R"({"op":"create_table","name":"t","fields":[["8byte","_id"],["16byte","Name"],["dynamic","Blob"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"insert","table":"t","values":[["Name",{"text":"exactly16bytes!!"}],["Blob",{"bytes_hex":"000102030405060708090a0b"}]]}
)")
          .rc,
      0);
  std::ofstream(scriptPath)
      << R"({"op":"insert","table":"t","values":[["Name",{"text":"seventeen bytes!!"}]]}
)";
  const std::string before = Slurp(db);
  // The option stands after the file names here and before them in the next run; it is accepted in
  // both places.
  Outcome bad = Vexa("exec " + db + " " + scriptPath + " --strict");
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.err.find("field Name: 16byte column: 17 bytes: value does not fit its column "
                         "exactly (ValueDoesNotFit)"),
            std::string::npos)
      << bad.err;
  // Seventeen bytes are one too many for Name. The file is compared whole, so even a change to
  // bookkeeping data made before the refusal would be seen.
  EXPECT_EQ(Slurp(db), before);
  std::ofstream(scriptPath)
      << R"({"op":"update","table":"t","key":1,"values":[["Blob",{"bytes_hex":"000102030405060708090a0b0c"}]]}
)";
  bad = Vexa("exec --strict " + db + " " + scriptPath);
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.err.find("field Blob: dynamic column: 13 bytes"), std::string::npos) << bad.err;
  EXPECT_EQ(Slurp(db), before);
  // Without --strict the same line cuts the value.
  ASSERT_EQ(Vexa("exec " + db + " " + scriptPath).rc, 0);
  // The 13th byte, 0c, is cut off, and what remains equals the old Blob, so the row reads as it
  // did before the update.
  EXPECT_EQ(Vexa("scan " + db + " t --format csv").out,
            "_id,Name,Blob\n1,exactly16bytes!!,0x000102030405060708090a0b\n");
  // scan does not know the option and reports a usage error instead of ignoring it.
  EXPECT_EQ(Vexa("scan --strict " + db + " t").rc, 2);
}

// Float columns: exec takes f32 and f64 values (numbers, or "inf", "-inf", "nan");
// scan and get print the shortest decimal that reads back as the stored number, JSON
// writes the non-finite ones as the strings exec takes; conditions compare
// numerically and refuse what is not a number.
TEST_F(ToolTest, FloatColumnsTakeAndPrintDecimals) {
  // The values probe the edges of printing and comparing: a negative zero, a very large magnitude,
  // the non-finite numbers, and 0.1, which float32 cannot hold exactly.
  Outcome r = Exec(
      R"({"op":"create_table","name":"t","fields":[["8byte","_id"],[11,"F"],["float64","D"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"insert","table":"t","values":[["F",{"f32":0.75}],["D",{"f64":45.6}]]}
{"op":"insert","table":"t","values":[["F",{"f32":-0.0}],["D",{"f64":-1e300}]]}
{"op":"insert","table":"t","values":[["F",{"f32":"-inf"}],["D",{"f64":"nan"}]]}
{"op":"insert","table":"t","values":[["F",{"f32":0.1}],["D",{"f64":5}]]}
{"op":"select","table":"t","where":[["D",">",0.5]],"format":"json"}
)");
  ASSERT_EQ(r.rc, 0) << r.err;
  // Row 3 has NaN in D, which is not greater than anything, and row 2 has -1e300, so rows 1 and 4
  // remain. JSON writes the whole number 5 as 5.0, which keeps it recognizable as a float; text
  // prints plain 5.
  EXPECT_EQ(r.out, "{\"_id\":1,\"F\":0.75,\"D\":45.6}\n{\"_id\":4,\"F\":0.1,\"D\":5.0}\n");
  EXPECT_EQ(Vexa("scan " + db + " t").out,
            "_id=1 F=0.75 D=45.6\n_id=2 F=-0 D=-1e+300\n_id=3 F=-inf D=nan\n_id=4 F=0.1 D=5\n");
  EXPECT_EQ(Vexa("get " + db + " t 3 --format json").out,
            "{\"_id\":3,\"F\":\"-inf\",\"D\":\"nan\"}\n");
  // Negative zero keeps its sign in the output but compares as zero, so it is not below -0.5 and
  // just -inf matches.
  EXPECT_EQ(Vexa("scan " + db + " t --where F '<' -0.5 --format csv").out, "_id,F,D\n3,-inf,nan\n");

  // "nan" is accepted as a value to store but refused in a condition. The third entry gives a
  // well-formed f64 to the float32 column: the kind has to match the width, even though 1.5 could
  // be held exactly.
  const char* refused[][2] = {
      {R"({"op":"insert","table":"t","values":[["F",{"f32":"x"}]]})",
       "f32 must be a number, \"inf\", \"-inf\" or \"nan\""},
      {R"({"op":"insert","table":"t","values":[["D",{"f64":true}]]})", "f64 must be a number"},
      {R"({"op":"insert","table":"t","values":[["F",{"f64":1.5}]]})", "(FieldValueKind)"},
      {R"({"op":"select","table":"t","where":[["D","=","nan"]]})",
       "D holds decimal numbers, not \"nan\""},
      {R"({"op":"select","table":"t","where":[["D","=","1.5x"]]})",
       "D holds decimal numbers, not \"1.5x\""},
  };
  // A failing line must end the run with exit code 1; the search then ties the failure to its
  // reason, so that an unrelated error does not pass for the expected one.
  for (const auto& [line, error] : refused) {
    SCOPED_TRACE(line);
    Outcome bad = Exec(std::string(line) + "\n");
    EXPECT_EQ(bad.rc, 1);
    EXPECT_NE(bad.err.find(error), std::string::npos) << bad.err;
  }
}

}  // namespace
}  // namespace vexa
