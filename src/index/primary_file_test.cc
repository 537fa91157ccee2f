// The primary index over a real database file: rows go through the page cache into
// the file, and after a close and a reopen every key is found and its row read back.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "src/index/btree/primary.h"
#include "src/index/datapage/data_page.h"
#include "src/index/registry.h"
#include "src/storage/file.h"
#include "src/storage/header_page.h"
#include "src/util/endian.h"
#include "testutil/testutil.h"

namespace vexa::index {
namespace {

// An encoded row of the shape the table layer writes: a version byte, then an
// 8-byte and a 32-byte slot.
Bytes RowFor(uint64_t pk) {
  Bytes r(1 + 8 + 32, 0);
  r[0] = 1;
  util::StoreBE64(r.data() + 1, pk * 3);
  for (size_t i = 0; i < 32; ++i) r[9 + i] = static_cast<uint8_t>(pk + i);
  return r;
}

TEST(PrimaryIndexFileTest, AscendingRowsSurviveCloseAndReopen) {
  testutil::TempDir dir;
  const std::string path = dir.File("primary.db");
  const uint64_t n = 100000;
  uint32_t entryPage = 0;
  {
    auto f = core::File::Open(path);
    ASSERT_TRUE(f) << f.error().Text();
    (*f)->InitBufferPool(50000);
    core::HeaderPage h = core::newHeader("").value();
    ASSERT_TRUE((*f)->WriteHeader(h));
    page::HandleDb hd = core::NewHandleDb(**f, h);
    IndexHandler* ph = Compose().GetHandler(page::IndexTypePrimary);
    ASSERT_NE(ph, nullptr);
    for (uint64_t pk = 1; pk <= n; ++pk) {
      auto r = ph->Insert(hd, entryPage, {}, pk, RowFor(pk), 0);
      ASSERT_TRUE(r) << pk << ": " << r.error().Text();
    }
    ASSERT_TRUE((*f)->WriteHeader(h));
    ASSERT_TRUE((*f)->Close());
  }

  auto f = core::File::Open(path);
  ASSERT_TRUE(f) << f.error().Text();
  auto h = (*f)->ReadHeader();
  ASSERT_TRUE(h) << h.error().Text();
  page::HandleDb hd = core::NewHandleDb(**f, *h);
  uint32_t currentDP = 0;
  std::vector<std::span<const uint8_t>> rows;
  std::unique_ptr<datapage::DataPage> dp;
  size_t next = 0;
  for (uint64_t pk = 1; pk <= n; ++pk) {
    std::array<uint8_t, 8> key;
    util::StoreBE64(key.data(), pk);
    auto found = btree::BTreePKFind(hd, entryPage, key);
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_TRUE(found->has_value()) << "key " << pk;
    if (**found != currentDP) {
      currentDP = **found;
      auto loaded = datapage::DataPage::Load(hd, currentDP);
      ASSERT_TRUE(loaded) << loaded.error().Text();
      dp = std::make_unique<datapage::DataPage>(std::move(*loaded));
      auto rs = dp->Rows();
      ASSERT_TRUE(rs) << rs.error().Text();
      rows = *rs;
      next = 0;
    }
    ASSERT_LT(next, rows.size()) << "key " << pk;
    auto row = rows[next++];
    ASSERT_EQ(row.size(), 8 + RowFor(pk).size());
    ASSERT_EQ(util::LoadBE64(row.data()), pk);
    ASSERT_EQ(Bytes(row.begin() + 8, row.end()), RowFor(pk)) << "key " << pk;
  }
}

}  // namespace
}  // namespace vexa::index
