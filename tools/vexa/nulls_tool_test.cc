// Nulls in the tool: exec creates nullable columns and takes `null` as a value, scan
// prints a null as `null` (text), an empty field (csv) and null (json), tests for
// nulls with "is null" / "is not null" in --where and exec's select, aggregates skip
// nulls, and strict mode refuses a null in a column that is not nullable.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "tools/vexa/run_tool.h"

namespace vexa {
namespace {

tool::Outcome Exec(const std::string& db, const std::string& script,
                   std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"exec", db, "-"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::istringstream in(script);
  std::ostringstream out, err;
  const int rc = tool::Main(args, in, out, err);
  return {rc, out.str(), err.str()};
}

const char* kPeople =
    R"({"op":"create_table","name":"p","fields":[["8byte","_id"],["8byte","Age","nullable"],["16byte","Name","nullable"],["4byte","N"]]}
{"op":"create_index","table":"p","name":"pk_p","type":2,"fields":[0]}
{"op":"insert","table":"p","values":[["Age",{"u64":30}],["Name",{"text":"ann"}],["N",{"i32":1}]]}
{"op":"insert","table":"p","values":[["Age",null],["Name",null],["N",{"i32":2}]]}
{"op":"insert","table":"p","values":[["Age",{"u64":0}],["N",{"i32":3}]]}
{"op":"add_field","table":"p","type":"4byte","name":"Late","nullable":true}
)";

TEST(NullsTool, ScanPrintsNullsAndTestsForThem) {
  testutil::TempDir dir;
  const std::string db = dir.File("n.db");
  auto made = Exec(db, kPeople);
  ASSERT_EQ(made.rc, 0) << made.err;
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const Case cases[] = {
      {{},
       "_id=1 Age=30 Name=\"ann\" N=1\n_id=2 Age=null Name=null N=2\n"
       "_id=3 Age=0 Name=null N=3\n"},
      {{"--format", "csv"}, "_id,Age,Name,N,Late\n1,30,ann,1,\n2,,,2,\n3,0,,3,\n"},
      {{"--format", "json", "--where", "_id", "=", "2"},
       "{\"_id\":2,\"Age\":null,\"Name\":null,\"N\":2,\"Late\":null}\n"},
      {{"--where", "Age", "is null", "--format", "csv"}, "_id,Age,Name,N,Late\n2,,,2,\n"},
      {{"--where", "Age", "is not null", "--count"}, "2\n"},
      {{"--where", "Age", "<", "10", "--count"}, "1\n"},
      {{"--where", "Age", "!=", "30", "--count"}, "1\n"},
      {{"--where", "Late", "is null", "--count"}, "3\n"},
      {{"--agg", "count,sum:Age,min:Age"}, "count=3 sum:Age=30 min:Age=0\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& o : c.options) line += o + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> args = {"scan", db, "p"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = tool::RunTool(args);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // exec's select takes the same tests.
  auto sel = Exec(db, R"({"op":"select","table":"p","where":[["Name","is null"]],"format":"csv"})"
                      "\n");
  EXPECT_EQ(sel.rc, 0) << sel.err;
  EXPECT_EQ(sel.out, "_id,Age,Name,N,Late\n2,,,2,\n3,0,,3,\n");
  // An update to null and back.
  auto upd = Exec(db, R"({"op":"update","table":"p","key":1,"values":[["Age",null]]}
{"op":"update","table":"p","key":2,"values":[["Age",{"u64":7}]]}
{"op":"select","table":"p","where":[["Age","is null"]],"format":"csv"}
)");
  EXPECT_EQ(upd.rc, 0) << upd.err;
  EXPECT_EQ(upd.out, "_id,Age,Name,N,Late\n1,,ann,1,\n");
  // Nulls under a unique index: several of them, and the file checks clean.
  auto idx = Exec(
      db, R"({"op":"create_index","table":"p","name":"u_name","type":3,"fields":[2],"unique":true}
{"op":"insert","table":"p","values":[["N",{"i32":4}]]}
{"op":"select","table":"p","where":[["Name","is null"]],"format":"csv"}
)");
  EXPECT_EQ(idx.rc, 0) << idx.err;
  EXPECT_EQ(idx.out, "_id,Age,Name,N,Late\n2,7,,2,\n3,0,,3,\n4,,,4,\n");
  auto verified = tool::RunTool({"verify", db});
  EXPECT_EQ(verified.rc, 0) << verified.out << verified.err;
  // A compaction carries the nullable columns, their nulls and the index over them.
  const std::string before = tool::RunTool({"scan", db, "p", "--format", "json"}).out;
  auto compacted = tool::RunTool({"compact", db});
  ASSERT_EQ(compacted.rc, 0) << compacted.err;
  EXPECT_EQ(tool::RunTool({"verify", db}).rc, 0);
  EXPECT_EQ(tool::RunTool({"scan", db, "p", "--format", "json"}).out, before);
  EXPECT_EQ(tool::RunTool({"scan", db, "p", "--where", "Name", "is null", "--count"}).out, "3\n");
}

TEST(NullsTool, StrictModeRefusesANullInAColumnThatIsNotNullable) {
  testutil::TempDir dir;
  const std::string db = dir.File("s.db");
  auto made = Exec(db, kPeople);
  ASSERT_EQ(made.rc, 0) << made.err;
  const std::string insert = R"({"op":"insert","table":"p","values":[["N",null]]})"
                             "\n";
  auto strict = Exec(db, insert, {"--strict"});
  EXPECT_NE(strict.rc, 0);
  EXPECT_NE(strict.err.find("not nullable"), std::string::npos) << strict.err;
  // Without strict mode the column takes its zero.
  auto plain = Exec(db, insert);
  EXPECT_EQ(plain.rc, 0) << plain.err;
  auto r = tool::RunTool({"scan", db, "p", "--where", "_id", "=", "4"});
  EXPECT_EQ(r.out, "_id=4 Age=null Name=null N=0 Late=null\n");
}

}  // namespace
}  // namespace vexa
