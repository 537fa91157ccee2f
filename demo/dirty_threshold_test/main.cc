// Dirty-threshold benchmark: how the page cache's dirty-page threshold affects
// insert speed and file size.
//
// Five trials, one per threshold. Each removes and recreates
// "dirty_threshold_test.db" in the working directory, switches the auto-commit
// timer off (commits come only from the threshold), inserts 50,000 records through
// the model layer and prints one line. The last trial's file stays behind.
// An error closes the trial's database and stops the program with the error's text
// on standard error and status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <vexa/db.h>
#include <vexa/table.h>
#include "demo/dirty_threshold_test/trial.h"

namespace {

using dirty_threshold::Record;

[[noreturn]] void stop(const vexa::Error& err) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  std::exit(1);
}

void testDirtyThreshold(int threshold, int rows) {
  std::error_code ignored;
  std::filesystem::remove(dirty_threshold::kDBPath, ignored);

  vexa::Result<std::unique_ptr<vexa::DB>> opened = vexa::DB::Open(dirty_threshold::kDBPath);
  if (!opened) stop(opened.error());
  vexa::DB& db = **opened;
  // From here on the database is closed when the trial ends, also on an error.
  auto closeAndStop = [&](const vexa::Error& err) {
    (void)db.Close();
    stop(err);
  };

  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  db.SetDirtyThreshold(threshold);

  vexa::Result<vexa::Table<Record>> tbl = vexa::UseTable<Record>(db, dirty_threshold::kTableName);
  if (!tbl) closeAndStop(tbl.error());

  auto start = std::chrono::steady_clock::now();
  Record r;
  for (int i = 1; i <= rows; i++) {
    dirty_threshold::FillRecord(r, i);
    if (vexa::Result<void> ok = tbl->Insert(r); !ok) closeAndStop(ok.error());
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Measured before Close: the final commit's pages are not counted.
  std::error_code sizeErr;
  uintmax_t size = std::filesystem::file_size(dirty_threshold::kDBPath, sizeErr);
  std::optional<uintmax_t> fileSize;
  if (!sizeErr) fileSize = size;
  std::fputs(dirty_threshold::ResultLine(threshold, rows, elapsed, fileSize).c_str(), stdout);
  (void)db.Close();
}

}  // namespace

int main() {
  std::puts("==============================================");
  std::puts("  DirtyThreshold 脏页阈值性能对比测试");
  std::puts("==============================================\n");
  std::printf("测试场景: 插入 %d 行数据（禁用防抖，仅靠脏页阈值）\n\n", dirty_threshold::kRows);
  for (int threshold : dirty_threshold::kThresholds) {
    testDirtyThreshold(threshold, dirty_threshold::kRows);
  }
  std::puts("\n说明:");
  std::puts("  - 阈值越小 → Commit 越频繁 → 磁盘 I/O 越多 → 性能越差");
  std::puts("  - 阈值越大 → 内存占用越高 → Commit 次数越少 → 性能越好");
  std::puts("  - 2000 页 (32MB) 是性能和内存的平衡点");
  return 0;
}
