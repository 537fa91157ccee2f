// Bad input through the database handle: every refused call gets a clear error and
// leaves the file exactly as it was (its bytes compared before and after, with a
// commit in between), and a closed database refuses everything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "src/catalog/errors.h"
#include "src/catalog/index_meta_page.h"
#include "src/check/verify.h"
#include "src/db/database.h"
#include "src/index/datapage/data_page.h"
#include "testutil/testutil.h"

namespace vexa::core {
namespace {

using types::Bytes;
using types::FieldInfo;
using types::FieldValue;

// Names are "f" plus the position, padded with 'x' up to nameLen. A name already longer keeps its
// full length, so with nameLen 2 position 10 gives "f10", and no two names are the same.
std::vector<FieldInfo> Fields(size_t n, size_t nameLen, uint8_t type = types::FieldType_8byte) {
  std::vector<FieldInfo> f;
  for (size_t i = 0; i < n; ++i) {
    std::string name = util::Sprintf("f%zu", i);
    name.resize(std::max(nameLen, name.size()), 'x');
    f.push_back({type, name});
  }
  return f;
}

// A database with table "t" (_id, Name 32 bytes, Age 4 bytes; primary and B-tree
// indexes, 10 rows) and table "wide" (64 columns of 256 bytes: rows too long for a
// data page; a B-tree index ahead of its primary index), committed.
class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = DB::Open(path).value();
    db->SetAutoCommitDelay(std::chrono::nanoseconds::zero());
    // The numbers are field type codes: 4 is the 8-byte type, 6 the 32-byte one and 3 the 4-byte
    // one.
    t = db->CreateTable("t", {{4, "_id"}, {6, "Name"}, {3, "Age"}}).value();
    // Indexes name their columns by position in the list above: 0 is _id, 2 is Age.
    const uint8_t id[] = {0}, age[] = {2};
    ASSERT_TRUE(t->CreateIndex("pk_t", page::IndexTypePrimary, id));
    ASSERT_TRUE(t->CreateIndex("ix_age", page::IndexTypeBTree, age));
    for (int32_t i = 0; i < 10; ++i) {
      // No _id is given, so the insert has to supply the key. Ages run from 0 to 9.
      std::vector<FieldValue> row = {{"Name", Bytes{'a', 'b'}}, {"Age", i}};
      ASSERT_TRUE(t->InsertRow(row));
    }
    // The values alone take 64 * 256 = 16384 bytes a row, while the two-letter names keep the
    // schema itself small enough to be accepted.
    wide = db->CreateTable("wide", Fields(64, 2, types::FieldType_256byte)).value();
    // With this index first in line, an insert that updated indexes in turn would touch it before
    // the primary index found the row too long.
    ASSERT_TRUE(wide->CreateIndex("ix", page::IndexTypeBTree, id));
    ASSERT_TRUE(wide->CreateIndex("pk_wide", page::IndexTypePrimary, id));
    // Puts the whole setup in the file, so that later byte comparisons start from a settled state.
    ASSERT_TRUE(db->Commit());
  }

  std::vector<uint8_t> FileBytes() { return testutil::ReadFileBytes(path); }

  testutil::TempDir dir;
  // Built from dir, so dir must stay declared above it. Members are destroyed in reverse order,
  // which also lets db go before the directory.
  std::string path = dir.File("bad.db");
  std::unique_ptr<DB> db;
  // Both table pointers are borrowed from db and must not be used once it is destroyed.
  Table* t = nullptr;
  Table* wide = nullptr;
};

TEST_F(BadInputTest, RefusedCallsChangeNothingInTheFile) {
  struct Case {
    const char* name;
    // Held as a function so that the call runs inside the loop, after the file's bytes were taken.
    std::function<Error()> call;  // the refused call's error
    const ErrorDef* want;
  };
  // A call that wrongly succeeds becomes an error reading "accepted". It matches no expected
  // error, so the case fails with a clear text instead of asking a successful result for its
  // error.
  auto err = [](auto r) { return r.has_value() ? Error::Msg("accepted") : r.error(); };
  const std::string n25(25, 'n');
  const Case cases[] = {
      // Names.
      {"table name of 25 bytes",
       [&] {
         return err(db->CreateTable(n25, {{4, "a"}}));
       },
       &ErrTableNameTooLong},
      {"table name taken",
       [&] {
         return err(db->CreateTable("t", {{4, "a"}}));
       },
       &ErrTableExists},
      {"field name of 256 bytes",
       [&] {
         return err(db->CreateTable("u", {{4, std::string(256, 'a')}}));
       },
       &ErrSchemaLimit},
      {"added field name of 256 bytes",
       [&] {
         return err(t->AddField({4, std::string(256, 'a')}));
       },
       &ErrSchemaLimit},
      {"index name taken in its first 24 bytes",
       [&] {
         // Column and index type both differ from those of the existing pk_t, so the name alone
         // must cause the refusal.
         const uint8_t f[] = {1};
         return err(t->CreateIndex("pk_t", page::IndexTypeBTree, f));
       },
       &ErrIndexExists},
      // Field counts and schemas.
      {"no fields", [&] { return err(db->CreateTable("u", {})); }, &ErrInvalidFieldCount},
      {"255 fields", [&] { return err(db->CreateTable("u", Fields(255, 2))); },
       &ErrInvalidFieldCount},
      {"schema area over a page", [&] { return err(db->CreateTable("u", Fields(254, 40))); },
       &ErrFieldAllocateTooLarge},
      {"index over no field",
       [&] { return err(t->CreateIndex("ix2", page::IndexTypeBTree, std::vector<uint8_t>{})); },
       &ErrIndexFieldCount},
      {"index over 17 fields",
       [&] {
         return err(t->CreateIndex("ix2", page::IndexTypeBTree, std::vector<uint8_t>(17, 0)));
       },
       &ErrIndexFieldCount},
      {"field added twice",
       [&] {
         // The type differs from that of the existing Age column, which must not matter: the name
         // decides.
         return err(t->AddField({4, "Age"}));
       },
       &ErrFieldExists},
      {"field dropped that does not exist", [&] { return err(t->DropField("Nope")); },
       &ErrFieldNotFound},
      // Unknown field types.
      {"type code 0",
       [&] {
         return err(db->CreateTable("u", {{0, "a"}}));
       },
       &ErrUnknownFieldType},
      {"type code 15",
       [&] {
         return err(db->CreateTable("u", {{15, "a"}}));
       },
       &ErrUnknownFieldType},
      {"added type code 200",
       [&] {
         return err(t->AddField({200, "X"}));
       },
       &ErrUnknownFieldType},
      // Values of the wrong kind, rows too long.
      {"text for a 4-byte column",
       [&] {
         std::vector<FieldValue> row = {{"Age", Bytes{'x'}}};
         return err(t->InsertRow(row));
       },
       &ErrFieldValueKind},
      {"a signed 32-bit value for the 8-byte key",
       [&] {
         // The number 3 would fit in 8 bytes, but the value's kind must match the column and is
         // not widened.
         std::vector<FieldValue> row = {{"_id", int32_t{3}}};
         return err(t->InsertRow(row));
       },
       &ErrFieldValueKind},
      {"row too long for a data page", [&] { return err(wide->InsertRow({})); },
       &datapage::ErrRowTooLarge},
  };
  // All cases share one database, so each relies on the earlier ones having left nothing behind.
  // Several reuse the table name "u", which must never come to exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> before = FileBytes();
    const uint64_t rows = t->TotalRows();
    Error e = c.call();
    EXPECT_TRUE(e.Is(*c.want)) << e.Text();
    // Without this commit, a change left only in memory by the refused call would not show in the
    // file's bytes.
    ASSERT_TRUE(db->Commit());
    EXPECT_EQ(t->TotalRows(), rows);
    // Setup put no row in this table, so the count must stay at zero after the row that is too
    // long.
    EXPECT_EQ(wide->TotalRows(), 0u);
    // Compared inside EXPECT_TRUE so that a failure prints a short message and not two whole
    // files.
    EXPECT_TRUE(FileBytes() == before) << "the file changed";
  }
  ASSERT_TRUE(db->Close());
  auto report = VerifyFile(path);
  ASSERT_TRUE(report);
  // The message is evaluated only when the check fails, so front() is not called on a sound file's
  // report.
  EXPECT_TRUE(report->ok()) << report->problems.front();
}

TEST_F(BadInputTest, SchemaThatOutgrowsItsAreaIsRefusedAsAWhole) {
  // Add columns until the schema record no longer fits two chunks of its area.
  Error last = Error::Msg("never refused");
  for (int i = 0; i < 300; ++i) {
    // Taken anew on each pass, because every accepted column changes the file. Only the pass that
    // is refused is compared.
    const std::vector<uint8_t> before = FileBytes();
    auto r = t->AddField({4, util::Sprintf("column_with_a_long_name_%03d", i)});
    // Commits before looking at the result, so that anything a refused call left pending would
    // reach the file too.
    ASSERT_TRUE(db->Commit());
    if (!r) {
      last = r.error();
      EXPECT_TRUE(FileBytes() == before) << "the file changed";
      break;
    }
  }
  // If all 300 columns were accepted, last still reads "never refused" and this check fails.
  EXPECT_TRUE(last.Is(ErrSchemaLimit)) << last.Text();
}

TEST_F(BadInputTest, ClosedDatabaseRefusesEverything) {
  ASSERT_TRUE(db->Close());
  // Read after the close, so that whatever closing writes is not taken for a change made by the
  // calls below.
  const std::vector<uint8_t> before = FileBytes();
  EXPECT_TRUE(db->CreateTable("u", {{4, "a"}}).error().Is(util::ErrClosed));
  // A lookup returns a plain pointer and has no error to give, so refusal shows as null.
  EXPECT_EQ(db->FindTable("t"), nullptr);
  EXPECT_TRUE(db->Commit().error().Is(util::ErrClosed));
  EXPECT_TRUE(db->Close().error().Is(util::ErrClosed));
  // Table handles taken before the close.
  std::vector<FieldValue> row = {{"Age", int32_t{1}}};
  // The calls on t use arguments that fit the open table, so the closed state is what must refuse
  // them.
  EXPECT_TRUE(t->InsertRow(row).error().Is(util::ErrClosed));
  EXPECT_TRUE(t->AddField({4, "X"}).error().Is(util::ErrClosed));
  EXPECT_TRUE(t->DropField("Age").error().Is(util::ErrClosed));
  const uint8_t f[] = {1};
  EXPECT_TRUE(t->CreateIndex("ix2", page::IndexTypeBTree, f).error().Is(util::ErrClosed));
  EXPECT_TRUE(t->GetRow(1).error().Is(util::ErrClosed));
  EXPECT_TRUE(
      t->ScanRows(KeyRange::All(), [](const Row&) { return true; }).error().Is(util::ErrClosed));
  EXPECT_TRUE(t->IndexExistingRows("ix_age").error().Is(util::ErrClosed));
  // The row count carries no error and still answers after the close, with the ten rows from
  // setup.
  EXPECT_EQ(t->TotalRows(), 10u);
  EXPECT_TRUE(FileBytes() == before) << "the file changed";
}

}  // namespace
}  // namespace vexa::core
