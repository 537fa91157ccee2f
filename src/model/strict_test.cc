// Strict mode (vexa::Options::Strict): a value its column cannot hold exactly is
// refused whole, with the file left as it was; a record type that asks for other
// column types than the stored ones, or an annotation word that only looks like a
// type word, is refused by UseTable. The default mode keeps converting.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <vexa/db.h>
#include <vexa/model.h>
#include <vexa/table.h>
#include "testutil/sound.h"
#include "testutil/testutil.h"

namespace strict_test {

// Most fields are wider than their columns or of another kind, so that a value can be valid in C++
// and still not fit: Ratio is a double over a 4-byte integer column, Single a double over float32,
// Count 32 bits over two bytes.
struct Mixed : vexa::BaseModel {
  std::string Name;
  std::vector<uint8_t> Blob;
  int64_t Small = 0;
  double Ratio = 0;
  double Single = 0;
  uint32_t Count = 0;
};
VEXA_MODEL(Mixed, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Blob, "dynamic"),
           (Small, "1byte"), (Ratio, "4byte"), (Single, "float32"), (Count, "2byte"));

// The same table asked for with other column types.
struct MixedWider : vexa::BaseModel {
  std::string Name;
};
// Leaving out the other fields of Mixed is no reason for a refusal, because the strict check looks
// only at columns the record type asks for. Only the width of Name differs.
VEXA_MODEL(MixedWider, vexa::base<vexa::BaseModel>, (Name, "64byte"));
struct MixedFloat : vexa::BaseModel {
  std::string Name;
  double Ratio = 0;
};
// Ratio has no type word here, so it asks for float64, the default for a double, while the stored
// column is a 4-byte integer.
VEXA_MODEL(MixedFloat, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Ratio));

// Annotation words that look like type words but are none.
struct LooksTyped : vexa::BaseModel {
  std::string Email;
};
VEXA_MODEL(LooksTyped, vexa::base<vexa::BaseModel>, (Email, "32bytes"));
struct LooksTypedSecond : vexa::BaseModel {
  int64_t N = 0;
};
// The annotation is split at the comma: "n" is the column name, and "8 byte", with its space, is
// the word that gets refused.
VEXA_MODEL(LooksTypedSecond, vexa::base<vexa::BaseModel>, (N, "n,8 byte"));

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<vexa::DB> Open(const std::string& path, bool strict) {
  vexa::Options opts;
  opts.Strict = strict;
  auto db = vexa::DB::Open(path, opts);
  EXPECT_TRUE(db.has_value()) << db.error().Text();
  // The failure is already recorded above; the null return lets the caller stop with ASSERT_NE
  // instead of using a database that did not open.
  if (!db) return nullptr;
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  return std::move(*db);
}

// A record every column holds exactly.
Mixed Fitting(int i) {
  // Each case changes one field of this record, so a refusal can only come from that field. The
  // values are exact in their columns: 35 is whole, 0.5 has an exact binary form, and 65535 is the
  // largest unsigned value two bytes hold.
  Mixed m;
  m.Name = "name " + std::to_string(i);
  m.Blob = {1, 2, 3};
  m.Small = -5;
  m.Ratio = 35;
  m.Single = 0.5;
  m.Count = 65535;
  return m;
}

// One change to a fitting record and the outcome strict mode must give. The text is compared only
// for refused values, so it stays empty where fits is true.
struct Case {
  const char* what;
  std::function<void(Mixed&)> change;
  bool fits;
  const char* text;  // what the error names: field, column type, size or kind
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const std::vector<Case>& Cases() {
  // The order matters: the default-mode test inserts one row per case and looks up keys 3 and 10
  // by their place in this list. A case added or moved before the tenth shifts those keys.
  static const std::vector<Case> cases = {
      {"text as long as the column", [](Mixed& m) { m.Name = std::string(32, 'x'); }, true, ""},
      {"text longer than the column", [](Mixed& m) { m.Name = std::string(46, 'x'); }, false,
       "field Name: 32byte column: text of 46 bytes"},
      {"1000 characters of text", [](Mixed& m) { m.Name = std::string(1000, 'y'); }, false,
       "field Name: 32byte column: text of 1000 bytes"},
      {"bytes a dynamic column keeps", [](Mixed& m) { m.Blob.assign(12, 7); }, true, ""},
      {"bytes beyond what a dynamic column keeps", [](Mixed& m) { m.Blob.assign(5000, 7); }, false,
       "field Blob: dynamic column: 5000 bytes"},
      {"the smallest 1-byte integer", [](Mixed& m) { m.Small = -128; }, true, ""},
      {"an integer above a 1-byte column", [](Mixed& m) { m.Small = 200; }, false,
       "field Small: 1byte column: integer 200"},
      {"an integer below a 1-byte column", [](Mixed& m) { m.Small = -129; }, false,
       "field Small: 1byte column: integer -129"},
      {"a whole double in an integer column", [](Mixed& m) { m.Ratio = -35; }, true, ""},
      {"a fraction in an integer column", [](Mixed& m) { m.Ratio = 35.75; }, false,
       "field Ratio: 4byte column: fraction 35.75"},
      {"NaN in an integer column", [](Mixed& m) { m.Ratio = kNaN; }, false,
       "field Ratio: 4byte column: NaN"},
      {"infinity in an integer column", [](Mixed& m) { m.Ratio = kInf; }, false,
       "field Ratio: 4byte column: infinity"},
      {"a double beyond a 4-byte column", [](Mixed& m) { m.Ratio = 3e9; }, false,
       "field Ratio: 4byte column: number 3000000000"},
      {"a double float32 keeps", [](Mixed& m) { m.Single = -0.25; }, true, ""},
      {"NaN in a float32 column", [](Mixed& m) { m.Single = kNaN; }, true, ""},
      {"a double float32 rounds", [](Mixed& m) { m.Single = 0.1; }, false,
       "field Single: float32 column: number 0.10000000000000001"},
      {"an unsigned integer above a 2-byte column", [](Mixed& m) { m.Count = 65536; }, false,
       "field Count: 2byte column: integer 65536"},
  };
  return cases;
}

TEST(StrictTest, RefusedValuesLeaveTheFileAsItWasAndAReopenShowsTheAcceptedWrites) {
  vexa::testutil::TempDir dir;
  const std::string path = dir.File("strict.db");
  std::vector<Mixed> accepted;
  {
    auto db = Open(path, true);
    ASSERT_NE(db, nullptr);
    auto t = vexa::UseTable<Mixed>(*db, "mixed");
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    Mixed first = Fitting(0);
    ASSERT_TRUE(t->Insert(first));
    accepted.push_back(first);
    // The first record has to be in the file before the loop takes its snapshots; otherwise its
    // own write could look like a change made by a refused value.
    ASSERT_TRUE(db->Commit());
    for (const Case& c : Cases()) {
      SCOPED_TRACE(c.what);
      const std::string before = Slurp(path);
      Mixed m = Fitting(int(accepted.size()));
      c.change(m);
      const Mixed given = m;
      auto r = t->Insert(m);
      // An update of the first record with the same value goes the same way.
      Mixed changed = accepted[0];
      // The copy carries the key of the first row, and also the changes of the earlier accepted
      // cases. All of those fit, so the update still succeeds or fails by this case's change
      // alone.
      c.change(changed);
      auto u = t->Update(changed);
      ASSERT_EQ(r.has_value(), c.fits) << (r ? "" : r.error().Text());
      ASSERT_EQ(u.has_value(), c.fits) << (u ? "" : u.error().Text());
      // Committing after a refusal too makes the comparison below meaningful: a change left
      // pending by the refused insert or update would reach the file here.
      ASSERT_TRUE(db->Commit());
      if (c.fits) {
        accepted.push_back(m);
        // The update replaced the stored first row, so the expected copy must follow. By the end
        // it has 32 characters of text, twelve bytes in Blob, -128, -35 and a NaN.
        accepted[0] = changed;
        continue;
      }
      EXPECT_TRUE(r.error().Is(vexa::ErrValueDoesNotFit)) << r.error().Text();
      EXPECT_TRUE(u.error().Is(vexa::ErrValueDoesNotFit)) << u.error().Text();
      EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
      // Insert checks the values before the table hands out a key, so a refused record still has
      // the 0 it was passed with.
      EXPECT_EQ(m.ID, 0u) << "a refused insert gave the record a key";
      EXPECT_EQ(m.Name, given.Name);
      EXPECT_EQ(Slurp(path), before) << "a refused value changed the file";
    }
    ASSERT_TRUE(db->Close());
  }
  vexa::testutil::ExpectSoundFile(path);
  auto db = Open(path, true);
  ASSERT_NE(db, nullptr);
  auto t = vexa::UseTable<Mixed>(*db, "mixed");
  ASSERT_TRUE(t.has_value());
  auto all = t->Query().All();
  ASSERT_TRUE(all.has_value());
  // Seven rows are expected: the first record and one for each of the six cases that fit. A
  // refused insert that left a row behind would show up here.
  ASSERT_EQ(all->size(), accepted.size());
  for (size_t i = 0; i < accepted.size(); ++i) {
    SCOPED_TRACE(i);
    const Mixed& want = accepted[i];
    // Matching by index relies on the query returning rows in the order they were inserted, which
    // is also the order of accepted.
    const Mixed& got = (*all)[i];
    EXPECT_EQ(got.ID, want.ID);
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.Blob, want.Blob);
    EXPECT_EQ(got.Small, want.Small);
    EXPECT_EQ(got.Ratio, want.Ratio);
    // NaN is unequal to itself, so a plain comparison would fail for the two rows that hold one:
    // the updated first row and the NaN case's own.
    EXPECT_TRUE(got.Single == want.Single || (std::isnan(got.Single) && std::isnan(want.Single)));
    EXPECT_EQ(got.Count, want.Count);
  }
}

TEST(StrictTest, TheDefaultModeStillConvertsEveryValue) {
  vexa::testutil::TempDir dir;
  auto db = Open(dir.File("default.db"), false);
  ASSERT_NE(db, nullptr);
  auto t = vexa::UseTable<Mixed>(*db, "mixed");
  ASSERT_TRUE(t.has_value());
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    Mixed m = Fitting(1);
    c.change(m);
    ASSERT_TRUE(t->Insert(m)) << "the default mode refused a value";
  }
  auto got = t->Get(10);  // a fraction in an integer column: truncated
  // Two levels are tested: the outer result tells whether the read worked, the inner one whether a
  // row with that key exists.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Ratio, 35);
  got = t->Get(3);  // 1000 characters: cut to the column
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Name, std::string(32, 'y'));
}

TEST(StrictTest, UseTableRefusesFieldsThatDifferFromTheStoredColumns) {
  vexa::testutil::TempDir dir;
  const std::string path = dir.File("types.db");
  {
    // The table is created in default mode and closed again, so the snapshot below holds its
    // complete stored columns.
    auto db = Open(path, false);
    ASSERT_NE(db, nullptr);
    auto t = vexa::UseTable<Mixed>(*db, "mixed");
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(db->Close());
  }
  const std::string before = Slurp(path);
  struct TypeCase {
    const char* what;
    std::function<vexa::Result<void>(vexa::DB&)> use;
    const vexa::ErrorDef* err;
    const char* text;
  };
  // The argument serves only for its type: the returned function opens "mixed" as that record
  // type. This lets one array hold cases for four different record types behind the same
  // signature.
  auto use = [](auto table) {
    return [](vexa::DB& db) -> vexa::Result<void> {
      auto t = vexa::UseTable<decltype(table)>(db, "mixed");
      if (!t) return vexa::Fail(t.error());
      return {};
    };
  };
  const TypeCase cases[] = {
      {"a wider byte-string column", use(MixedWider{}), &vexa::ErrColumnTypeDiffers,
       "field Name: the stored column Name is 32byte, the field asks for 64byte"},
      {"a double over an integer column", use(MixedFloat{}), &vexa::ErrColumnTypeDiffers,
       "field Ratio: the stored column Ratio is 4byte, the field asks for float64"},
      {"\"32bytes\"", use(LooksTyped{}), &vexa::ErrTypeWordUnknown, "field Email: \"32bytes\""},
      {"\"8 byte\"", use(LooksTypedSecond{}), &vexa::ErrTypeWordUnknown, "field N: \"8 byte\""},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = Open(path, true);
    ASSERT_NE(db, nullptr);
    // LooksTyped has no field in common with the stored columns besides the key, yet it is
    // refused, because the annotation words are checked before the columns are compared.
    auto r = c.use(*db);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*c.err)) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
    // Closing comes before the comparison, so that a schema change still held in memory would have
    // been written and be seen.
    ASSERT_TRUE(db->Close());
    EXPECT_EQ(Slurp(path), before) << "a refused UseTable changed the file";
  }
  // The default mode keeps the stored column, and takes the look-alike for a name.
  auto db = Open(path, false);
  ASSERT_NE(db, nullptr);
  // Name exists already, so it keeps its 32 bytes although the type asks for 64. The columns
  // MixedWider lacks, such as Blob, are dropped here.
  ASSERT_TRUE(vexa::UseTable<MixedWider>(*db, "mixed"));
  ASSERT_TRUE(vexa::UseTable<LooksTyped>(*db, "looks"));
  auto tables = db->Tables();
  ASSERT_TRUE(tables.has_value());
  for (const vexa::TableListing& t : *tables) {
    if (t.Name == "mixed") {
      // Position 1 is the first column after the key, which is Name in this table and the column
      // for Email in the other.
      EXPECT_EQ(t.Columns[1].Type, "32byte");
    }
    if (t.Name == "looks") {
      EXPECT_EQ(t.Columns[1].Name, "32bytes");
    }
  }
}

}  // namespace strict_test
