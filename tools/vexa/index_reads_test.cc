// Reads and indexes that must agree with the rows, as small `vexa exec` scripts: each
// case runs its script, compares what exec printed (and refused) and what the read
// commands print with what the rows hold, and checks that `vexa verify` passes the
// file, whose check compares every secondary entry with the rows.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "tools/vexa/run_tool.h"

namespace vexa {
namespace {

using tool::Outcome;
Outcome Vexa(const std::vector<std::string>& args) { return tool::RunTool(args); }

// A read command and what it must print ("{db}" stands for the case's file).
struct Read {
  // The command word comes first and is what a failure message names, so the list must not be
  // empty. Only an argument that is exactly "{db}" is replaced.
  std::vector<std::string> args;
  std::string out;
};

struct Case {
  const char* name;
  std::vector<std::string> script;
  // Compared for refused scripts too, where it is empty because no line before the refused one
  // prints.
  std::string execOut;
  // Empty when the script must run through; otherwise the text its error ends in
  // ("line 6: ... (DuplicateKey)" is matched by "line 6:" and "(DuplicateKey)").
  std::vector<std::string> execError;
  // Run after exec even when the script was refused, to show that the lines before the error kept
  // their effect and the refused line left no row.
  std::vector<Read> reads;
};

const char* kKeyed = R"({"op":"create_table","name":"t","fields":[["8byte","_id"],["8byte","a"]]})"
                     "\n"
                     R"({"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]})";
// Rows under a time that the insert gives in _ts, for the delete_before case. Two script lines, as
// in kKeyed.
const char* kTimed = R"({"op":"create_table","name":"t","fields":[["8byte","_ts"],["4byte","a"]]})"
                     "\n"
                     R"({"op":"create_index","table":"t","name":"ti_t","type":1,"fields":[0]})";

// `values` is a JSON array of [column, value] pairs, spliced in as it stands, so quotes and
// escapes in it must already be valid JSON. A column left out reads as zero: inserting only b = 0
// gives a row that prints a=0.
std::string Insert(const std::string& values) {
  return R"({"op":"insert","table":"t","values":)" + values + "}";
}

// 20 rows at one time, four 256-byte columns each: several data pages of one time.
std::vector<std::string> EqualTimes() {
  // The declared widths add up to 8 + 4 * 256 + 4 = 1036 bytes a row, 20720 for the 20 rows.
  std::vector<std::string> s = {
      R"({"op":"create_table","name":"t","fields":[["8byte","_ts"],["256byte","c1"],["256byte","c2"],["256byte","c3"],["256byte","c4"],["4byte","seq"]]})",
      R"({"op":"create_index","table":"t","name":"ti_t","type":1,"fields":[0]})"};
  // seq alone tells the rows apart, so its order in the output is the order they were stored in.
  // The count must match EqualTimesOut.
  for (int i = 0; i < 20; ++i) {
    s.push_back(Insert(R"([["_ts",{"u64":0}],["c1",{"text":"x"}],["c2",{"text":"x"}],)"
                       R"(["c3",{"text":"x"}],["c4",{"text":"x"}],["seq",{"i32":)" +
                       std::to_string(i) + "}]]"));
  }
  s.push_back(R"({"op":"select","table":"t"})");
  return s;
}

// Expected from exec's select, from scan and from get of time 0. get collects the rows and sorts
// them before it prints, so it reaches this order by another path than scan.
std::string EqualTimesOut() {
  std::string out;
  for (int i = 0; i < 20; ++i)
    out += "_ts=0 c1=\"x\" c2=\"x\" c3=\"x\" c4=\"x\" seq=" + std::to_string(i) + "\n";
  return out;
}

// `hex` as a 32-byte slot prints it in JSON.
std::string JsonBytes(int id, const std::string& hex) {
  // Two digits a byte make 64 for the slot: "eda080" gets 58 zeros after it. `hex` must have at
  // most 64 digits, or the unsigned subtraction wraps round.
  return "{\"_id\":" + std::to_string(id) + ",\"s\":{\"bytes_hex\":\"" + hex +
         std::string(64 - hex.size(), '0') + "\"}}\n";
}

// Several cases turn on values that are equal only by a rule: a row stored before add_field reads
// the new column as 0, -0.0 equals 0.0, and a text value ends at its first zero byte, so
// 6e36007a7a is "n6" to the index. A given _id of 0 counts as none given, so that row takes the
// next key, and a deleted row's key is not handed out again.
const std::vector<Case>& Cases() {
  // In the UTF-8 case, e09580 and c0af are overlong forms, eda080 is the surrogate U+D800 and
  // f4908080 lies past U+10FFFF, so those four rows print as bytes; the fifth holds sequences of
  // two, three and four bytes and prints as text. The list is built once, on the first call.
  static const std::vector<Case> cases = {
      {"an index over a column added after rows holds them as zero",
       {kKeyed, Insert(R"([["a",{"u64":1}]])"), Insert(R"([["a",{"u64":2}]])"),
        R"({"op":"add_field","table":"t","type":"4byte","name":"b"})",
        R"({"op":"create_index","table":"t","name":"ix_b","type":5,"fields":[2]})",
        Insert(R"([["b",{"i32":0}]])"), R"({"op":"select","table":"t","where":[["b","=",0]]})"},
       "_id=1 a=1\n_id=2 a=2\n_id=3 a=0 b=0\n",
       {},
       {{{"scan", "{db}", "t", "--where", "b", "=", "0", "--count"}, "3\n"},
        {{"scan", "{db}", "t", "--where", "b", "!=", "5", "--count"}, "3\n"},
        {{"scan", "{db}", "t", "--where", "b", "<=", "0", "--count"}, "3\n"}}},
      {"a unique index is not declared over old rows that read the same zero",
       {kKeyed, Insert(R"([["a",{"u64":1}]])"), Insert(R"([["a",{"u64":2}]])"),
        R"({"op":"add_field","table":"t","type":"4byte","name":"b"})",
        R"({"op":"create_index","table":"t","name":"ux_b","type":5,"fields":[2],"unique":true})"},
       "",
       {"line 6:", "(DuplicateKey)"},
       {{{"scan", "{db}", "t", "--where", "b", "=", "0", "--count"}, "2\n"}}},
      {"a unique index over an added column refuses a second zero",
       {kKeyed, Insert(R"([["a",{"u64":1}]])"),
        R"({"op":"add_field","table":"t","type":"4byte","name":"b"})",
        R"({"op":"create_index","table":"t","name":"ux_b","type":5,"fields":[2],"unique":true})",
        Insert(R"([["b",{"i32":5}]])"), Insert(R"([["b",{"i32":0}]])")},
       "",
       {"line 7:", "(DuplicateKey)"},
       {{{"scan", "{db}", "t", "--where", "b", "=", "0", "--count"}, "1\n"},
        {{"scan", "{db}", "t", "--where", "b", "!=", "5", "--count"}, "1\n"}}},
      {"a unique composite index compares every column",
       {R"({"op":"create_table","name":"t","fields":[["8byte","_id"],["4byte","a"],["4byte","b"]]})",
        R"({"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]})",
        R"({"op":"create_index","table":"t","name":"cx","type":4,"fields":[1,2],"unique":true})",
        Insert(R"([["a",{"i32":1}],["b",{"i32":1}]])"),
        Insert(R"([["a",{"i32":1}],["b",{"i32":2}]])"),
        R"({"op":"update","table":"t","key":2,"values":[["b",{"i32":3}]]})",
        Insert(R"([["a",{"i32":1}],["b",{"i32":3}]])")},
       "",
       {"line 7:", "(DuplicateKey)"},
       {{{"scan", "{db}", "t", "--where", "a", "=", "1"}, "_id=1 a=1 b=1\n_id=2 a=1 b=3\n"}}},
      {"a unique composite index is declared over rows that differ in a later column",
       {R"({"op":"create_table","name":"t","fields":[["8byte","_id"],["4byte","a"],["4byte","b"]]})",
        R"({"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]})",
        Insert(R"([["a",{"i32":1}],["b",{"i32":1}]])"),
        Insert(R"([["a",{"i32":1}],["b",{"i32":2}]])"),
        R"({"op":"create_index","table":"t","name":"cx","type":4,"fields":[1,2],"unique":true})",
        Insert(R"([["a",{"i32":1}],["b",{"i32":2}]])")},
       "",
       {"line 6:", "(DuplicateKey)"},
       {{{"scan", "{db}", "t", "--where", "a", "=", "1", "--count"}, "2\n"}}},
      {"delete_before takes the deleted rows out of a unique index",
       {kTimed,
        R"({"op":"create_index","table":"t","name":"ux_a","type":5,"fields":[1],"unique":true})",
        Insert(R"([["_ts",{"u64":1}],["a",{"i32":7}]])"),
        Insert(R"([["_ts",{"u64":2}],["a",{"i32":8}]])"),
        R"({"op":"delete_before","table":"t","time":5})",
        Insert(R"([["_ts",{"u64":6}],["a",{"i32":8}]])"),
        Insert(R"([["_ts",{"u64":7}],["a",{"i32":7}]])"), R"({"op":"select","table":"t"})"},
       "2\n_ts=6 a=8\n_ts=7 a=7\n",
       {},
       {{{"scan", "{db}", "t", "--count"}, "2\n"}}},
      {"a given _id other than the next key is refused",
       {kKeyed, Insert(R"([["_id",{"u64":100}]])")},
       "",
       {"line 3:", "(KeyNotNext)"},
       {{{"scan", "{db}", "t", "--count"}, "0\n"}}},
      {"a given _id already given is refused",
       {kKeyed, Insert(R"([["_id",{"u64":1}],["a",{"u64":5}]])"),
        R"({"op":"delete","table":"t","key":1})", Insert(R"([["_id",{"u64":1}]])")},
       "",
       {"line 5:", "(KeyExists)"},
       {{{"scan", "{db}", "t", "--count"}, "0\n"}}},
      {"_id is always the row's key",
       {kKeyed, Insert(R"([["_id",{"u64":1}],["a",{"u64":5}]])"),
        Insert(R"([["_id",{"u64":0}],["a",{"u64":6}]])"), Insert(R"([["a",{"u64":7}]])"),
        R"({"op":"select","table":"t","where":[["_id","=",2]]})"},
       "_id=2 a=6\n",
       {},
       {{{"get", "{db}", "t", "3"}, "_id=3 a=7\n"},
        {{"scan", "{db}", "t", "--where", "_id", ">=", "2", "--count"}, "2\n"}}},
      {"rows of one time come back in the order they were stored",
       EqualTimes(),
       EqualTimesOut(),
       {},
       {{{"scan", "{db}", "t"}, EqualTimesOut()}, {{"get", "{db}", "t", "0"}, EqualTimesOut()}}},
      {"only valid UTF-8 prints as text",
       {R"({"op":"create_table","name":"t","fields":[["8byte","_id"],["32byte","s"]]})",
        R"({"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]})",
        Insert(R"([["s",{"bytes_hex":"41e09580"}]])"), Insert(R"([["s",{"bytes_hex":"eda080"}]])"),
        Insert(R"([["s",{"bytes_hex":"f4908080"}]])"), Insert(R"([["s",{"bytes_hex":"c0af"}]])"),
        Insert(R"([["s",{"bytes_hex":"c3a9e282acf09f9880"}]])"),
        R"({"op":"select","table":"t","format":"json"})"},
       JsonBytes(1, "41e09580") + JsonBytes(2, "eda080") + JsonBytes(3, "f4908080") +
           JsonBytes(4, "c0af") + "{\"_id\":5,\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}\n",
       {},
       {{{"get", "{db}", "t", "2"}, "_id=2 s=0xeda080" + std::string(58, '0') + "\n"}}},
      {"a unique float index takes -0.0 for 0.0",
       {R"({"op":"create_table","name":"t","fields":[["8byte","_id"],["float64","v"]]})",
        R"({"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]})",
        R"({"op":"create_index","table":"t","name":"ux_v","type":5,"fields":[1],"unique":true})",
        Insert(R"([["v",{"f64":0}]])"), Insert(R"([["v",{"f64":-0.0}]])")},
       "",
       {"line 5:", "(DuplicateKey)"},
       {{{"scan", "{db}", "t", "--where", "v", "=", "-0", "--count"}, "1\n"}}},
      {"a unique text index compares up to the first zero byte",
       {R"({"op":"create_table","name":"t","fields":[["8byte","_id"],["32byte","Name"]]})",
        R"({"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]})",
        R"({"op":"create_index","table":"t","name":"ux_n","type":5,"fields":[1],"unique":true})",
        Insert(R"([["Name",{"text":"n6"}]])"), Insert(R"([["Name",{"bytes_hex":"6e36007a7a"}]])")},
       "",
       {"line 5:", "(DuplicateKey)"},
       {{{"scan", "{db}", "t", "--where", "Name", "=", "n6", "--count"}, "1\n"}}},
      {"a unique index over rows that differ after a zero byte is refused",
       {R"({"op":"create_table","name":"t","fields":[["8byte","_id"],["32byte","Name"]]})",
        R"({"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]})",
        Insert(R"([["Name",{"text":"n6"}]])"), Insert(R"([["Name",{"bytes_hex":"6e36007a7a"}]])"),
        R"({"op":"create_index","table":"t","name":"ux_n","type":3,"fields":[1],"unique":true})"},
       "",
       {"line 5:", "(DuplicateKey)"},
       {{{"scan", "{db}", "t", "--where", "Name", "=", "n6", "--count"}, "2\n"}}},
  };
  return cases;
}

// Each case gets a new database, and the checks on it are EXPECTs, so one failing case does not
// keep the later ones from running.
TEST(IndexReads, ReadsAndIndexesAgreeWithTheRows) {
  testutil::TempDir dir;
  int n = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string db = dir.File("case" + std::to_string(n) + ".db");
    // n goes up only here, after the database name has used it, so both files of a case carry the
    // same number.
    const std::string script = dir.File("case" + std::to_string(n++) + ".jsonl");
    {
      std::string text;
      for (const std::string& line : c.script) text += line + "\n";
      testutil::WriteFileBytes(script, std::vector<uint8_t>(text.begin(), text.end()));
    }
    const Outcome e = Vexa({"exec", db, script});
    EXPECT_EQ(e.out, c.execOut);
    if (c.execError.empty()) {
      EXPECT_EQ(e.rc, 0) << e.err;
    } else {
      EXPECT_EQ(e.rc, 1);
      // The parts are looked for separately, so the wording between the line number and the
      // error's name can change without breaking the case.
      for (const std::string& part : c.execError)
        EXPECT_NE(e.err.find(part), std::string::npos) << e.err;
    }
    for (const Read& r : c.reads) {
      std::vector<std::string> args = r.args;
      for (std::string& a : args) {
        if (a == "{db}") a = db;
      }
      const Outcome o = Vexa(args);
      EXPECT_EQ(o.rc, 0) << args[0] << ": " << o.err;
      EXPECT_EQ(o.out, r.out) << args[0];
    }
    // Comes last, and also after a refused script: a refused insert or create_index must leave no
    // index entry that disagrees with the rows. The reads before it open the file read-only, so
    // verify sees what exec left.
    const Outcome v = Vexa({"verify", db});
    EXPECT_EQ(v.rc, 0) << v.out;
  }
}

}  // namespace
}  // namespace vexa
