// TrvxS and Network UPS Tools, both ways, with NUT's own programs as the peers: upsc and a
// secondary upsmon watch a simulated Q1 UPS behind our server; our server reads NUT's
// dummy-ups driver behind upsd; and the switch-off goes to a recording double of upsd.
// Every peer gets its own configuration folder and a port of this test, never /etc/nut.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QUdpSocket>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "common/datagram_frame.h"
#include "common/datagram_messages.h"
#include "common/shared_memory.h"
#include "platform/registry_store.h"
#include "server/app/server_config.h"
#include "server/app/server_dlg.h"
#include "server/link/nut_accounts.h"
#include "tests/server/app/server_test_support.h"
#include "tools/upsim/upsim_process.h"

namespace trvx {
namespace {

using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

const char kNutBin[] = "/lib/nut";

bool NutInstalled() {
  return access("/usr/bin/upsc", X_OK) == 0 && access("/lib/nut/upsd", X_OK) == 0 &&
         access("/lib/nut/upsmon", X_OK) == 0 && access("/lib/nut/dummy-ups", X_OK) == 0;
}

uint16_t FreeTcpPort() {
  QTcpServer probe;
  probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
  return probe.serverPort();
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// A child program run while our event loop keeps serving (the server lives in this thread).
struct ProgramRun {
  int exitCode = -1;
  std::string out, err;
};
ProgramRun RunNut(const QString& program, const QStringList& args, int ms = 15000) {
  QProcess p;
  p.setProgram(program);
  p.setArguments(args);
  p.start();
  ProgramRun r;
  if (!p.waitForStarted(5000)) return r;
  test::WaitUntil([&] { return p.state() == QProcess::NotRunning; }, ms);
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished(2000);
    return r;
  }
  r.exitCode = p.exitCode();
  r.out = p.readAllStandardOutput().toStdString();
  r.err = p.readAllStandardError().toStdString();
  return r;
}

std::map<std::string, std::string> ParseUpsc(const std::string& out) {
  std::map<std::string, std::string> vars;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    size_t colon = line.find(": ");
    if (colon != std::string::npos) vars[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return vars;
}

// A raw protocol peer on a blocking socket, from a chosen loopback address.
class RawPeer {
 public:
  // `receiveBuffer`: a small socket buffer, so the server's answers wait on its side.
  explicit RawPeer(uint16_t port, const char* from = "127.0.0.1", int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // One reply line, "" on time-out, "<closed>" when the server closed the connection.
  std::string Line(int ms = 5000) {
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl = inbox_.find('\n');
      if (nl != std::string::npos) {
        std::string line = inbox_.substr(0, nl);
        inbox_.erase(0, nl + 1);
        return line;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
              .count());
      if (left <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      inbox_.append(buf, static_cast<size_t>(n));
    }
  }
  // True when the server closes the connection within `ms` (replies are read and dropped).
  bool ClosedWithin(int ms) {
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    while (SteadyClock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string inbox_;
};

class NutServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NutInstalled()) GTEST_SKIP() << "NUT (nut-client, nut-server) is not installed";
    test::EnsureCoreApp();
    test::LoadPolishTexts();
    ASSERT_TRUE(dir_.isValid());
    chmod(dir_.path().toLocal8Bit().constData(), 0700);
    registryPath_ = Path("registry");
    ASSERT_TRUE(client_.bind(QHostAddress(QHostAddress::LocalHost), 0));
    shm_ = test::UniqueShmName();
  }
  void TearDown() override {
    server_.reset();
    for (auto& p : children_) {
      p->kill();
      p->waitForFinished(3000);
    }
    permit_.Close();
    CSharedMemory::Remove(shm_);
  }
  std::string Path(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }

  // TrvxS on COM7, which the store maps to `device`; the NUT front on when `nutPort` is set.
  void StartServer(const std::string& device, uint16_t nutPort, NutLimits limits = {},
                   int timeoutPercent = 30) {
    platform::RegistryStore registry(registryPath_);
    ASSERT_TRUE(registry.SetString(platform::kSerialCommKey, device, "COM7"));
    if (nutPort != 0) {
      ASSERT_TRUE(registry.SetNumber(platform::kProductKey, "dwNutPort", nutPort));
      ASSERT_TRUE(registry.SetString(platform::kProductKey, "sNutListen", "127.0.0.1"));
    }
    ServerConfig config;
    config.nPort = 7;
    ASSERT_TRUE(SaveServerConfig(Path("TrvxS.cfg"), config));
    ServerOptions o;
    o.serverPort = 0;
    o.clientPort = client_.localPort();
    o.bindAddress = QHostAddress(QHostAddress::LocalHost);
    o.sharedMemoryName = shm_;
    o.configPath = Path("TrvxS.cfg");
    o.registryPath = registryPath_;
    o.link.timeoutPercent = timeoutPercent;
    o.link.flagDir = dir_.path().toStdString();
    o.nutLimits = limits;
    server_ = std::make_unique<CServerDlg>(view_, 0, o);
    ASSERT_TRUE(server_->Init());
    ASSERT_TRUE(permit_.Create(shm_, kSharedMemorySize));
    if (nutPort != 0) {
      ASSERT_NE(server_->NutServer(), nullptr);
    }
  }
  // upsim behind a link of this test's own: once it is stopped, the path the server keeps
  // reopening names nothing. Its bare /dev/pts number would soon be another program's
  // terminal (a test running beside this one), which the server would then take and probe.
  void StartUps(std::vector<std::string> args) {
    args.push_back("--link");
    args.push_back(Path("ttyUPS"));
    std::string error;
    ASSERT_TRUE(ups_.Start(args, &error)) << error;
  }
  void StartQ1Server(uint16_t nutPort, NutLimits limits = {}) {
    ASSERT_NO_FATAL_FAILURE(StartUps({"--protocol", "q1", "--time-factor", "60"}));
    StartServer(ups_.PtyPath(), nutPort, limits);
    ASSERT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNormal; }, 60000));
  }
  void AddUser(const std::string& name, const std::string& password) {
    nut::Accounts a =
        nut::LoadAccounts(nut::AccountsPathFor(registryPath_)).value_or(nut::Accounts{});
    a.users.push_back({name, nut::HashPassword(password)});
    ASSERT_TRUE(nut::SaveAccounts(nut::AccountsPathFor(registryPath_), a));
  }
  QProcess* Spawn(const QString& program, const QStringList& args, const std::string& confDir) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NUT_CONFPATH", QString::fromStdString(confDir));
    env.insert("NUT_STATEPATH", QString::fromStdString(confDir));
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->setStandardOutputFile(QString::fromStdString(
        confDir + "/" + QFileInfo(program).fileName().toStdString() + ".log"));
    p->start(program, args);
    EXPECT_TRUE(p->waitForStarted(5000));
    children_.push_back(std::move(p));
    return children_.back().get();
  }
  std::map<std::string, std::string> Upsc(uint16_t port, int* exitCode = nullptr) {
    ProgramRun r = RunNut("/usr/bin/upsc", {QString("tarvex@127.0.0.1:%1").arg(port)});
    if (exitCode) *exitCode = r.exitCode;
    return ParseUpsc(r.out);
  }
  std::vector<Bytes> Exchange(const Bytes& frame, int ms = 10000) {
    uint64_t before = server_->FramesSeen();
    client_.writeDatagram(reinterpret_cast<const char*>(frame.data()),
                          static_cast<qint64>(frame.size()), QHostAddress(QHostAddress::LocalHost),
                          server_->BoundPort());
    std::vector<Bytes> replies;
    test::WaitUntil([&] { return server_->FramesSeen() > before && client_.hasPendingDatagrams(); },
                    ms);
    while (client_.hasPendingDatagrams()) {
      Bytes b(512);
      qint64 n = client_.readDatagram(reinterpret_cast<char*>(b.data()), 512);
      b.resize(static_cast<size_t>(std::max<qint64>(n, 0)));
      replies.push_back(b);
    }
    return replies;
  }
  // The recording double of upsd (UPS "rack"); its port. Its log is double.log; double.log.mode
  // turns it hostile.
  std::string StartUpsdDouble(const QString& commands, const QString& writable) {
    const std::string portFile = Path("double.port");
    Spawn("/usr/bin/python3",
          {TRVX_NUT_UPSD_DOUBLE, QString::fromStdString(portFile),
           QString::fromStdString(Path("double.log")), "rack", commands, writable},
          dir_.path().toStdString());
    EXPECT_TRUE(test::WaitUntil([&] { return QFile::exists(QString::fromStdString(portFile)); }));
    std::string port;
    std::ifstream(portFile) >> port;
    return port;
  }
  std::string DoubleLog() {
    std::ifstream in(Path("double.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static Bytes Frame(uint8_t type, const Bytes& payload = {}) {
    return BuildFrame(type, payload.data(), payload.size());
  }
  void GivePermit() { ASSERT_TRUE(permit_.Write(&kPermitValue, 1, kPermitOffset)); }

  QTemporaryDir dir_;
  std::string registryPath_, shm_;
  QUdpSocket client_;
  test::RecordingView view_;
  CSharedMemory permit_;
  upsim::UpsimProcess ups_;
  std::unique_ptr<CServerDlg> server_;
  std::vector<std::unique_ptr<QProcess>> children_;
};

TEST_F(NutServerTest, UpscSeesTheUpsAndFollowsMainsFailureAndLowBattery) {
  const uint16_t port = FreeTcpPort();
  StartQ1Server(port);

  int rc = -1;
  auto vars = Upsc(port, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(vars["ups.status"], "OL");
  EXPECT_EQ(vars["device.type"], "ups");
  EXPECT_EQ(vars["driver.name"], "tarvex");
  EXPECT_EQ(vars["ups.mfr"], "Kyd");
  EXPECT_EQ(vars["input.voltage"], "230.4");
  EXPECT_EQ(vars["ups.load"], "45");
  EXPECT_EQ(vars["ups.timer.shutdown"], "-1");
  EXPECT_TRUE(vars.count("output.voltage"));
  EXPECT_TRUE(vars.count("battery.voltage"));
  // A Q1 UPS gives no charge: not listed, rather than a made-up number.
  EXPECT_FALSE(vars.count("battery.charge"));

  // upsc -l names our one UPS; another name is unknown.
  ProgramRun list = RunNut("/usr/bin/upsc", {"-l", QString("127.0.0.1:%1").arg(port)});
  EXPECT_EQ(list.out, "tarvex\n");
  ProgramRun other = RunNut("/usr/bin/upsc", {QString("other@127.0.0.1:%1").arg(port)});
  EXPECT_NE(other.exitCode, 0);
  EXPECT_NE(other.err.find("Unknown UPS"), std::string::npos) << other.err;

  EXPECT_EQ(ups_.Send("mains fail"), "ok mains fail");
  EXPECT_TRUE(test::WaitUntil([&] { return Upsc(port)["ups.status"] == "OB"; }, 20000));
  EXPECT_EQ(ups_.Send("battery low"), "ok battery low");
  EXPECT_TRUE(test::WaitUntil([&] { return Upsc(port)["ups.status"] == "OB LB"; }, 20000));

  // A UPS the server cannot reach: the data are stale, not old values.
  ups_.Stop();
  // What the server goes on reopening leads to no terminal, not to one given out again.
  EXPECT_NE(::access(Path("ttyUPS").c_str(), F_OK), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNoComm; }, 20000));
  ProgramRun stale =
      RunNut("/usr/bin/upsc", {QString("tarvex@127.0.0.1:%1").arg(port), "ups.status"});
  EXPECT_NE(stale.exitCode, 0);
  EXPECT_NE(stale.err.find("Data stale"), std::string::npos) << stale.err;
}

TEST_F(NutServerTest, UpscHearsStaleDataWhereOurClientsHearNoCommunication) {
  // A caret UPS that reports its status but declares no battery-low item: the server talks
  // to it, yet the state our datagram clients derive is "no communication". NUT peers must
  // not be told "OL" for the same UPS.
  const uint16_t port = FreeTcpPort();
  ASSERT_NO_FATAL_FAILURE(
      StartUps({"--protocol", "caret", "--items", "17,19,24,51,55,56/65,69,73,76,77,82,83,84,85",
                "--time-factor", "60"}));
  StartServer(ups_.PtyPath(), port);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const UPSStatusRecord r = server_->Shared().Snapshot();
        return r.bCommOK != 0 && r.nStatus == kStatusNormal;
      },
      60000));
  const UPSStatusRecord r = server_->Shared().Snapshot();
  ASSERT_EQ(r.nBatteryLow, -1);
  ASSERT_EQ(DeriveState(r), kStateNoComm);

  ProgramRun stale =
      RunNut("/usr/bin/upsc", {QString("tarvex@127.0.0.1:%1").arg(port), "ups.status"});
  EXPECT_NE(stale.exitCode, 0) << stale.out;
  EXPECT_NE(stale.err.find("Data stale"), std::string::npos) << stale.err << stale.out;
  ProgramRun all = RunNut("/usr/bin/upsc", {QString("tarvex@127.0.0.1:%1").arg(port)});
  EXPECT_NE(all.exitCode, 0) << all.out;
  EXPECT_EQ(all.out.find("ups.status"), std::string::npos) << all.out;
}

TEST_F(NutServerTest, SecondaryUpsmonShutsDownOnLowBatteryAndOnlyReadingIsAllowed) {
  const uint16_t port = FreeTcpPort();
  AddUser("nasmon", "nas-secret");
  StartQ1Server(port);

  const std::string conf = Path("upsmon");
  ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
  const std::string flag = Path("shutdown-ran");
  WriteText(conf + "/upsmon.conf",
            "MONITOR tarvex@127.0.0.1:" + std::to_string(port) +
                " 1 nasmon nas-secret secondary\n"
                "MINSUPPLIES 1\n"
                "SHUTDOWNCMD \"/usr/bin/touch " +
                flag +
                "\"\n"
                "POLLFREQ 1\nPOLLFREQALERT 1\nHOSTSYNC 1\nFINALDELAY 0\nDEADTIME 15\n"
                "POWERDOWNFLAG " +
                conf + "/killpower\n");
  WriteText(conf + "/nut.conf", "MODE=netclient\n");
  Spawn(QString("%1/upsmon").arg(kNutBin), {"-D", "-u", "root"}, conf);

  ASSERT_TRUE(test::WaitUntil([&] { return server_->NutServer()->NumLogins() == 1; }, 20000));
  // On mains failure alone the secondary waits.
  EXPECT_EQ(ups_.Send("mains fail"), "ok mains fail");
  test::WaitUntil([] { return false; }, 3000);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(flag)));
  // On battery and low: it shuts its computer down (here: touches the file).
  EXPECT_EQ(ups_.Send("battery low"), "ok battery low");
  EXPECT_TRUE(test::WaitUntil([&] { return QFile::exists(QString::fromStdString(flag)); }, 30000));

  // What a peer may not do, with or without a login.
  RawPeer peer(port);
  ASSERT_TRUE(peer.Connected());

  struct Step {
    std::string send, reply;
  } steps[] = {
      {"LOGIN tarvex", "ERR USERNAME-REQUIRED"},
      {"USERNAME nasmon", "OK"},
      {"LOGIN tarvex", "ERR PASSWORD-REQUIRED"},
      {"PASSWORD wrong-secret", "OK"},
      {"LOGIN tarvex", "ERR ACCESS-DENIED"},
      {"USERNAME nasmon", "OK"},
      {"PASSWORD nas-secret", "OK"},
      {"PRIMARY tarvex", "ERR ACCESS-DENIED"},
      {"MASTER tarvex", "ERR ACCESS-DENIED"},
      {"LOGIN other", "ERR UNKNOWN-UPS"},
      {"LOGIN tarvex", "OK"},
      {"LOGIN tarvex", "ERR ALREADY-LOGGED-IN"},
      {"PRIMARY tarvex", "ERR ACCESS-DENIED"},
      {"INSTCMD tarvex shutdown.return", "ERR ACCESS-DENIED"},
      {"SET VAR tarvex ups.delay.shutdown 10", "ERR ACCESS-DENIED"},
      {"FSD tarvex", "ERR ACCESS-DENIED"},
      {"LIST CMD tarvex", "BEGIN LIST CMD tarvex"},
      {"", "END LIST CMD tarvex"},
      {"GET NUMLOGINS tarvex", "NUMLOGINS tarvex *"},
      {"GET VAR tarvex ups.status", "VAR tarvex ups.status \"OB LB\""},
      {"LOGOUT", "OK Goodbye"},
      {"", "<closed>"},
  };
  for (const Step& s : steps) {
    if (!s.send.empty()) {
      ASSERT_TRUE(peer.Send(s.send + "\n"));
    }
    std::string got;
    test::WaitUntil([&] {
      if (got.empty()) got = peer.Line(10);
      return !got.empty();
    });
    if (s.reply.back() == '*') {
      EXPECT_EQ(got.substr(0, s.reply.size() - 1), s.reply.substr(0, s.reply.size() - 1));
    } else {
      EXPECT_EQ(got, s.reply) << "after " << s.send;
    }
  }
}

TEST_F(NutServerTest, BadInputNeverHoldsUpTheDatagramRepliesOrThePolling) {
  const uint16_t port = FreeTcpPort();
  NutLimits limits;
  limits.idleTimeout = std::chrono::milliseconds(2000);
  StartQ1Server(port, limits);

  // The bad peers come from 127.0.0.2 on a thread of their own; this thread serves and
  // measures the datagram replies meanwhile.
  struct Case {
    std::string name, send, expect;  // expect: first reply line, or "<closed>"
    bool thenClosed = false;         // and the server closes the connection after it
  };
  const std::vector<Case> cases = {
      {"unknown command", "HELLO\n", "ERR UNKNOWN-COMMAND"},
      {"binary junk", std::string("\x00\xff\x01\x02junk\x7f", 9) + "\n", "ERR UNKNOWN-COMMAND"},
      {"unknown UPS", "GET VAR nosuch ups.status\n", "ERR UNKNOWN-UPS"},
      {"unknown variable", "GET VAR tarvex no.such\n", "ERR VAR-NOT-SUPPORTED"},
      {"missing arguments", "LIST\n", "ERR INVALID-ARGUMENT"},
      {"open quote", "GET VAR tarvex \"ups.status\n", "ERR INVALID-ARGUMENT"},
      {"overlong line", std::string(300, 'A') + "\n", "ERR INVALID-ARGUMENT", true},
      {"endless line", std::string(5000, 'B'), "ERR INVALID-ARGUMENT", true},
      {"idle", "", "<closed>"},
  };
  std::atomic<bool> done{false};
  std::vector<std::string> failures;
  int keptOpen = -1;
  std::thread bad([&] {
    for (const Case& c : cases) {
      RawPeer p(port, "127.0.0.2");
      if (!p.Connected() || (!c.send.empty() && !p.Send(c.send))) {
        failures.push_back(c.name + ": not sent");
        continue;
      }
      std::string got = p.Line(c.expect == "<closed>" ? 6000 : 3000);
      if (got != c.expect) failures.push_back(c.name + ": got \"" + got + "\"");
      if (c.thenClosed && p.Line(3000) != "<closed>") failures.push_back(c.name + ": not closed");
    }
    {
      // Asking without ever reading: the answers may not pile up without end.
      RawPeer p(port, "127.0.0.2");
      std::string many;
      for (int i = 0; i < 4000; ++i) many += "LIST VAR tarvex\n";
      std::thread writer([&] {
        for (int i = 0; i < 10; ++i) p.Send(many);
      });
      std::this_thread::sleep_for(std::chrono::seconds(3));
      if (!p.ClosedWithin(8000)) failures.push_back("unread answers: still open");
      writer.join();
    }
    {
      // 200 idle connections from one address: all but a few are closed at once.
      std::vector<std::unique_ptr<RawPeer>> idle;
      for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawPeer>(port, "127.0.0.2"));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      keptOpen = 0;
      for (auto& p : idle) keptOpen += p->ClosedWithin(20) ? 0 : 1;
    }
    done = true;
  });

  // Meanwhile: every status request answered within a second, and the polling goes on.
  int64_t worstMs = 0;
  int answered = 0;
  bool mainsFailed = false, sawOnBattery = false;
  auto start = SteadyClock::now();
  while (!done || answered < 5) {
    auto t0 = SteadyClock::now();
    auto replies = Exchange(Frame(MSG_GET_STATUS), 3000);
    int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
    if (replies.size() == 1) ++answered;
    worstMs = std::max(worstMs, ms);
    EXPECT_EQ(replies.size(), 1u);
    if (!mainsFailed && SteadyClock::now() - start > std::chrono::seconds(2)) {
      mainsFailed = ups_.Send("mains fail") == "ok mains fail";
    }
    sawOnBattery |= server_->TrayState() == kStateOnBattery;
    test::WaitUntil([] { return false; }, 100);
  }
  bad.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_LT(worstMs, 1000) << "a status reply waited behind a NUT peer";
  EXPECT_TRUE(mainsFailed);
  EXPECT_TRUE(sawOnBattery ||
              test::WaitUntil([&] { return server_->TrayState() == kStateOnBattery; }, 10000));
  EXPECT_GE(keptOpen, 1);
  EXPECT_LE(keptOpen, NutLimits{}.maxPerAddress);
  // The well-behaved peer on another address is still served.
  EXPECT_EQ(Upsc(port)["ups.status"], "OB");
}

TEST_F(NutServerTest, NutPortFollowsDummyUpsBehindUpsdAndALostServerIsALostUps) {
  const std::string conf = Path("nut");
  ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
  const uint16_t upsdPort = FreeTcpPort();
  const std::string data = conf + "/dummy.dev";
  WriteText(data,
            "ups.status: OL\ninput.voltage: 229.5\nbattery.charge: 100\nups.load: 20\n"
            "ups.mfr: Dummy\nups.model: Bench\n");
  WriteText(conf + "/ups.conf",
            "[bench]\n  driver = dummy-ups\n  port = " + data + "\n  pollinterval = 1\n");
  WriteText(conf + "/upsd.conf", "LISTEN 127.0.0.1 " + std::to_string(upsdPort) + "\n");
  WriteText(conf + "/upsd.users", "[admin]\n  password = adminpw\n  instcmds = ALL\n");
  Spawn(QString("%1/dummy-ups").arg(kNutBin), {"-a", "bench", "-F", "-u", "root"}, conf);
  test::WaitUntil([] { return false; }, 1000);
  QProcess* upsd = Spawn(QString("%1/upsd").arg(kNutBin), {"-F", "-u", "root"}, conf);

  StartServer("nut:bench@127.0.0.1:" + std::to_string(upsdPort), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNormal; }, 30000))
      << "tray state " << int(server_->TrayState());
  UPSStatusRecord r = server_->Shared().Snapshot();
  EXPECT_EQ(r.wInputVoltage, 2295);
  EXPECT_EQ(r.dwAutonomy, 100);
  EXPECT_EQ(r.wLoad, 20);
  EXPECT_EQ(FieldText(r.szManufacturer).substr(0, 5), "Dummy");
  // dummy-ups lists only load.off: no way to switch it off after a delay.
  EXPECT_EQ(r.bCanSwitchOff, 0);
  EXPECT_EQ(r.bCanAutoRestart, 0);
  auto info = Exchange(Frame(MSG_GET_INFO));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(ParseInfoPayload(FramePayload(info[0].data())).bCanSwitchOff, 0);
  GivePermit();
  EXPECT_TRUE(Exchange(Frame(MSG_SWITCH_OFF, {1, 1, 0, 0, 0, 0}), 3000).empty());

  // The driver's data file changes: mains failure, then low battery.
  WriteText(data,
            "ups.status: OB\ninput.voltage: 0\nbattery.charge: 60\nups.load: 20\n"
            "ups.mfr: Dummy\nups.model: Bench\n");
  EXPECT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateOnBattery; }, 20000));
  WriteText(data,
            "ups.status: OB LB\ninput.voltage: 0\nbattery.charge: 8\nups.load: 20\n"
            "ups.mfr: Dummy\nups.model: Bench\n");
  EXPECT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateBatteryLow; }, 20000));
  EXPECT_EQ(server_->Shared().Snapshot().dwAutonomy, 8);

  // upsd goes away: the UPS is lost; it comes back: found again.
  upsd->kill();
  upsd->waitForFinished(3000);
  EXPECT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNoComm; }, 20000));
  EXPECT_TRUE(Exchange(Frame(MSG_GET_STATUS), 2000).empty());
  Spawn(QString("%1/upsd").arg(kNutBin), {"-F", "-u", "root"}, conf);
  EXPECT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateBatteryLow; }, 30000));
}

TEST_F(NutServerTest, SwitchOffBecomesTheInstantCommandsTheUpsLists) {
  const std::string port = StartUpsdDouble("shutdown.return load.off", "ups.delay.shutdown");
  const std::string target = "rack@127.0.0.1:" + port;
  nut::Accounts a;
  a.upstreams.push_back({target, "tarvexup", "up-secret"});
  ASSERT_TRUE(nut::SaveAccounts(nut::AccountsPathFor(registryPath_), a));

  StartServer("nut:" + target, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNormal; }, 30000));
  auto info = Exchange(Frame(MSG_GET_INFO));
  ASSERT_EQ(info.size(), 1u);
  InfoReply i = ParseInfoPayload(FramePayload(info[0].data()));
  EXPECT_EQ(i.bCanSwitchOff, 1);
  EXPECT_EQ(i.bCanAutoRestart, 1);

  // Switch off after the shutdown, with a restart when the mains return.
  GivePermit();
  auto reply = Exchange(Frame(MSG_CONTROL, {1, 1}));
  ASSERT_EQ(reply.size(), 1u);
  std::string sent;
  test::WaitUntil([&] {
    sent = DoubleLog();
    return sent.find("INSTCMD") != std::string::npos;
  });
  EXPECT_NE(sent.find("USERNAME tarvexup\nPASSWORD up-secret\n"
                      "SET VAR rack ups.delay.shutdown \"60\"\nINSTCMD rack shutdown.return\n"),
            std::string::npos)
      << sent;
  // Without a stay-off command the UPS still goes off, through the one it has.
  GivePermit();
  EXPECT_EQ(Exchange(Frame(MSG_SWITCH_OFF, {1, 1, 0, 0, 0, 0})).size(), 1u);
}

TEST_F(NutServerTest, WithoutUpstreamCredentialsTheSwitchOffFails) {
  const std::string port = StartUpsdDouble("shutdown.stayoff", "");
  StartServer("nut:rack@127.0.0.1:" + port, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNormal; }, 30000));
  GivePermit();
  EXPECT_TRUE(Exchange(Frame(MSG_SWITCH_OFF, {1, 1, 0, 0, 0, 0}), 3000).empty());
  const std::string sent = DoubleLog();
  EXPECT_EQ(sent.find("INSTCMD"), std::string::npos) << sent;
}

// A NUT server that misbehaves costs us that UPS, never the server: each poll has one
// deadline, an answer out of step drops the connection, a switch-off goes ahead of a stuck
// poll without holding the datagram replies, and a stop ends any wait.
TEST_F(NutServerTest, HostileUpsdIsALostUpsAndNeverHoldsOrLagsTheServer) {
  struct Case {
    const char* mode;
    bool stallsPoll;  // the poll hangs on the peer (rather than failing at once)
  };
  const Case cases[] = {{"silent", true}, {"trickle", true}, {"twice", false}, {"garbage", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TearDown();
    children_.clear();
    QFile::remove(QString::fromStdString(Path("double.port")));
    QFile::remove(QString::fromStdString(Path("double.log")));
    registryPath_ = Path(std::string("registry-") + c.mode);  // the port map of this peer alone
    const std::string mode = Path("double.log.mode");
    WriteText(mode, "normal OL");
    const std::string port = StartUpsdDouble("shutdown.return", "");
    const std::string target = "rack@127.0.0.1:" + port;
    nut::Accounts a;
    a.upstreams.push_back({target, "tarvexup", "up-secret"});
    ASSERT_TRUE(nut::SaveAccounts(nut::AccountsPathFor(registryPath_), a));
    StartServer("nut:" + target, 0, {}, 100);
    ASSERT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNormal; }, 30000))
        << DoubleLog();

    auto polls = [&] {
      const std::string log = DoubleLog();
      size_t n = 0;
      for (size_t at = log.find("LIST VAR"); at != std::string::npos;
           at = log.find("LIST VAR", at + 1))
        ++n;
      return n;
    };
    const size_t before = polls();
    WriteText(mode, std::string(c.mode) + " OL");
    if (c.stallsPoll) {
      // A poll is stuck on the peer; the switch-off goes ahead of it, and the datagram
      // replies do not wait for either.
      ASSERT_TRUE(test::WaitUntil([&] { return polls() > before; }, 3000));
      test::WaitUntil([] { return false; }, 300);
      GivePermit();
      const auto t0 = SteadyClock::now();
      const Bytes control = Frame(MSG_CONTROL, {1, 1});
      client_.writeDatagram(reinterpret_cast<const char*>(control.data()),
                            static_cast<qint64>(control.size()),
                            QHostAddress(QHostAddress::LocalHost), server_->BoundPort());
      auto status = Exchange(Frame(MSG_GET_STATUS), 2000);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
      EXPECT_LT(ms, 500) << "a datagram reply waited for the NUT peer";
      EXPECT_GE(status.size(), 1u);
      EXPECT_TRUE(test::WaitUntil(
          [&] { return DoubleLog().find("INSTCMD rack shutdown.return") != std::string::npos; },
          3000))
          << DoubleLog();
    }
    // Lost within the deadline of one poll (3 s) and the next poll.
    const auto t0 = SteadyClock::now();
    EXPECT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateNoComm; }, 8000));
    EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(6));

    // The peer mends its ways: a fresh connection reads the present state, not leftovers.
    WriteText(mode, "normal OB");
    EXPECT_TRUE(test::WaitUntil([&] { return server_->TrayState() == kStateOnBattery; }, 8000));

    // A stop ends a stuck read at once.
    WriteText(mode, std::string("silent OB"));
    test::WaitUntil([] { return false; }, 1500);
    const auto stop0 = SteadyClock::now();
    server_.reset();
    EXPECT_LT(SteadyClock::now() - stop0, std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace trvx

namespace trvx {
namespace {

// The NUT front alone on a loopback port, showing a UPS on mains; the peers run on a thread
// of their own while this thread serves.
class NutFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureCoreApp();
    ASSERT_TRUE(dir_.isValid());
    accounts_ = nut::AccountsPathFor(dir_.filePath("registry").toStdString());
    nut::Accounts a;
    a.users.push_back({"nasmon", nut::HashPassword("nas-secret")});
    ASSERT_TRUE(nut::SaveAccounts(accounts_, a));
  }
  // `bySourceAddress`: every loopback address a login source of its own, to show how one
  // source's pause leaves the others alone (on loopback they are all one source).
  void Start(NutLimits limits, bool bySourceAddress = false) {
    NutServerOptions o;
    o.listen = {QHostAddress(QHostAddress::LocalHost)};
    o.accountsPath = accounts_;
    o.limits = limits;
    if (bySourceAddress) o.loginSource = [](const QHostAddress& a) { return a.toString(); };
    server_ = std::make_unique<CNutServer>(
        [] {
          NutUpsView v;
          v.record.Reset();
          v.record.bCommOK = 1;
          v.record.nStatus = kStatusNormal;
          v.record.nBatteryLow = 0;
          return v;
        },
        o);
    ASSERT_TRUE(server_->Start());
  }
  void Serve(const std::function<void()>& peers) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      peers();
      done = true;
    });
    test::WaitUntil([&] { return done.load(); }, 120000);
    t.join();
  }
  // Name, password and LOGIN; the answer to LOGIN and how long it took.
  static std::string Login(RawPeer& p, const std::string& password, int64_t* ms = nullptr,
                           int wait = 10000) {
    p.Send("USERNAME nasmon\nPASSWORD " + password + "\n");
    if (p.Line() != "OK" || p.Line() != "OK") return "<no OK>";
    const auto t0 = SteadyClock::now();
    p.Send("LOGIN tarvex\n");
    std::string reply = p.Line(wait);
    if (ms)
      *ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
    return reply;
  }
  static std::string Status(RawPeer& p) {
    p.Send("GET VAR tarvex ups.status\n");
    return p.Line(3000);
  }

  QTemporaryDir dir_;
  std::string accounts_;
  std::unique_ptr<CNutServer> server_;
};

TEST_F(NutFrontTest, OneSourceGuessingPasswordsLeavesOtherSourcesTheirChecks) {
  Start({}, true);
  std::vector<std::string> failures;
  Serve([&] {
    // Every place one address may have, each with a wrong password waiting to be checked.
    std::vector<std::unique_ptr<RawPeer>> guessers;
    for (int i = 0; i < 30; ++i) {
      auto p = std::make_unique<RawPeer>(server_->Port(), "127.0.0.2");
      p->Send("USERNAME nasmon\nPASSWORD guess" + std::to_string(i) + "\nLOGIN tarvex\n");
      guessers.push_back(std::move(p));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.3", "127.0.0.5", "127.0.0.3"}) {
      RawPeer good(server_->Port(), from);
      int64_t ms = 0;
      std::string reply = Login(good, "nas-secret", &ms);
      if (reply != "OK" || ms > 2000)
        failures.push_back(std::string(from) + ": " + reply + " after " + std::to_string(ms));
    }
  });
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

TEST_F(NutFrontTest, FailedLoginsCostTheirSourceAGrowingPause) {
  NutLimits limits;
  limits.loginPause = std::chrono::milliseconds(400);
  limits.maxLoginPause = std::chrono::milliseconds(3200);
  limits.maxFailedLogins = 10;
  Start(limits, true);
  std::vector<int64_t> waits;
  std::string right, other;
  int64_t otherMs = 0;
  Serve([&] {
    RawPeer p(server_->Port(), "127.0.0.2");
    for (int i = 0; i < 5; ++i) {
      int64_t ms = 0;
      if (Login(p, "wrong", &ms) != "ERR ACCESS-DENIED") ms = -1;
      waits.push_back(ms);
    }
    // Another source is not held up by the pause of this one.
    RawPeer q(server_->Port(), "127.0.0.3");
    other = Login(q, "nas-secret", &otherMs);
    // The right password still gets in after the pause; it ends the streak.
    right = Login(p, "nas-secret");
  });
  // The check itself takes its time too (far longer under the sanitizers).
  const int64_t least[] = {0, 400, 800, 1600, 3200};
  ASSERT_EQ(waits.size(), 5u);
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], least[i] - 50) << "attempt " << i + 1;
    EXPECT_LT(waits[i], least[i] + 1500) << "attempt " << i + 1;
  }
  EXPECT_EQ(other, "OK");
  EXPECT_LT(otherMs, 1500);
  EXPECT_EQ(right, "OK");
}

TEST(LoginSourceOf, APeerPaysByItsNetworkNotItsAddress) {
  const struct {
    const char* peer;
    const char* source;
  } cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.45.6.7", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.9", "loopback"},
      {"192.0.2.1", "192.0.2.0/24"},
      {"192.0.2.254", "192.0.2.0/24"},
      {"::ffff:192.0.2.77", "192.0.2.0/24"},
      {"198.51.100.7", "198.51.100.0/24"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:1:2:3", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1234", "fe80::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginSourceOf(QHostAddress(QString(c.peer))).toStdString(), c.source) << c.peer;
  }
}

// One host has every address of 127/8: a guesser that takes a new one for every try still
// pays one growing pause, so its wrong logins are answered at the pace of one source.
TEST_F(NutFrontTest, RotatingLoopbackAddressesShareOnePause) {
  NutLimits limits;
  limits.loginPause = std::chrono::milliseconds(400);
  limits.maxLoginPause = std::chrono::milliseconds(3200);
  Start(limits);
  int answered = 0, sent = 0;
  Serve([&] {
    std::vector<std::unique_ptr<RawPeer>> guessers;
    for (int i = 0; i < 40; ++i) {
      auto p = std::make_unique<RawPeer>(
          server_->Port(),
          ("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200)).c_str());
      if (p->Connected() &&
          p->Send("USERNAME nasmon\nPASSWORD guess" + std::to_string(i) + "\nLOGIN tarvex\n"))
        ++sent;
      guessers.push_back(std::move(p));
    }
    // 0.4 + 0.8 + 1.6 s of pauses after the first answer: four answers in this time, five
    // at most with a slow check; every address a source of its own answers them all.
    const auto until = SteadyClock::now() + std::chrono::milliseconds(4000);
    for (auto& p : guessers) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now())
              .count());
      if (left <= 0) break;
      while (true) {
        const std::string line = p->Line(left);
        if (line == "ERR ACCESS-DENIED") ++answered;
        if (line != "OK") break;
      }
    }
  });
  EXPECT_EQ(sent, 40);
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, 5);
  std::printf("wrong logins from 40 rotating loopback addresses answered in 4 s: %d\n", answered);
}

// Each request is one row of the command table: HELP names exactly the listed rows, in
// their order; every row is understood; a row that needs the primary is refused whole, and
// nothing outside the table is a command.
TEST_F(NutFrontTest, EveryRequestIsOneRowAndHelpNamesTheListedRows) {
  Start({});
  std::string listed;
  for (const CNutServer::Command& row : CNutServer::Commands()) {
    if (row.listed) listed += std::string(" ") + row.name;
    EXPECT_NE(row.handler == nullptr, !row.primary) << row.name;
  }
  std::vector<std::string> wrong;
  std::string help, unknown;
  Serve([&] {
    RawPeer p(server_->Port());
    p.Send("HELP\n");
    help = p.Line();
    for (const CNutServer::Command& row : CNutServer::Commands()) {
      // A fresh connection each: LOGOUT ends its own.
      RawPeer q(server_->Port());
      q.Send(std::string(row.name) + "\n");
      const std::string answer = q.Line();
      const bool ok = row.primary ? answer == "ERR ACCESS-DENIED"
                                  : !answer.empty() && answer != "ERR UNKNOWN-COMMAND" &&
                                        answer != "ERR ACCESS-DENIED";
      if (!ok) wrong.push_back(std::string(row.name) + ": " + answer);
    }
    p.Send("help\nUPSDESC\n");
    unknown = p.Line() + "|" + p.Line();
  });
  EXPECT_EQ(help, "Commands:" + listed);
  EXPECT_EQ(help, "Commands: HELP VER NETVER GET LIST USERNAME PASSWORD LOGIN LOGOUT");
  for (const std::string& w : wrong) ADD_FAILURE() << w;
  EXPECT_EQ(unknown, "ERR UNKNOWN-COMMAND|ERR UNKNOWN-COMMAND");
}

// A peer that asks far more than its socket holds and reads slowly: the answers wait in the
// server, which stops reading its requests meanwhile, and every one arrives whole, in order.
TEST_F(NutFrontTest, ASlowReaderGetsEveryAnswerWholeAndInOrder) {
  Start({});
  constexpr int kRounds = 40000;
  int complete = 0;
  std::string firstWrong, after;
  Serve([&] {
    RawPeer p(server_->Port(), "127.0.0.2", 4096);
    std::thread writer([&] {
      for (int i = 0; i < kRounds; ++i)
        p.Send("LIST VAR tarvex\nGET VAR tarvex ups.status\nGET NUMLOGINS tarvex\n");
    });
    // Long enough for the answers to fill the kernel's buffers (up to 4 MB) and back up.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto expect = [&](bool ok, const std::string& line) {
      if (!ok && firstWrong.empty()) firstWrong = std::to_string(complete) + ": " + line;
      return ok;
    };
    for (int i = 0; i < kRounds && firstWrong.empty(); ++i) {
      if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::string line = p.Line();
      if (!expect(line == "BEGIN LIST VAR tarvex", line)) break;
      int vars = 0;
      while ((line = p.Line()).rfind("VAR tarvex ", 0) == 0) ++vars;
      if (!expect(vars > 0 && line == "END LIST VAR tarvex", line)) break;
      line = p.Line();
      if (!expect(line == "VAR tarvex ups.status \"OL\"", line)) break;
      line = p.Line();
      if (!expect(line == "NUMLOGINS tarvex 0", line)) break;
      ++complete;
    }
    writer.join();
    after = Status(p);
  });
  EXPECT_EQ(firstWrong, "");
  EXPECT_EQ(complete, kRounds);
  EXPECT_EQ(after, "VAR tarvex ups.status \"OL\"");
}

TEST_F(NutFrontTest, AFullTableMakesRoomByClosingIdleGuestsNeverSecondaries) {
  NutLimits limits;
  limits.maxConnections = 12;
  limits.maxPerAddress = 4;
  Start(limits);
  std::vector<std::string> failures;
  int guestsLeft = -1;
  Serve([&] {
    RawPeer secondary(server_->Port(), "127.0.0.1");
    if (Login(secondary, "nas-secret") != "OK") failures.push_back("secondary: no login");
    // Guests from many addresses fill the table and keep coming.
    std::vector<std::unique_ptr<RawPeer>> guests;
    for (int a = 2; a < 10; ++a)
      for (int i = 0; i < 4; ++i)
        guests.push_back(
            std::make_unique<RawPeer>(server_->Port(), ("127.0.0." + std::to_string(a)).c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The newest are served; the oldest made room for them.
    if (Status(*guests.back()) != "VAR tarvex ups.status \"OL\"")
      failures.push_back("newest guest not served");
    if (!guests.front()->ClosedWithin(500)) failures.push_back("oldest guest still open");
    guestsLeft = 0;
    for (auto& g : guests) guestsLeft += g->ClosedWithin(20) ? 0 : 1;
    if (Status(secondary) != "VAR tarvex ups.status \"OL\"")
      failures.push_back("the secondary lost its connection");
    // A table of secondaries alone has no room for a guest.
    std::vector<std::unique_ptr<RawPeer>> more;
    for (int a = 10; a < 13; ++a)
      for (int i = 0; i < 4; ++i) {
        more.push_back(
            std::make_unique<RawPeer>(server_->Port(), ("127.0.0." + std::to_string(a)).c_str()));
        if (more.size() < 12 && Login(*more.back(), "nas-secret") != "OK")
          failures.push_back("secondary " + std::to_string(more.size()) + ": no login");
      }
    if (!more.back()->ClosedWithin(1000)) failures.push_back("a guest displaced a secondary");
    if (Status(secondary) != "VAR tarvex ups.status \"OL\"")
      failures.push_back("the first secondary lost its connection");
  });
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(guestsLeft, 11);
}

}  // namespace
}  // namespace trvx
