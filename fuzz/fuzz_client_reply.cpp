// Feeds arbitrary replies to the client's reply dispatch, as if they came from the
// address and port of the monitored servers. Entries wait for each kind of reply, so every
// branch of the dispatch and of TakeReply is reachable.
#include <unistd.h>

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "client/core/monitor_controller.h"
#include "common/datagram_frame.h"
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

constexpr uint16_t kServerPort = 8881;

struct Harness {
  Harness() {
    static int argc = 1;
    static char name[] = "fuzz_client_reply";
    static char* argv[] = {name, nullptr};
    app = new QCoreApplication(argc, argv);
    trvx::Strings().LoadCatalogue(trvx::res::TrvxCPolish());
    char tmpl[] = "/tmp/trvx-fuzz-XXXXXX";
    folder = ::mkdtemp(tmpl);
    trvx::ClientConfig cfg;
    cfg.options.nPort = kServerPort;
    for (uint32_t i = 0; i < 5; ++i) {
      auto e = std::make_unique<trvx::CUPSConfig>();
      e->sAddress = "127.0.0.2";
      e->dwId = i + 1;
      // No file writes and no end of the run: only the dispatch is under test.
      for (trvx::CUPSEventCfg& ev : e->aEvents) {
        ev.bLog = 0;
        ev.bShutdown = 0;
        ev.bRun = 0;
        ev.bMail = 0;
      }
      cfg.aUps.push_back(std::move(e));
    }
    trvx::ConfigFile(folder).SaveConfig(cfg);
    registry = std::make_unique<trvx::platform::RegistryStore>(folder + "/registry");
    trvx::MonitorSettings s;
    s.folder = folder;
    s.changeDirectory = false;
    s.clientPort = 0;
    s.bindAddress = QHostAddress::LocalHost;
    s.sharedMemoryName = "TrvxFuzz" + std::to_string(::getpid());
    s.timer = false;
    controller = std::make_unique<trvx::CMonitorController>(view, clock, shutdown, *registry, s);
    controller->OnInitDialog();
  }

  void Reset() {
    auto& ups = controller->Config().aUps;
    for (size_t i = 0; i < ups.size(); ++i) {
      trvx::CUPSConfig& e = *ups[i];
      e.nRequest = static_cast<uint8_t>(1 + i % 3);
      e.nControlReq = i == 3 ? 4 : 0;
      e.nSwitchOffReq = i == 4 ? 5 : 0;
      e.nLastStatus = static_cast<uint8_t>(i * 2 % 10);
      e.bSwitchOffRequested = static_cast<uint8_t>(i & 1);
    }
  }

  QCoreApplication* app;
  std::string folder;
  trvx::platform::ManualClock clock;
  NoShutdown shutdown;
  QuietView view;
  std::unique_ptr<trvx::platform::RegistryStore> registry;
  std::unique_ptr<trvx::CMonitorController> controller;
};

}  // namespace

// Input: a type byte and up to 255 payload bytes. The socket hands over only valid
// frames, so the frame is built around them; a checksum the fuzzer would have to guess
// would keep it out of the dispatch.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  if (size < 1 || size > 256) return 0;
  const std::vector<uint8_t> frame = trvx::BuildFrame(data[0], data + 1, size - 1);
  if (!trvx::CheckFrame(frame.data(), frame.size())) return 0;
  h->Reset();
  h->controller->OnDatagram("127.0.0.2", kServerPort, frame.data(), frame.size());
  // Socket notifications of the requests sent at once are handled between inputs.
  QCoreApplication::processEvents();
  return 0;
}
