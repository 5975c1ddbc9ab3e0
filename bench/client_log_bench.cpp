// Reading the events log of one million lines: the viewer's load (the file read and indexed,
// the rows in view formatted), LoadInto (every row's text built, as the main window's list
// takes them), each for all lines and for the lines of one UPS, against `grep -c` of one
// identifier and `wc -l` on the same file, the floor any reader of the whole file can reach.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/million_line_log.h"
#include "client/events/event_log.h"
#include "client/events/event_log_index.h"
#include "common/string_table.h"
#include "resources/catalogues.h"

extern char** environ;

namespace {

constexpr int kLines = trvx::bench::kLogLines;

const std::string& LogFolder() { return trvx::bench::MillionLineLogFolder("logbench"); }

void SetUpTexts() {
  static const bool loaded = trvx::Strings().LoadCatalogue(trvx::res::TrvxCPolish());
  (void)loaded;
}

void LoadInto(benchmark::State& state) {
  SetUpTexts();
  trvx::CEventLog log(LogFolder());
  log.SetNotice([](const std::string&) {});
  const uint32_t id = static_cast<uint32_t>(state.range(0));
  std::vector<trvx::EventLogRow> rows;
  for (auto _ : state) {
    log.LoadInto(rows, id);
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(LoadInto)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond);

// What the events log viewer does before it shows anything: the whole file read and indexed
// (one buffer and one offset per line), then the texts of the rows in view (40) formatted.
void ViewerLoad(benchmark::State& state) {
  SetUpTexts();
  trvx::CEventLog log(LogFolder());
  log.SetNotice([](const std::string&) {});
  const uint32_t id = static_cast<uint32_t>(state.range(0));
  trvx::EventLogIndex index;
  for (auto _ : state) {
    index.Load(log, id);
    for (size_t i = 0; i < 40 && i < index.Size(); ++i)
      benchmark::DoNotOptimize(index.Row(i).text.data());
  }
  state.counters["rows"] = static_cast<double>(index.Size());
}
BENCHMARK(ViewerLoad)->Arg(0)->Arg(7)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs `argv` with its output read through a pipe to the end, as a reader of the count does.
// (With its output on /dev/null GNU grep -c stops at the first match, and measures nothing.)
void RunReadingOutput(char* const argv[]) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buffer[256];
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  if (started) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

void GrepCount(benchmark::State& state) {
  const std::string path = LogFolder() + "/TrvxC.log";
  char* argv[] = {const_cast<char*>("grep"), const_cast<char*>("-c"), const_cast<char*>("00000007"),
                  const_cast<char*>(path.c_str()), nullptr};
  for (auto _ : state) RunReadingOutput(argv);
}
BENCHMARK(GrepCount)->UseRealTime()->Unit(benchmark::kMillisecond);

void WcLines(benchmark::State& state) {
  const std::string path = LogFolder() + "/TrvxC.log";
  char* argv[] = {const_cast<char*>("wc"), const_cast<char*>("-l"), const_cast<char*>(path.c_str()),
                  nullptr};
  for (auto _ : state) RunReadingOutput(argv);
}
BENCHMARK(WcLines)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
