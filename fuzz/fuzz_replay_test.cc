// Runs every input kept under fuzz/corpus/<target>/ (the seeds and the inputs of
// past findings) through the same entry points as the fuzzers, so that the normal
// suite, and its sanitizer build, replays them all.
//
// It also makes the seed corpora: with VEXA_WRITE_FUZZ_SEEDS=1 the FuzzSeeds test
// writes seed-* files made from real databases into fuzz/corpus/<target>/.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/lib/image.h"
#include "fuzz/lib/targets.h"
#include "src/catalog/stored_table.h"
#include "src/catalog/table_page.h"
#include "src/check/verify.h"
#include "src/storage/file.h"
#include "src/util/endian.h"
#include "testutil/fault_disk.h"
#include "testutil/sample_db.h"
#include "testutil/testutil.h"

namespace vexa::fuzz {
namespace {

namespace fs = std::filesystem;

fs::path CorpusDir(const std::string& target) {
  const char* src = std::getenv("VEXA_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "fuzz" / "corpus" / target;
}

TEST(FuzzReplay, KeptInputsRunClean) {
  for (const Target& t : Targets()) {
    SCOPED_TRACE(t.name);
    const fs::path dir = CorpusDir(t.name);
    ASSERT_TRUE(fs::is_directory(dir)) << dir << " holds no seeds";
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      SCOPED_TRACE(e.path().filename().string());
      t.run(testutil::ReadFileBytes(e.path()));
      ++n;
    }
    EXPECT_GT(n, 0u);
  }
}

TEST(FuzzImage, EncodedSampleDecodesToASoundFile) {
  testutil::TempDir tmp;
  const std::string path = tmp.File("sample.db");
  ASSERT_TRUE(testutil::BuildSampleDb(path, 40));
  const std::vector<uint8_t> file = testutil::ReadFileBytes(path);
  const std::vector<uint8_t> encoded = EncodeImage(file);
  EXPECT_LT(encoded.size(), file.size() / 4);
  const std::string back = tmp.File("back.db");
  testutil::WriteFileBytes(back, DecodeImage(encoded));
  auto r = core::VerifyFile(back);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->ok()) << r->problems.front();
  EXPECT_EQ(r->tables, 3u);
}

const char* kScript =
    R"({"op":"set_threshold","n":3}
{"op":"fill_factor","n":50}
{"op":"create_table","name":"t","fields":[[4,"_id"],[6,"Name"],[3,"Age"],[1,"b"],[2,"s"],[10,"d"]]}
{"op":"create_index","table":"t","name":"pk_t","type":2,"fields":[0]}
{"op":"create_index","table":"t","name":"ix","type":5,"fields":[2]}
{"op":"create_index","table":"t","name":"sx","type":3,"fields":[1]}
{"op":"create_index","table":"t","name":"cx","type":4,"fields":[1]}
{"op":"insert","table":"t","values":[["Name",{"bytes_hex":"414243"}],["Age",{"i32":-5}],["b",{"u8":7}],["s",{"i16":-2}]]}
{"op":"insert","table":"t","values":[["Name",{"bytes_hex":"4142"}],["Age",{"i32":9}],["d",{"bytes_hex":"0102030405060708090a0b0c0d"}]]}
{"op":"add_field","table":"t","type":4,"name":"X"}
{"op":"insert","table":"t","values":[["X",{"u64":7}]]}
{"op":"drop_field","table":"t","name":"Name"}
{"op":"add_field","table":"t","type":7,"name":"Name"}
{"op":"insert","table":"t","values":[["Name",{"bytes_hex":"5a"}]]}
{"op":"create_table","name":"ts","fields":[[4,"_id"],[4,"_ts"],[4,"v"]]}
{"op":"create_index","table":"ts","name":"ti","type":1,"fields":[1]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":100}],["v",{"u64":1}]]}
{"op":"insert","table":"ts","values":[["_ts",{"u64":50}],["v",{"u64":2}]]}
{"op":"commit"}
{"op":"file_size"}
{"op":"close"}
)";

std::vector<uint8_t> Bytes(const char* text) {
  return std::vector<uint8_t>(text, text + strlen(text));
}

// The seeds of the schema target: a table's schema area and its overflow page.
std::vector<uint8_t> SchemaSeed(const std::vector<uint8_t>& file, const core::Table& t) {
  const uint32_t start = t.TableStartOffset() + core::TableInfoSize;
  const uint32_t end = start + t.GetFieldAllocateSize();
  std::array<uint8_t, 6> head{};
  util::StoreLE16(head.data(), static_cast<uint16_t>(start));
  util::StoreLE16(head.data() + 2, t.GetFieldAllocateSize());
  util::StoreLE16(head.data() + 4, static_cast<uint16_t>(end));
  std::vector<uint8_t> seed(head.begin(), head.end());
  seed.reserve(6 + 2 * core::PageSize);
  auto append = [&](uint32_t pid, uint32_t len) {
    const uint64_t off = core::PageOffset(pid, core::PageSize);
    seed.insert(seed.end(), file.begin() + off, file.begin() + off + len);
  };
  append(t.TablePageID(), end);  // the catalog page up to the end of the schema area
  if (t.GetFirstOverflow() != 0)
    append(t.GetFirstOverflow(), page::PageHdrSize + t.GetFieldAllocateSize());
  return seed;
}

// The encoded image of `file` with the header's creation and modification times
// zeroed, so that remaking the seeds changes no byte of them.
std::vector<uint8_t> StableImage(std::vector<uint8_t> file) {
  std::fill(file.begin() + 24, file.begin() + 40, 0);
  return EncodeImage(file);
}

TEST(FuzzSeeds, WriteWhenAsked) {
  if (std::getenv("VEXA_WRITE_FUZZ_SEEDS") == nullptr)
    GTEST_SKIP() << "VEXA_WRITE_FUZZ_SEEDS unset";
  testutil::TempDir tmp;
  const std::string path = tmp.File("sample.db");
  ASSERT_TRUE(testutil::BuildSampleDb(path, 40));
  const std::vector<uint8_t> file = testutil::ReadFileBytes(path);
  for (const char* target : {"verify_fuzz", "open_fuzz", "db_fuzz"}) {
    fs::create_directories(CorpusDir(target));
    testutil::WriteFileBytes(CorpusDir(target) / "seed-sample", StableImage(file));
  }

  // A commit cut short by a power loss right after its log was marked committed,
  // before any page was written home: the header names a committed chain. With 20 rows every entry
  // fits its log page; with 280 the data page fills and is logged with a
  // continuation page.
  fs::create_directories(CorpusDir("recovery_fuzz"));
  for (uint64_t rows : {20, 280}) {
    core::FaultDisk probe(file);
    const int64_t ops = static_cast<int64_t>(testutil::CommitSampleRows(probe, rows, -1));
    bool written = false;
    for (int64_t cut = 0; cut < ops && !written; ++cut) {
      core::FaultDisk disk(file);
      testutil::CommitSampleRows(disk, rows, cut);
      disk.Crash({std::vector<bool>(disk.PendingWrites(), true), {}});
      const std::vector<uint8_t> crashed = disk.Contents();
      const uint32_t first = util::LoadLE32(crashed.data() + 56);  // FirstWALPage
      const uint64_t off = core::PageOffset(first, core::PageSize);
      if (first == 0 || off + core::PageSize > crashed.size()) continue;
      if (crashed[off] != page::WALIndex || crashed[off + 32] != 1) continue;
      testutil::WriteFileBytes(CorpusDir("recovery_fuzz") / ("seed-log-" + std::to_string(rows)),
                               StableImage(crashed));
      written = true;
    }
    EXPECT_TRUE(written) << rows;
  }

  // Scripts for the exec target: every operation and every index kind.
  fs::create_directories(CorpusDir("exec_fuzz"));
  testutil::WriteFileBytes(CorpusDir("exec_fuzz") / "seed-script", Bytes(kScript));

  auto f = core::File::Open(path).value();
  core::HeaderPage h = f->ReadHeader().value();
  core::TablePage catalog(core::NewHandleDb(*f, h));
  catalog.Init(h.TablePage);
  fs::create_directories(CorpusDir("schema_fuzz"));
  for (const char* name : {"t", "w"})
    testutil::WriteFileBytes(CorpusDir("schema_fuzz") / (std::string("seed-") + name),
                             SchemaSeed(file, *catalog.Find(name)));
}

}  // namespace
}  // namespace vexa::fuzz
