// A table's rows stored under the primary key end to end: rows inserted through the
// table, committed, the database closed and reopened; every key is found in the
// primary-key tree and its row decodes from its data page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "src/catalog/index_meta_page.h"
#include "src/catalog/row.h"
#include "src/check/verify.h"
#include "src/db/database.h"
#include "testutil/testutil.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;

// Far more rows than one data page holds, yet few enough that seven digits number each of them in
// Name.
constexpr uint64_t kRows = 100000;

// The prefix and seven zero-padded digits make exactly 10 characters up to i = 9999999: Name(42)
// is "Emp0000042". A longer number would lose its last digits to the cut at 10 bytes.
types::Bytes Name(uint64_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Emp%07llu", static_cast<unsigned long long>(i));
  return types::Bytes(buf, buf + 10);
}

TEST(DBPrimaryTest, HundredThousandRowsSurviveCommitAndReopen) {
  testutil::TempDir dir;
  const std::string path = dir.File("rows.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    (*db)->SetAutoCommitDelay(0ns);
    auto t = (*db)->CreateTable("test", {{types::FieldType_8byte, "_id"},
                                         {types::FieldType_32byte, "Name"},
                                         {types::FieldType_8byte, "Score"}});
    ASSERT_TRUE(t) << t.error().Text();
    // Positions in the field list, not names: 0 is _id, the first field given to CreateTable.
    const uint8_t pk[] = {0};
    ASSERT_TRUE((*t)->CreateIndex("pk_test", page::IndexTypePrimary, pk));
    for (uint64_t i = 1; i <= kRows; ++i) {
      std::vector<types::FieldValue> values = {{"_id", i}, {"Name", Name(i)}, {"Score", i * 10}};
      auto key = (*t)->InsertRow(values);
      ASSERT_TRUE(key) << key.error().Text();
      // The key returned is the _id given, so the loop after the reopen can look rows up by the
      // same i.
      ASSERT_EQ(*key, i);
    }
    ASSERT_TRUE((*db)->Commit());
    ASSERT_TRUE((*db)->Close());
  }

  // A new DB object, so what follows depends on what reached the file.
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error().Text();
  Table* t = (*db)->FindTable("test");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->TotalRows(), kRows);
  for (uint64_t i = 1; i <= kRows; ++i) {
    auto row = t->GetRow(i);
    ASSERT_TRUE(row) << row.error().Text();
    ASSERT_TRUE(row->has_value()) << "key " << i << " missing";
    const Row& r = **row;
    ASSERT_EQ(r.PK, i);
    const ColumnValue* id = r.Column(0);
    const ColumnValue* name = r.Column(1);
    const ColumnValue* score = r.Column(2);
    ASSERT_TRUE(id && name && score && id->Value && name->Value && score->Value);
    ASSERT_EQ(std::get<uint64_t>(*id->Value), i);
    // A 32-byte field comes back at full width: the 10 name bytes, then 22 zeros.
    types::Bytes expect = Name(i);
    expect.resize(32, 0);
    ASSERT_EQ(std::get<types::Bytes>(*name->Value), expect);
    ASSERT_EQ(std::get<uint64_t>(*score->Value), i * 10);
  }
  // A key past the last row is no error: the call succeeds with an empty optional.
  auto missing = t->GetRow(kRows + 1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE((*db)->Close());

  // Run after Close, so that it judges the finished file.
  auto report = VerifyFile(path);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_TRUE(report->ok()) << report->Summary();
}

}  // namespace
}  // namespace vexa::core
