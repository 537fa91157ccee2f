// Text and blob columns through the tool: exec creates them by type word and takes
// their values (text and bytes_hex, short and long), and scan, get and exec's
// select print them whole in the three forms (a text column as text, a blob as
// hexadecimal), through conditions on the text column too; verify passes the file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "tools/vexa/tool.h"

namespace vexa {
namespace {

struct Outcome {
  int rc;
  std::string out;
  std::string err;
};

Outcome Vexa(std::vector<std::string> args, const std::string& stdinText = "") {
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  const int rc = tool::Main(args, in, out, err);
  return {rc, out.str(), err.str()};
}

// A text longer than a data page holds in a row's tail and one longer than an
// overflow page, so that both reach chains.
const std::string kLong = std::string(5000, 'x') + "end";
const std::string kLonger = std::string(20000, 'y') + "!";

class LongValuesToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script =
        R"({"op":"create_table","name":"n","fields":[["8byte","_id"],["text","Body"],["blob","Data"]]}
{"op":"create_index","table":"n","name":"pk_n","type":2,"fields":[0]}
{"op":"insert","table":"n","values":[["Body",{"text":"hi, \"you\""}],["Data",{"bytes_hex":"00ff10"}]]}
{"op":"insert","table":"n","values":[["Body",{"text":")" +
        kLong + R"("}],["Data",{"bytes_hex":""}]]}
{"op":"insert","table":"n","values":[["Body",{"text":")" +
        kLonger + R"("}]]}
)";
    Outcome made = Vexa({"exec", db, "-"}, script);
    ASSERT_EQ(made.rc, 0) << made.err;
  }

  testutil::TempDir dir;
  std::string db = dir.File("n.db");
};

TEST_F(LongValuesToolTest, ValuesPrintWholeInEachForm) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"get", db, "n", "1"}, "_id=1 Body=\"hi, \\\"you\\\"\" Data=0x00ff10\n"},
      {{"get", db, "n", "1", "--format", "csv"}, "_id,Body,Data\n1,\"hi, \"\"you\"\"\",0x00ff10\n"},
      {{"get", db, "n", "1", "--format", "json"},
       R"({"_id":1,"Body":"hi, \"you\"","Data":{"bytes_hex":"00ff10"}})"
       "\n"},
      {{"get", db, "n", "2", "--format", "json"},
       R"({"_id":2,"Body":")" + kLong + R"(","Data":{"bytes_hex":""}})" + "\n"},
      {{"scan", db, "n", "--where", "Body", "=", kLonger},
       "_id=3 Body=\"" + kLonger + "\" Data=0x\n"},
      {{"scan", db, "n", "--where", "Body", ">", "i", "--count"}, "2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const Outcome o = Vexa(c.args);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.out, c.want);
  }
  const Outcome selected =
      Vexa({"exec", db, "-"},
           R"({"op":"select","table":"n","where":[["Body","=","hi, \"you\""]],"format":"json"})"
           "\n");
  EXPECT_EQ(selected.rc, 0) << selected.err;
  EXPECT_EQ(selected.out, R"({"_id":1,"Body":"hi, \"you\"","Data":{"bytes_hex":"00ff10"}})"
                          "\n");
}

TEST_F(LongValuesToolTest, UpdatesAndDeletesLeaveASoundFile) {
  const std::string script =
      R"({"op":"update","table":"n","key":3,"values":[["Body",{"text":"short now"}]]}
{"op":"update","table":"n","key":1,"values":[["Data",{"bytes_hex":")" +
      std::string(40000, 'a') + R"("}]]}
{"op":"delete","table":"n","key":2}
)";
  const Outcome changed = Vexa({"exec", db, "-"}, script);
  ASSERT_EQ(changed.rc, 0) << changed.err;
  const Outcome three = Vexa({"get", db, "n", "3"});
  EXPECT_EQ(three.out, "_id=3 Body=\"short now\" Data=0x\n");
  const Outcome one = Vexa({"get", db, "n", "1", "--format", "csv"});
  EXPECT_EQ(one.out, "_id,Body,Data\n1,\"hi, \"\"you\"\"\",0x" + std::string(40000, 'a') + "\n");
  const Outcome verified = Vexa({"verify", db});
  EXPECT_EQ(verified.rc, 0) << verified.out << verified.err;
}

}  // namespace
}  // namespace vexa
