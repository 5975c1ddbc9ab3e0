#pragma once

// The server core of TrvxS in simulation mode, on a thread of its own with its own event
// loop, for the server benchmarks; and the CPU clock reading they measure it with.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <QObject>
#include <QTemporaryDir>
#include <QThread>
#include <memory>
#include <string>
#include <vector>

#include "common/datagram_keys.h"
#include "common/shared_memory.h"
#include "common/string_table.h"
#include "platform/registry_store.h"
#include "resources/catalogues.h"
#include "server/app/server_config.h"
#include "server/app/server_dlg.h"

namespace trvx::bench {

// CPU seconds a thread (or a process) has used so far, read from outside it.
inline double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

class SilentView : public ServerView {
 public:
  void ShowMessage(const std::string&, const std::string&, MessageIcon) override {}
  bool AddTray(int, const std::string&) override { return true; }
  bool ModifyTray(int, const std::string&) override { return true; }
  void RemoveTray() override {}
};

// Answers datagrams to `clientPort`; with `nutPort`, its NUT front listens there on loopback;
// with `keys`, signed requests under them too.
class ServerThread {
 public:
  explicit ServerThread(uint16_t clientPort, uint16_t nutPort = 0,
                        const std::vector<DatagramKey>& keys = {}) {
    Strings().LoadCatalogue(res::TrvxSPolish());
    ServerConfig c;
    c.nPort = kSimulationPort;
    const std::string config = dir_.filePath("TrvxS.cfg").toStdString();
    SaveServerConfig(config, c);
    const std::string registry = dir_.filePath("registry").toStdString();
    if (!keys.empty()) SaveServerKeys(ServerKeysPathFor(registry), keys);
    if (nutPort != 0) {
      platform::RegistryStore store(registry);
      store.SetNumber(platform::kProductKey, "dwNutPort", nutPort);
      store.SetString(platform::kProductKey, "sNutListen", "127.0.0.1");
    }
    shm_ = "Trvx3bench_" + std::to_string(getpid()) + "_" + std::to_string(nutPort);
    thread_.start();
    context_.moveToThread(&thread_);
    ServerOptions o;
    o.serverPort = 0;
    o.clientPort = clientPort;
    o.bindAddress = QHostAddress(QHostAddress::LocalHost);
    o.sharedMemoryName = shm_;
    o.configPath = config;
    o.registryPath = registry;
    QMetaObject::invokeMethod(
        &context_,
        [this, o, nutPort] {
          pthread_getcpuclockid(pthread_self(), &cpuClock_);
          server_ = std::make_unique<CServerDlg>(view_, 0, o);
          ok_ = server_->Init() && (nutPort == 0 || server_->NutServer() != nullptr);
          port_ = server_->BoundPort();
        },
        Qt::BlockingQueuedConnection);
  }
  ~ServerThread() {
    QMetaObject::invokeMethod(
        &context_, [this] { server_.reset(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    CSharedMemory::Remove(shm_);
  }
  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }
  clockid_t CpuClock() const { return cpuClock_; }

 private:
  QTemporaryDir dir_;
  std::string shm_;
  QThread thread_;
  QObject context_;
  SilentView view_;
  std::unique_ptr<CServerDlg> server_;
  bool ok_ = false;
  uint16_t port_ = 0;
  clockid_t cpuClock_{};
};

}  // namespace trvx::bench
