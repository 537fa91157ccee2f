// The exact bytes of the files vexa writes, pinned by their SHA-256 (the header's
// creation and modification times masked). Any change of a stored byte by a change
// of the code that does not mean to change the file format fails here: the page
// layer, the cache and the commit may be rebuilt, the files they write may not move.
//
// A mismatch prints the new digest. Update a digest only for a deliberate change of
// the format, and say so in the commit.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <vexa/db.h>
#include <vexa/table.h>
#include "demo/dirty_threshold_test/trial.h"
#include "testutil/sha256.h"
#include "testutil/sound.h"
#include "testutil/testutil.h"
#include "tools/vexa/tool.h"

namespace vexa {
namespace {

// The file's SHA-256 with bytes 24-39 of the header (CreateTime, ModifyTime) zeroed.
std::string MaskedSha256(const std::string& path) {
  std::vector<uint8_t> bytes = testutil::ReadFileBytes(path);
  if (bytes.size() >= 40) std::fill(bytes.begin() + 24, bytes.begin() + 40, 0);
  return testutil::Sha256Hex(bytes);
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(testutil::Sha256Hex({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string abc = "abc";
  EXPECT_EQ(testutil::Sha256Hex({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(testutil::Sha256Hex({reinterpret_cast<const uint8_t*>(two.data()), two.size()}),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// One benchmark trial, as the benchmark runs it, closed.
struct TrialCase {
  int threshold;
  const char* sha256;
};

class PinnedTrialTest : public ::testing::TestWithParam<TrialCase> {};

TEST_P(PinnedTrialTest, FileIsByteIdentical) {
  testutil::TempDir dir;
  std::string path = dir.File(dirty_threshold::kDBPath);
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  (*db)->SetDirtyThreshold(GetParam().threshold);
  auto tbl = UseTable<dirty_threshold::Record>(**db, dirty_threshold::kTableName);
  ASSERT_TRUE(tbl.has_value()) << tbl.error().Text();
  dirty_threshold::Record r;
  for (int i = 1; i <= dirty_threshold::kRows; i++) {
    dirty_threshold::FillRecord(r, i);
    ASSERT_TRUE(tbl->Insert(r).has_value());
  }
  ASSERT_TRUE((*db)->Close().has_value());
  EXPECT_EQ(MaskedSha256(path), GetParam().sha256);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, PinnedTrialTest,
    ::testing::Values(
        TrialCase{20, "9bba59c0d0026d933990e51d7121d2027ee3ca2162895935fd66ba952e318f24"},
        TrialCase{5000, "dd548b5c91b88b0b86af3852464fad6df4250f1b72f937f86675df50568a0af7"}),
    [](const auto& info) { return "Threshold" + std::to_string(info.param.threshold); });

std::string Line(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return std::string(buf) + "\n";
}

// Records under every index kind of a primary-key table: the key tree, a B-tree
// and a string index over single columns, a composite chain over two; columns added
// and dropped between inserts (inserts name only live columns); small commits and a
// full fill factor.
std::string RecordsScript() {
  std::string s =
      R"({"op":"set_threshold","n":20}
{"op":"fill_factor","n":100}
{"op":"create_table","name":"t","fields":[[4,"_id"],[6,"Name"],[3,"Age"],[1,"Flag"],[10,"Note"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"create_index","table":"t","name":"by_age","type":5,"fields":[2]}
{"op":"create_index","table":"t","name":"by_name","type":3,"fields":[1]}
{"op":"create_index","table":"t","name":"age_flag","type":4,"fields":[2,3]}
)";
  for (int i = 1; i <= 1500; i++) {
    char note[64] = "";  // Note is dropped after row 900
    if (i <= 900) std::snprintf(note, sizeof note, R"(,["Note",{"bytes_hex":"%02x"}])", i % 256);
    s += Line(
        R"({"op":"insert","table":"t","values":[["_id",{"u64":%d}],["Name",{"bytes_hex":"4e%06x"}],["Age",{"i32":%d}],["Flag",{"u8":%d}]%s]})",
        i, (i * 7919) % 1000003, (i * 37) % 101, i % 3, note);
    if (i == 600)
      s += R"({"op":"add_field","table":"t","type":4,"name":"Extra"})"
           "\n";
    if (i == 900)
      s += R"({"op":"drop_field","table":"t","name":"Note"})"
           "\n";
    if (i == 1000)
      s += R"({"op":"commit"})"
           "\n";
  }
  return s;
}

// A time-series table keyed by time (mostly rising, some earlier times and
// repeats) beside a primary-key table with a secondary index at a lower fill
// factor; larger commits.
std::string TimeSeriesScript() {
  std::string s =
      R"({"op":"set_threshold","n":100}
{"op":"fill_factor","n":60}
{"op":"create_table","name":"ts","fields":[[4,"_ts"],[4,"V"],[2,"Q"]]}
{"op":"create_index","table":"ts","name":"pk_ts","type":1,"fields":[0]}
{"op":"create_table","name":"p","fields":[[4,"_id"],[4,"K"]]}
{"op":"create_index","table":"p","name":"pk_p","type":2,"fields":[0]}
{"op":"create_index","table":"p","name":"by_k","type":5,"fields":[1]}
)";
  for (int i = 1; i <= 4000; i++) {
    long long ts = 1000000LL + i * 10 - (i % 17 == 0 ? 500 : 0);
    s += Line(
        R"({"op":"insert","table":"ts","values":[["_ts",{"u64":%lld}],["V",{"u64":%d}],["Q",{"i16":%d}]]})",
        ts, i, i % 300 - 150);
    s += Line(R"({"op":"insert","table":"p","values":[["_id",{"u64":%d}],["K",{"u64":%d}]]})", i,
              (i * 2654435761u) % 100000);
    if (i == 2500)
      s += R"({"op":"add_field","table":"ts","type":3,"name":"W"})"
           "\n";
  }
  return s;
}

struct ScriptCase {
  const char* name;
  std::string (*script)();
  const char* sha256;
};

class PinnedScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(PinnedScriptTest, FileIsByteIdentical) {
  testutil::TempDir dir;
  std::string path = dir.File("pinned.db");
  std::istringstream script(GetParam().script());
  std::ostringstream out, err;
  ASSERT_EQ(tool::Exec(path, "script", script, out, err), 0) << err.str();
  testutil::ExpectSoundFile(path);
  EXPECT_EQ(MaskedSha256(path), GetParam().sha256);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PinnedScriptTest,
    ::testing::Values(
        ScriptCase{"Records", RecordsScript,
                   "e9120802cba7c7dd13455c1b382d01247e305e13d8868a4d67ee54e32b12d6c6"},
        ScriptCase{"TimeSeries", TimeSeriesScript,
                   "e48d41cba3fbf61d1cd99acb529c8d0014bc99a8135a0b869bfd555d17af6a39"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexa
