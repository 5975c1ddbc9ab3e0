// The NUT protocol front of TrvxS against NUT's own upsd (with dummy-ups behind it), asked
// the same questions side by side: GET VAR and LIST VAR, by one synchronous client over one
// connection each, in alternating batches so that load on the machine hits both alike.
// Per server: replies per second, and the server's CPU time per reply (TrvxS: the CPU clock
// of the thread that runs its event loop; upsd: its process CPU clock). upsd and dummy-ups
// run as this user from a temporary folder on a loopback port, never from /etc/nut.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/nut_peer.h"
#include "bench/server_thread.h"

namespace {

using trvx::bench::CpuSeconds;
using trvx::bench::FreeTcpPort;
using trvx::bench::NutClient;
using trvx::bench::ServerThread;
using Clock = std::chrono::steady_clock;

struct Side {
  NutClient client;
  clockid_t cpu{};
  std::string request, last;
  double cpuSeconds = 0;
  Clock::duration time{};
  int64_t replies = 0;
  // One batch; false when an answer did not come.
  bool Batch(int n) {
    const auto t0 = Clock::now();
    const double c0 = CpuSeconds(cpu);
    for (int i = 0; i < n; ++i)
      if (client.Ask(request, last) == 0) return false;
    cpuSeconds += CpuSeconds(cpu) - c0;
    time += Clock::now() - t0;
    replies += n;
    return true;
  }
  double PerSecond() const {
    const double s = std::chrono::duration<double>(time).count();
    return s > 0 ? static_cast<double>(replies) / s : 0;
  }
  double CpuMicroseconds() const {
    return replies > 0 ? cpuSeconds * 1e6 / static_cast<double>(replies) : 0;
  }
};

void Compare(benchmark::State& state, bool list) {
  trvx::bench::NutPeer upsd;
  const uint16_t nutPort = FreeTcpPort();
  ServerThread trvxs(0, nutPort);
  if (!trvxs.Ok()) {
    state.SkipWithError("TrvxS's NUT front did not start");
    return;
  }
  Side ours, theirs;
  ours.cpu = trvxs.CpuClock();
  theirs.cpu = upsd.CpuClock();
  if (!ours.client.Connect(nutPort) || !upsd.Running() || !theirs.client.Connect(upsd.Port())) {
    state.SkipWithError("upsd (nut-server) is not installed or did not start");
    return;
  }
  if (list) {
    ours.request = "LIST VAR tarvex\n";
    ours.last = "END LIST VAR tarvex";
    theirs.request = "LIST VAR bench\n";
    theirs.last = "END LIST VAR bench";
  } else {
    ours.request = "GET VAR tarvex ups.status\n";
    theirs.request = "GET VAR bench ups.status\n";
  }
  // upsd answers "data stale" until dummy-ups has connected and given its first values.
  for (int i = 0; i < 50; ++i) {
    theirs.client.Ask("GET VAR bench ups.status\n", "");
    if (theirs.client.FirstLine().rfind("VAR ", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  constexpr int kBatch = 100;
  for (auto _ : state) {
    if (!ours.Batch(kBatch) || !theirs.Batch(kBatch)) {
      state.SkipWithError("a server stopped answering");
      return;
    }
  }
  state.counters["trvxs_per_s"] = ours.PerSecond();
  state.counters["upsd_per_s"] = theirs.PerSecond();
  state.counters["trvxs_cpu_us"] = ours.CpuMicroseconds();
  state.counters["upsd_cpu_us"] = theirs.CpuMicroseconds();
  state.counters["cpu_ratio"] =
      theirs.CpuMicroseconds() > 0 ? ours.CpuMicroseconds() / theirs.CpuMicroseconds() : 0;
}

void BM_NutGetVar(benchmark::State& state) { Compare(state, false); }
BENCHMARK(BM_NutGetVar)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NutListVar(benchmark::State& state) { Compare(state, true); }
BENCHMARK(BM_NutListVar)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
