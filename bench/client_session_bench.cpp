// What attached sessions cost the running client: one monitor pass (the once-a-second tick)
// with 0 and 50 sessions reading along, and applying a configuration of 1,000 entries that a
// session sends, from the frame's arrival to the reply (devices applied, every address
// resolved, the file saved, the new image sent to the session).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <QUdpSocket>
#include <filesystem>
#include <memory>

#include "client/core/monitor_controller.h"
#include "client/core/session_protocol.h"
#include "client/core/session_server.h"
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

// A session that reads everything it is sent and keeps the replies and the last revision.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    QObject::connect(&socket_, &QLocalSocket::readyRead, [this] { Read(); });
    socket_.connectToServer(QString::fromStdString(path));
  }
  void Send(const std::string& frame) {
    socket_.write(frame.data(), static_cast<qint64>(frame.size()));
  }
  uint32_t lastReply = 0;
  uint64_t revision = 0;
  size_t frames = 0;

 private:
  void Read() {
    const QByteArray bytes = socket_.readAll();
    reader_.Feed(bytes.constData(), static_cast<size_t>(bytes.size()));
    while (auto f = reader_.Next()) {
      ++frames;
      const auto type = static_cast<trvx::session::Type>(static_cast<uint8_t>((*f)[0]));
      const std::string_view payload = std::string_view(*f).substr(1);
      if (type == trvx::session::Type::kReply) {
        trvx::session::Reply r;
        if (trvx::session::Decode(payload, r)) lastReply = r.request;
      } else if (type == trvx::session::Type::kImage) {
        trvx::session::Image m;
        if (trvx::session::Decode(payload, m)) revision = m.revision;
      }
    }
  }
  QLocalSocket socket_;
  trvx::session::FrameReader reader_;
};

// A running controller over `entries` UPS entries that all poll one silent loopback peer.
struct Service {
  explicit Service(size_t entries) {
    char tmpl[] = "/tmp/trvx-bench-XXXXXX";
    folder = ::mkdtemp(tmpl);
    sink.bind(QHostAddress("127.0.0.2"), 0);
    trvx::ClientConfig cfg;
    cfg.options.nPort = sink.localPort();
    for (size_t i = 0; i < entries; ++i) {
      auto e = std::make_unique<trvx::CUPSConfig>();
      e->sAddress = "127.0.0.2";
      e->dwId = static_cast<uint32_t>(i + 1);
      cfg.aUps.push_back(std::move(e));
    }
    trvx::ConfigFile(folder).SaveConfig(cfg);
    registry = std::make_unique<trvx::platform::RegistryStore>(folder + "/registry");
    trvx::MonitorSettings s;
    s.folder = folder;
    s.changeDirectory = false;
    s.clientPort = 0;
    s.bindAddress = QHostAddress::LocalHost;
    s.sharedMemoryName = "TrvxSessionBench" + std::to_string(::getpid());
    s.timer = false;
    s.localAddresses = std::vector<std::string>{};
    s.sessionSocket = folder + "/run/trvxc.session";
    s.classifyPeer = [](const trvx::PeerCredentials&) { return trvx::session::Role::kOwner; };
    shm = s.sharedMemoryName;
    controller = std::make_unique<trvx::CMonitorController>(view, clock, shutdown, *registry, s);
    controller->OnInitDialog();
    for (int i = 0; i < 8; ++i) controller->OnMonitorTimer();  // the start-up pause
  }
  ~Service() {
    controller.reset();
    trvx::CSharedMemory::Remove(shm);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::string SocketPath() const { return folder + "/run/trvxc.session"; }

  std::string folder;
  std::string shm;
  QUdpSocket sink;
  std::unique_ptr<trvx::platform::RegistryStore> registry;
  trvx::platform::ManualClock clock;
  NoShutdown shutdown;
  QuietView view;
  std::unique_ptr<trvx::CMonitorController> controller;
};

void Pump(const std::function<bool()>& done) {
  for (int i = 0; i < 100000 && !done(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

// One pass over 100 entries; `flush` also counts handing the frames to the sessions'
// sockets (the event loop's turn after the pass), which the pass itself never waits for.
void TickWithSessions(benchmark::State& state, bool flush) {
  const size_t sessions = static_cast<size_t>(state.range(0));
  Service service(100);
  std::vector<std::unique_ptr<Reader>> readers;
  for (size_t i = 0; i < sessions; ++i) {
    readers.push_back(std::make_unique<Reader>(service.SocketPath()));
  }
  Pump([&] { return service.controller->Sessions()->SessionCount() == sessions; });
  for (auto _ : state) {
    service.controller->OnMonitorTimer();
    if (flush) QCoreApplication::processEvents();
    state.PauseTiming();
    for (auto& e : service.controller->Config().aUps) e->nNoReply = 0;
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    service.clock.AdvanceSeconds(1);
    state.ResumeTiming();
  }
  state.counters["sessions"] = static_cast<double>(service.controller->Sessions()->SessionCount());
}

void BM_TickWithSessions(benchmark::State& state) { TickWithSessions(state, false); }
void BM_TickWithSessionsAndDelivery(benchmark::State& state) { TickWithSessions(state, true); }

void BM_ApplyImageOf1000Entries(benchmark::State& state) {
  Service service(0);
  Reader peer(service.SocketPath());
  Pump([&] { return peer.revision != 0; });
  trvx::ClientConfig big;
  for (uint32_t i = 0; i < 1000; ++i) {
    auto e = std::make_unique<trvx::CUPSConfig>();
    e->sAddress = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    e->dwId = 5000 + i;  // new to the service
    big.aUps.push_back(std::move(e));
  }
  const std::string bigBytes = trvx::WriteConfigBytes(big);
  const std::string emptyBytes = trvx::WriteConfigBytes(trvx::ClientConfig{});
  uint32_t request = 0;
  auto apply = [&](const std::string& bytes) {
    ++request;
    peer.Send(trvx::session::Encode(trvx::session::ApplyImage{request, peer.revision, bytes}));
    Pump([&] { return peer.lastReply == request; });
  };
  for (auto _ : state) {
    apply(bigBytes);
    state.PauseTiming();
    if (service.controller->Config().aUps.size() != 1000) state.SkipWithError("not applied");
    apply(emptyBytes);
    state.ResumeTiming();
  }
  state.counters["image_bytes"] = static_cast<double>(bigBytes.size());
}

BENCHMARK(BM_TickWithSessions)->Arg(0)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickWithSessionsAndDelivery)->Arg(0)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyImageOf1000Entries)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  trvx::Strings().LoadCatalogue(trvx::res::TrvxCPolish());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
