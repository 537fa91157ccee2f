// Memory while reading a large table: Query::ForEach (one batch of records at a
// time) against All (every record in a vector). Builds a table of N records (the
// dirty-threshold benchmark's record; 1,000,000 by default), then reads it both
// ways and reports the peak of the heap in use above what it was before the read
// (glibc mallinfo2, sampled every 64 records and at the end), with the page cache
// held to 256 clean pages so that it weighs the same in both reads.
// Run: build/bin/vexa_stream_memory [N] [DBFILE]   (the file is removed first)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <vexa/vexa.h>
#include "src/db/database.h"
#include "src/model/internal_access.h"
#include "testutil/model_records.h"

namespace {

using vexa::testutil::Record;

// Bytes in use in the heap: the arenas' blocks and the blocks glibc maps on their
// own (those of 128 KB and more by default, such as a large vector of records).
size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

template <class T>
T Must(vexa::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void Must(vexa::Result<void> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    std::exit(1);
  }
}

struct Reading {
  size_t records = 0;
  size_t peakBytes = 0;  // heap in use above the start, at its highest
  double seconds = 0;
};

template <class Read>
Reading Measure(Read read) {
  Reading m;
  const size_t base = HeapInUse();
  const auto t0 = std::chrono::steady_clock::now();
  read([&](const Record&) {
    if (++m.records % 64 == 0) m.peakBytes = std::max(m.peakBytes, HeapInUse() - base);
  });
  m.peakBytes = std::max(m.peakBytes, HeapInUse() - base);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return m;
}

void Print(const char* how, const Reading& m) {
  std::printf("%-8s %9zu records  peak heap %10.1f KB  %6.2f s\n", how, m.records,
              double(m.peakBytes) / 1024, m.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string path = argc > 2 ? argv[2] : "stream_memory.db";
  std::filesystem::remove(path);
  auto db = Must(vexa::DB::Open(path));
  vexa::internal::Core(*db).SetCacheSize(256);
  auto table = Must(vexa::UseTable<Record>(*db));
  for (long i = 0; i < n; i++) {
    Record r;
    r.Name = "name" + std::to_string(i % 1000);
    r.Age = i % 100;
    r.Score = i;
    Must(table.Insert(r));
  }
  Must(db->Commit());

  const vexa::Query<Record> q = table.Query();
  Print("ForEach", Measure([&](auto visit) { Must(q.ForEach(visit)); }));
  Print("Rows", Measure([&](auto visit) {
          auto rows = q.Rows();
          for (const Record& r : rows) visit(r);
          Must(rows.Status());
        }));
  Print("All", Measure([&](auto visit) {
          for (const Record& r : Must(q.All())) visit(r);
        }));
  Must(db->Close());
  std::filesystem::remove(path);
}
