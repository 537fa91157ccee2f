// vexa compact and vexa backup on a file with deleted rows and a unique index: the
// compacted file and the backup verify clean and print the same rows as before; a
// backup over an existing file is refused and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "testutil/testutil.h"
#include "tools/vexa/run_tool.h"

namespace vexa::tool {
namespace {

TEST(CompactCommandTest, CompactAndBackupKeepTheRowsAndVerify) {
  testutil::TempDir dir;
  const std::string db = dir.File("shop.db"), copy = dir.File("copy.db");
  // The inserts leave out "_id", so the table assigns the keys. The deletes further down rely on
  // row i getting key i, which is also its Age.
  std::string script =
      "{\"op\":\"create_table\",\"name\":\"user\",\"fields\":[[\"8byte\",\"_id\"],"
      "[\"32byte\",\"Name\"],[\"8byte\",\"Age\"]]}\n"
      "{\"op\":\"create_index\",\"table\":\"user\",\"name\":\"pk\",\"type\":2,\"fields\":[0]}\n"
      "{\"op\":\"create_index\",\"table\":\"user\",\"name\":\"age\",\"type\":5,\"fields\":[2],"
      "\"unique\":true}\n";
  for (int i = 1; i <= 300; ++i) {
    script += "{\"op\":\"insert\",\"table\":\"user\",\"values\":[[\"Name\",{\"text\":\"u" +
              std::to_string(i) + "\"}],[\"Age\",{\"u64\":" + std::to_string(i) + "}]]}\n";
  }
  // Deleting the even keys leaves 150 rows, and the scan for Age >= 250 should then match the 25
  // odd ages from 251 to 299.
  for (int k = 2; k <= 300; k += 2)
    script += "{\"op\":\"delete\",\"table\":\"user\",\"key\":" + std::to_string(k) + "}\n";
  std::istringstream in(script);
  std::ostringstream out, err;
  ASSERT_EQ(Exec(db, "script", in, out, err), 0) << err.str();
  // These outputs are the baseline: later checks compare against them, not against literal text,
  // so a change in print format does not break the test.
  const std::string rows = RunTool({"scan", db, "user", "--where", "Age", ">=", "250"}).out;
  const std::string tables = RunTool({"tables", db}).out;

  const Outcome compacted = RunTool({"compact", db});
  EXPECT_EQ(compacted.rc, 0) << compacted.err;
  // A result of 0 from rfind at position 0 means the output starts with this prefix. The sizes
  // that follow are not pinned.
  EXPECT_EQ(compacted.out.rfind("compacted " + db + ": ", 0), 0u) << compacted.out;
  EXPECT_EQ(RunTool({"verify", db}).rc, 0);
  EXPECT_EQ(RunTool({"scan", db, "user", "--where", "Age", ">=", "250"}).out, rows);
  EXPECT_EQ(RunTool({"tables", db}).out, tables);
  // No file with the "-compact" suffix may stay beside the database once the command has finished.
  EXPECT_FALSE(std::filesystem::exists(db + "-compact"));

  const Outcome backed = RunTool({"backup", db, copy});
  EXPECT_EQ(backed.rc, 0) << backed.err;
  EXPECT_EQ(RunTool({"verify", copy}).rc, 0);
  EXPECT_EQ(RunTool({"scan", copy, "user", "--where", "Age", ">=", "250"}).out, rows);

  // Recorded before the second backup, so that the check after the refusal can show the existing
  // copy kept its length.
  const auto size = std::filesystem::file_size(copy);
  const Outcome again = RunTool({"backup", db, copy});
  EXPECT_EQ(again.rc, 1);
  EXPECT_NE(again.err.find("(FileExists)"), std::string::npos) << again.err;
  EXPECT_EQ(std::filesystem::file_size(copy), size);

  // A missing destination is a usage error with code 2, distinct from the 1 of a backup that was
  // attempted and refused.
  const Outcome usage = RunTool({"backup", db});
  EXPECT_EQ(usage.rc, 2);
}

}  // namespace
}  // namespace vexa::tool
