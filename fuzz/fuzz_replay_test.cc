// Runs every input kept under fuzz/corpus/<target>/ (the seeds and the inputs of
// past findings) through the same entry points as the fuzzers, so that the normal
// suite, and its sanitizer build, replays them all.
//
// It also makes the seed corpora: with VEXA_WRITE_FUZZ_SEEDS=1 the FuzzSeeds test
// writes seed-* files made from real databases into fuzz/corpus/<target>/.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DB/core/fault_file.h"
#include "DB/core/file.h"
#include "DB/core/table.h"
#include "DB/core/table_page.h"
#include "DB/core/util/endian.h"
#include "DB/core/verify.h"
#include "fuzz/lib/image.h"
#include "fuzz/lib/targets.h"
#include "testutil/sample_db.h"
#include "testutil/testutil.h"

namespace vexa::fuzz {
namespace {

namespace fs = std::filesystem;

fs::path CorpusDir(const std::string& target) {
  const char* src = std::getenv("VEXA_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "fuzz" / "corpus" / target;
}

std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(FuzzReplay, KeptInputsRunClean) {
  for (const Target& t : Targets()) {
    SCOPED_TRACE(t.name);
    const fs::path dir = CorpusDir(t.name);
    ASSERT_TRUE(fs::is_directory(dir)) << dir << " holds no seeds";
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      SCOPED_TRACE(e.path().filename().string());
      t.run(ReadAll(e.path()));
      ++n;
    }
    EXPECT_GT(n, 0u);
  }
}

TEST(FuzzImage, EncodedSampleDecodesToASoundFile) {
  testutil::TempDir tmp;
  const std::string path = tmp.File("sample.db");
  ASSERT_TRUE(testutil::BuildSampleDb(path, 40));
  const std::vector<uint8_t> file = ReadAll(path);
  const std::vector<uint8_t> encoded = EncodeImage(file);
  EXPECT_LT(encoded.size(), file.size() / 4);
  const std::string back = tmp.File("back.db");
  WriteAll(back, DecodeImage(encoded));
  auto r = core::VerifyFile(back);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->ok()) << r->problems.front();
  EXPECT_EQ(r->tables, 3u);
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
  const std::vector<uint8_t> file = ReadAll(path);
  for (const char* target : {"verify_fuzz", "catalog_fuzz"}) {
    fs::create_directories(CorpusDir(target));
    WriteAll(CorpusDir(target) / "seed-sample", StableImage(file));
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
      WriteAll(CorpusDir("recovery_fuzz") / ("seed-log-" + std::to_string(rows)),
               StableImage(crashed));
      written = true;
    }
    EXPECT_TRUE(written) << rows;
  }

  auto f = core::File::Open(path).value();
  core::HeaderPage h = f->ReadHeader().value();
  core::TablePage catalog(core::NewHandleDb(*f, h));
  catalog.Init(h.TablePage);
  fs::create_directories(CorpusDir("schema_fuzz"));
  for (const char* name : {"t", "w"})
    WriteAll(CorpusDir("schema_fuzz") / (std::string("seed-") + name),
             SchemaSeed(file, *catalog.Find(name)));
}

}  // namespace
}  // namespace vexa::fuzz
