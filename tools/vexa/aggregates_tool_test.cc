// The tool's aggregates: scan's --agg, --group-by, --group-by-time and --time-unit in
// the three forms, exec's select with the same fields, and the errors of each, run
// through the command line (tool::Main, in this process) on a database exec makes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "tools/vexa/tool.h"

namespace vexa {
namespace {

// What one run of the tool gave back. The two streams are kept apart so that a test can check that
// a refused command printed nothing on standard output.
struct Outcome {
  int rc;
  std::string out;
  std::string err;
};

// Runs the tool in this process with string streams in place of the standard ones. stdinText
// matters only to a command that reads its input, such as exec with the script "-".
Outcome Vexa(std::vector<std::string> args, const std::string& stdinText = "") {
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  const int rc = tool::Main(args, in, out, err);
  return {rc, out.str(), err.str()};
}

// Readings (time in seconds, sensor, temperature, site) and a table keyed by ID.
const char* kReadings =
    R"({"op":"create_table","name":"r","fields":[["8byte","_ts"],["4byte","Sensor"],["float64","Temp"],["16byte","Site"]]}
{"op":"create_index","table":"r","name":"ti_r","type":1,"fields":[0]}
{"op":"insert","table":"r","values":[["_ts",{"u64":125}],["Sensor",{"i32":1}],["Temp",{"f64":19.5}],["Site",{"text":"n"}]]}
{"op":"insert","table":"r","values":[["_ts",{"u64":30}],["Sensor",{"i32":1}],["Temp",{"f64":20.5}],["Site",{"text":"n"}]]}
{"op":"insert","table":"r","values":[["_ts",{"u64":59}],["Sensor",{"i32":-2}],["Temp",{"f64":-3}],["Site",{"text":"s"}]]}
{"op":"insert","table":"r","values":[["_ts",{"u64":60}],["Sensor",{"i32":1}],["Temp",{"f64":22}],["Site",{"text":"n"}]]}
{"op":"insert","table":"r","values":[["_ts",{"u64":61}],["Sensor",{"i32":-2}],["Temp",{"f64":"nan"}],["Site",{"text":"s"}]]}
{"op":"create_table","name":"u","fields":[["8byte","_id"],["8byte","Age"]]}
{"op":"create_index","table":"u","name":"pk_u","type":2,"fields":[0]}
{"op":"insert","table":"u","values":[["Age",{"u64":18446744073709551615}]]}
{"op":"insert","table":"u","values":[["Age",{"u64":3}]]}
)";

// Every test gets its own directory and a database newly built from kReadings, so no test sees
// what another one wrote.
class AggregatesToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script name "-" makes exec read kReadings from the input stream. A failed assertion here
    // keeps the test body from running on a half-made database.
    Outcome made = Vexa({"exec", db, "-"}, kReadings);
    ASSERT_EQ(made.rc, 0) << made.err;
  }
  // Takes the options by value because it puts the command, the file and the table in front of
  // them.
  Outcome Scan(std::vector<std::string> options, const std::string& table = "r") {
    options.insert(options.begin(), {"scan", db, table});
    return Vexa(options);
  }

  // Has to stay declared before db, whose initializer calls dir.File; members are initialized in
  // declaration order.
  testutil::TempDir dir;
  std::string db = dir.File("agg.db");
};

// The readings go in out of time order (125 first) but are read as 30, 59, 60, 61, 125, so
// first:Temp is the 20.5 stored at time 30 and last:_ts is 125. Sensor 1 holds 20.5, 22 and 19.5,
// which sum to 62; sensor -2 holds -3 and a NaN.
TEST_F(AggregatesToolTest, ScanPrintsAggregatesInEachForm) {
  struct Case {
    std::vector<std::string> options;
    std::string out;
    // Cases that leave this out scan the readings; only the last one names "u".
    std::string table = "r";
  };
  // Buckets of 60 split the five times into 30 and 59, 60 and 61, and 125, giving counts 2, 2 and
  // 1. Width 100 puts four rows at 0 and one at 100. With the unit ms, 1m is 60000 units wide, so
  // the five rows share bucket 0.
  const Case cases[] = {
      // One line over the whole match; a NaN makes the average NaN, max skips it.
      {{"--agg", "count,avg:Temp,max:Temp,first:Temp,last:_ts"},
       "count=5 avg:Temp=nan max:Temp=22 first:Temp=20.5 last:_ts=125\n"},
      {{"--agg", "count,sum:Temp", "--where", "Sensor", "=", "1", "--format", "csv"},
       "count,sum:Temp\n3,62\n"},
      // No row: count 0 and no value for the others.
      {{"--agg", "count,avg:Temp,min:Temp", "--where", "Sensor", "=", "9"},
       "count=0 avg:Temp=none min:Temp=none\n"},
      {{"--agg", "count,avg:Temp,min:Temp", "--where", "Sensor", "=", "9", "--format", "csv"},
       "count,avg:Temp,min:Temp\n0,,\n"},
      {{"--agg", "count,avg:Temp,min:Temp", "--where", "Sensor", "=", "9", "--format", "json"},
       "{\"count\":0,\"avg:Temp\":null,\"min:Temp\":null}\n"},
      // Groups by a column, in the column's order (a 4-byte column is signed).
      {{"--group-by", "Sensor", "--agg", "count,min:Temp,last:Temp"},
       "Sensor=-2 count=2 min:Temp=-3 last:Temp=nan\nSensor=1 count=3 min:Temp=19.5 "
       "last:Temp=19.5\n"},
      {{"--group-by", "Sensor", "--agg", "count,min:Temp,last:Temp", "--format", "json"},
       "{\"Sensor\":-2,\"count\":2,\"min:Temp\":-3.0,\"last:Temp\":\"nan\"}\n"
       "{\"Sensor\":1,\"count\":3,\"min:Temp\":19.5,\"last:Temp\":19.5}\n"},
      {{"--group-by", "Site"}, "Site=\"n\" count=3\nSite=\"s\" count=2\n"},
      {{"--group-by", "Site", "--format", "csv"}, "Site,count\nn,3\ns,2\n"},
      // Time buckets: their starts are multiples of the width.
      {{"--group-by-time", "1m", "--agg", "count,sum:Temp", "--where", "Sensor", "=", "1"},
       "_ts=0 count=1 sum:Temp=20.5\n_ts=60 count=1 sum:Temp=22\n_ts=120 count=1 "
       "sum:Temp=19.5\n"},
      {{"--group-by-time", "60s", "--agg", "count", "--format", "csv"},
       "_ts,count\n0,2\n60,2\n120,1\n"},
      {{"--group-by-time", "100", "--format", "json"},
       "{\"_ts\":0,\"count\":4}\n{\"_ts\":100,\"count\":1}\n"},
      {{"--group-by-time", "1m", "--time-unit", "ms"}, "_ts=0 count=5\n"},
      {{"--group-by-time", "100", "--where", "Sensor", "=", "1", "--agg", "count,sum:Temp",
        "--format", "json"},
       "{\"_ts\":0,\"count\":2,\"sum:Temp\":42.5}\n{\"_ts\":100,\"count\":1,\"sum:Temp\":19.5}\n"},
      // An unsigned sum beyond 64 bits is the nearest double: 2^64 for 2^64 + 2.
      {{"--agg", "sum:Age,max:Age", "--format", "json"},
       "{\"sum:Age\":1.8446744073709552e+19,\"max:Age\":18446744073709551615}\n",
       "u"},
  };
  for (const Case& c : cases) {
    // The options are joined into one line for SCOPED_TRACE, because the cases share the same two
    // checks and a failure would not show which case it came from.
    std::string line;
    for (const std::string& o : c.options) line += o + " ";
    SCOPED_TRACE(line);
    Outcome r = Scan(c.options, c.table);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// Exit code 2 marks a command line refused while its options are read; code 1 marks one that
// parsed but does not fit the table, such as an average over the text column Site.
TEST_F(AggregatesToolTest, OptionsAndColumnsThatDoNotFit) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string errHas;
  };
  // A trailing comma leaves an empty aggregate name. 1500ms is one and a half units when the unit
  // is s, so it is refused as not whole. Table "u" has no time index, so grouping it by time fails
  // only once the table is looked at.
  const Case cases[] = {
      {{"scan", db, "r", "--agg", "median:Temp"}, 2, "unknown aggregate \"median:Temp\""},
      {{"scan", db, "r", "--agg", "sum"}, 2, "sum needs a column: sum:FIELD"},
      {{"scan", db, "r", "--agg", "count,"}, 2, "unknown aggregate \"\""},
      {{"scan", db, "r", "--group-by-time", "1x"}, 2, "--group-by-time must be"},
      {{"scan", db, "r", "--group-by-time", "0"}, 2, "--group-by-time must be"},
      {{"scan", db, "r", "--group-by-time", "1500ms"}, 2, "(time unit s)"},
      {{"scan", db, "r", "--time-unit", "h", "--group-by-time", "1"}, 2, "--time-unit must be"},
      {{"scan", db, "r", "--time-unit", "ms"}, 2, "--time-unit goes with --group-by-time"},
      {{"scan", db, "r", "--group-by", "Sensor", "--group-by-time", "1m"}, 2, "do not go together"},
      {{"scan", db, "r", "--agg", "count", "--count"}, 2, "--count does not go with"},
      {{"get", db, "r", "30", "--agg", "count"}, 2, "options of scan"},
      {{"scan", db, "r", "--agg", "avg:Site"}, 1, "field Site is not a number"},
      {{"scan", db, "r", "--agg", "avg:Nope"}, 1, "unknown field Nope"},
      {{"scan", db, "r", "--group-by", "Nope"}, 1, "unknown field Nope"},
      {{"scan", db, "u", "--group-by-time", "1m"}, 1, "(NotSupported)"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Outcome r = Vexa(c.args);
    EXPECT_EQ(r.rc, c.rc);
    // Only a fragment of the message is compared, so the rest of its wording can change without
    // breaking the case.
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The select fields mirror scan's options. group_by_time takes a duration string or a plain
// number, as the "1m" and 100 here show.
TEST_F(AggregatesToolTest, ExecSelectTakesTheSameAggregates) {
  // The five selects run as one script, so their outputs follow each other in one string and their
  // order matters. Sensor -2 has a maximum of -3 because the NaN is skipped, and sensor 1's
  // average is 62 / 3.
  Outcome r =
      Vexa({"exec", db, "-"},
           R"({"op":"select","table":"r","group_by":"Sensor","agg":"count,max:Temp","format":"csv"}
{"op":"select","table":"r","group_by_time":"1m","agg":"count","where":[["Sensor","=",1]]}
{"op":"select","table":"r","group_by_time":100,"format":"json"}
{"op":"select","table":"r","group_by_time":"1m","time_unit":"ms"}
{"op":"select","table":"r","agg":"avg:Temp","where":[["Sensor","=",1]]}
)");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "Sensor,count,max:Temp\n-2,2,-3\n1,3,22\n"
            "_ts=0 count=1\n_ts=60 count=1\n_ts=120 count=1\n"
            "{\"_ts\":0,\"count\":4}\n{\"_ts\":100,\"count\":1}\n"
            "_ts=0 count=5\n"
            "avg:Temp=20.666666666666668\n");

  // Each entry pairs a script line with a part of its error. The time unit h is reported through
  // group_by_time here, whereas scan names --time-unit itself.
  const char* refused[][2] = {
      {R"({"op":"select","table":"r","agg":"sum"})", "\"agg\": sum needs a column"},
      {R"({"op":"select","table":"r","agg":3})", "\"agg\" must be a string"},
      {R"({"op":"select","table":"r","group_by_time":"0"})", "\"group_by_time\" must be"},
      {R"({"op":"select","table":"r","group_by_time":-5})", "\"group_by_time\" must be"},
      {R"({"op":"select","table":"r","group_by_time":"1m","time_unit":"h"})",
       "\"group_by_time\" must be"},
      {R"({"op":"select","table":"r","group_by":"Sensor","group_by_time":"1m"})",
       "do not go together"},
      {R"({"op":"select","table":"r","agg":"max:Site"})", "not a number"},
  };
  for (const auto& [line, error] : refused) {
    SCOPED_TRACE(line);
    // Every bad line gets a run of its own, since a failing line stops the script and would hide
    // those after it. The exit code is 1 even for faults that scan answers with 2, because the
    // command line itself was fine.
    Outcome bad = Vexa({"exec", db, "-"}, std::string(line) + "\n");
    EXPECT_EQ(bad.rc, 1);
    EXPECT_NE(bad.err.find(error), std::string::npos) << bad.err;
  }
}

}  // namespace
}  // namespace vexa
