// TrvxS as a program on the real ports: a datagram client in this process talks to it,
// a second start is refused, "/exit" and SIGTERM end it, SIGHUP does not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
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
#include "tests/platform/port_probe.h"
#include "tests/platform/process_signal.h"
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
    // The permit block of this case alone, for this process and the servers it starts:
    // another run of the same build must neither give nor spend this case's permit.
    ASSERT_TRUE(QDir().mkpath(dir_.filePath("shm")));
    qputenv("TRVX_SHARED_MEMORY", dir_.filePath("shm/Trvx3sharedmem").toLocal8Bit());
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("TRVX_REGISTRY", QString::fromStdString(registry_));
    env_.insert("TRVX_HEADLESS", "1");
    env_.insert("TRVX_RUNTIME_DIR", dir_.filePath("run"));
    ASSERT_TRUE(client_.bind(QHostAddress(QHostAddress::LocalHost), kClientPort))
        << "port 8882 busy";
  }
  void TearDown() override {
    if (activated_.state() != QProcess::NotRunning) {
      ExitServer();
      activated_.waitForFinished(3000);
    }
    for (QProcess* p : {&server_, &second_, &activated_}) {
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
    if (wrapper_.isEmpty()) {
      p.start(QStringLiteral(TRVXS_PATH), args);
    } else {
      p.start(wrapper_.front(), wrapper_.mid(1) + QStringList{QStringLiteral(TRVXS_PATH)} + args);
    }
    ASSERT_TRUE(p.waitForStarted(10000));
  }

  // Sends one request to `to` and waits for a reply of the right type; empty when none
  // comes. `from` receives the address the reply came from.
  Bytes Ask(const Bytes& request, uint8_t replyType, int ms = 1500,
            const QHostAddress& to = QHostAddress(QHostAddress::LocalHost),
            QHostAddress* from = nullptr) {
    client_.writeDatagram(reinterpret_cast<const char*>(request.data()),
                          static_cast<qint64>(request.size()), to, kServerPort);
    Bytes got;
    test::WaitUntil(
        [&] {
          while (client_.hasPendingDatagrams()) {
            Bytes b(512);
            QHostAddress sender;
            qint64 n = client_.readDatagram(reinterpret_cast<char*>(b.data()), 512, &sender);
            b.resize(static_cast<size_t>(std::max<qint64>(n, 0)));
            if (!b.empty() && b[0] == replyType) {
              got = b;
              if (from) *from = sender;
            }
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

  // Starts TrvxS the way systemd starts a socket-activated service: the activator binds
  // `listen` and hands the socket over ($LISTEN_FDS) at the first datagram. With `restarts`
  // a shell between them runs the server that many times over with the same socket, as
  // the service manager does across restarts, and notes each end in the file "ended".
  void LaunchActivated(QProcess& p, const QString& listen, int restarts = 0,
                       const QStringList& activatorOptions = {"--datagram"}) {
    if (QStandardPaths::findExecutable("systemd-socket-activate").isEmpty())
      GTEST_SKIP() << "systemd-socket-activate (Debian's systemd package) is not installed";
    p.setProcessEnvironment(env_);
    p.setWorkingDirectory(dir_.path());
    QStringList args = activatorOptions;
    args << "-l" << listen;
    // The activator hands its program a bare environment; this test's settings (the
    // temporary store and runtime folder) must reach the server all the same.
    for (const QString& name : env_.keys()) args << "-E" << name;
    if (restarts == 0) {
      args << QStringLiteral(TRVXS_PATH);
    } else {
      // The shell keeps the socket open between the runs; each run is told it is the
      // process the socket is for.
      args << "/bin/sh"
           << "-c"
           << QString(
                  "for run in $(seq %1); do sh -c 'LISTEN_PID=$$ exec \"$0\"' \"$0\"; "
                  "echo $run >> ended; sleep 1; done")
                  .arg(restarts + 1)
           << QStringLiteral(TRVXS_PATH);
    }
    // The runs of the test before may still be letting the port go; an activator that
    // finds it taken ends at once and the test would wait on a port nobody listens on.
    const QString address = listen.section(':', 0, 0);
    const auto port = static_cast<uint16_t>(listen.section(':', 1, 1).toUInt());
    ASSERT_TRUE(test::WaitUntil(
        [&] { return test::CanBind(address.toLatin1().constData(), port, false); }, 10000))
        << "port " << port << " is still taken";
    p.start("systemd-socket-activate", args);
    ASSERT_TRUE(p.waitForStarted(10000));
  }
  // Ends whatever server runs with this test's settings ("/exit"), including one a shell
  // started.
  void ExitServer() {
    QProcess exit;
    Launch(exit, {"/exit"});
    exit.waitForFinished(15000);
  }
  // Ends the activated server; what it and its activator wrote on standard error.
  std::string EndActivated() {
    ExitServer();
    EXPECT_TRUE(activated_.waitForFinished(15000));
    return activated_.readAllStandardError().toStdString();
  }
  int Ended() const {
    QFile file(dir_.filePath("ended"));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return static_cast<int>(file.readAll().count('\n'));
  }

  static bool WriteText(const std::string& path, const std::string& text) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           f.write(text.data(), static_cast<qint64>(text.size())) ==
               static_cast<qint64>(text.size());
  }

  QTemporaryDir dir_;
  std::string registry_;
  QProcessEnvironment env_;
  QStringList wrapper_;  // runs the program through this command when set
  QUdpSocket client_;
  QProcess server_, second_, activated_;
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
// answers), and whatever the name server asked for its host does (here: never answers),
// SIGTERM ends the program within two seconds.
TEST_F(ServerProcessTest, SigtermEndsTheServerWhileANutPeerOrItsNameServerNeverAnswers) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress(QHostAddress::LocalHost), 0));
  // A loopback port that takes name queries and never answers.
  QUdpSocket silentResolver;
  const QString resolverAddress =
      QString("127.84.%1.%2").arg(::getpid() % 250 + 1).arg(::getpid() / 250 % 250 + 1);
  struct Case {
    const char* name;
    std::string host;
    bool silentResolver;
  };
  const Case cases[] = {
      {"silent NUT server", "127.0.0.1", false},
      {"silent name server", "ups.example.invalid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.silentResolver) {
      if (::geteuid() != 0) {
        std::printf("skipped \"%s\": needs root to make a mount namespace\n", c.name);
        continue;
      }
      ASSERT_TRUE(silentResolver.bind(QHostAddress(resolverAddress), 53))
          << silentResolver.errorString().toStdString();
      const std::string resolvConf = dir_.filePath("resolv.conf").toStdString();
      const std::string hosts = dir_.filePath("hosts").toStdString();
      ASSERT_TRUE(WriteText(resolvConf, "nameserver " + resolverAddress.toStdString() +
                                            "\noptions timeout:5 attempts:2\n"));
      ASSERT_TRUE(WriteText(hosts, "127.0.0.1 localhost\n"));
      // The program runs with the test's resolver configuration in a mount namespace of its
      // own; the wrapper execs it, so the process stays the program.
      wrapper_ = {"unshare",
                  "--mount",
                  "sh",
                  "-c",
                  QString::fromStdString("mount --bind '" + resolvConf +
                                         "' /etc/resolv.conf && mount --bind '" + hosts +
                                         "' /etc/hosts && exec \"$@\""),
                  "sh"};
    }
    platform::RegistryStore store(registry_);
    store.DeleteKey(platform::kSerialCommKey);  // COM7 is this case's port alone
    ASSERT_TRUE(store.SetString(platform::kSerialCommKey,
                                "nut:rack@" + c.host + ":" + std::to_string(silent.serverPort()),
                                "COM7"));
    WriteConfig(7);
    Launch(server_);
    // Connected and waiting for its first answer, or waiting for the name of its server.
    if (c.silentResolver) {
      ASSERT_TRUE(test::WaitUntil([&] { return silentResolver.hasPendingDatagrams(); }, 10000))
          << server_.readAllStandardError().toStdString();
    } else {
      ASSERT_TRUE(test::WaitUntil([&] { return silent.hasPendingConnections(); }, 10000));
    }
    test::WaitUntil([] { return false; }, 1000);
    server_.terminate();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(server_.waitForFinished(15000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server_.exitCode(), 0);
    wrapper_.clear();
  }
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

TEST_F(ServerProcessTest, SighupLeavesTheServerServing) {
  WriteConfig(kSimulationPort);
  server_.setProcessChannelMode(QProcess::SeparateChannels);
  Launch(server_);
  ASSERT_FALSE(AskUntilAnswered(Frame(MSG_GET_STATUS), 0x83, 20).empty());
  for (int i = 0; i < 2; ++i) test::SignalProcess(server_, SIGHUP);
  EXPECT_FALSE(server_.waitForFinished(1000));
  EXPECT_FALSE(AskUntilAnswered(Frame(MSG_GET_STATUS), 0x83, 5).empty());
  server_.terminate();
  ASSERT_TRUE(server_.waitForFinished(15000));
  EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server_.exitCode(), 0);
  EXPECT_NE(server_.readAllStandardError().indexOf("SIGHUP received"), -1);
}

TEST_F(ServerProcessTest, SwitchesOffAnUpsBehindAComNumber) {
  upsim::UpsimProcess ups;
  std::string error;
  // Behind a link of this case's: should the case end early, the server still running until
  // the tear-down reopens a path that leads nowhere, never a terminal given out again.
  ASSERT_TRUE(ups.Start(
      {"--protocol", "q1", "--time-factor", "60", "--link", dir_.filePath("ttyUPS").toStdString()},
      &error))
      << error;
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

// Under a socket unit the server serves the socket the service manager passed: it cannot
// bind the port itself while that socket holds it, so every answer comes through it. A
// request to a second local address is answered from that address, as with a socket of
// its own, and no user's program can bind the port beside it.
TEST_F(ServerProcessTest, ServesTheSocketTheServiceManagerPasses) {
  WriteConfig(kSimulationPort);
  LaunchActivated(activated_, "0.0.0.0:8881");
  Bytes status = AskUntilAnswered(Frame(MSG_GET_STATUS), 0x83, 20);
  ASSERT_EQ(status.size(), kStatusReplyLength) << activated_.readAllStandardError().toStdString();
  QHostAddress from;
  ASSERT_FALSE(Ask(Frame(MSG_GET_INFO), 0x81, 1500, QHostAddress("127.0.0.2"), &from).empty());
  EXPECT_EQ(from, QHostAddress("127.0.0.2"));
  EXPECT_FALSE(test::AnyBindTakes(kServerPort)) << "the passed socket must not be shared";

  // A server started by hand meanwhile finds the port taken: one server per computer.
  Launch(second_);
  ASSERT_TRUE(second_.waitForFinished(15000));
  EXPECT_EQ(second_.exitCode(), 1);

  const std::string err = EndActivated();
  EXPECT_EQ(activated_.exitCode(), 0);
  EXPECT_EQ(err.find("TrvxS:"), std::string::npos) << err;
}

// The socket unit keeps the port through a restart of the server: a user's program trying
// to bind it all the while never gets it, and the new run answers on the same socket.
TEST_F(ServerProcessTest, NobodyTakesThePortWhileTheServerRestarts) {
  WriteConfig(kSimulationPort);
  LaunchActivated(activated_, "127.0.0.1:8881", 1);
  ASSERT_FALSE(AskUntilAnswered(Frame(MSG_GET_STATUS), 0x83, 20).empty())
      << activated_.readAllStandardError().toStdString();

  Launch(second_, {"/exit"});
  int tries = 0, taken = 0;
  // A bind loop like the one that took the port before, from the end of the first run
  // until the second one answers.
  const bool answered = test::WaitUntil(
      [&] {
        for (int i = 0; i < 20; ++i) {
          if (Ended() > 0) ++tries;
          if (test::AnyBindTakes(kServerPort)) ++taken;
        }
        return Ended() > 0 && !Ask(Frame(MSG_GET_STATUS), 0x83, 20).empty();
      },
      30000);
  ASSERT_TRUE(answered) << activated_.readAllStandardError().toStdString();
  EXPECT_EQ(Ended(), 1) << "the answer comes from the second run";
  EXPECT_GT(tries, 100) << "the loop must have run while no server did";
  EXPECT_EQ(taken, 0) << "a user's program bound the server's port";

  ExitServer();
  ASSERT_TRUE(activated_.waitForFinished(15000));
  EXPECT_EQ(Ended(), 2);
}

// Until the server first takes it, systemd's socket carries SO_REUSEADDR, and a program
// that binds the port with that option in the meantime (at boot, before the service
// starts) shares it for good. The server cannot undo that, but it says so.
TEST_F(ServerProcessTest, AProgramThatBoundThePortBeforeTheFirstStartIsReported) {
  WriteConfig(kSimulationPort);
  LaunchActivated(activated_, "0.0.0.0:8881");
  // Watched in the kernel's table: a probing bind could take the port in the moment the
  // activator binds it, and turn it away.
  ASSERT_TRUE(test::WaitUntil([] { return test::UdpPortBound(kServerPort); }, 10000))
      << "the activator does not listen ("
      << (activated_.state() == QProcess::NotRunning ? "ended" : "running")
      << "): " << activated_.readAllStandardError().toStdString();
  const int intruder = test::BindUdp("127.0.0.1", kServerPort, true);
  ASSERT_GE(intruder, 0) << "systemd's socket no longer lets a program bind beside it";
  // The intruder now gets what is sent to 127.0.0.1; the server is reached on 127.0.0.2.
  Bytes status;
  for (int i = 0; i < 20 && status.empty(); ++i)
    status = Ask(Frame(MSG_GET_STATUS), 0x83, 1000, QHostAddress("127.0.0.2"));
  ::close(intruder);
  ASSERT_FALSE(status.empty()) << activated_.readAllStandardError().toStdString();
  const std::string err = EndActivated();
  EXPECT_NE(err.find("TrvxS: 1 other socket bound UDP port 8881 beside the one the service "
                     "manager holds"),
            std::string::npos)
      << err;
}

// A unit edited to pass some other socket: the server says so, closes it and binds its
// own port as without socket activation.
TEST_F(ServerProcessTest, ASocketOfAnotherPortOrTypeIsClosedAndThePortBound) {
  const struct {
    const char* name;
    QStringList options;
  } cases[] = {{"datagram socket of another port", {"--datagram"}}, {"stream socket", {}}};
  WriteConfig(kSimulationPort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QUdpSocket free;
    ASSERT_TRUE(free.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 other = free.localPort();
    free.close();
    LaunchActivated(activated_, QString("127.0.0.1:%1").arg(other), 0, c.options);
    // The activator hands its socket over at the first datagram or connection; it may not
    // listen yet at the first knock.
    Bytes status;
    for (int i = 0; i < 20 && status.empty(); ++i) {
      QUdpSocket datagram;
      QTcpSocket connection;
      if (c.options.isEmpty()) {
        connection.connectToHost(QHostAddress(QHostAddress::LocalHost), other);
      } else {
        datagram.writeDatagram("x", 1, QHostAddress(QHostAddress::LocalHost), other);
      }
      status = Ask(Frame(MSG_GET_STATUS), 0x83, 1000);
    }
    ASSERT_FALSE(status.empty()) << activated_.readAllStandardError().toStdString();
    const std::string err = EndActivated();
    EXPECT_NE(err.find("TrvxS: closed what the service manager passed in descriptor 3: no UDP "
                       "IPv4 socket of port 8881"),
              std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace trvx
