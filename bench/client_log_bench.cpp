// Reading the events log: LoadInto over a one-million-line log (all lines, and the lines
// of one UPS) against `grep -c` of one identifier on the same file, the floor any reader
// of the whole file can reach.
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

void GrepCount(benchmark::State& state) {
  const std::string path = LogFolder() + "/TrvxC.log";
  for (auto _ : state) {
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("grep"), const_cast<char*>("-c"),
                    const_cast<char*>("00000007"), const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawnp(&pid, "grep", &actions, nullptr, argv, environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
}
BENCHMARK(GrepCount)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
