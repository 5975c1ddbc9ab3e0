// Feeds datagrams to the server core as its socket would, in simulation mode. The server
// holds one datagram key (id "fuzz", bytes 1, 8, 15, ...), so signed requests reach the
// handler through their envelope too.
//
// Input: byte 0 steers the surroundings, the rest is the datagram.
//   bit 0  sent from the client port (else from another port)
//   bit 1  a permit is written before the datagram
//   bit 2  a timer tick follows
//   bit 3  the simulated UPS state is changed first (bits 4..6 choose it)
//   bit 7  the clock moves on by 700 ms
#include <unistd.h>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/datagram_frame.h"
#include "common/datagram_keys.h"
#include "common/datagram_messages.h"
#include "common/shared_memory.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "resources/catalogues.h"
#include "server/app/server_config.h"
#include "server/app/server_dlg.h"
#include "server/app/server_view.h"

namespace {

class QuietView : public trvx::ServerView {
 public:
  void ShowMessage(const std::string&, const std::string&, trvx::MessageIcon) override {}
  bool AddTray(int, const std::string&) override { return true; }
  bool ModifyTray(int, const std::string&) override { return true; }
  void RemoveTray() override {}
};

struct Harness {
  Harness() {
    static int argc = 1;
    static char name[] = "fuzz_request";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QCoreApplication>(argc, argv);
    trvx::Strings().LoadCatalogue(trvx::res::TrvxSPolish());
    std::string config = dir.filePath("TrvxS.cfg").toStdString();
    trvx::ServerConfig c;
    c.nPort = trvx::kSimulationPort;
    c.sLocation = "fuzz";
    trvx::SaveServerConfig(config, c);
    shm = "Trvx3fuzz_" + std::to_string(getpid());
    trvx::ServerOptions o;
    o.serverPort = 0;
    o.clientPort = 18882;
    o.bindAddress = QHostAddress(QHostAddress::LocalHost);
    o.sharedMemoryName = shm;
    o.configPath = config;
    o.registryPath = dir.filePath("registry").toStdString();
    trvx::DatagramKey key;
    key.id = "fuzz";
    for (size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<uint8_t>(i * 7 + 1);
    trvx::SaveServerKeys(trvx::ServerKeysPathFor(o.registryPath), {key});
    o.clock = &clock;
    o.runTimer = false;
    server = std::make_unique<trvx::CServerDlg>(view, 0, o);
    if (!server->Init()) std::abort();
    permit.Create(shm, trvx::kSharedMemorySize);
  }
  ~Harness() { trvx::CSharedMemory::Remove(shm); }

  std::unique_ptr<QCoreApplication> app;
  QTemporaryDir dir;
  std::string shm;
  trvx::platform::ManualClock clock;
  QuietView view;
  trvx::CSharedMemory permit;
  std::unique_ptr<trvx::CServerDlg> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness;
  if (size < 1) return 0;
  const uint8_t steer = data[0];
  const uint8_t* frame = data + 1;
  const size_t length = size - 1;

  if (steer & 0x80) h->clock.AdvanceMs(700);
  if (steer & 0x08) {
    h->server->ApplySimulation((steer & 0x10) != 0, (steer & 0x20) != 0, (steer & 0x40) != 0);
  }
  if (steer & 0x02) h->permit.Write(&trvx::kPermitValue, 1, trvx::kPermitOffset);
  // The socket hands over only valid frames; the check itself is part of what is fuzzed.
  if (trvx::CheckFrame(frame, length)) {
    h->server->OnFrame("127.0.0.1", (steer & 0x01) ? 18882 : 18883, frame, length);
  }
  if (steer & 0x04) h->server->Tick();

  trvx::UPSStatusRecord r;
  int32_t countdown = trvx::ParseStatusPayload(h->server->PublishedStatus().data(), r);
  if (countdown < -1 || countdown > 60) std::abort();
  if (h->server->IsEnded()) std::abort();
  return 0;
}
