// Microbenchmarks of the pieces of one insert (Google Benchmark):
//   BM_ValueConversion   the benchmark record into its four column values
//   BM_RowEncoding       four column values into an encoded row
//   BM_PageSaveRead      one 16 KB page saved into and read back from the cache
//   BM_TreeInsert        one row through the primary index (tree and data page)
//   BM_FetchByKey        one row by primary key through a PrimaryRowReader (each
//                        fetch of an index read, and Get): no heap allocation
//   BM_ModelInsert       one record through the model layer into a database file
//                        (commits at the default dirty threshold included; the
//                        records are made before the timing)
//   BM_CoreInsert        the same row through the core table, already converted
// Each reports allocs: heap allocations per iteration (operator new, counted by
// this program).
// Run: build/bin/vexa_hot_paths [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <vexa/db.h>
#include <vexa/table.h>
#include "bench/count_allocations.h"
#include "demo/dirty_threshold_test/trial.h"
#include "src/catalog/stored_table.h"
#include "src/catalog/table_page.h"
#include "src/db/database.h"
#include "src/index/primary_handler.h"
#include "src/index/registry.h"
#include "src/model/convert.h"
#include "src/model/internal_access.h"
#include "src/storage/buffer_pool.h"
#include "src/util/endian.h"

namespace {

using dirty_threshold::Record;

// Reports the heap allocations per iteration since `from` as the counter "allocs".
void reportAllocations(benchmark::State& state, uint64_t from) {
  const double n = static_cast<double>(bench::AllocationCount() - from);
  state.counters["allocs"] =
      state.iterations() > 0 ? n / static_cast<double>(state.iterations()) : 0;
}

// Pages held in a BufferPool with no file behind it: what the storage core sees
// between two commits.
class PoolPages {
 public:
  PoolPages()
      : pool_(
            vexa::pool::DefaultCachePages,
            [](uint32_t, std::span<uint8_t>) -> vexa::Result<void> {
              return vexa::Fail(vexa::util::ErrEOF);
            },
            [](uint32_t, std::span<const uint8_t>) -> vexa::Result<void> { return {}; }),
        handle_{std::make_shared<vexa::pool::PoolPages>(
            pool_, [this] { return next_++; }, [](uint32_t) {})} {}
  const vexa::page::HandleDb& Handle() const { return handle_; }
  vexa::pool::BufferPool& Pool() { return pool_; }

 private:
  vexa::pool::BufferPool pool_;
  vexa::page::HandleDb handle_;
  uint32_t next_ = 2;
};

const vexa::ModelInfo& RecordModel() {
  static const vexa::ModelInfo m = *vexa::ParseModel(vexa::TypeOf<Record>());
  return m;
}

// The column values of benchmark record `i`, converted as an insert converts them.
std::vector<vexa::types::FieldValue> RecordValues(int i) {
  const vexa::ModelInfo& m = RecordModel();
  std::vector<vexa::ColumnSource> plan = vexa::planColumns(m, *m.StructType, nullptr, nullptr);
  std::vector<vexa::types::FieldValue> values;
  Record r;
  dirty_threshold::FillRecord(r, i);
  vexa::fillFieldValues(plan, &r, values);
  return values;
}

void BM_ValueConversion(benchmark::State& state) {
  const vexa::ModelInfo& m = RecordModel();
  std::vector<vexa::ColumnSource> plan = vexa::planColumns(m, *m.StructType, nullptr, nullptr);
  std::vector<vexa::types::FieldValue> out;
  Record r;
  dirty_threshold::FillRecord(r, 12345);
  const uint64_t allocFrom = bench::AllocationCount();
  for (auto _ : state) {
    vexa::fillFieldValues(plan, &r, out);
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, allocFrom);
}
BENCHMARK(BM_ValueConversion);

void BM_RowEncoding(benchmark::State& state) {
  PoolPages pages;
  vexa::core::TablePage catalog(pages.Handle());
  (void)catalog.InitHeader(pages.Handle().NewPage());
  vexa::core::Table* t = *catalog.Create("test", RecordModel().CoreFields);
  const std::vector<vexa::types::FieldValue> values = RecordValues(12345);
  const uint64_t allocFrom = bench::AllocationCount();
  for (auto _ : state) {
    auto row = t->serializeRow(values);
    benchmark::DoNotOptimize(row->data());
  }
  reportAllocations(state, allocFrom);
}
BENCHMARK(BM_RowEncoding);

void BM_PageSaveRead(benchmark::State& state) {
  PoolPages pages;
  vexa::page::Buffer img = vexa::page::NewBuffer();
  vexa::page::Buffer back = vexa::page::NewBuffer();
  uint32_t id = 2;
  const uint64_t allocFrom = bench::AllocationCount();
  for (auto _ : state) {
    img[100] = static_cast<uint8_t>(id);
    (void)pages.Handle().SavePage(id, img);
    (void)pages.Handle().ReadPage(id, back);
    benchmark::DoNotOptimize(back.data());
    if (++id == 1002) id = 2;
  }
  reportAllocations(state, allocFrom);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * vexa::page::PageSize);
}
BENCHMARK(BM_PageSaveRead);

void BM_TreeInsert(benchmark::State& state) {
  PoolPages pages;
  vexa::index::PrimaryHandler handler;
  uint32_t root = 0;
  std::vector<uint8_t> row(1 + 8 + 32 + 8 + 8, 7);
  uint64_t pk = 0;
  const uint64_t allocFrom = bench::AllocationCount();
  for (auto _ : state) {
    pk++;
    auto r = handler.Insert(pages.Handle(), root, {}, pk, row, 0);
    benchmark::DoNotOptimize(r);
    // Keep the pool from growing without bound: start a fresh tree now and then.
    if (pk % 200000 == 0) {
      state.PauseTiming();
      pages.Pool().BeginCommit();
      pages.Pool().EndCommit(true);
      root = 0;
      state.ResumeTiming();
    }
  }
  reportAllocations(state, allocFrom);
}
BENCHMARK(BM_TreeInsert);

void BM_FetchByKey(benchmark::State& state) {
  PoolPages pages;
  vexa::index::PrimaryHandler handler;
  uint32_t root = 0;
  std::vector<uint8_t> row(1 + 8 + 32 + 8 + 8, 7);
  constexpr uint64_t kRows = 200000;
  for (uint64_t pk = 1; pk <= kRows; ++pk)
    (void)handler.Insert(pages.Handle(), root, {}, pk, row, 0);
  uint64_t pk = 1;
  const uint64_t allocFrom = bench::AllocationCount();
  for (auto _ : state) {
    vexa::index::PrimaryRowReader reader(pages.Handle(), root);
    auto found = reader.Find(pk);
    benchmark::DoNotOptimize(found);
    pk = (pk * 6364136223846793005u + 1442695040888963407u) % kRows + 1;  // keys spread
  }
  reportAllocations(state, allocFrom);
}
BENCHMARK(BM_FetchByKey);

// A database file with the benchmark's table, opened as the benchmark opens it (the
// default dirty threshold), removed when done.
class BenchFile {
 public:
  explicit BenchFile(benchmark::State& state) {
    std::filesystem::remove(kPath);
    auto db = vexa::DB::Open(kPath);
    if (!db) {
      state.SkipWithError(db.error().Text().c_str());
      return;
    }
    db_ = std::move(*db);
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    auto tbl = vexa::UseTable<Record>(*db_, "test");
    if (!tbl) {
      state.SkipWithError(tbl.error().Text().c_str());
      return;
    }
    table_.emplace(std::move(*tbl));
  }
  ~BenchFile() {
    if (db_) (void)db_->Close();
    std::filesystem::remove(kPath);
  }
  // Null when the file could not be set up (the benchmark was skipped).
  vexa::Table<Record>* Table() { return table_ ? &*table_ : nullptr; }

 private:
  static constexpr const char* kPath = "vexa_hot_paths.db";
  std::unique_ptr<vexa::DB> db_;
  std::optional<vexa::Table<Record>> table_;
};

// Records 1..n of the benchmark, made before the timing so that formatting their
// names is not measured.
std::vector<Record> Records(int n) {
  std::vector<Record> out(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) dirty_threshold::FillRecord(out[static_cast<size_t>(i)], i + 1);
  return out;
}

void BM_ModelInsert(benchmark::State& state) {
  BenchFile file(state);
  vexa::Table<Record>* tbl = file.Table();
  if (tbl == nullptr) return;
  std::vector<Record> records = Records(4096);
  size_t i = 0;
  const uint64_t allocFrom = bench::AllocationCount();
  for (auto _ : state) {
    Record& r = records[i++ & 4095];
    r.ID = 0;  // the key is assigned by the insert
    auto ok = tbl->Insert(r);
    benchmark::DoNotOptimize(ok);
  }
  reportAllocations(state, allocFrom);
}
BENCHMARK(BM_ModelInsert);

// The same rows through the core table: what BM_ModelInsert costs beyond the model
// layer's conversion.
void BM_CoreInsert(benchmark::State& state) {
  BenchFile file(state);
  vexa::Table<Record>* tbl = file.Table();
  if (tbl == nullptr) return;
  vexa::core::Table& t = vexa::internal::CoreTable(*tbl);
  std::vector<vexa::types::FieldValue> values = RecordValues(1);
  const uint64_t allocFrom = bench::AllocationCount();
  for (auto _ : state) {
    auto ok = t.InsertRow(values, [&](uint64_t pk) { values[0].Value = pk; });
    benchmark::DoNotOptimize(ok);
  }
  reportAllocations(state, allocFrom);
}
BENCHMARK(BM_CoreInsert);

}  // namespace

BENCHMARK_MAIN();
