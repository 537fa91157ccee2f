// Time series: readings keyed by their time, committed in the background, read back
// by time range.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <vexa/vexa.h>

// Embedding vexa::TimeSeriesModel gives the record the time column "_ts" (field TS)
// and makes its table time-indexed: rows are kept in time order.
struct Reading : vexa::TimeSeriesModel {
  int32_t Sensor = 0;
  int64_t MilliCelsius = 0;
};
VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Sensor, "4byte"), (MilliCelsius, "8byte"));

[[noreturn]] void fail(const vexa::Error& e) {
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  std::exit(1);
}

int main() {
  std::filesystem::remove("timeseries.db");  // start afresh on every run
  auto db = vexa::DB::Open("timeseries.db");
  if (!db) fail(db.error());
  // Commit on their own: 200 ms after the last write, or once 500 pages are cached.
  (*db)->SetAutoCommitDelay(std::chrono::milliseconds(200));
  (*db)->SetDirtyThreshold(500);

  auto readings = vexa::UseTable<Reading>(**db, "readings");
  if (!readings) fail(readings.error());

  // One reading a second for a day, from 1 January 2026 00:00 UTC (Unix seconds).
  const uint64_t start = 1767225600;
  for (uint64_t i = 0; i < 86400; ++i) {
    Reading r;
    r.TS = start + i;
    r.Sensor = static_cast<int32_t>(i % 4);
    r.MilliCelsius = 20000 + static_cast<int64_t>(i % 600) * 10;
    if (auto ok = readings->Insert(r); !ok) fail(ok.error());
  }

  // The reading at one time, and the readings of one minute at noon: the time index
  // reads only the data pages that can hold that minute.
  auto at = readings->Get(start + 3600);
  if (!at) fail(at.error());
  if (*at)
    std::printf("01:00:00 sensor %d: %lld m°C\n", (*at)->Sensor, (long long)(*at)->MilliCelsius);

  const uint64_t noon = start + 12 * 3600;
  auto minute = readings->Query().Where("TS", ">=", noon).Where("TS", "<", noon + 60).All();
  if (!minute) fail(minute.error());
  int64_t sum = 0;
  for (const Reading& r : *minute) sum += r.MilliCelsius;
  std::printf("12:00 minute: %zu readings, mean %.1f m°C\n", minute->size(),
              minute->empty() ? 0.0 : double(sum) / double(minute->size()));

  auto warm = readings->Query().Where("MilliCelsius", ">=", 25900).Count();
  if (!warm) fail(warm.error());
  std::printf("readings at 25.9 °C or more: %lld\n", (long long)*warm);

  // Close commits what the timer has not committed yet.
  if (auto ok = (*db)->Close(); !ok) fail(ok.error());
}
