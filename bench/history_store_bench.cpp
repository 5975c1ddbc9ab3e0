// The power history at steady state: one UPS recorded for ten years, then the file's size
// and the history queries a dashboard makes (30 days and 10 years, 2,000 points).
//
// The history is written through the store itself with a clock that runs as fast as the
// writing: a pass a second for the last 48 hours (the raw samples), a pass every 10 s
// before that for 90 days (every minute gets its minimum/average/maximum), and a pass every
// 5 minutes for the ten years before (every hour gets its row). Readings wander as a real
// UPS's do (mains noise, a daily load curve, a weekly five-minute outage), three events-log
// lines a day. HISTORY_BENCH_DIR keeps the generated folder for the next run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/clock.h"
#include "web/history/derive.h"
#include "web/history/store.h"

namespace {

constexpr int64_t kDay = 86400;
constexpr time_t kNow = 2'000'000'000;  // 2033-05-18
const history::EntryInfo kUps{"10.0.0.5", "Server room", "Building A, rack 4"};

class Generator {
 public:
  history::Sample Pass(int64_t t, bool onBattery) {
    history::Sample s;
    s.time = t;
    s.state = onBattery ? 1 : 0;
    trvx::Readings& r = s.readings;
    mains_ = std::clamp(mains_ + noise_(rng_), 2150.0, 2450.0);
    const double daily = 0.5 + 0.4 * std::sin(static_cast<double>(t % kDay) / kDay * 2 * M_PI);
    const double watts = 250 + 400 * daily + jitter_(rng_) * 15;
    r.wInputVoltage = static_cast<int16_t>(onBattery ? 0 : mains_);
    r.wOutputVoltage = static_cast<int16_t>(2300 + jitter_(rng_) * 3);
    r.dwOutputPower = static_cast<int32_t>(watts);
    r.wOutputCurrent = static_cast<int16_t>(watts / 23);
    r.wLoad = static_cast<int16_t>(watts / 10);
    r.wBatteryVoltage =
        static_cast<int16_t>(onBattery ? 2600 - (t % 300) : 2720 + jitter_(rng_) * 2);
    r.dwAutonomy = onBattery ? static_cast<int32_t>(100 - (t % 300) / 10) : 100;
    r.nBatteryCondition = 0;
    r.nBatteryLow = 0;
    r.nStatus = static_cast<int8_t>(onBattery ? 1 : 0);
    r.wDiagnostic = 0;
    return s;
  }

 private:
  std::mt19937 rng_{42};
  std::normal_distribution<double> noise_{0, 4};
  std::normal_distribution<double> jitter_{0, 1};
  double mains_ = 2300;
};

// A five-minute outage every week, on Mondays at 03:00.
bool OnBattery(int64_t t) { return t % (7 * kDay) >= 3 * 3600 && t % (7 * kDay) < 3 * 3600 + 300; }

std::string Folder() {
  if (const char* keep = std::getenv("HISTORY_BENCH_DIR")) {
    std::filesystem::create_directories(keep);
    return keep;
  }
  static std::string made;
  if (made.empty()) {
    char tmpl[] = "/tmp/trvx-history-bench-XXXXXX";
    made = ::mkdtemp(tmpl);
  }
  return made;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Writes the ten years once per folder.
const std::string& Generated() {
  static std::string path;
  if (!path.empty()) return path;
  const std::string folder = Folder();
  path = folder + "/history.db";
  if (FileSize(path) > 0) return path;
  trvx::platform::ManualClock clock(1'000'000, kNow - 3653 * kDay);
  auto store = history::Store::Open(folder, clock);
  Generator gen;
  struct Phase {
    int64_t until, step, flushEvery;
  };
  const Phase phases[] = {
      {kNow - 90 * kDay, 300, kDay}, {kNow - 2 * kDay, 10, 3600}, {kNow, 1, 600}};
  int64_t t = (kNow - 3653 * kDay) / 3600 * 3600, lastFlush = t, lastEvent = t;
  for (const Phase& p : phases) {
    for (; t < p.until; t += p.step) {
      clock.SetWallTime(t);
      const bool battery = OnBattery(t);
      store->AddSample(kUps, gen.Pass(t, battery));
      // Sparse passes count no energy (their steps are too long); a second pass at each
      // hour gives every hour its energy row, as a real ten years has.
      if (p.step > history::kMaxStepSeconds && t % 3600 == 0) {
        store->AddSample(kUps, gen.Pass(t + 1, battery));
      }
      if (t - lastEvent >= kDay / 3) {
        history::Event e;
        e.code = battery ? 1 : 0;
        e.state = battery ? 1 : 0;
        e.text = "18 May 2033 03:00 - Server room: Mains failure";
        e.stored = "\r\n0A0000051118.05.2033 03:00 - Server room:  ";
        store->AddEvent(kUps, e);
        lastEvent = t;
      }
      if (t - lastFlush >= p.flushEvery) {
        store->Flush();
        lastFlush = t;
      }
    }
  }
  clock.SetWallTime(kNow);
  store->Flush();
  store.reset();  // the last connection's close folds the write-ahead log into the file
  return path;
}

// The file at steady state, per UPS. Goal: at most 25 MB.
void BM_StoragePerUpsTenYears(benchmark::State& state) {
  const std::string& path = Generated();
  for (auto _ : state) benchmark::DoNotOptimize(FileSize(path));
  state.counters["MB_per_UPS"] = static_cast<double>(FileSize(path)) / 1e6;
  state.counters["wal_MB"] = static_cast<double>(FileSize(path + "-wal")) / 1e6;
}
BENCHMARK(BM_StoragePerUpsTenYears)->Iterations(1)->Unit(benchmark::kMillisecond);

// The history a dashboard asks for. Goals: 30 days within 100 ms, 10 years within 300 ms.
void BM_HistoryQuery(benchmark::State& state) {
  const std::string& path = Generated();
  trvx::platform::ManualClock clock(1'000'000, kNow);
  auto store = history::Store::Open(std::filesystem::path(path).parent_path().string(), clock);
  const int64_t days = state.range(0);
  size_t rows = 0;
  for (auto _ : state) {
    const history::History h = store->Query(kUps.key, kNow - days * kDay, kNow, 2000);
    rows = h.rows.size();
    benchmark::DoNotOptimize(h);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_HistoryQuery)->Arg(30)->Arg(3650)->Unit(benchmark::kMillisecond);

// What the outages, energy and events pages ask for over the whole ten years.
void BM_TenYearsOfOutagesEnergyEvents(benchmark::State& state) {
  const std::string& path = Generated();
  trvx::platform::ManualClock clock(1'000'000, kNow);
  auto store = history::Store::Open(std::filesystem::path(path).parent_path().string(), clock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->Outages(kUps.key, kNow - 3650 * kDay, kNow));
    benchmark::DoNotOptimize(
        store->Energy(kUps.key, kNow - 3650 * kDay, kNow, history::EnergyStep::kMonth));
    benchmark::DoNotOptimize(store->Events(kNow - 30 * kDay, kNow));
  }
}
BENCHMARK(BM_TenYearsOfOutagesEnergyEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
