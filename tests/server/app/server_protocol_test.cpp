// The datagram answers of the server over loopback, in simulation mode and without a UPS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QUdpSocket>
#include <cstdlib>
#include <memory>

#include "common/datagram_envelope.h"
#include "common/datagram_frame.h"
#include "common/datagram_keys.h"
#include "common/datagram_messages.h"
#include "common/shared_memory.h"
#include "platform/boot_id.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "server/app/server_config.h"
#include "server/app/server_dlg.h"
#include "tests/server/app/server_test_support.h"

namespace trvx {
namespace {

using Bytes = std::vector<uint8_t>;
using test::RecordingView;

Bytes Frame(uint8_t type, const Bytes& payload = {}) {
  return BuildFrame(type, payload.data(), payload.size());
}

class ServerProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureCoreApp();
    test::LoadPolishTexts();
    ASSERT_TRUE(dir_.isValid());
    registry_ = dir_.filePath("registry").toStdString();
    setenv("TRVX_REGISTRY", registry_.c_str(), 1);
    ASSERT_TRUE(client_.bind(QHostAddress(QHostAddress::LocalHost), 0));
    ASSERT_TRUE(stranger_.bind(QHostAddress(QHostAddress::LocalHost), 0));
    shm_ = test::UniqueShmName();
  }

  void TearDown() override {
    server_.reset();
    permit_.Close();
    CSharedMemory::Remove(shm_);
  }

  void StartServer(uint32_t port, const std::string& location = "Server room",
                   LinkOptions link = {}) {
    ServerConfig config;
    config.nPort = port;
    config.sLocation = location;
    std::string path = dir_.filePath("TrvxS.cfg").toStdString();
    ASSERT_TRUE(SaveServerConfig(path, config));
    ServerOptions o;
    o.serverPort = 0;
    o.clientPort = client_.localPort();
    o.bindAddress = bindAddress_;
    o.sharedMemoryName = shm_;
    o.configPath = path;
    o.registryPath = registry_;
    o.clock = &clock_;
    o.runTimer = false;
    o.link = std::move(link);
    server_ = std::make_unique<CServerDlg>(view_, 0, o);
    ASSERT_TRUE(server_->Init());
    // The local client's side; GivePermit fails when the block cannot be shared.
    permit_.Create(shm_, kSharedMemorySize);
  }

  void GivePermit(uint8_t value = kPermitValue) { ASSERT_TRUE(permit_.Write(&value, 1, 3)); }
  uint8_t PermitByte() {
    uint8_t b = 0xEE;
    permit_.Read(&b, 1, 3);
    return b;
  }

  // Sends one datagram and returns every reply that arrived at the client port once the
  // server has taken it. An invalid frame is not counted by the server, so it is followed by
  // a status request whose answer then comes last.
  std::vector<Bytes> Exchange(const Bytes& bytes, QUdpSocket* from = nullptr) {
    if (from == nullptr) from = &client_;
    uint64_t before = server_->FramesSeen();
    from->writeDatagram(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<qint64>(bytes.size()), QHostAddress(QHostAddress::LocalHost),
                        server_->BoundPort());
    if (!CheckFrame(bytes.data(), bytes.size())) {
      Bytes probe = Frame(MSG_GET_STATUS);
      client_.writeDatagram(reinterpret_cast<const char*>(probe.data()), 4,
                            QHostAddress(QHostAddress::LocalHost), server_->BoundPort());
    }
    // A command's reply leaves once the polling thread has carried it out.
    EXPECT_TRUE(test::WaitUntil(
        [&] { return server_->FramesSeen() > before && !server_->CommandPending(); }));
    std::vector<Bytes> replies;
    while (client_.hasPendingDatagrams()) {
      Bytes b(512);
      qint64 n = client_.readDatagram(reinterpret_cast<char*>(b.data()), 512);
      b.resize(static_cast<size_t>(std::max<qint64>(n, 0)));
      replies.push_back(b);
    }
    return replies;
  }

  // The countdown of the next status reply; INT32_MIN when there is none.
  int32_t Countdown() {
    auto r = Exchange(Frame(MSG_GET_STATUS));
    if (r.size() != 1 || r[0].size() != kStatusReplyLength) return INT32_MIN;
    UPSStatusRecord rec;
    return ParseStatusPayload(FramePayload(r[0].data()), rec);
  }

  QTemporaryDir dir_;
  std::string registry_;
  std::string shm_;
  QHostAddress bindAddress_{QHostAddress::LocalHost};
  QUdpSocket client_, stranger_;
  platform::ManualClock clock_;
  RecordingView view_;
  CSharedMemory permit_;
  std::unique_ptr<CServerDlg> server_;
};

TEST_F(ServerProtocolTest, StatusReplyIsThirtyOneBytesWithByteSumChecksum) {
  StartServer(kSimulationPort);
  auto replies = Exchange(Frame(MSG_GET_STATUS));
  ASSERT_EQ(replies.size(), 1u);
  const Bytes& r = replies[0];
  ASSERT_EQ(r.size(), 31u);
  EXPECT_EQ(r[0], 0x83);
  EXPECT_EQ(r[1], 27);
  unsigned sum = 0;
  for (int i = 0; i < 29; ++i) sum += r[i];
  EXPECT_EQ(r[29], sum & 0xFF);
  EXPECT_EQ(r[30], (sum >> 8) & 0xFF);
  // A simulated normal UPS: battery not low, status 0, no countdown, the rest unavailable.
  const uint8_t* p = FramePayload(r.data());
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(GetU16(p + 1), 0xFFFF);
  EXPECT_EQ(p[13], 0);
  EXPECT_EQ(p[16], 0xFF);
  EXPECT_EQ(static_cast<int32_t>(GetU32(p + 17)), -1);
}

TEST_F(ServerProtocolTest, AnswersOnlyWellFormedRequestsFromTheClientPort) {
  StartServer(kSimulationPort, std::string(40, 'L'));
  struct Case {
    const char* what;
    Bytes request;
    bool fromStranger;
    uint8_t replyType;  // 0: no reply
    size_t replyLength;
  } cases[] = {
      {"info", Frame(MSG_GET_INFO), false, 0x81, 38},
      {"ident", Frame(MSG_GET_IDENT), false, 0x82, 135},
      {"status", Frame(MSG_GET_STATUS), false, 0x83, 31},
      {"status from another source port", Frame(MSG_GET_STATUS), true, 0, 0},
      {"reply bit set", Frame(0x83), false, 0, 0},
      {"status of five bytes", Frame(MSG_GET_STATUS, {0}), false, 0, 0},
      {"info with a payload", Frame(MSG_GET_INFO, {0, 0}), false, 0, 0},
      {"control of four bytes", Frame(MSG_CONTROL), false, 0, 0},
      {"switch-off of six bytes", Frame(MSG_SWITCH_OFF, {1, 0}), false, 0, 0},
      {"unknown type", Frame(6), false, 0, 0},
      {"type 0", Frame(0), false, 0, 0},
  };
  for (const Case& c : cases) {
    auto replies = Exchange(c.request, c.fromStranger ? &stranger_ : nullptr);
    if (c.replyType == 0) {
      EXPECT_TRUE(replies.empty()) << c.what;
    } else {
      ASSERT_EQ(replies.size(), 1u) << c.what;
      EXPECT_EQ(replies[0][0], c.replyType) << c.what;
      EXPECT_EQ(replies[0].size(), c.replyLength) << c.what;
      EXPECT_TRUE(CheckFrame(replies[0].data(), replies[0].size())) << c.what;
    }
    EXPECT_FALSE(stranger_.hasPendingDatagrams()) << c.what;
  }
}

// Debian gives the host name 127.0.1.1, and a machine may have secondary or floating
// addresses: a client that asked one of them drops a reply from any other, so the server
// answers from the address each request was sent to.
TEST_F(ServerProtocolTest, RepliesLeaveFromTheAddressTheRequestWentTo) {
  bindAddress_ = QHostAddress(QHostAddress::AnyIPv4);
  StartServer(kSimulationPort);
  for (const char* to : {"127.0.0.2", "127.0.1.1", "127.0.0.1"}) {
    SCOPED_TRACE(to);
    Bytes request = Frame(MSG_GET_STATUS);
    client_.writeDatagram(reinterpret_cast<const char*>(request.data()), 4,
                          QHostAddress(QString::fromLatin1(to)), server_->BoundPort());
    ASSERT_TRUE(test::WaitUntil([&] { return client_.hasPendingDatagrams(); }));
    Bytes reply(512);
    QHostAddress from;
    qint64 n = client_.readDatagram(reinterpret_cast<char*>(reply.data()), 512, &from);
    EXPECT_EQ(n, 31);
    EXPECT_EQ(reply[0], 0x83);
    EXPECT_EQ(from.toString().toStdString(), to);
  }
}

TEST_F(ServerProtocolTest, BadChecksumIsDroppedAndTheNextRequestAnswered) {
  StartServer(kSimulationPort);
  Bytes bad = Frame(MSG_GET_STATUS);
  bad[2] ^= 1;
  auto replies = Exchange(bad);
  ASSERT_EQ(replies.size(), 1u);  // only the answer to the status request that followed
  EXPECT_EQ(replies[0][0], 0x83);
}

TEST_F(ServerProtocolTest, InfoCarriesLocationCutTo32AndTheCapabilities) {
  StartServer(kSimulationPort, "0123456789012345678901234567890123456789");
  auto replies = Exchange(Frame(MSG_GET_INFO));
  ASSERT_EQ(replies.size(), 1u);
  InfoReply info = ParseInfoPayload(FramePayload(replies[0].data()));
  EXPECT_EQ(std::string(info.szLocation, 32), "01234567890123456789012345678901");
  EXPECT_EQ(info.bCanAutoRestart, 0);
  EXPECT_EQ(info.bCanSwitchOff, 1);
  auto ident = Exchange(Frame(MSG_GET_IDENT));
  ASSERT_EQ(ident.size(), 1u);
  EXPECT_EQ(ident[0][2], 0);     // bHasManufacturer
  EXPECT_EQ(ident[0][3], 0xFF);  // szManufacturer unavailable
}

TEST_F(ServerProtocolTest, SimulatedNoCommunicationSilencesEverything) {
  StartServer(kSimulationPort);
  server_->ApplySimulation(/*noCommunication=*/true, false, false);
  EXPECT_EQ(view_.trayIcon, 141);
  EXPECT_EQ(view_.trayTip, LoadStr(57383));
  for (const Bytes& request : {Frame(MSG_GET_INFO), Frame(MSG_GET_IDENT), Frame(MSG_GET_STATUS)}) {
    EXPECT_TRUE(Exchange(request).empty());
  }
  GivePermit();
  EXPECT_TRUE(Exchange(Frame(MSG_CONTROL, {0, 0})).empty());
  server_->ApplySimulation(false, true, true);
  EXPECT_EQ(view_.trayIcon, 140);  // simulated battery low
  EXPECT_EQ(view_.trayTip, LoadStr(57381));
  auto r = Exchange(Frame(MSG_GET_STATUS));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][2], 1);       // nBatteryLow
  EXPECT_EQ(r[0][2 + 13], 1);  // nStatus on battery
}

TEST_F(ServerProtocolTest, CommandsNeedAFreshPermitWhichIsConsumed) {
  StartServer(kSimulationPort);
  // No permit: dropped.
  EXPECT_TRUE(Exchange(Frame(MSG_CONTROL, {0, 0})).empty());
  // A wrong value is no permit either, and it is cleared all the same.
  GivePermit(0x01);
  EXPECT_TRUE(Exchange(Frame(MSG_CONTROL, {0, 0})).empty());
  EXPECT_EQ(PermitByte(), 0);
  // One permit, one command.
  GivePermit();
  auto r = Exchange(Frame(MSG_CONTROL, {0, 0}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (Bytes{0x84, 0, 0x84, 0}));
  EXPECT_EQ(PermitByte(), 0);
  EXPECT_TRUE(Exchange(Frame(MSG_CONTROL, {0, 0})).empty());
}

// A server without its block would refuse every switch-off in silence; it ends instead,
// with an error, and its service starts it again.
TEST_F(ServerProtocolTest, AServerThatCannotOwnItsBlockEnds) {
  const std::string folder = dir_.filePath("open-to-all/shm").toStdString();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);  // any user could have placed names in it
  ServerConfig config;
  config.nPort = kSimulationPort;
  const std::string path = dir_.filePath("TrvxS.cfg").toStdString();
  ASSERT_TRUE(SaveServerConfig(path, config));
  ServerOptions o;
  o.serverPort = 0;
  o.clientPort = client_.localPort();
  o.sharedMemoryName = folder + "/Trvx3sharedmem";
  o.configPath = path;
  o.registryPath = registry_;
  o.clock = &clock_;
  o.runTimer = false;
  CServerDlg server(view_, 0, o);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(server.Init());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("cannot own the shared-memory block " + folder + "/Trvx3sharedmem"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("is not this user's alone"), std::string::npos) << said;
}

// A flag left by a refused shutdown, or by an earlier start, must not switch the UPS off at
// a later ordinary poweroff: the server clears it when it starts. One of a shutdown still
// under way stays.
TEST_F(ServerProtocolTest, AStaleSwitchOffFlagIsRemovedAtStart) {
  const std::string folder = dir_.path().toStdString();
  const std::string id = platform::CurrentBootId().value();
  const uint64_t now = platform::SecondsSinceBoot().value();
  struct Case {
    const char* what;
    std::string record;
    bool removed;
  } cases[] = {
      {"an earlier start", "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n5\n", true},
      {"over 30 minutes ago", id + "\n" + std::to_string(now > 1900 ? now - 1900 : 0) + "\n",
       now > 1900},
      {"no time (an older server)", id + "\n", true},
      {"just now", id + "\n" + std::to_string(now) + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.reset();
    ASSERT_TRUE(platform::WriteFileAtomic(folder + "/TurnOff.flg", "11"));
    ASSERT_TRUE(platform::WriteFileAtomic(folder + "/TurnOff.boot", c.record));
    LinkOptions link;
    link.flagDir = folder;
    testing::internal::CaptureStderr();
    StartServer(kSimulationPort, "Server room", link);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!platform::FileExists(folder + "/TurnOff.flg"), c.removed);
    EXPECT_EQ(said.find("removed the stale switch-off flag") != std::string::npos, c.removed)
        << said;
  }
}

TEST_F(ServerProtocolTest, PermitLeftBeforeTheServerStartedDoesNotCount) {
  // The client came first: the block exists and holds a permit and other bytes.
  CSharedMemory client;
  ASSERT_TRUE(client.Create(shm_, kSharedMemorySize));
  const uint8_t seven = 7;
  ASSERT_TRUE(client.Write(&kPermitValue, 1, kPermitOffset));
  ASSERT_TRUE(client.Write(&seven, 1, 10));
  StartServer(kSimulationPort);
  EXPECT_EQ(PermitByte(), 0);
  uint8_t other = 0;
  ASSERT_TRUE(client.Read(&other, 1, 10));
  EXPECT_EQ(other, 7);  // found, not created: nothing else is cleared
  EXPECT_TRUE(Exchange(Frame(MSG_CONTROL, {0, 0})).empty());
}

TEST_F(ServerProtocolTest, SimulationModeReplyRules) {
  StartServer(kSimulationPort);
  struct Case {
    const char* what;
    Bytes request;
    uint8_t replyType;
  } cases[] = {
      {"control: restart option off", Frame(MSG_CONTROL, {0, 0}), 0x84},
      {"control: restart option on", Frame(MSG_CONTROL, {1, 0}), 0},
      {"control: off with restart", Frame(MSG_CONTROL, {1, 1}), 0},
      {"control: off", Frame(MSG_CONTROL, {0, 1}), 0x84},
      {"switch-off mode 2", Frame(MSG_SWITCH_OFF, {2, 0, 0, 0, 0, 120}), 0},
      {"switch-off mode 3", Frame(MSG_SWITCH_OFF, {3, 0, 0, 0, 0, 0}), 0},
      {"switch-off after shutdown", Frame(MSG_SWITCH_OFF, {1, 1, 0, 0, 0, 0}), 0x85},
  };
  for (const Case& c : cases) {
    GivePermit();
    auto r = Exchange(c.request);
    if (c.replyType == 0) {
      EXPECT_TRUE(r.empty()) << c.what;
    } else {
      ASSERT_EQ(r.size(), 1u) << c.what;
      EXPECT_EQ(r[0], (Bytes{c.replyType, 0, c.replyType, 0})) << c.what;
    }
  }
  // Nothing of the above asked for the timed switch-off.
  EXPECT_FALSE(server_->Shared().SwitchOffPending());
}

TEST_F(ServerProtocolTest, ControlWithoutSwitchOffEndsTheCountdown) {
  StartServer(kSimulationPort);
  GivePermit();
  ASSERT_EQ(Exchange(Frame(MSG_CONTROL, {0, 1})).size(), 1u);
  EXPECT_EQ(Countdown(), 60);
  clock_.AdvanceMs(5000);
  EXPECT_EQ(Countdown(), 55);
  GivePermit();
  ASSERT_EQ(Exchange(Frame(MSG_CONTROL, {0, 0})).size(), 1u);
  EXPECT_EQ(Countdown(), -1);
}

TEST_F(ServerProtocolTest, CountdownRunsOutToMinusOneWithNothingPending) {
  StartServer(kSimulationPort);
  GivePermit();
  ASSERT_EQ(Exchange(Frame(MSG_SWITCH_OFF, {1, 1, 0, 0, 0, 0})).size(), 1u);
  for (int expected = 60; expected >= 0; --expected) {
    ASSERT_EQ(Countdown(), expected);
    clock_.AdvanceMs(1000);
  }
  EXPECT_EQ(Countdown(), -1);
  clock_.AdvanceMs(1000);
  EXPECT_EQ(Countdown(), -1);
}

TEST_F(ServerProtocolTest, RequestsWithinHalfASecondShareOnePublish) {
  StartServer(kSimulationPort);
  GivePermit();
  ASSERT_EQ(Exchange(Frame(MSG_CONTROL, {0, 1})).size(), 1u);
  clock_.AdvanceMs(1999);
  EXPECT_EQ(Countdown(), 59);  // older than 500 ms: published again
  clock_.AdvanceMs(500);
  EXPECT_EQ(Countdown(), 59);  // exactly 500 ms later the last publish still counts
  clock_.AdvanceMs(1);
  EXPECT_EQ(Countdown(), 58);
}

TEST_F(ServerProtocolTest, SimulatedSwitchOffPlaysTheTimedSequence) {
  StartServer(kSimulationPort);
  EXPECT_EQ(view_.trayIcon, 138);
  GivePermit();
  ASSERT_EQ(Exchange(Frame(MSG_SWITCH_OFF, {1, 0, 0, 0, 0, 0})).size(), 1u);
  EXPECT_TRUE(server_->Shared().SwitchOffPending());
  // The tick that starts the sequence is the first; the signal comes on the 60th and is
  // released on the 69th. The countdown reaches 0 and stays there while it is pending.
  for (int tick = 1; tick <= 72; ++tick) {
    clock_.AdvanceMs(1000);
    server_->Tick();
    auto r = Exchange(Frame(MSG_GET_STATUS));
    ASSERT_EQ(r.size(), 1u) << "tick " << tick;
    UPSStatusRecord rec;
    int32_t countdown = ParseStatusPayload(FramePayload(r[0].data()), rec);
    bool off = tick >= 60 && tick < 69;
    EXPECT_EQ(rec.nStatus, off ? 5 : 0) << "tick " << tick;
    EXPECT_EQ(view_.trayIcon, off ? 141 : 138) << "tick " << tick;
    EXPECT_EQ(view_.simControlsEnabled, !off) << "tick " << tick;
    EXPECT_EQ(server_->SimulationState().controlsEnabled, !off) << "tick " << tick;
    int32_t expected = tick < 69 ? std::max(60 - tick, 0) : -1;
    EXPECT_EQ(countdown, expected) << "tick " << tick;
  }
  EXPECT_FALSE(server_->Shared().SwitchOffPending());
  EXPECT_FALSE(server_->SwitchOffSequenceRunning());
}

TEST_F(ServerProtocolTest, SimulatedSwitchOffRestoresMainsFailure) {
  StartServer(kSimulationPort);
  server_->ApplySimulation(false, /*mainsFailure=*/true, false);
  GivePermit();
  ASSERT_EQ(Exchange(Frame(MSG_SWITCH_OFF, {1, 0, 0, 0, 0, 0})).size(), 1u);
  for (int tick = 1; tick <= 60; ++tick) server_->Tick();
  CServerDlg::SimulationView during = server_->SimulationState();
  EXPECT_TRUE(during.mainsFailure);  // shown from the saved status
  EXPECT_FALSE(during.controlsEnabled);
  for (int tick = 61; tick <= 69; ++tick) server_->Tick();
  EXPECT_EQ(server_->Shared().Snapshot().nStatus, 1);
  EXPECT_EQ(view_.trayIcon, 139);
}

TEST_F(ServerProtocolTest, WithoutCommunicationToTheUpsTheServerIsSilent) {
  // A port number with no device behind it: the polling thread keeps probing, bCommOK stays
  // 0 and nobody gets an answer.
  LinkOptions link;
  link.timeoutPercent = 5;
  StartServer(77, "Hall", link);
  EXPECT_FALSE(server_->SimulationMode());
  EXPECT_EQ(view_.trayIcon, 137);  // state 9 until the thread reports
  EXPECT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNoComm; }));
  EXPECT_EQ(view_.trayIcon, 136);
  EXPECT_EQ(view_.trayTip, LoadStr(57357));
  for (const Bytes& request : {Frame(MSG_GET_INFO), Frame(MSG_GET_STATUS)}) {
    EXPECT_TRUE(Exchange(request).empty());
  }
  GivePermit();
  EXPECT_TRUE(Exchange(Frame(MSG_SWITCH_OFF, {1, 1, 0, 0, 0, 0})).empty());
}

// --- signed requests

class SignedServerTest : public ServerProtocolTest {
 protected:
  void SetUp() override {
    ServerProtocolTest::SetUp();
    key_ = NewDatagramKey("rack1", "test");
    ASSERT_TRUE(SaveServerKeys(KeysPath(), {NewDatagramKey("other"), key_}));
  }
  std::string KeysPath() const { return ServerKeysPathFor(registry_); }

  Bytes Sealed(const Bytes& inner, const DatagramKey& key) {
    nonce_ = NewNonce();
    uint8_t payload[kMaxPayload];
    const size_t n = SealRequest(key, nonce_, inner.data(), inner.size(), payload);
    EXPECT_NE(n, 0u);
    return BuildFrame(MSG_SIGNED, payload, n);
  }
  Bytes Sealed(const Bytes& inner) { return Sealed(inner, key_); }
  // The inner reply of the one reply envelope in `replies` that carries the last nonce.
  Bytes Opened(const std::vector<Bytes>& replies) {
    if (replies.size() != 1) return {};
    auto o = OpenSealedReply(replies[0].data(), replies[0].size(), key_.key);
    if (!o || std::memcmp(o->nonce, nonce_.data(), kNonceSize) != 0) return {};
    return Bytes(o->inner, o->inner + o->innerLength);
  }

  DatagramKey key_;
  Nonce nonce_{};
};

TEST_F(SignedServerTest, AnswersEnvelopesInKindAndPlainRequestsAsBefore) {
  StartServer(kSimulationPort, "Rack");
  ASSERT_EQ(server_->Signed()->KeyCount(), 2u);
  for (uint8_t type : {MSG_GET_INFO, MSG_GET_IDENT, MSG_GET_STATUS}) {
    SCOPED_TRACE(int(type));
    const auto plain = Exchange(Frame(type));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(Opened(Exchange(Sealed(Frame(type)))), plain[0]);
  }
  EXPECT_EQ(server_->Signed()->Count().answered, 3u);
  EXPECT_EQ(server_->Signed()->Count().Refused(), 0u);
}

TEST_F(SignedServerTest, AnEnvelopeThatDoesNotCheckGetsNoReplyAndIsCounted) {
  StartServer(kSimulationPort);
  DatagramKey wrong = key_;
  wrong.key[0] ^= 1;
  DatagramKey unknown = key_;
  unknown.id = "nobody";
  Bytes malformed = Sealed(Frame(MSG_GET_STATUS));
  malformed[2] = 0;  // no key id
  const uint16_t sum = FrameChecksum(malformed.data(), malformed.size() - 2);
  malformed[malformed.size() - 2] = static_cast<uint8_t>(sum);
  malformed[malformed.size() - 1] = static_cast<uint8_t>(sum >> 8);
  EXPECT_TRUE(Exchange(Sealed(Frame(MSG_GET_STATUS), wrong)).empty());
  EXPECT_TRUE(Exchange(Sealed(Frame(MSG_GET_STATUS), unknown)).empty());
  EXPECT_TRUE(Exchange(malformed).empty());
  // A sealed request from another port is not looked at, as a plain one is not.
  EXPECT_TRUE(Exchange(Sealed(Frame(MSG_GET_STATUS)), &stranger_).empty());
  const auto& c = server_->Signed()->Count();
  EXPECT_EQ(c.badMac, 1u);
  EXPECT_EQ(c.unknownKey, 1u);
  EXPECT_EQ(c.malformed, 1u);
  EXPECT_EQ(c.answered, 0u);
  EXPECT_FALSE(Opened(Exchange(Sealed(Frame(MSG_GET_STATUS)))).empty());

  // The journal hears of them in one line of counts, and not again within the hour unless
  // more came.
  testing::internal::CaptureStderr();
  server_->Tick();
  server_->Tick();
  Exchange(Sealed(Frame(MSG_GET_STATUS), wrong));
  clock_.AdvanceMs(60'000);
  server_->Tick();
  std::string journal = testing::internal::GetCapturedStderr();
  EXPECT_EQ(journal,
            "TrvxS: signed datagrams: 1 answered; refused: 1 malformed, 1 unknown key, 1 wrong "
            "MAC, 0 plain\n");
  testing::internal::CaptureStderr();
  clock_.AdvanceMs(3'600'000);
  server_->Tick();
  journal = testing::internal::GetCapturedStderr();
  EXPECT_NE(journal.find("2 wrong MAC"), std::string::npos) << journal;
}

TEST_F(SignedServerTest, RequireKeysAnswersEnvelopesOnly) {
  ASSERT_TRUE(
      platform::RegistryStore(registry_).SetNumber(platform::kProductKey, kRequireKeysValue, 1));
  StartServer(kSimulationPort);
  EXPECT_TRUE(Exchange(Frame(MSG_GET_STATUS)).empty());
  EXPECT_TRUE(Exchange(Frame(MSG_GET_INFO)).empty());
  EXPECT_EQ(Opened(Exchange(Sealed(Frame(MSG_GET_STATUS)))).size(), kStatusReplyLength);
  EXPECT_EQ(server_->Signed()->Count().plain, 2u);
}

TEST_F(SignedServerTest, ASignedSwitchOffStillNeedsThePermit) {
  StartServer(kSimulationPort);
  EXPECT_TRUE(Exchange(Sealed(Frame(MSG_CONTROL, {0, 0}))).empty());
  GivePermit();
  EXPECT_EQ(Opened(Exchange(Sealed(Frame(MSG_CONTROL, {0, 0})))), (Bytes{0x84, 0, 0x84, 0}));
  EXPECT_EQ(PermitByte(), 0);
  GivePermit();
  EXPECT_EQ(Opened(Exchange(Sealed(Frame(MSG_SWITCH_OFF, {1, 1, 0, 0, 0, 0})))),
            (Bytes{0x85, 0, 0x85, 0}));
}

TEST_F(SignedServerTest, TheKeysFileIsReadAgainAndRefusedWhenOthersMayReadIt) {
  StartServer(kSimulationPort);
  const DatagramKey added = NewDatagramKey("added");
  ASSERT_TRUE(SaveServerKeys(KeysPath(), {key_, added}));
  ASSERT_TRUE(test::WaitUntil([&] {
    return server_->Signed()->KeyCount() == 2 &&
           !Exchange(Sealed(Frame(MSG_GET_STATUS), added)).empty();
  }));
  // A file others may read is not used at all.
  ASSERT_EQ(chmod(KeysPath().c_str(), 0644), 0);
  server_.reset();
  StartServer(kSimulationPort);
  EXPECT_EQ(server_->Signed()->KeyCount(), 0u);
  EXPECT_TRUE(Exchange(Sealed(Frame(MSG_GET_STATUS))).empty());
  // Plain requests are answered still.
  EXPECT_EQ(Exchange(Frame(MSG_GET_STATUS)).size(), 1u);
}

}  // namespace
}  // namespace trvx
