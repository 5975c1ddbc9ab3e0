// The TrvxS program while it polls a simulated Q1 UPS once a second: resident memory and the
// CPU it uses when nothing happens. It runs headless on the protocol's fixed server port,
// so no other server may run meanwhile.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/registry_store.h"
#include "server/app/server_config.h"
#include "tools/upsim/upsim_process.h"

namespace {

// VmRSS in KiB from /proc/<pid>/status.
long RssKib(qint64 pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matching from position 0 finds only a line that starts with the label, and the number starts
    // after its six characters. std::stol skips the padding and stops at the unit, so "VmRSS:
    // 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when the status file cannot be opened, as for a process that is gone, or has no VmRSS
  // line.
  return -1;
}

// User + system clock ticks from /proc/<pid>/stat.
long CpuTicks(qint64 pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses as the second field and may hold spaces or a ')'
  // itself, so the fixed fields are counted from the last ')'.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // `i` is the field number in the kernel's own count: the text after the name starts with field
  // 3, the state. Fields 14 and 15 are the user and system ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

void BM_ServerFootprintPollingQ1(benchmark::State& state) {
#ifndef TRVXS_PATH
  state.SkipWithError("TrvxS not built");
  return;
#else
  // Declared first, so it is destroyed last: the simulator and the server are gone before their
  // folder is removed, on the early returns as well.
  QTemporaryDir dir;
  trvx::upsim::UpsimProcess ups;
  std::string error;
  if (!ups.Start({"--protocol", "q1"}, &error)) {
    state.SkipWithError(("upsim: " + error).c_str());
    return;
  }
  std::string registry = dir.filePath("registry").toStdString();
  trvx::platform::RegistryStore store(registry);
  // The registry ties the simulator's terminal to COM4, which is the port the configuration below
  // selects with nPort = 4.
  store.SetString(trvx::platform::kSerialCommKey, ups.PtyPath(), "COM4");
  store.SetString(trvx::platform::kProductKey, "sUpsServerPath", dir.path().toStdString());
  trvx::ServerConfig c;
  c.nPort = 4;
  trvx::SaveServerConfig(dir.filePath("TrvxS.cfg").toStdString(), c);
  QDir().mkpath(dir.filePath("run"));

  QProcess server;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TRVX_REGISTRY", QString::fromStdString(registry));
  env.insert("TRVX_HEADLESS", "1");
  env.insert("TRVX_RUNTIME_DIR", dir.filePath("run"));
  server.setProcessEnvironment(env);
  server.start(QStringLiteral(TRVXS_PATH), {});
  if (!server.waitForStarted(10000)) {
    state.SkipWithError("TrvxS did not start");
    return;
  }
  // Settled once the Q1 driver has polled a few times.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int polls = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Counted afresh on each pass over the list returned, so a total is not carried from one pass
    // to the next.
    polls = 0;
    for (const std::string& r : ups.Requests()) polls += r == "Q1\r";
    if (polls >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (polls < 3 || server.state() != QProcess::Running) {
    state.SkipWithError("TrvxS did not reach the UPS (is port 8881 free?)");
    return;
  }
  const long hz = sysconf(_SC_CLK_TCK);
  for (auto _ : state) {
    long before = CpuTicks(server.processId());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long used = CpuTicks(server.processId()) - before;
    state.SetIterationTime(seconds);
    // Ticks divided by `hz` are CPU seconds. With 100 ticks a second, 5 ticks over 10 seconds are
    // 0.05 s, or 0.5 percent; one tick is 0.1 percent, which is why the window is this long.
    state.counters["cpu_percent"] = 100.0 * (static_cast<double>(used) / hz) / seconds;
    state.counters["rss_kib"] = static_cast<double>(RssKib(server.processId()));
  }
  server.terminate();
  server.waitForFinished(10000);
#endif
}
// A single iteration keeps the library from repeating the ten-second window, and the counters are
// overwritten by each pass anyway. Manual time makes it report the measured window without the
// start-up.
BENCHMARK(BM_ServerFootprintPollingQ1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
