// Text and blob columns through typed tables: values of every length class (inline in
// the slot, in the row's tail, in overflow chains of one and more pages, the largest)
// come back whole through every read path, agree with a plain model of the rows
// through inserts, updates that grow and shrink values, deletes and a rolled-back
// transaction, and leave a file that passes the integrity check. A damaged chain is
// refused by reads and reported by the check, never read cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include "src/catalog/long_value.h"
#include "src/check/verify.h"
#include "src/storage/page.h"
#include "testutil/testutil.h"

namespace long_values_test {

using vexa::core::LongInlineLimit;
using vexa::core::MaxLocalRowLen;
using vexa::core::MaxLongValueSize;
using vexa::core::OverflowPageBytes;

struct Note : vexa::BaseModel {
  uint32_t Tag = 0;
  std::string Body;
  std::vector<uint8_t> Data;
};
VEXA_MODEL(Note, vexa::base<vexa::BaseModel>, (Tag), (Body, "text"), (Data, "data,blob"));

// The annotations that named a column "blob" or "text" before those were type
// words still do when another type word follows.
struct OldNames : vexa::BaseModel {
  std::vector<uint8_t> Blob;
  std::string Text;
};
VEXA_MODEL(OldNames, vexa::base<vexa::BaseModel>, (Blob, "blob,dynamic"), (Text, "text,32byte"));

template <class T>
T Must(vexa::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return std::move(*r);
}

// `n` bytes that differ from position to position and from seed to seed, zero bytes
// included, so that a value cut or shifted anywhere reads back different.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

std::string TextOf(size_t n, uint32_t seed) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// The lengths that matter: empty, the slot's limit and one past it, the tail's
// limit and one past it, one overflow page exactly and one byte more, several pages.
std::vector<size_t> Lengths() {
  const size_t tail = MaxLocalRowLen - 1 - 8 - 4 - 16 - 16;  // the row's other slots
  return {0,        1,        LongInlineLimit,   LongInlineLimit + 1,   1000,
          tail - 1, tail + 1, OverflowPageBytes, OverflowPageBytes + 1, 3 * OverflowPageBytes + 17};
}

using Model = std::map<uint64_t, Note>;

void ExpectSame(const Note& got, const Note& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Tag, want.Tag);
  EXPECT_EQ(got.Body.size(), want.Body.size());
  EXPECT_TRUE(got.Body == want.Body) << "text of key " << want.ID << " differs";
  EXPECT_EQ(got.Data.size(), want.Data.size());
  EXPECT_TRUE(got.Data == want.Data) << "blob of key " << want.ID << " differs";
}

// Every read path against the model: by key, the full scan, the index on Tag, a scan
// with a condition on the text column, and the counts.
void ExpectReads(vexa::Table<Note>& t, const Model& model) {
  for (const auto& [key, want] : model) {
    SCOPED_TRACE(key);
    auto got = Must(t.Get(key));
    ASSERT_TRUE(got.has_value());
    ExpectSame(*got, want);
  }
  auto all = Must(t.Query().All());
  ASSERT_EQ(all.size(), model.size());
  for (const Note& n : all) ExpectSame(n, model.at(n.ID));
  EXPECT_EQ(Must(t.Query().Count()), static_cast<int64_t>(model.size()));
  for (const auto& [key, want] : model) {
    SCOPED_TRACE(key);
    int64_t sameTag = 0, sameBody = 0;
    for (const auto& [k, n] : model) {
      sameTag += n.Tag == want.Tag;
      sameBody += n.Body == want.Body;
    }
    auto byTag = Must(t.Query().Where("Tag", "=", want.Tag).All());
    EXPECT_EQ(static_cast<int64_t>(byTag.size()), sameTag);
    for (const Note& n : byTag) ExpectSame(n, model.at(n.ID));
    EXPECT_EQ(Must(t.Query().Where("Body", "=", want.Body).Count()), sameBody);
  }
}

// The file passes the integrity check and, opened again, reads as the model.
void ExpectSoundAndSameAfterReopen(const std::string& path, const Model& model) {
  auto report = vexa::core::VerifyFile(path);
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  EXPECT_TRUE(report->ok()) << report->Summary() << "\n"
                            << (report->problems.empty() ? "" : report->problems[0]);
  auto db = Must(vexa::DB::Open(path));
  auto t = Must(vexa::UseTable<Note>(*db));
  ExpectReads(t, model);
}

// "name:type" of each live column of table `table`.
std::vector<std::string> ColumnTypes(vexa::DB& db, const std::string& table) {
  std::vector<std::string> out;
  for (const vexa::TableListing& l : Must(db.Tables())) {
    if (l.Name != table) continue;
    for (const vexa::ColumnListing& c : l.Columns) out.push_back(c.Name + ":" + c.Type);
  }
  return out;
}

TEST(LongValues, EveryLengthRoundTripsThroughEveryReadPath) {
  vexa::testutil::TempDir dir;
  const std::string path = dir.File("l.db");
  Model model;
  {
    auto db = Must(vexa::DB::Open(path));
    auto t = Must(vexa::UseTable<Note>(*db));
    ASSERT_TRUE(t.CreateIndex("Tag"));
    uint32_t seed = 1;
    for (size_t body : Lengths()) {
      for (size_t data : {size_t{0}, body, size_t{5} * OverflowPageBytes / 2}) {
        Note n;
        n.Tag = seed % 3;
        n.Body = TextOf(body, seed);
        n.Data = Pattern(data, seed);
        ASSERT_TRUE(t.Insert(n));
        model[n.ID] = n;
        ++seed;
      }
    }
    ExpectReads(t, model);
    EXPECT_EQ(ColumnTypes(*db, "note"),
              (std::vector<std::string>{"_id:8byte", "Tag:4byte", "Body:text", "data:blob"}));
    ASSERT_TRUE(db->Close());
  }
  ExpectSoundAndSameAfterReopen(path, model);
}

TEST(LongValues, TheLargestValueRoundTripsAndOneByteMoreIsRefused) {
  vexa::testutil::TempDir dir;
  const std::string path = dir.File("l.db");
  auto db = Must(vexa::DB::Open(path));
  auto t = Must(vexa::UseTable<Note>(*db));
  Note n;
  n.Data = Pattern(MaxLongValueSize, 9);
  ASSERT_TRUE(t.Insert(n));
  auto got = Must(t.Get(n.ID));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Data == n.Data);

  Note over;
  over.Body = TextOf(MaxLongValueSize + 1, 3);
  auto refused = t.Insert(over);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(vexa::ErrLongValueTooLarge)) << refused.error().Text();
  EXPECT_EQ(Must(t.Query().Count()), 1);
  ASSERT_TRUE(db->Close());
  ExpectSoundAndSameAfterReopen(path, {{n.ID, n}});
}

// Updates move values between the slot, the tail and chains in both directions;
// deletes and a rolled-back transaction leave the rows as the model has them.
TEST(LongValues, UpdatesDeletesAndRollbackAgreeWithTheModel) {
  vexa::testutil::TempDir dir;
  const std::string path = dir.File("l.db");
  Model model;
  const std::vector<size_t> lengths = Lengths();
  {
    auto db = Must(vexa::DB::Open(path));
    auto t = Must(vexa::UseTable<Note>(*db));
    ASSERT_TRUE(t.CreateIndex("Tag"));
    for (uint32_t i = 0; i < 8; ++i) {
      Note n;
      n.Tag = i;
      n.Body = TextOf(lengths[i % lengths.size()], i);
      n.Data = Pattern(lengths[(i + 3) % lengths.size()], i);
      ASSERT_TRUE(t.Insert(n));
      model[n.ID] = n;
    }
    // Each row's values grow through every length and then shrink back.
    for (size_t round = 0; round < 2 * lengths.size(); ++round) {
      const size_t step = round < lengths.size() ? round : 2 * lengths.size() - 1 - round;
      for (auto& [key, n] : model) {
        n.Body = TextOf(lengths[(step + key) % lengths.size()], uint32_t(round + key));
        n.Data = Pattern(lengths[(step + 2 * key) % lengths.size()], uint32_t(round * key));
        n.Tag = uint32_t(round % 4);
        ASSERT_TRUE(t.Update(n));
      }
      SCOPED_TRACE(round);
      ExpectReads(t, model);
    }
    ASSERT_TRUE(t.Delete(2));
    ASSERT_TRUE(t.Delete(5));
    model.erase(2);
    model.erase(5);
    ExpectReads(t, model);
    ASSERT_TRUE(db->Commit());

    // A transaction that writes chains (a new row, a grown and a shrunk value, a
    // delete) and rolls back leaves the committed rows.
    {
      auto txn = Must(db->Begin());
      Note big;
      big.Data = Pattern(4 * OverflowPageBytes, 77);
      ASSERT_TRUE(t.Insert(big));
      Note grown = model.at(1);
      grown.Body = TextOf(2 * OverflowPageBytes + 5, 5);
      ASSERT_TRUE(t.Update(grown));
      Note shrunk = model.at(3);
      shrunk.Data = {};
      ASSERT_TRUE(t.Update(shrunk));
      ASSERT_TRUE(t.Delete(4));
      ASSERT_TRUE(txn.Rollback());
    }
    ExpectReads(t, model);
    // A backup and a compaction carry every chain into the new file.
    ASSERT_TRUE(db->Backup(dir.File("backup.db")));
    ASSERT_TRUE(db->Compact());
    ExpectReads(t, model);
    ASSERT_TRUE(db->Close());
  }
  ExpectSoundAndSameAfterReopen(path, model);
  ExpectSoundAndSameAfterReopen(dir.File("backup.db"), model);
}

TEST(LongValues, StrictModeTakesAnyLengthAndOldAnnotationsKeepTheirColumns) {
  vexa::testutil::TempDir dir;
  vexa::Options opts;
  opts.Strict = true;
  auto db = Must(vexa::DB::Open(dir.File("s.db"), opts));
  auto t = Must(vexa::UseTable<Note>(*db));
  Note n;
  n.Body = TextOf(3 * OverflowPageBytes, 1);
  n.Body[5] = '\0';  // a zero byte is part of the text
  n.Data = Pattern(100, 2);
  ASSERT_TRUE(t.Insert(n));
  ExpectSame(*Must(t.Get(n.ID)), n);

  auto old = Must(vexa::UseTable<OldNames>(*db));
  EXPECT_EQ(ColumnTypes(*db, "oldNames"),
            (std::vector<std::string>{"_id:8byte", "blob:dynamic", "text:32byte"}));
}

// Each kind of damage to the first page of a value's chain: reads by key, by scan
// and by condition fail with ErrLongValueDamaged and the check reports it.
TEST(LongValues, DamagedChainsAreRefusedAndReported) {
  struct Case {
    const char* name;
    size_t at;  // byte of the page header (or data) to change
    uint32_t value;
  };
  const std::vector<Case> cases = {
      {"another page type", 0, 5},
      {"another own id", 4, 999},
      {"a short UseSize", 16, 100},
      {"a chain cut after the first page", 12, 0},
      {"a chain looping to its first page", 12, 0xFFFFFFFF},  // filled in below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::testutil::TempDir dir;
    const std::string path = dir.File("d.db");
    {
      auto db = Must(vexa::DB::Open(path));
      auto t = Must(vexa::UseTable<Note>(*db));
      Note n;
      n.Body = TextOf(2 * OverflowPageBytes + 10, 4);
      ASSERT_TRUE(t.Insert(n));
      ASSERT_TRUE(db->Close());
    }
    // The first overflow page of the file is the value's first.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    uint32_t first = 0;
    for (uint32_t p = 2; first == 0; ++p) {
      char type = 0;
      f.seekg(4096 + std::streamoff(p - 1) * vexa::page::PageSize);
      ASSERT_TRUE(f.get(type));
      if (type == vexa::page::ValueOverflowPage) first = p;
    }
    const uint32_t value = c.value == 0xFFFFFFFF ? first : c.value;
    f.seekp(4096 + std::streamoff(first - 1) * vexa::page::PageSize + std::streamoff(c.at));
    if (c.at == 0) {
      f.put(static_cast<char>(value));
    } else {
      uint8_t le[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                       uint8_t(value >> 24)};
      f.write(reinterpret_cast<const char*>(le), 4);
    }
    f.close();

    {
      auto db = Must(vexa::DB::Open(path));
      auto t = Must(vexa::UseTable<Note>(*db));
      auto byKey = t.Get(1);
      ASSERT_FALSE(byKey);
      EXPECT_TRUE(byKey.error().Is(vexa::ErrLongValueDamaged)) << byKey.error().Text();
      auto scan = t.Query().All();
      ASSERT_FALSE(scan);
      EXPECT_TRUE(scan.error().Is(vexa::ErrLongValueDamaged)) << scan.error().Text();
      auto cond = t.Query().Where("Body", "!=", std::string("x")).All();
      ASSERT_FALSE(cond);
      EXPECT_TRUE(cond.error().Is(vexa::ErrLongValueDamaged)) << cond.error().Text();
      ASSERT_TRUE(db->Close());
    }
    auto report = vexa::core::VerifyFile(path);
    ASSERT_TRUE(report.has_value()) << report.error().Text();
    EXPECT_FALSE(report->ok()) << report->Summary();
  }
}

// Optional text and blob fields: a null, an empty value and values in the slot, the
// row's tail and a chain round trip; updates between null and a chained value free
// and write chains, and the file stays sound.
struct MaybeNote : vexa::BaseModel {
  std::optional<std::string> Body;
  std::optional<std::vector<uint8_t>> Data;
};
VEXA_MODEL(MaybeNote, vexa::base<vexa::BaseModel>, (Body, "text"), (Data, "data,blob"));

TEST(LongValues, OptionalTextAndBlobHoldNullsBesideEveryLength) {
  vexa::testutil::TempDir dir;
  const std::string path = dir.File("l.db");
  using Want = std::pair<std::optional<std::string>, std::optional<std::vector<uint8_t>>>;
  std::map<uint64_t, Want> model;
  auto expectModel = [&](vexa::Table<MaybeNote>& t) {
    auto all = Must(t.Query().All());
    ASSERT_EQ(all.size(), model.size());
    for (const MaybeNote& n : all) {
      SCOPED_TRACE(n.ID);
      EXPECT_TRUE(n.Body == model.at(n.ID).first);
      EXPECT_TRUE(n.Data == model.at(n.ID).second);
    }
    int64_t nullBodies = 0;
    for (const auto& [k, w] : model) nullBodies += !w.first.has_value();
    EXPECT_EQ(Must(t.Query().Where("Body", "is null").Count()), nullBodies);
  };
  {
    auto db = Must(vexa::DB::Open(path));
    auto t = Must(vexa::UseTable<MaybeNote>(*db));
    uint32_t seed = 1;
    for (size_t len : Lengths()) {
      MaybeNote n;
      if (seed % 3 != 0) n.Body = TextOf(len, seed);
      if (seed % 2 != 0) n.Data = Pattern(len, seed);
      ASSERT_TRUE(t.Insert(n));
      model[n.ID] = {n.Body, n.Data};
      ++seed;
    }
    expectModel(t);
    // Chained values become nulls and nulls chained values.
    for (auto& [key, want] : model) {
      MaybeNote n;
      n.ID = key;
      if (!want.first) n.Body = TextOf(2 * OverflowPageBytes, static_cast<uint32_t>(key));
      if (!want.second) n.Data = Pattern(OverflowPageBytes + 3, static_cast<uint32_t>(key));
      ASSERT_TRUE(t.Update(n));
      want = {n.Body, n.Data};
    }
    expectModel(t);
    ASSERT_TRUE(db->Close());
  }
  auto report = vexa::core::VerifyFile(path);
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  EXPECT_TRUE(report->ok()) << report->Summary() << "\n"
                            << (report->problems.empty() ? "" : report->problems[0]);
  auto db = Must(vexa::DB::Open(path));
  auto t = Must(vexa::UseTable<MaybeNote>(*db));
  expectModel(t);
}

}  // namespace long_values_test
