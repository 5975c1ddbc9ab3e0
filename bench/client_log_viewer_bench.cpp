// The events log viewer on a one-million-line log: the time until the first rows can be
// shown (reading and indexing the file, building the rows in view, painting the list
// once), scrolling a page at a time through the whole range, and the memory the viewer
// holds against the size of the file (counter "held/file", which must stay below 2).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench/million_line_log.h"
#include "client/events/event_log.h"
#include "client/events/event_log_index.h"
#include "client/events/ui/event_log_dlg.h"
#include "common/string_table.h"
#include "resources/catalogues.h"

namespace {

constexpr int kLines = trvx::bench::kLogLines;

const std::string& LogFolder() { return trvx::bench::MillionLineLogFolder("viewerbench"); }

double FileBytes() {
  return static_cast<double>(std::filesystem::file_size(LogFolder() + "/TrvxC.log"));
}

// Resident memory of the process in bytes.
double ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

void SetUp() {
  static int argc = 1;
  static char name[] = "client_log_viewer_bench";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    new QApplication(argc, argv);
  }
  static const bool loaded = trvx::Strings().LoadCatalogue(trvx::res::TrvxCPolish());
  (void)loaded;
  LogFolder();
}

// Reading and indexing the whole file, then the 40 rows a viewer shows first.
void OpenIndex(benchmark::State& state) {
  SetUp();
  trvx::CEventLog log(LogFolder());
  log.SetNotice([](const std::string&) {});
  const uint32_t id = static_cast<uint32_t>(state.range(0));
  trvx::EventLogIndex index;
  for (auto _ : state) {
    index.Load(log, id);
    for (size_t i = 0; i < 40 && i < index.Size(); ++i) {
      benchmark::DoNotOptimize(index.Row(i).text.data());
    }
  }
  state.counters["rows"] = static_cast<double>(index.Size());
  state.counters["held/file"] = static_cast<double>(index.MemoryBytes()) / FileBytes();
}
BENCHMARK(OpenIndex)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond);

// The whole way a person waits for until the first rows show: the viewer's list reads
// the log, indexes its newest lines and paints once. The older lines follow in slices.
void OpenAndPaintList(benchmark::State& state) {
  SetUp();
  trvx::CEventLog log(LogFolder());
  log.SetNotice([](const std::string&) {});
  trvx::ui::CEventLogList list;
  list.resize(640, 400);
  QImage image(list.size(), QImage::Format_ARGB32);
  const double before = ResidentBytes();
  for (auto _ : state) {
    list.Load(log, 0);
    list.render(&image);
  }
  state.counters["first_rows"] = list.Count();
  list.FinishLoading();
  state.counters["rows"] = list.Count();
  state.counters["held/file"] = static_cast<double>(list.Index().MemoryBytes()) / FileBytes();
  state.counters["rss_growth/file"] = (ResidentBytes() - before) / FileBytes();
}
BENCHMARK(OpenAndPaintList)->Unit(benchmark::kMillisecond);

// One page down and one paint, at random places over the whole log: the cost of a
// scroll step wherever the user drags the bar to.
void ScrollAndPaint(benchmark::State& state) {
  SetUp();
  trvx::CEventLog log(LogFolder());
  log.SetNotice([](const std::string&) {});
  trvx::ui::CEventLogList list;
  list.resize(640, 400);
  list.Load(log, 0);
  list.FinishLoading();
  QImage image(list.size(), QImage::Format_ARGB32);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> at(0, list.Count() - 1);
  for (auto _ : state) {
    list.verticalScrollBar()->setValue(at(rng));
    list.render(&image);
  }
}
BENCHMARK(ScrollAndPaint)->Unit(benchmark::kMicrosecond);

// One slice of the indexing that runs between the viewer's paints: the longest the event
// loop waits on the rest of the log.
void IndexSlice(benchmark::State& state) {
  SetUp();
  trvx::CEventLog log(LogFolder());
  log.SetNotice([](const std::string&) {});
  trvx::EventLogIndex index;
  for (auto _ : state) {
    state.PauseTiming();
    index.Read(log, 0);
    index.IndexMore(500'000);  // the slice is timed in the middle of the file
    state.ResumeTiming();
    index.IndexMore(50'000);
  }
}
BENCHMARK(IndexSlice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
