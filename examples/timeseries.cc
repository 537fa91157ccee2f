// Time series: readings keyed by their time, committed in the background, read back
// by time range.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <vexa/vexa.h>

// Embedding vexa::TimeSeriesModel gives the record the time column "_ts" (field TS)
// and makes its table time-indexed: queries return rows in time order. A double
// field is a float64 column: the reading comes back exactly as it went in.
struct Reading : vexa::TimeSeriesModel {
  int32_t Sensor = 0;
  double Celsius = 0;
};
VEXA_MODEL(Reading, vexa::base<vexa::TimeSeriesModel>, (Sensor, "4byte"), (Celsius, "float64"));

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
    r.Celsius = 20.0 + static_cast<double>(i % 600) * 0.01;
    if (auto ok = readings->Insert(r); !ok) fail(ok.error());
  }

  // The reading at one time, and the readings of one minute at noon, in time order:
  // the time index reads only the data pages that can hold that minute, and the
  // minute's rows are sorted by time.
  auto at = readings->Get(start + 3600);
  if (!at) fail(at.error());
  if (*at) std::printf("01:00:00 sensor %d: %.2f °C\n", (*at)->Sensor, (*at)->Celsius);

  const uint64_t noon = start + 12 * 3600;
  auto minute = readings->Query().Where("TS", ">=", noon).Where("TS", "<", noon + 60).All();
  if (!minute) fail(minute.error());
  double sum = 0;
  for (const Reading& r : *minute) sum += r.Celsius;
  std::printf("12:00 minute: %zu readings from %+llds, mean %.3f °C\n", minute->size(),
              minute->empty() ? 0LL : (long long)(minute->front().TS - noon),
              minute->empty() ? 0.0 : sum / double(minute->size()));

  auto warm = readings->Query().Where("Celsius", ">=", 25.9).Count();
  if (!warm) fail(warm.error());
  std::printf("readings at 25.9 °C or more: %lld\n", (long long)*warm);

  // Close commits what the timer has not committed yet.
  if (auto ok = (*db)->Close(); !ok) fail(ok.error());
}
