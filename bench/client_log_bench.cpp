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

#include "client/events/event_log.h"
#include "common/string_table.h"
#include "resources/catalogues.h"

extern char** environ;

namespace {

constexpr int kLines = 1'000'000;

// A log of ten UPS entries with every log code, written once for all benchmarks.
const std::string& LogFolder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/trvx-logbench-XXXXXX";
    static std::string dir = ::mkdtemp(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    std::ofstream out(dir + "/TrvxC.log", std::ios::binary);
    char line[160];
    for (int i = 0; i < kLines; ++i) {
      const int id = 1 + i % 10;
      const int code = i % 18;
      const int n = std::snprintf(
          line, sizeof line, "\r\n%08X%d%02d16.12.2026 %02d:%02d - Serwerownia %d [10.0.0.%d]:  %s",
          id, code % 10, code, (i / 60) % 24, i % 60, id, id, code == 14 ? "0x03" : "");
      out.write(line, n);
    }
    return dir;
  }();
  return folder;
}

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
