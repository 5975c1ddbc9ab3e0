// What attached sessions cost the running client: one monitor pass (the once-a-second tick)
// with 0 and 50 sessions reading along, and applying the largest configuration a session may
// send (256 entries), from the frame's arrival to the reply (devices applied, every address
// resolved, the file saved, the new image sent to the session). And a storm: while a member
// floods password frames, sends the largest image again and again and 100 sessions attach
// and detach, the longest gap between two monitor passes and the memory afterwards. And the
// pass with trvx-web's recorder attached beside none or one window.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <QTimer>
#include <QUdpSocket>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "client/core/config_changes.h"
#include "client/core/monitor_controller.h"
#include "client/core/session_protocol.h"
#include "client/core/session_server.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/registry_store.h"
#include "platform/shutdown.h"
#include "resources/catalogues.h"
#include "web/history/store.h"
#include "web/service/live_state.h"
#include "web/service/recorder.h"

extern char** environ;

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
  explicit Service(size_t entries, trvx::session::Role role = trvx::session::Role::kOwner,
                   const std::string& password = "") {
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
    if (!password.empty()) cfg.options.SetPassword(password);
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
    s.lookupHostName = [](const std::string&) { return std::vector<std::string>{}; };
    s.sessionSocket = folder + "/run/trvxc.session";
    // Every connection comes from this process's user: a member stands for a user of its
    // own, so the crowd is many members, as the per-user slots would otherwise refuse it.
    s.classifyPeer = [role, users = std::make_shared<uint32_t>(30000)](trvx::PeerCredentials& p) {
      if (role == trvx::session::Role::kGroup) p.uid = (*users)++;
      return role;
    };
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
void Passes(benchmark::State& state, Service& service, bool flush) {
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

void TickWithSessions(benchmark::State& state, bool flush) {
  const size_t sessions = static_cast<size_t>(state.range(0));
  Service service(100);
  std::vector<std::unique_ptr<Reader>> readers;
  for (size_t i = 0; i < sessions; ++i) {
    readers.push_back(std::make_unique<Reader>(service.SocketPath()));
  }
  Pump([&] { return service.controller->Sessions()->SessionCount() == sessions; });
  Passes(state, service, flush);
}

// The same pass, frames handed over, with trvx-web's recorder attached instead of windows:
// what recording costs the client. Arg 0: the recorder on a thread of this process (a real
// history store behind it); arg 1: the trvx-web program itself, in a process of its own, as
// it is deployed.
void BM_TickWithRecorder(benchmark::State& state) {
  Service service(100);
  char tmpl[] = "/tmp/trvx-bench-history-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  if (state.range(0) == 1) {
    const std::string socket = service.SocketPath();
    const std::string stateDir = dir + "/state";
    const char* argv[] = {
        TRVX_WEB_PROGRAM, "--settings",     "/dev/null",        "--port",       "0",
        "--state",        stateDir.c_str(), "--session-socket", socket.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, TRVX_WEB_PROGRAM, nullptr, nullptr, const_cast<char**>(argv),
                      environ) != 0) {
      state.SkipWithError("cannot start trvx-web");
      return;
    }
    Pump([&] { return service.controller->Sessions()->SessionCount() == 1; });
    Passes(state, service, true);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  } else {
    trvx::platform::SystemClock wall;
    std::unique_ptr<history::Store> store = history::Store::Open(dir, wall);
    trvx::web::LiveState live;
    trvx::web::Recorder::Options options;
    options.socketPaths = {service.SocketPath()};
    trvx::web::Recorder recorder(*store, live, options);
    recorder.Start();
    Pump([&] { return live.Current()->attached; });
    Passes(state, service, true);
    state.counters["recorded_passes"] = static_cast<double>(live.Current()->stateSeq);
    recorder.Stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void BM_TickWithSessions(benchmark::State& state) { TickWithSessions(state, false); }
void BM_TickWithSessionsAndDelivery(benchmark::State& state) { TickWithSessions(state, true); }

void BM_ApplyLargestImage(benchmark::State& state) {
  Service service(0);
  Reader peer(service.SocketPath());
  Pump([&] { return peer.revision != 0; });
  trvx::ClientConfig big;
  for (uint32_t i = 0; i < trvx::ConfigChanges::kMaxEntries; ++i) {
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
    if (service.controller->Config().aUps.size() != trvx::ConfigChanges::kMaxEntries) {
      state.SkipWithError("not applied");
    }
    apply(emptyBytes);
    state.ResumeTiming();
  }
  state.counters["image_bytes"] = static_cast<double>(bigBytes.size());
}

// A session on a plain socket, for the storm's threads (no event loop there).
class RawSession {
 public:
  explicit RawSession(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~RawSession() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Ok() const { return fd_ >= 0; }
  bool Send(const std::string& frame) {
    size_t done = 0;
    while (fd_ >= 0 && done < frame.size()) {
      const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == frame.size();
  }
  // The next frame, or nullopt when the session ended.
  std::optional<std::string> Next() {
    for (;;) {
      if (auto f = reader_.Next()) {
        const auto type = static_cast<trvx::session::Type>(static_cast<uint8_t>((*f)[0]));
        if (type == trvx::session::Type::kImage) {
          trvx::session::Image m;
          if (trvx::session::Decode(std::string_view(*f).substr(1), m)) revision = m.revision;
        }
        return f;
      }
      char buf[65536];
      const ssize_t n = fd_ >= 0 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
      if (n <= 0) return std::nullopt;
      reader_.Feed(buf, static_cast<size_t>(n));
    }
  }
  // Waits for the reply to `request`; its code, or nullopt when the session ended.
  std::optional<trvx::session::ReplyCode> Await(uint32_t request) {
    while (auto f = Next()) {
      if (static_cast<trvx::session::Type>(static_cast<uint8_t>((*f)[0])) !=
          trvx::session::Type::kReply) {
        continue;
      }
      trvx::session::Reply r;
      if (trvx::session::Decode(std::string_view(*f).substr(1), r) && r.request == request) {
        return r.code;
      }
    }
    return std::nullopt;
  }
  uint64_t revision = 0;

 private:
  int fd_ = -1;
  trvx::session::FrameReader reader_;
};

size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// The largest image a session may send: every entry the cap allows, every text long.
std::string LargestImage() {
  trvx::ClientConfig big;
  for (uint32_t i = 0; i < trvx::ConfigChanges::kMaxEntries; ++i) {
    auto e = std::make_unique<trvx::CUPSConfig>();
    e->sAddress = "127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    e->dwId = 9000 + i;
    for (auto& ev : e->aEvents) {
      ev.sWarnText = std::string(256, 'w');
      ev.sMailTo = ev.sSmtpServer = ev.sMailFrom = ev.sSubject = std::string(256, 'm');
      ev.sMailText = std::string(256, 't');
    }
    big.aUps.push_back(std::move(e));
  }
  return trvx::WriteConfigBytes(big);
}

struct StormCounts {
  std::atomic<size_t> setPasswordFrames{0}, images{0}, attaches{0};
};

// `seconds` of attack on the service at `path` while the caller's loop keeps serving: one
// member (with the options password) floods SetPassword frames and between the floods sends
// the largest image it may, then an empty one; another thread attaches and detaches 100
// sessions at a time.
void Storm(const std::string& path, int seconds, StormCounts& counts) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::thread flooder([&] {
    const std::string bigBytes = LargestImage();
    const std::string noneBytes = trvx::WriteConfigBytes(trvx::ClientConfig{});
    RawSession s(path);
    uint32_t request = 0;
    while (s.revision == 0) {
      if (!s.Next()) return;
    }
    ++request;
    s.Send(trvx::session::Encode(trvx::session::CheckPassword{request, "secret"}));
    if (s.Await(request) != trvx::session::ReplyCode::kOk) return;
    while (!stop) {
      std::string batch;
      for (int i = 0; i < 320; ++i) {
        batch += trvx::session::Encode(trvx::session::SetPassword{++request, s.revision, "secret"});
      }
      if (!s.Send(batch)) return;
      counts.setPasswordFrames += 320;
      if (!s.Await(request)) return;
      for (const std::string* bytes : {&bigBytes, &noneBytes}) {
        ++request;
        if (!s.Send(
                trvx::session::Encode(trvx::session::ApplyImage{request, s.revision, *bytes}))) {
          return;
        }
        const auto code = s.Await(request);
        if (!code) return;
        if (*code == trvx::session::ReplyCode::kOk && bytes == &bigBytes) ++counts.images;
      }
    }
  });
  std::thread crowd([&] {
    while (!stop) {
      std::vector<std::unique_ptr<RawSession>> many;
      for (int i = 0; i < 100; ++i) many.push_back(std::make_unique<RawSession>(path));
      for (auto& s : many) s->Next();  // the hello
      counts.attaches += many.size();
    }
  });
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  stop = true;
  // The threads wait on replies: keep answering until they are done.
  std::atomic<int> joined{0};
  std::thread joiner([&] {
    flooder.join();
    crowd.join();
    joined = 1;
  });
  while (joined == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  joiner.join();
}

void Serve(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
}

// The longest gap between two monitor passes during a 20 s storm, and the memory after it
// against the memory before (both after a short warm-up storm, so code and the allocator's
// first pools count in both). The passes run from a one-second timer on the service's
// thread, as in the service.
void BM_StormKeepsThePassesGoing(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    Service service(4, trvx::session::Role::kGroup, "secret");
    const std::string path = service.SocketPath();
    std::vector<Clock::time_point> passes;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      passes.push_back(Clock::now());
      service.clock.AdvanceSeconds(1);
      service.controller->OnMonitorTimer();
    });
    timer.start(1000);
    Serve(2);
    malloc_trim(0);
    const size_t cold = ResidentKiB();
    StormCounts warm;
    Storm(path, 3, warm);
    Serve(3);
    malloc_trim(0);
    const size_t before = ResidentKiB();

    passes.clear();
    StormCounts counts;
    Storm(path, 20, counts);
    double longest = 0;
    for (size_t i = 1; i < passes.size(); ++i) {
      longest = std::max(
          longest, std::chrono::duration<double, std::milli>(passes[i] - passes[i - 1]).count());
    }
    const size_t passCount = passes.size();
    Serve(3);
    malloc_trim(0);
    const size_t after = ResidentKiB();
    state.counters["longest_gap_ms"] = longest;
    state.counters["passes"] = static_cast<double>(passCount);
    state.counters["rss_cold_MiB"] = static_cast<double>(cold) / 1024;
    state.counters["rss_start_MiB"] = static_cast<double>(before) / 1024;
    state.counters["rss_end_MiB"] = static_cast<double>(after) / 1024;
    state.counters["rss_change_pct"] =
        before ? 100.0 * (static_cast<double>(after) - static_cast<double>(before)) /
                     static_cast<double>(before)
               : 0;
    state.counters["setpassword_frames"] = static_cast<double>(counts.setPasswordFrames);
    state.counters["largest_images"] = static_cast<double>(counts.images);
    state.counters["attaches"] = static_cast<double>(counts.attaches);
    state.counters["sessions_left"] =
        static_cast<double>(service.controller->Sessions()->SessionCount());
  }
}

BENCHMARK(BM_TickWithSessions)->Arg(0)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickWithSessionsAndDelivery)->Arg(0)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickWithRecorder)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyLargestImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StormKeepsThePassesGoing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // As TrvxC's service does: large buffers mapped on their own, returned when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  QCoreApplication app(argc, argv);
  trvx::Strings().LoadCatalogue(trvx::res::TrvxCPolish());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
