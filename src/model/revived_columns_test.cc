// Fields dropped from a record type and added back by a later version of it: rows
// written before the drop read back every column, a field revived with its type reads
// its old value, and one revived with another type is an error to read, never a zero.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vexa/vexa.h>
#include "src/catalog/errors.h"
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace revived_columns_test {

struct Abc : vexa::BaseModel {
  int64_t A = 0;
  int64_t B = 0;
  int64_t C = 0;
};
VEXA_MODEL(Abc, vexa::base<vexa::BaseModel>, (A, "8byte"), (B, "8byte"), (C, "8byte"));

// Abc without A and B.
struct OnlyC : vexa::BaseModel {
  int64_t C = 0;
};
VEXA_MODEL(OnlyC, vexa::base<vexa::BaseModel>, (C, "8byte"));

// Abc with A as a float64 column and B as a 4-byte one.
struct Retyped : vexa::BaseModel {
  double A = 0;
  int32_t B = 0;
  int64_t C = 0;
};
VEXA_MODEL(Retyped, vexa::base<vexa::BaseModel>, (A, "float64"), (B, "4byte"), (C, "8byte"));

class RevivedColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    if (db) {
      ASSERT_TRUE(db->Close());
    }
    vexa::testutil::ExpectSoundFile(path);
  }
  void Open() {
    db = std::move(vexa::DB::Open(path).value());
    db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  }
  void Reopen() {
    ASSERT_TRUE(db->Close());
    Open();
  }
  // Stores {1, 2, 3} under key 1, then drops A and B.
  void StoreAndDrop() {
    auto v1 = vexa::UseTable<Abc>(*db, "t").value();
    Abc r;
    r.A = 1;
    r.B = 2;
    r.C = 3;
    ASSERT_TRUE(v1.Insert(r));
    ASSERT_TRUE(vexa::UseTable<OnlyC>(*db, "t"));
  }

  vexa::testutil::TempDir dir;
  std::string path = dir.File("revived.db");
  std::unique_ptr<vexa::DB> db;
};

TEST_F(RevivedColumnsTest, RevivedWithTheirTypesTheyReadBackTheirOldValues) {
  StoreAndDrop();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "revived" : "after a reopen");
    auto t = vexa::UseTable<Abc>(*db, "t").value();
    auto got = t.Get(1);
    ASSERT_TRUE(got && *got) << (got ? "none" : got.error().Text());
    EXPECT_EQ((*got)->A, round == 0 ? 1 : 7);
    EXPECT_EQ((*got)->B, 2);
    EXPECT_EQ((*got)->C, 3);
    EXPECT_EQ(t.Query().Where("C", "=", 3).Count().value(), 1);
    EXPECT_EQ(t.Query().Where("B", "=", 2).Count().value(), 1);
    EXPECT_EQ(t.Query().Where("A", "=", 0).Count().value(), 0);
    if (round == 0) {
      // Read, change one field, write back: the others keep their values.
      Abc changed = **got;
      changed.A = 7;
      ASSERT_TRUE(t.Update(changed));
      auto again = t.Get(1);
      ASSERT_TRUE(again && *again);
      EXPECT_EQ((*again)->B, 2);
      EXPECT_EQ((*again)->C, 3);
      Reopen();
    }
  }
}

// A handle that read the table before the revival reads the revived columns too.
TEST_F(RevivedColumnsTest, AHandleOfBeforeTheRevivalReadsTheRevivedColumns) {
  auto early = vexa::UseTable<Abc>(*db, "t").value();
  Abc r;
  r.A = 1;
  r.C = 3;
  ASSERT_TRUE(early.Insert(r));
  ASSERT_TRUE(early.Get(1).value());
  ASSERT_TRUE(vexa::UseTable<OnlyC>(*db, "t"));
  ASSERT_TRUE(vexa::UseTable<Abc>(*db, "t"));
  auto got = early.Get(1);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->A, 1);
  EXPECT_EQ((*got)->C, 3);
}

TEST_F(RevivedColumnsTest, RevivedWithAnotherTypeTheyAreAnErrorToRead) {
  StoreAndDrop();
  auto t = vexa::UseTable<Retyped>(*db, "t").value();
  Retyped fresh;
  fresh.A = 0.5;
  fresh.B = -4;
  fresh.C = 8;
  ASSERT_TRUE(t.Insert(fresh));

  auto got = t.Get(1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(vexa::ErrValueUndecodable)) << got.error().Text();
  EXPECT_NE(got.error().Text().find("field A"), std::string::npos) << got.error().Text();
  auto all = t.Query().All();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(vexa::ErrValueUndecodable));
  // A streamed read fails on that row the same way.
  auto each = t.Query().ForEach([](const Retyped&) {});
  ASSERT_FALSE(each);
  EXPECT_EQ(each.error().Text(), all.error().Text());
  // An undecodable value meets no condition; the columns the row holds still do.
  EXPECT_EQ(t.Query().Where("A", "=", 0).Count().value(), 0);
  EXPECT_EQ(t.Query().Where("A", "!=", 1).Count().value(), 1);
  EXPECT_EQ(t.Query().Where("C", "=", 3).Count().value(), 1);
  auto newer = t.Get(2);
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->A, 0.5);
  EXPECT_EQ((*newer)->B, -4);

  // A whole record written over the row gives every column a value again.
  Retyped over;
  over.ID = 1;
  over.A = 1.5;
  over.C = 3;
  ASSERT_TRUE(t.Update(over));
  auto fixed = t.Get(1);
  ASSERT_TRUE(fixed && *fixed) << (fixed ? "none" : fixed.error().Text());
  EXPECT_EQ((*fixed)->A, 1.5);
  EXPECT_EQ((*fixed)->B, 0);
  EXPECT_EQ(t.Query().All().value().size(), 2u);
}

}  // namespace revived_columns_test
