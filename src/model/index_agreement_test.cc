// Indexes and queries agree with the rows through the model layer: a column added
// after records were stored reads as zero in them through every path, before and
// after an index is declared on it, and unique indexes compare values as queries do
// (-0.0 is 0.0; text is its bytes up to the first zero byte).
#include <gtest/gtest.h>

#include <string>

#include <vexa/vexa.h>
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace index_agreement_test {

template <class T>
T Must(vexa::Result<T> r) {
  EXPECT_TRUE(r) << r.error().Text();
  return std::move(*r);
}

struct Before : vexa::BaseModel {
  int64_t A = 0;
};
VEXA_MODEL(Before, vexa::base<vexa::BaseModel>, (A, "8byte"));

struct After : vexa::BaseModel {
  int64_t A = 0;
  int32_t B = 0;
};
VEXA_MODEL(After, vexa::base<vexa::BaseModel>, (A, "8byte"), (B, "4byte"));

struct Reading : vexa::BaseModel {
  double V = 0;
  std::string Name;
};
VEXA_MODEL(Reading, vexa::base<vexa::BaseModel>, (V, "float64"), (Name, "32byte"));

TEST(IndexAgreement, AColumnAddedAfterRowsReadsAsZeroThroughItsIndex) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("a.db")));
  {
    auto old = Must(vexa::UseTable<Before>(*db, "t"));
    for (int i = 0; i < 10; ++i) {
      Before r;
      r.A = i;
      ASSERT_TRUE(old.Insert(r));
    }
  }
  auto t = Must(vexa::UseTable<After>(*db, "t"));
  After r;
  r.B = 5;
  ASSERT_TRUE(t.Insert(r));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "scan" : "index");
    if (pass == 1) {
      auto unique = t.CreateIndex("B", true);
      ASSERT_FALSE(unique) << "the old rows hold B = 0 ten times";
      EXPECT_TRUE(unique.error().Is(vexa::ErrDuplicateKey));
      ASSERT_TRUE(t.CreateIndex("B"));
    }
    EXPECT_EQ(Must(t.Query().Where("B", "=", 0).Count()), 10);
    EXPECT_EQ(Must(t.Query().Where("B", "<", 5).Count()), 10);
    EXPECT_EQ(Must(t.Query().Where("B", ">=", 0).Count()), 11);
    EXPECT_EQ(Must(t.Query().Where("B", "=", 5).Count()), 1);
  }
  ASSERT_TRUE(db->Close());
}

TEST(IndexAgreement, AUniqueIndexOverAnAddedColumnSeesTheOldRowsZero) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("u.db")));
  {
    auto old = Must(vexa::UseTable<Before>(*db, "t"));
    Before r1, r2;
    ASSERT_TRUE(old.Insert(r1));
    ASSERT_TRUE(old.Insert(r2));
  }
  auto t = Must(vexa::UseTable<After>(*db, "t"));
  auto refused = t.CreateIndex("B", true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(vexa::ErrDuplicateKey)) << refused.error().Text();
  // Once one old row is gone the index can be declared, and it holds the other's 0.
  ASSERT_TRUE(t.Delete(2));
  ASSERT_TRUE(t.CreateIndex("B", true));
  After zero;
  auto dup = t.Insert(zero);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(vexa::ErrDuplicateKey));
  After five;
  five.B = 5;
  ASSERT_TRUE(t.Insert(five));
  EXPECT_EQ(Must(t.Query().Where("B", "=", 0).Count()), 1);
  EXPECT_EQ(Must(t.Query().Where("B", "!=", 5).Count()), 1);
  // Updating the old row to another value frees 0 for a new record.
  After moved = *Must(t.Get(1));
  moved.B = 9;
  ASSERT_TRUE(t.Update(moved));
  After zeroAgain;
  ASSERT_TRUE(t.Insert(zeroAgain));
  ASSERT_TRUE(db->Close());
  vexa::testutil::ExpectSoundFile(dir.File("u.db"));
}

TEST(IndexAgreement, UniqueIndexesCompareValuesAsQueriesDo) {
  vexa::testutil::TempDir dir;
  auto db = Must(vexa::DB::Open(dir.File("f.db")));
  auto t = Must(vexa::UseTable<Reading>(*db));
  ASSERT_TRUE(t.CreateIndex("V", true));
  ASSERT_TRUE(t.CreateIndex("Name", true));
  Reading a;
  a.V = 0.0;
  a.Name = "n6";
  ASSERT_TRUE(t.Insert(a));
  struct Case {
    double v;
    std::string name;
    bool taken;
  };
  const Case cases[] = {
      {-0.0, "other", true},                  // -0.0 is 0.0
      {1.0, std::string("n6\0zz", 5), true},  // text ends at its first zero byte
      {1.0, std::string("n6\0", 3), true},    //
      {1.0, "n6 ", false},                    // a space is a byte of the text
      {2.0, "n", false},                      //
      {-1.0, std::string("\0n6", 3), false},  // empty text, once
      {-2.0, std::string("", 0), true},       // ... which the previous row holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading r;
    r.V = c.v;
    r.Name = c.name;
    auto in = t.Insert(r);
    EXPECT_EQ(!in, c.taken) << (in ? "inserted" : in.error().Text());
    if (!in) {
      EXPECT_TRUE(in.error().Is(vexa::ErrDuplicateKey));
    }
  }
  EXPECT_EQ(Must(t.Query().Where("Name", "=", "n6").Count()), 1);
  EXPECT_EQ(Must(t.Query().Where("V", "=", 0.0).Count()), 1);
  // A record keeps its own value in another form: 0.0 becomes -0.0.
  Reading same = *Must(t.Get(1));
  same.V = -0.0;
  same.Name = std::string("n6\0q", 4);
  EXPECT_TRUE(t.Update(same));
  ASSERT_TRUE(db->Close());
  vexa::testutil::ExpectSoundFile(dir.File("f.db"));
}

}  // namespace index_agreement_test
