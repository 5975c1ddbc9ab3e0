// TrvxS as a program on the real ports: a datagram client in this process talks to it,
// a second start is refused, "/exit" and SIGTERM end it.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <chrono>
#include <csignal>

#include "common/codepage.h"
#include "common/datagram_frame.h"
#include "common/datagram_messages.h"
#include "common/shared_memory.h"
#include "common/string_table.h"
#include "platform/registry_store.h"
#include "server/app/server_config.h"
#include "tests/server/app/server_test_support.h"
#include "tools/upsim/upsim_process.h"

namespace trvx {
namespace {

using Bytes = std::vector<uint8_t>;

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureCoreApp();
    test::LoadPolishTexts();
    ASSERT_TRUE(dir_.isValid());
    registry_ = dir_.filePath("registry").toStdString();
    platform::RegistryStore store(registry_);
    ASSERT_TRUE(
        store.SetString(platform::kProductKey, "sUpsServerPath", dir_.path().toStdString()));
    ASSERT_TRUE(QDir().mkpath(dir_.filePath("run")));
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("TRVX_REGISTRY", QString::fromStdString(registry_));
    env_.insert("TRVX_HEADLESS", "1");
    env_.insert("TRVX_RUNTIME_DIR", dir_.filePath("run"));
    ASSERT_TRUE(client_.bind(QHostAddress(QHostAddress::LocalHost), kClientPort))
        << "port 8882 busy";
  }
  void TearDown() override {
    for (QProcess* p : {&server_, &second_}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }

  void WriteConfig(uint32_t port) {
    ServerConfig c;
    c.nPort = port;
    c.sLocation = "Process test";
    ASSERT_TRUE(SaveServerConfig(dir_.filePath("TrvxS.cfg").toStdString(), c));
  }

  void Launch(QProcess& p, const QStringList& args = {}) {
    p.setProcessEnvironment(env_);
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(TRVXS_PATH), args);
    ASSERT_TRUE(p.waitForStarted(10000));
  }

  // Sends one request and waits for a reply of the right type; empty when none comes.
  Bytes Ask(const Bytes& request, uint8_t replyType, int ms = 1500) {
    client_.writeDatagram(reinterpret_cast<const char*>(request.data()),
                          static_cast<qint64>(request.size()),
                          QHostAddress(QHostAddress::LocalHost), kServerPort);
    Bytes got;
    test::WaitUntil(
        [&] {
          while (client_.hasPendingDatagrams()) {
            Bytes b(512);
            qint64 n = client_.readDatagram(reinterpret_cast<char*>(b.data()), 512);
            b.resize(static_cast<size_t>(std::max<qint64>(n, 0)));
            if (!b.empty() && b[0] == replyType) got = b;
          }
          return !got.empty();
        },
        ms);
    return got;
  }
  // Asks until the server answers (it may still be starting or probing the UPS).
  Bytes AskUntilAnswered(const Bytes& request, uint8_t replyType, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      Bytes b = Ask(request, replyType, 1000);
      if (!b.empty()) return b;
    }
    return {};
  }
  static Bytes Frame(uint8_t type, const Bytes& payload = {}) {
    return BuildFrame(type, payload.data(), payload.size());
  }
  static void GivePermit() {
    CSharedMemory mem;
    ASSERT_TRUE(mem.Create());
    ASSERT_TRUE(mem.Write(&kPermitValue, 1, kPermitOffset));
  }

  QTemporaryDir dir_;
  std::string registry_;
  QProcessEnvironment env_;
  QUdpSocket client_;
  QProcess server_, second_;
};

TEST_F(ServerProcessTest, SimulationServerAnswersRefusesASecondAndEndsOnExit) {
  WriteConfig(kSimulationPort);
  Launch(server_);
  Bytes status = AskUntilAnswered(Frame(MSG_GET_STATUS), 0x83, 20);
  ASSERT_EQ(status.size(), kStatusReplyLength);
  EXPECT_TRUE(CheckFrame(status.data(), status.size()));
  Bytes info = Ask(Frame(MSG_GET_INFO), 0x81);
  ASSERT_EQ(info.size(), kInfoReplyLength);
  EXPECT_STREQ(ParseInfoPayload(FramePayload(info.data())).szLocation, "Process test");

  // The permit goes through the machine-wide block.
  GivePermit();
  Bytes off = Ask(Frame(MSG_SWITCH_OFF, {1, 0, 0, 0, 0, 0}), 0x85);
  EXPECT_EQ(off, (Bytes{0x85, 0, 0x85, 0}));
  status = Ask(Frame(MSG_GET_STATUS), 0x83);
  ASSERT_EQ(status.size(), kStatusReplyLength);
  UPSStatusRecord rec;
  int32_t countdown = ParseStatusPayload(FramePayload(status.data()), rec);
  EXPECT_GE(countdown, 58);
  EXPECT_LE(countdown, 60);
  EXPECT_TRUE(Ask(Frame(MSG_SWITCH_OFF, {1, 0, 0, 0, 0, 0}), 0x85, 500).empty())
      << "the permit must be consumed";

  // A second server: refused with 57347, the first one goes on.
  Launch(second_);
  ASSERT_TRUE(second_.waitForFinished(15000));
  EXPECT_EQ(second_.exitCode(), 1);
  std::string err = second_.readAllStandardError().toStdString();
  EXPECT_NE(err.find(Cp1250ToUtf8(LoadStr(57347))), std::string::npos) << err;
  EXPECT_EQ(server_.state(), QProcess::Running);
  EXPECT_FALSE(Ask(Frame(MSG_GET_STATUS), 0x83).empty());

  // "/EXIT" is not the exit command: it is one more server, refused like the second.
  Launch(second_, {"/EXIT"});
  ASSERT_TRUE(second_.waitForFinished(15000));
  EXPECT_EQ(second_.exitCode(), 1);

  Launch(second_, {"/exit"});
  ASSERT_TRUE(second_.waitForFinished(15000));
  EXPECT_EQ(second_.exitCode(), 0);
  EXPECT_TRUE(second_.readAllStandardError().isEmpty());
  ASSERT_TRUE(server_.waitForFinished(15000));
  EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server_.exitCode(), 0);

  // Nobody runs now: "/exit" does nothing and says nothing.
  Launch(second_, {"/exit"});
  ASSERT_TRUE(second_.waitForFinished(15000));
  EXPECT_EQ(second_.exitCode(), 0);
  EXPECT_TRUE(second_.readAllStandardError().isEmpty());
  EXPECT_TRUE(second_.readAllStandardOutput().isEmpty());
}

// Whatever a NUT server behind a "nut:" port does (here: takes the connection and never
// answers), SIGTERM ends the program within two seconds.
TEST_F(ServerProcessTest, SigtermEndsTheServerWhileANutPeerNeverAnswers) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress(QHostAddress::LocalHost), 0));
  platform::RegistryStore store(registry_);
  ASSERT_TRUE(store.SetString(platform::kSerialCommKey,
                              "nut:rack@127.0.0.1:" + std::to_string(silent.serverPort()), "COM7"));
  WriteConfig(7);
  Launch(server_);
  // Connected and waiting for its first answer.
  ASSERT_TRUE(test::WaitUntil([&] { return silent.hasPendingConnections(); }, 10000));
  test::WaitUntil([] { return false; }, 1000);
  server_.terminate();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_.waitForFinished(15000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server_.exitCode(), 0);
}

TEST_F(ServerProcessTest, SigtermEndsTheServerCleanly) {
  WriteConfig(kSimulationPort);
  Launch(server_);
  ASSERT_FALSE(AskUntilAnswered(Frame(MSG_GET_STATUS), 0x83, 20).empty());
  server_.terminate();
  ASSERT_TRUE(server_.waitForFinished(15000));
  EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server_.exitCode(), 0);
  // The port is free again at once.
  QUdpSocket probe;
  EXPECT_TRUE(probe.bind(QHostAddress(QHostAddress::AnyIPv4), kServerPort,
                         QAbstractSocket::DontShareAddress));
}

TEST_F(ServerProcessTest, SwitchesOffAnUpsBehindAComNumber) {
  upsim::UpsimProcess ups;
  std::string error;
  ASSERT_TRUE(ups.Start({"--protocol", "q1", "--time-factor", "60"}, &error)) << error;
  platform::RegistryStore store(registry_);
  ASSERT_TRUE(store.SetString(platform::kSerialCommKey, ups.PtyPath(), "COM9"));
  WriteConfig(9);
  Launch(server_);
  // Probing tries the caret protocol first, so the UPS answers after a few seconds.
  Bytes status = AskUntilAnswered(Frame(MSG_GET_STATUS), 0x83, 60);
  ASSERT_EQ(status.size(), kStatusReplyLength) << server_.readAllStandardError().toStdString();
  UPSStatusRecord rec;
  ParseStatusPayload(FramePayload(status.data()), rec);
  EXPECT_EQ(rec.wInputVoltage, 2304);

  GivePermit();
  Bytes off = Ask(Frame(MSG_SWITCH_OFF, {1, 1, 0, 0, 0, 0}), 0x85, 10000);
  EXPECT_EQ(off, (Bytes{0x85, 0, 0x85, 0}));
  EXPECT_TRUE(ups.WaitForLog("S01"));
  EXPECT_TRUE(test::WaitUntil(
      [&] { return ups.Send("state").find("output=off") != std::string::npos; }, 20000));

  Launch(second_, {"/exit"});
  ASSERT_TRUE(second_.waitForFinished(15000));
  ASSERT_TRUE(server_.waitForFinished(15000));
  EXPECT_EQ(server_.exitCode(), 0);
}

}  // namespace
}  // namespace trvx
