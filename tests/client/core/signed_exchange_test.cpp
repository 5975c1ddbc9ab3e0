// Signed datagrams between the monitor engine and TrvxS, on the protocol's own ports in a
// network namespace of this test: the server on 127.0.0.2:8881 plays another computer, the
// client on 127.0.0.1:8882, and a raw socket forges replies "from" the server's address and
// port, as any device on a LAN can.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QUdpSocket>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "client/core/monitor_controller.h"
#include "common/datagram_envelope.h"
#include "common/datagram_keys.h"
#include "common/shared_memory.h"
#include "platform/registry_store.h"
#include "server/app/server_config.h"
#include "server/app/server_dlg.h"
#include "server/app/signed_requests.h"
#include "tests/client/core/engine_test_util.h"
#include "tests/client/core/test_monitor_settings.h"

namespace trvx {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kServerAddress = "127.0.0.2";

// The namespace of this test binary, named after the branch and the process; the test's
// main thread (which makes every socket) moves into it. Empty when ready, else why not.
std::string EnterPrivateNetwork() {
  static std::optional<std::string> why;
  if (why) return *why;
  if (::geteuid() != 0) return *(why = "needs root to create a network namespace");
  const std::string name = "signed-datagrams-" + std::to_string(::getpid());
  const std::string add = "ip netns add " + name + " && ip -n " + name + " link set lo up";
  if (std::system(add.c_str()) != 0) return *(why = "cannot create namespace " + name);
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  // The name goes at once: the namespace lives on as long as this process is in it.
  std::system(("ip netns del " + name).c_str());
  return *(why = entered ? "" : "cannot enter namespace " + name);
}

// Sends `frame` as a UDP datagram from `from`:`fromPort` to `to`:`toPort` through a raw
// socket, whoever holds that port.
bool Forge(const char* from, uint16_t fromPort, const char* to, uint16_t toPort,
           const Bytes& frame) {
  const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return false;
  uint8_t packet[sizeof(iphdr) + sizeof(udphdr) + kMaxFrame] = {};
  auto* ip = reinterpret_cast<iphdr*>(packet);
  auto* udp = reinterpret_cast<udphdr*>(packet + sizeof(iphdr));
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<uint16_t>(sizeof(iphdr) + sizeof(udphdr) + frame.size()));
  inet_pton(AF_INET, from, &ip->saddr);
  inet_pton(AF_INET, to, &ip->daddr);
  udp->source = htons(fromPort);
  udp->dest = htons(toPort);
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + frame.size()));
  udp->check = 0;  // none, which IPv4 allows
  std::memcpy(packet + sizeof(iphdr) + sizeof(udphdr), frame.data(), frame.size());
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = ip->daddr;
  const size_t length = sizeof(iphdr) + sizeof(udphdr) + frame.size();
  const bool sent = ::sendto(fd, packet, length, 0, reinterpret_cast<sockaddr*>(&dest),
                             sizeof dest) == static_cast<ssize_t>(length);
  ::close(fd);
  return sent;
}

Bytes StatusReply(int8_t status, int8_t batteryLow) {
  UPSStatusRecord r;
  r.bCommOK = 1;
  r.nStatus = static_cast<uint8_t>(status);
  r.nBatteryLow = batteryLow;
  const StatusPayload p = BuildStatusPayload(r, -1);
  return BuildFrame(MSG_GET_STATUS | MSG_REPLY, p.data(), p.size());
}

class SignedExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    test::LoadEnglishTexts();
    const std::string why = EnterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
    shm_ = "TrvxSignedTest" + std::to_string(::getpid());
    key_ = NewDatagramKey("rack1");
  }
  void TearDown() override {
    controller_.reset();
    server_.reset();
    CSharedMemory::Remove(shm_);
  }

  std::string ServerRegistry() const { return dir_.File("server-registry"); }

  // TrvxS in simulation mode, mains normal, with `keys` in its keys file (none: no file).
  void StartServer(const std::optional<std::vector<DatagramKey>>& keys, bool requireKeys) {
    if (keys) ASSERT_TRUE(SaveServerKeys(ServerKeysPathFor(ServerRegistry()), *keys));
    platform::RegistryStore store(ServerRegistry());
    ASSERT_TRUE(store.SetNumber(platform::kProductKey, kRequireKeysValue, requireKeys ? 1 : 0));
    ServerConfig config;
    config.nPort = kSimulationPort;
    config.sLocation = "Rack";
    const std::string path = dir_.File("TrvxS.cfg");
    ASSERT_TRUE(SaveServerConfig(path, config));
    ServerOptions o;
    o.bindAddress = QHostAddress(kServerAddress);
    o.bindAttempts = 1;
    o.sharedMemoryName = shm_ + "srv";
    o.configPath = path;
    o.registryPath = ServerRegistry();
    o.clock = &clock_;
    o.runTimer = false;
    server_ = std::make_unique<CServerDlg>(serverView_, 0, o);
    ASSERT_TRUE(server_->Init());
  }

  // The client with one entry for the server; `key`: the entry's line in TrvxC.keys.
  void StartClient(const std::optional<DatagramKey>& key) {
    if (key) ASSERT_TRUE(SaveClientKeys(ClientKeysPathIn(dir_.Path()), {{kServerAddress, *key}}));
    ClientConfig cfg;
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = kServerAddress;
    e->dwId = 1;
    cfg.aUps.push_back(std::move(e));
    ConfigFile(dir_.Path()).SaveConfig(cfg);
    MonitorSettings s = test::TestMonitorSettings(dir_.Path(), shm_);
    s.clientPort = kClientPort;
    s.loopbackIsLocal = false;
    controller_ = std::make_unique<CMonitorController>(view_, clock_, shutdown_, registry_, s);
    ASSERT_TRUE(controller_->OnInitDialog());
    for (int i = 0; i < 8; ++i) controller_->OnMonitorTimer();
  }

  void Pass() {
    clock_.AdvanceSeconds(1);
    controller_->OnMonitorTimer();
    test::Settle(40);
  }
  CUPSConfig& Entry() { return *controller_->Config().aUps[0]; }
  std::vector<int> Events() { return test::LogCodes(dir_.File("TrvxC.log")); }

  test::ModelTempDir dir_;
  std::string shm_;
  DatagramKey key_;
  platform::RegistryStore registry_{dir_.File("registry")};
  platform::ManualClock clock_;
  test::RecordingShutdown shutdown_;
  test::RecordingView view_;
  struct QuietServerView : ServerView {
    void ShowMessage(const std::string&, const std::string&, MessageIcon) override {}
    bool AddTray(int, const std::string&) override { return true; }
    bool ModifyTray(int, const std::string&) override { return true; }
    void RemoveTray() override {}
  } serverView_;
  std::unique_ptr<CServerDlg> server_;
  std::unique_ptr<CMonitorController> controller_;
};

// A forger on the LAN answers every request at once with "on battery, battery low". A plain
// entry believes it and shuts the computer down; a keyed entry takes only the server's
// sealed answers and stays on mains.
TEST_F(SignedExchangeTest, ForgedPlainRepliesChangeNothingForAKeyedEntry) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed entry" : "plain entry");
    ASSERT_NO_FATAL_FAILURE(StartServer(std::vector<DatagramKey>{key_}, false));
    ASSERT_NO_FATAL_FAILURE(StartClient(keyed ? std::optional(key_) : std::nullopt));
    for (int i = 0; i < 3; ++i) Pass();
    ASSERT_EQ(Entry().nLastStatus, STATE_NORMAL);
    ASSERT_EQ(Entry().bSigned, keyed ? 1 : 0);
    const Bytes forged = StatusReply(1, 1);
    for (int i = 0; i < 6; ++i) {
      clock_.AdvanceSeconds(1);
      controller_->OnMonitorTimer();
      // Before the server's own answer is taken, as a forger close to the client manages.
      ASSERT_TRUE(Forge(kServerAddress, kServerPort, "127.0.0.1", kClientPort, forged));
      test::Settle(40);
    }
    if (keyed) {
      EXPECT_EQ(Entry().nLastStatus, STATE_NORMAL);
      for (int code : Events()) {
        EXPECT_TRUE(code != EVENT_MAINS_FAILURE && code != EVENT_BATTERY_DISCHARGED &&
                    code != EVENT_SYSTEM_SHUTDOWN)
            << code;
      }
      EXPECT_TRUE(shutdown_.calls.empty());
    } else {
      // What the forgery does without a key: the test's forger does reach the client.
      EXPECT_EQ(Entry().nLastStatus, STATE_BATTERY_LOW);
    }
    controller_.reset();
    server_.reset();
    ::unlink(ClientKeysPathIn(dir_.Path()).c_str());
    ::unlink(dir_.File("TrvxC.log").c_str());
    shutdown_.calls.clear();
  }
}

// Which peers hear each other: a keyed entry never falls back to plain, a keyed server still
// answers plain requests unless it requires keys.
TEST_F(SignedExchangeTest, KeyedAndPlainPeersMeetAsWritten) {
  DatagramKey wrong = key_;
  wrong.key[0] ^= 0x55;
  struct Case {
    const char* name;
    std::optional<std::vector<DatagramKey>> serverKeys;
    bool requireKeys;
    std::optional<DatagramKey> clientKey;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"plain client, keyed server", std::vector<DatagramKey>{key_}, false, std::nullopt, true},
      {"plain client, server requiring keys", std::vector<DatagramKey>{key_}, true, std::nullopt,
       false},
      {"keyed client, keyed server requiring keys", std::vector<DatagramKey>{key_}, true, key_,
       true},
      {"keyed client, server without keys", std::nullopt, false, key_, false},
      {"keyed client with a wrong key", std::vector<DatagramKey>{key_}, false, wrong, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(ServerKeysPathFor(ServerRegistry()).c_str());
    ::unlink(ClientKeysPathIn(dir_.Path()).c_str());
    ASSERT_NO_FATAL_FAILURE(StartServer(c.serverKeys, c.requireKeys));
    ASSERT_NO_FATAL_FAILURE(StartClient(c.clientKey));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) Pass();
    const std::string journal = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Entry().nLastStatus, c.answered ? STATE_NORMAL : STATE_NO_COMMUNICATION);
    // Loss was declared twice; a keyed entry says once why it may be.
    size_t lines = 0;
    for (size_t at = journal.find("no signed reply"); at != std::string::npos;
         at = journal.find("no signed reply", at + 1)) {
      ++lines;
    }
    const bool keyedLoss = c.clientKey && !c.answered;
    EXPECT_EQ(lines, keyedLoss ? 1u : 0u) << journal;
    if (keyedLoss) {
      EXPECT_NE(journal.find(std::string("TrvxC: ") + kServerAddress + ": no signed reply"),
                std::string::npos)
          << journal;
    }
    controller_.reset();
    server_.reset();
  }
}

// A keyed peer of the test's own on the server's port: it seals its answers as TrvxS does,
// keeps every answer it sent, and sends any of them again when told.
class KeyedPeer {
 public:
  explicit KeyedPeer(const DatagramKey& key) : key_(key) {
    EXPECT_TRUE(socket_.bind(QHostAddress(kServerAddress), kServerPort));
    QObject::connect(&socket_, &QUdpSocket::readyRead, [this] { Receive(); });
  }
  Bytes status = StatusReply(0, 0);
  bool duplicate = false;  // every answer goes twice
  bool hold = false;       // answers are kept, not sent
  std::vector<Bytes> sent;
  std::vector<uint8_t> requests;

  void Send(const Bytes& frame) {
    socket_.writeDatagram(reinterpret_cast<const char*>(frame.data()),
                          static_cast<qint64>(frame.size()), QHostAddress::LocalHost, kClientPort);
  }

 private:
  void Receive() {
    while (socket_.hasPendingDatagrams()) {
      Bytes buf(static_cast<size_t>(socket_.pendingDatagramSize()));
      socket_.readDatagram(reinterpret_cast<char*>(buf.data()), static_cast<qint64>(buf.size()));
      auto req = ParseSealedRequest(buf.data(), buf.size());
      if (!req || !CheckSealedRequest(buf.data(), buf.size(), key_.key)) continue;
      const uint8_t type = req->inner[0];
      requests.push_back(type);
      Bytes inner;
      if (type == MSG_GET_INFO) {
        inner = BuildFrame(MSG_GET_INFO | MSG_REPLY, Bytes(kInfoPayloadSize, 0).data(),
                           kInfoPayloadSize);
      } else if (type == MSG_GET_IDENT) {
        inner = BuildFrame(MSG_GET_IDENT | MSG_REPLY, Bytes(kIdentPayloadSize, 0).data(),
                           kIdentPayloadSize);
      } else {
        inner = status;
      }
      uint8_t payload[kMaxPayload];
      const size_t n = SealReply(key_.key, req->nonce, inner.data(), inner.size(), payload);
      const Bytes reply = BuildFrame(MSG_SIGNED | MSG_REPLY, payload, n);
      sent.push_back(reply);
      if (hold) continue;
      Send(reply);
      if (duplicate) Send(reply);
    }
  }
  DatagramKey key_;
  QUdpSocket socket_;
};

TEST_F(SignedExchangeTest, ReplayedDuplicatedAndLateSignedRepliesAreTakenOnce) {
  KeyedPeer peer(key_);
  peer.duplicate = true;
  ASSERT_NO_FATAL_FAILURE(StartClient(key_));
  Pass();
  // Info, ident and status, each answered twice: the second of each finds its nonce used
  // up, so no request goes out twice.
  EXPECT_EQ(peer.requests, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(Entry().nLastStatus, STATE_NORMAL);
  const Bytes normal = peer.sent.back();

  // Mains fail; the answer of "normal" sent again would turn the state back (and start the
  // shutdown countdown again with every flip).
  peer.status = StatusReply(1, 0);
  Pass();
  ASSERT_EQ(Entry().nLastStatus, STATE_ON_BATTERY);
  for (int i = 0; i < 5; ++i) {
    peer.Send(normal);
    Pass();
  }
  EXPECT_EQ(Entry().nLastStatus, STATE_ON_BATTERY);

  // A late answer: the one to the request before the last, held back by the network.
  peer.duplicate = false;
  peer.hold = true;
  peer.status = StatusReply(0, 0);
  Pass();
  Pass();
  ASSERT_GE(peer.sent.size(), 2u);
  peer.Send(peer.sent[peer.sent.size() - 2]);
  test::Settle(40);
  EXPECT_EQ(Entry().nLastStatus, STATE_ON_BATTERY);
  // The answer to the last request is taken.
  peer.Send(peer.sent.back());
  test::Settle(40);
  EXPECT_EQ(Entry().nLastStatus, STATE_NORMAL);
  // One failure, one return: no flip in between.
  const std::vector<int> events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), EVENT_MAINS_FAILURE), 1) << events.size();
  EXPECT_EQ(std::count(events.begin(), events.end(), EVENT_MAINS_PRESENT), 1) << events.size();
}

}  // namespace
}  // namespace trvx
