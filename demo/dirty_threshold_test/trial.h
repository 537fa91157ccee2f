// The dirty-threshold benchmark's record and report line (shared by the program
// and its test).
#ifndef VEXA_DEMO_DIRTY_THRESHOLD_TEST_TRIAL_H_
#define VEXA_DEMO_DIRTY_THRESHOLD_TEST_TRIAL_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <vexa/model.h>

namespace dirty_threshold {

// The record every trial stores.
struct Record : vexa::BaseModel {
  std::string Name;
  int64_t Age = 0;
  int64_t Score = 0;
};
VEXA_MODEL(Record, vexa::base<vexa::BaseModel>, (Name, "32byte"), (Age, "8byte"), (Score, "8byte"));

inline constexpr const char* kDBPath = "dirty_threshold_test.db";
inline constexpr const char* kTableName = "test";
inline constexpr int kRows = 50000;
inline constexpr int kThresholds[] = {20, 100, 500, 2000, 5000};

// Row i of a trial (i from 1); its key is left 0 for the model layer to assign.
inline void FillRecord(Record& r, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "Emp%07d", i);
  r.ID = 0;
  r.Name = name;
  r.Age = i % 40 + 20;
  r.Score = int64_t{i} * 10;
}

// One trial's report line, line break included. Without a file size (it could not
// be read) the size column shows "?".
inline std::string ResultLine(int threshold, int rows, double seconds,
                              std::optional<uintmax_t> fileSize) {
  char size[32];
  if (fileSize) {
    std::snprintf(size, sizeof size, "%5.1f", static_cast<double>(*fileSize) / 1024 / 1024);
  } else {
    std::snprintf(size, sizeof size, "%5s", "?");
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "  DirtyThreshold=%4d页 (%5.1fMB) | 插入 %6d行 | 耗时: %6.2fs | 文件: %sMB\n",
                threshold, threshold * 16.0 / 1024, rows, seconds, size);
  return line;
}

}  // namespace dirty_threshold

#endif  // VEXA_DEMO_DIRTY_THRESHOLD_TEST_TRIAL_H_
