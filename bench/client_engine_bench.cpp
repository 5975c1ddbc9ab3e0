// The cost of one monitor pass (the once-a-second timer tick) with many UPS entries: a
// request datagram per entry to a loopback peer, the no-reply count, the executor's pass.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QUdpSocket>
#include <cstdlib>
#include <filesystem>

#include "client/core/monitor_controller.h"
#include "common/datagram_keys.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/registry_store.h"
#include "platform/shutdown.h"
#include "resources/catalogues.h"

namespace {

class NoShutdown final : public trvx::platform::SystemShutdown {
 public:
  bool Shutdown(bool) override { return false; }
};

class QuietView final : public trvx::MonitorView {
 public:
  void MessageBox(const std::string&, Icon) override {}
  trvx::WarnWindow* CreateWarning(trvx::CUPSConfig&, const trvx::platform::Clock&) override {
    return nullptr;
  }
};

// `withAddress` false: entries without a server address (no datagram leaves). `keyed`: every
// entry has a key, so each request is sealed under a fresh nonce.
void MonitorPass(benchmark::State& state, bool withAddress, bool keyed = false) {
  const size_t count = static_cast<size_t>(state.range(0));
  char tmpl[] = "/tmp/trvx-bench-XXXXXX";
  const std::string folder = ::mkdtemp(tmpl);

  QUdpSocket sink;  // the servers: one loopback peer that never answers
  sink.bind(QHostAddress("127.0.0.2"), 0);
  {
    trvx::ClientConfig cfg;
    cfg.options.nPort = sink.localPort();
    for (size_t i = 0; i < count; ++i) {
      auto e = std::make_unique<trvx::CUPSConfig>();
      e->sAddress = "127.0.0.2";
      e->dwId = static_cast<uint32_t>(i + 1);
      // Start and exit lines would dominate the set-up, not the pass.
      e->aEvents[trvx::EVENT_PROGRAM_STARTUP].bLog = 0;
      e->aEvents[trvx::EVENT_PROGRAM_SHUTDOWN].bLog = 0;
      cfg.aUps.push_back(std::move(e));
    }
    trvx::ConfigFile(folder).SaveConfig(cfg);
    if (keyed) {
      trvx::SaveClientKeys(trvx::ClientKeysPathIn(folder),
                           {{"127.0.0.2", trvx::NewDatagramKey("bench")}});
    }
  }
  trvx::platform::RegistryStore registry(folder + "/registry");
  trvx::platform::ManualClock clock;
  NoShutdown shutdown;
  QuietView view;
  trvx::MonitorSettings s;
  s.folder = folder;
  s.changeDirectory = false;
  s.clientPort = 0;
  s.bindAddress = QHostAddress::LocalHost;
  s.sharedMemoryName = "TrvxBench" + std::to_string(::getpid());
  s.timer = false;
  s.localAddresses = std::vector<std::string>{};
  {
    trvx::CMonitorController controller(view, clock, shutdown, registry, s);
    controller.OnInitDialog();
    // Without an address the entries are polled as after a failed name lookup.
    if (!withAddress) {
      for (auto& e : controller.Config().aUps) e->sIpAddress.clear();
    }
    for (int i = 0; i < 8; ++i) controller.OnMonitorTimer();  // the start-up pause
    for (auto _ : state) {
      controller.OnMonitorTimer();
      state.PauseTiming();
      // As if every server had answered: no communication loss in the steady state.
      for (auto& e : controller.Config().aUps) e->nNoReply = 0;
      QCoreApplication::processEvents();
      clock.AdvanceSeconds(1);
      state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(count);
    state.counters["per_entry"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }
  trvx::CSharedMemory::Remove(s.sharedMemoryName);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

void BM_MonitorPass(benchmark::State& state) { MonitorPass(state, true); }
void BM_MonitorPassNoAddress(benchmark::State& state) { MonitorPass(state, false); }
// Beside BM_MonitorPass: the goal is at most twice its time per pass.
void BM_MonitorPassSigned(benchmark::State& state) { MonitorPass(state, true, true); }

BENCHMARK(BM_MonitorPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorPassNoAddress)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorPassSigned)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  trvx::Strings().LoadCatalogue(trvx::res::TrvxCPolish());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
