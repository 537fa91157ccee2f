/*
 * Builds a database through the table calls, then turns its bytes into crash images.
 * PendingLogImage first runs CommitSampleRows uncut to learn how many disk operations the commit
 * takes, then repeats it with the power cut ever earlier until the durable bytes hold a committed
 * log. CommitSampleRows works on the file, header and catalog directly, so that it can count the
 * commit's operations alone.
 */
#include "testutil/sample_db.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "src/catalog/index_meta_page.h"
#include "src/catalog/stored_table.h"
#include "src/catalog/table_page.h"
#include "src/db/database.h"
#include "src/storage/file.h"
#include "src/storage/header_page.h"
#include "src/wal/wal.h"

namespace vexa::testutil {

namespace {

using types::Bytes;
using types::FieldValue;

// Returns from the enclosing function with the error of `expr` when it fails.
#define VEXA_TRY(expr)                                \
  do {                                                \
    auto vexa_try_r = (expr);                         \
    if (!vexa_try_r) return Fail(vexa_try_r.error()); \
  } while (0)

Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

}  // namespace

Result<void> BuildSampleDb(const std::string& path, uint64_t rows) {
  auto opened = core::DB::Open(path);
  if (!opened) return Fail(opened.error());
  core::DB& db = **opened;
  db.SetAutoCommitDelay(std::chrono::nanoseconds::zero());

  auto t = db.CreateTable("t", {{4, "_id"}, {6, "Name"}, {4, "Age"}});
  if (!t) return Fail(t.error());
  VEXA_TRY((*t)->CreateIndex("pk_t", page::IndexTypePrimary, std::vector<uint8_t>{0}));
  VEXA_TRY((*t)->CreateIndex("ix_age", page::IndexTypeBTree, std::vector<uint8_t>{2}));
  VEXA_TRY((*t)->CreateIndex("cx_name", page::IndexTypeCompose, std::vector<uint8_t>{1}));
  for (uint64_t i = 1; i <= rows; ++i) {
    // The largest 64-bit number has 20 digits, so "Emp", the digits and the terminator need at
    // most 24 bytes.
    char name[24];
    snprintf(name, sizeof name, "Emp%07llu", static_cast<unsigned long long>(i));
    // Ages run from 20 to 59 and repeat every 40 rows (rows 1 and 41 both get 21), so with more
    // than 40 rows ix_age holds duplicate keys.
    std::vector<FieldValue> row = {
        {"_id", uint64_t{0}}, {"Name", Text(name)}, {"Age", i % 40 + 20}};
    VEXA_TRY((*t)->InsertRow(row));
  }
  VEXA_TRY(db.Commit());

  auto ts = db.CreateTable("ts", {{4, "_id"}, {4, "_ts"}, {4, "v"}});
  if (!ts) return Fail(ts.error());
  VEXA_TRY((*ts)->CreateIndex("ti_ts", page::IndexTypeTime, std::vector<uint8_t>{1}));
  for (uint64_t i = 1; i <= rows; ++i) {
    std::vector<FieldValue> row = {{"_ts", 1000 + i * 10}, {"v", i}};
    VEXA_TRY((*ts)->InsertRow(row));
  }

  auto w = db.CreateTable("w", {{4, "_id"}, {4, "a"}});
  if (!w) return Fail(w.error());
  // Stops at the first field that makes the schema overflow; the bound of 40 ends the loop if none
  // does.
  for (int i = 0; i < 40 && (*w)->Info().FirstOverflow == 0; ++i) {
    char name[24];
    snprintf(name, sizeof name, "field_%02d", i);
    VEXA_TRY((*w)->AddField({4, name}));
  }
  VEXA_TRY((*w)->DropField("a"));
  VEXA_TRY((*w)->CreateIndex("pk_w", page::IndexTypePrimary, std::vector<uint8_t>{0}));
  for (int i = 0; i < 5; ++i) VEXA_TRY((*w)->InsertRow({}));
  return db.Close();
}

#undef VEXA_TRY

uint64_t CommitSampleRows(core::FaultDisk& disk, uint64_t rows, int64_t cut) {
  auto f = core::File::Adopt(disk.Open());
  f->InitBufferPool(10000);
  auto h = f->ReadHeader();
  if (!h) return 0;
  core::TablePage catalog(core::NewHandleDb(*f, *h));
  catalog.Init(h->TablePage);
  core::Table* t = catalog.Find("t");
  if (t == nullptr) return 0;
  for (uint64_t i = 0; i < rows; ++i) {
    std::vector<FieldValue> row = {{"Name", Bytes(5, 'x')}, {"Age", i}};
    (void)t->InsertRow(row);
  }
  // Taken after the inserts, so that cut 0 is the commit's own first operation: with 12 operations
  // already done, cut 3 arms the loss at 15.
  const uint64_t start = disk.Ops();
  if (cut >= 0) disk.ArmPowerLoss(start + static_cast<uint64_t>(cut));
  (void)core::CommitDirty(*f, *h);
  return disk.Ops() - start;
}

std::vector<uint8_t> PendingLogImage(const std::vector<uint8_t>& ref, uint64_t rows) {
  core::FaultDisk probe(ref);
  // A count of 0 also stands for an unreadable header or no table "t"; the loop then never runs
  // and the result is empty.
  const uint64_t ops = CommitSampleRows(probe, rows, -1);
  // The test comes before the decrement, so 3 operations try the cuts 2, 1 and 0.
  for (uint64_t cut = ops; cut-- > 0;) {
    // Each cut starts from the untouched reference bytes, since the run before it changed its own
    // disk.
    core::FaultDisk disk(ref);
    CommitSampleRows(disk, rows, int64_t(cut));
    disk.Crash({});
    std::vector<uint8_t> b = disk.Durable();
    const core::HeaderPage h = core::HeaderPage::Decode(
        std::span<const uint8_t, core::PageSize4K>(b.data(), core::PageSize4K));
    if (h.FirstWALPage != 0 &&
        b[core::PageOffset(h.FirstWALPage, page::PageSize) + core::walCommittedOff] != 0) {
      return b;
    }
  }
  return {};
}

}  // namespace vexa::testutil
