// TrvxC itself, started as a program: under a service manager's notify socket, and the
// "-foreground" run that shuts the computer down through a recording shutdown command.
// Both bind the protocol's client port, so they hold the ports lock.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <algorithm>
#include <fstream>

#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/registry_store.h"
#include "tests/client/core/engine_test_util.h"
#include "tests/platform/port_probe.h"
#include "tests/platform/process_signal.h"

namespace trvx {
namespace {

using test::LogCodes;
using test::WaitFor;

// A service manager's notify socket: a datagram socket that collects the reports.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::vector<std::string>& Messages() {
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) messages_.emplace_back(buf, size_t(n));
    return messages_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

class ServiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    test::LoadEnglishTexts();
    registry.SetString(platform::kProductKey, "sUpsClientPath", dir.Path());
    // The program binds the protocol's client port; say so plainly when another run has it.
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress::AnyIPv4, kClientPort, QUdpSocket::DontShareAddress))
        << "UDP port " << kClientPort << " is held by another program";
  }
  void TearDown() override {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }

  void WriteConfig(const std::string& address, uint16_t port) {
    ClientConfig cfg;
    cfg.options.nPort = port;
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = address;
    e->dwId = 1;
    cfg.aUps.push_back(std::move(e));
    cfg.options.nSelected = 0;
    ASSERT_TRUE(ConfigFile(dir.Path()).SaveConfig(cfg));
  }
  void Launch(const QStringList& args, const QString& notifySocket = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A run under a service manager has no display; a windowed run would keep its final
    // message open until a person closes it.
    if (headless) env.insert("TRVX_HEADLESS", "1");
    env.insert("TRVX_REGISTRY", QString::fromStdString(registry.Path()));
    // The status snapshot and session sockets stay in the test's folder, never the machine's.
    env.insert("TRVX_STATUS_SOCKET", QString::fromStdString(dir.File("run/trvxc.sock")));
    env.insert("TRVX_SESSION_SOCKET", QString::fromStdString(dir.File("run/trvxc.session")));
    env.remove("NOTIFY_SOCKET");
    if (!notifySocket.isEmpty()) env.insert("NOTIFY_SOCKET", notifySocket);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(captureErrors ? QProcess::SeparateChannels
                                                : QProcess::ForwardedErrorChannel);
    if (!activator.isEmpty()) {
      // Started the way systemd starts a socket-activated service: the activator binds the
      // port and hands the socket over ($LISTEN_FDS) at the first datagram.
      // The activator hands its program a bare environment unless told what to keep.
      QStringList options = activator;
      for (const QString& name : env.keys()) options << "-E" << name;
      process.start("systemd-socket-activate", options << QStringLiteral(TRVX_TRVXC_PATH) << args);
    } else if (!wrapper.isEmpty()) {
      process.start(wrapper.front(), wrapper.mid(1) + QStringList{TRVX_TRVXC_PATH} + args);
    } else {
      process.start(TRVX_TRVXC_PATH, args);
    }
    ASSERT_TRUE(process.waitForStarted(5000));
  }
  QStringList activator;
  // Runs the program in namespaces of its own (mount, host name, and the network when
  // `network`), with a resolver configuration and hosts file of the test's, under the host
  // name "trvx-test". The wrapper execs the program, so the process stays the program.
  void InNamespaces(const std::string& resolvConf, bool network) {
    const std::string hosts = dir.File("hosts");
    test::WriteAll(hosts, "127.0.0.1 localhost\n");
    test::WriteAll(dir.File("resolv.conf"), resolvConf);
    wrapper = {"unshare", "--mount", "--uts"};
    if (network) wrapper << "--net";
    wrapper << "sh"
            << "-c"
            << QString::fromStdString("mount --bind '" + dir.File("resolv.conf") +
                                      "' /etc/resolv.conf && mount --bind '" + hosts +
                                      "' /etc/hosts && hostname trvx-test && ip link set lo up "
                                      "&& exec \"$@\"")
            << "sh";
  }
  QStringList wrapper;
  bool headless = false;
  bool Finished(int ms) {
    return WaitFor([this] { return process.state() == QProcess::NotRunning; }, ms);
  }
  // SIGTERM, and the program ends cleanly within `ms`.
  void StopsWithin(int ms) {
    QElapsedTimer stopping;
    stopping.start();
    test::SignalProcess(process, SIGTERM);
    ASSERT_TRUE(Finished(15000));
    EXPECT_LT(stopping.elapsed(), ms);
    std::printf("ended %lld ms after SIGTERM\n", static_cast<long long>(stopping.elapsed()));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
  }

  // Writes a shutdown command that records its arguments and exits with `status`.
  std::string ShutdownScript(int status) {
    const std::string script = dir.File("record-shutdown.sh");
    {
      std::ofstream out(script);
      out << "#!/bin/sh\necho \"$@\" >> '" << dir.File("shutdown.txt") << "'\nexit " << status
          << "\n";
    }
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    return script;
  }

  test::ModelTempDir dir;
  platform::RegistryStore registry{dir.File("registry")};
  QProcess process;
  bool captureErrors = false;
};

TEST_F(ServiceRunTest, ReportsToTheServiceManagerAndStopsOnSigterm) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig("127.0.0.2", server.Port());
  NotifySocket notify(dir.File("notify"));
  Launch({}, QString::fromStdString(dir.File("notify")));
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto& m = notify.Messages();
        return m.size() >= 2;
      },
      15000));
  EXPECT_EQ(notify.Messages()[0], "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000");
  EXPECT_EQ(notify.Messages()[1], "READY=1\nSTATUS=Running");
  ASSERT_TRUE(WaitFor([&] { return !LogCodes(dir.File("TrvxC.log")).empty(); }, 5000));

  test::SignalProcess(process, SIGTERM);
  ASSERT_TRUE(Finished(15000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  const auto& m = notify.Messages();
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[2], "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000");
  EXPECT_EQ(m.back(), "STATUS=Stopped");
  EXPECT_EQ(LogCodes(dir.File("TrvxC.log")),
            (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_PROGRAM_SHUTDOWN}));
}

// Under a socket unit the client talks through the socket the service manager passed: it
// cannot bind the port itself while that socket holds it, and no user's program can bind
// the port beside it.
TEST_F(ServiceRunTest, TalksThroughTheSocketTheServiceManagerPasses) {
  if (QStandardPaths::findExecutable("systemd-socket-activate").isEmpty())
    GTEST_SKIP() << "systemd-socket-activate (Debian's systemd package) is not installed";
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig("127.0.0.2", server.Port());
  NotifySocket notify(dir.File("notify"));
  activator = {"--datagram", "-l", "127.0.0.1:8882"};
  captureErrors = true;
  Launch({}, QString::fromStdString(dir.File("notify")));
  QUdpSocket knock;
  ASSERT_TRUE(WaitFor(
      [&] {
        knock.writeDatagram("x", 1, QHostAddress(QHostAddress::LocalHost), kClientPort);
        return !server.requests.empty();
      },
      40000))
      << process.readAllStandardError().toStdString();
  EXPECT_EQ(server.lastClientPort, kClientPort);
  ASSERT_TRUE(WaitFor([&] { return notify.Messages().size() >= 2; }, 15000));
  EXPECT_EQ(notify.Messages()[1], "READY=1\nSTATUS=Running");
  EXPECT_FALSE(test::AnyBindTakes(kClientPort)) << "the passed socket must not be shared";

  test::SignalProcess(process, SIGTERM);
  ASSERT_TRUE(Finished(15000));
  EXPECT_EQ(process.exitCode(), 0);
  const std::string err = process.readAllStandardError().toStdString();
  EXPECT_EQ(err.find("TrvxC:"), std::string::npos) << err;
  EXPECT_EQ(LogCodes(dir.File("TrvxC.log")),
            (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_PROGRAM_SHUTDOWN}));
}

TEST_F(ServiceRunTest, SighupLeavesTheServiceProtecting) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  WriteConfig("127.0.0.2", server.Port());
  NotifySocket notify(dir.File("notify"));
  captureErrors = true;
  Launch({}, QString::fromStdString(dir.File("notify")));
  ASSERT_TRUE(WaitFor([&] { return notify.Messages().size() >= 2; }, 15000));
  ASSERT_TRUE(WaitFor([&] { return !LogCodes(dir.File("TrvxC.log")).empty(); }, 5000));

  test::SignalProcess(process, SIGHUP);
  // Reported again as running, and still running a while later.
  ASSERT_TRUE(WaitFor([&] { return notify.Messages().size() >= 3; }, 5000));
  EXPECT_EQ(notify.Messages()[2], "READY=1\nSTATUS=Running");
  EXPECT_FALSE(Finished(1000));
  EXPECT_EQ(LogCodes(dir.File("TrvxC.log")), (std::vector<int>{EVENT_PROGRAM_STARTUP}));

  test::SignalProcess(process, SIGTERM);
  ASSERT_TRUE(Finished(15000));
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_NE(process.readAllStandardError().indexOf("SIGHUP received"), -1);
}

TEST_F(ServiceRunTest, ForegroundRunShutsDownThroughTheConfiguredCommand) {
  // The server reports a discharged battery from the first status on: the local UPS is
  // asked to switch off, the server agrees, and the forced shutdown command runs.
  test::FakeServer server(QHostAddress::LocalHost);
  server.SetStatus(1, 1);
  WriteConfig("127.0.0.1", server.Port());
  const std::string record = dir.File("shutdown.txt");
  const std::string script = dir.File("record-shutdown.sh");
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$@\" >> '" << record << "'\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  registry.SetString(platform::kProductKey, "sShutdownCommand", script + " normal");
  registry.SetString(platform::kProductKey, "sForcedShutdownCommand", script + " forced");

  Launch({"-foreground"});
  ASSERT_TRUE(Finished(40000));
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_EQ(test::ReadAll(record), "forced\n");
  const auto controls = std::count(server.requests.begin(), server.requests.end(), MSG_CONTROL);
  EXPECT_EQ(controls, 1);
  EXPECT_EQ(LogCodes(dir.File("TrvxC.log")),
            (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_BATTERY_DISCHARGED,
                              EVENT_SYSTEM_SHUTDOWN, EVENT_PROGRAM_SHUTDOWN}));
}

// A shutdown command whose line in the store cannot be read (a raw "%"): the client still
// protects the computer with the default command, and says so in the journal at its start;
// trvx-status --check warns and trvx-config lists the line.
TEST_F(ServiceRunTest, AnUnreadableShutdownCommandRunsTheDefaultAndEveryToolSaysSo) {
  test::FakeServer server(QHostAddress::LocalHost);
  WriteConfig("127.0.0.1", server.Port());
  // The default's systemctl, a recording double: never a real poweroff.
  const std::string systemctl = dir.File("systemctl");
  test::WriteAll(systemctl, "#!/bin/sh\necho \"$@\" >> '" + dir.File("shutdown.txt") + "'\n");
  ASSERT_EQ(::chmod(systemctl.c_str(), 0755), 0);
  std::string text = test::ReadAll(registry.Path());
  text += "\"sForcedShutdownCommand\"=text:\"" + ShutdownScript(0) + " 100% forced\"\n";
  test::WriteAll(registry.Path(), text);
  const std::string line = std::to_string(std::count(text.begin(), text.end(), '\n'));
  const std::string notice = "the shutdown command in " + registry.Path() + " line " + line +
                             " cannot be read: " + systemctl + " poweroff --ignore-inhibitors" +
                             " will run";
  const std::string unreadable =
      "registry store " + registry.Path() + " line " + line +
      " cannot be read and is ignored (value \"sForcedShutdownCommand\")";
  auto run = [&](const char* program, const QStringList& args, std::string* out) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TRVX_REGISTRY", QString::fromStdString(registry.Path()));
    env.insert("TRVX_SYSTEMCTL", QString::fromStdString(systemctl));
    env.insert("TRVX_STATUS_SOCKET", QString::fromStdString(dir.File("run/trvxc.sock")));
    env.insert("TRVX_SESSION_SOCKET", QString::fromStdString(dir.File("run/trvxc.session")));
    p.setProcessEnvironment(env);
    p.start(program, args);
    EXPECT_TRUE(p.waitForFinished(20000));
    *out = p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();
    return p.exitCode();
  };

  const QByteArray harnessSystemctl = qgetenv("TRVX_SYSTEMCTL");
  qputenv("TRVX_SYSTEMCTL", QByteArray::fromStdString(systemctl));
  captureErrors = true;
  headless = true;
  Launch({"-foreground"});
  qputenv("TRVX_SYSTEMCTL", harnessSystemctl);
  ASSERT_TRUE(WaitFor([&] { return !server.requests.empty(); }, 20000));
  std::string out;
  EXPECT_EQ(run(TRVX_STATUS_PATH, {"--check"}, &out), 1) << out;
  EXPECT_EQ(out.rfind("TARVEX WARNING - ", 0), 0u) << out;
  EXPECT_NE(out.find(notice), std::string::npos) << out;
  run(TRVX_CONFIG_PATH, {"client", "show"}, &out);
  EXPECT_NE(out.find("    " + unreadable + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    " + notice + "\n"), std::string::npos) << out;

  // The battery runs down: the default forced shutdown is what runs.
  server.SetStatus(1, 1);
  ASSERT_TRUE(Finished(40000));
  EXPECT_EQ(test::ReadAll(dir.File("shutdown.txt")), "poweroff --ignore-inhibitors\n");
  const std::string err = process.readAllStandardError().toStdString();
  EXPECT_NE(err.find("TrvxC: " + unreadable + "\n"), std::string::npos) << err;
  // In the client's language, Polish here.
  test::LoadPolishTexts();
  std::string said = LoadStr(57790);
  test::LoadEnglishTexts();
  for (const std::string& v : {registry.Path(), line, systemctl + " poweroff --ignore-inhibitors"})
    said = FormatText(said, v);
  EXPECT_NE(err.find(Cp1250ToUtf8(said) + "\n"), std::string::npos) << err;
}

// A service manager restarts a client that ended with an error (Restart=on-failure), so
// every run that cannot do its work must end with one.
TEST_F(ServiceRunTest, ARunThatCannotWorkEndsWithAnError) {
  // What stands at the configuration's name instead of a readable file.
  enum class Config { kFile, kFolder, kFifo };
  const struct Case {
    const char* name;
    bool holdPort;
    Config config;
    const char* said;  // on standard error; empty: the port's message
  } cases[] = {
      {"client port held", true, Config::kFile, ""},
      {"configuration unreadable", false, Config::kFolder, "cannot read"},
      // A FIFO would hold open() for as long as nobody writes into it.
      {"configuration a FIFO", false, Config::kFifo, "it is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RemoveFile(dir.File("TrvxC.cfg"));
    ::rmdir(dir.File("TrvxC.cfg").c_str());
    WriteConfig("127.0.0.2", 8881);
    QUdpSocket holder;
    if (c.holdPort) {
      ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, kClientPort, QUdpSocket::DontShareAddress));
    }
    if (c.config != Config::kFile) {
      ASSERT_TRUE(platform::RemoveFile(dir.File("TrvxC.cfg")));
    }
    if (c.config == Config::kFolder) {
      ASSERT_EQ(::mkdir(dir.File("TrvxC.cfg").c_str(), 0700), 0);
    }
    if (c.config == Config::kFifo) {
      ASSERT_EQ(::mkfifo(dir.File("TrvxC.cfg").c_str(), 0600), 0);
    }
    captureErrors = true;
    headless = true;
    Launch({"-foreground"});
    ASSERT_TRUE(Finished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    const std::string err = process.readAllStandardError().toStdString();
    if (c.holdPort) {
      // In the program's language, Polish here.
      test::LoadPolishTexts();
      const std::string taken = Cp1250ToUtf8(LoadStr(57349));
      test::LoadEnglishTexts();
      EXPECT_NE(err.find(taken), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
      // Left as it was, and no defaults saved beside it.
      struct stat st {};
      EXPECT_EQ(::lstat(dir.File("TrvxC.cfg").c_str(), &st), 0);
      EXPECT_EQ(S_ISDIR(st.st_mode), c.config == Config::kFolder);
      EXPECT_EQ(S_ISFIFO(st.st_mode), c.config == Config::kFifo);
      EXPECT_FALSE(platform::FileExists(dir.File("TrvxC.cfg.bad")));
    }
  }
}

TEST_F(ServiceRunTest, ARefusedShutdownLeavesTheClientWatchingAndTryingAgain) {
  test::FakeServer server(QHostAddress::LocalHost);
  server.SetStatus(1, 1);
  WriteConfig("127.0.0.1", server.Port());
  const std::string script = ShutdownScript(1);
  registry.SetString(platform::kProductKey, "sShutdownCommand", script + " normal");
  registry.SetString(platform::kProductKey, "sForcedShutdownCommand", script + " forced");
  captureErrors = true;
  Launch({"-foreground"});
  const std::string record = dir.File("shutdown.txt");
  ASSERT_TRUE(WaitFor([&] { return test::ReadAll(record) == "forced\n"; }, 40000));
  const auto polls = [&] {
    return std::count(server.requests.begin(), server.requests.end(), MSG_GET_STATUS);
  };
  const auto before = polls();
  // Still watching, and the forced shutdown is tried again.
  ASSERT_TRUE(WaitFor([&] { return test::ReadAll(record) == "forced\nforced\n"; }, 20000));
  EXPECT_EQ(process.state(), QProcess::Running);
  EXPECT_GT(polls(), before + 3);
  test::SignalProcess(process, SIGTERM);
  ASSERT_TRUE(Finished(15000));
  EXPECT_EQ(process.exitCode(), 0);
  const std::string err = process.readAllStandardError().toStdString();
  EXPECT_NE(err.find("operating-system shutdown failed"), std::string::npos) << err;
  EXPECT_EQ(LogCodes(dir.File("TrvxC.log")),
            (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_BATTERY_DISCHARGED,
                              EVENT_SYSTEM_SHUTDOWN, EVENT_PROGRAM_SHUTDOWN}));
}

// Name servers that never answer: the start does not wait for them (this computer's own
// name, the mail greeting name, the UPS's name all go to the resolver), and neither does
// the end.
TEST_F(ServiceRunTest, ASilentResolverHoldsUpNeitherTheStartNorTheEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces";
  // A loopback port that takes the queries and never answers.
  QUdpSocket silent;
  const QString silentAddress =
      QString("127.83.%1.%2").arg(::getpid() % 250 + 1).arg(::getpid() / 250 % 250 + 1);
  ASSERT_TRUE(silent.bind(QHostAddress(silentAddress), 53)) << silent.errorString().toStdString();
  test::FakeServer server(QHostAddress("127.0.0.2"));
  ClientConfig cfg;
  cfg.options.nPort = server.Port();
  for (const char* address : {"127.0.0.2", "ups.example.invalid"}) {
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = address;
    e->dwId = static_cast<uint32_t>(cfg.aUps.size() + 1);
    cfg.aUps.push_back(std::move(e));
  }
  ASSERT_TRUE(ConfigFile(dir.Path()).SaveConfig(cfg));
  InNamespaces("nameserver " + silentAddress.toStdString() +
                   "\nsearch example.invalid\noptions timeout:5 attempts:2\n",
               false);
  NotifySocket notify(dir.File("notify"));
  QElapsedTimer started;
  started.start();
  Launch({}, QString::fromStdString(dir.File("notify")));
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto& m = notify.Messages();
        return std::find(m.begin(), m.end(), "READY=1\nSTATUS=Running") != m.end();
      },
      15000));
  EXPECT_LT(started.elapsed(), 2000);
  std::printf("ready %lld ms after the launch\n", static_cast<long long>(started.elapsed()));
  // Watching from the ninth tick as always.
  ASSERT_TRUE(WaitFor([&] { return !server.requests.empty(); }, 15000));
  EXPECT_LT(started.elapsed(), 12000);

  StopsWithin(3000);
}

// An address this computer gains while the client runs (a network namespace of the test's
// own, so the machine's interfaces are never touched): the entry holding it becomes local,
// and the file says so.
TEST_F(ServiceRunTest, AnAddressAddedWhileRunningMakesItsEntryLocal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces";
  WriteConfig("198.51.100.7", 8881);
  InNamespaces("nameserver 127.0.0.1\n", true);
  captureErrors = true;
  headless = true;
  Launch({"-foreground"});
  const auto local = [&] {
    ClientConfig saved;
    return ConfigFile(dir.Path()).LoadConfig(saved) && saved.aUps.size() == 1 &&
           saved.aUps[0]->bLocal == 1;
  };
  // Started and not local yet: the start writes nothing of its own, so wait for its log.
  ASSERT_TRUE(WaitFor([&] { return !LogCodes(dir.File("TrvxC.log")).empty(); }, 15000));
  EXPECT_FALSE(local());
  QProcess ip;
  ip.start("nsenter", {"--net", "--target", QString::number(process.processId()), "ip", "addr",
                       "add", "198.51.100.7/32", "dev", "lo"});
  ASSERT_TRUE(ip.waitForFinished(10000));
  ASSERT_EQ(ip.exitCode(), 0) << ip.readAllStandardError().toStdString();
  EXPECT_TRUE(WaitFor(local, 5000));
  test::SignalProcess(process, SIGTERM);
  ASSERT_TRUE(Finished(15000));
  EXPECT_EQ(process.exitCode(), 0);
}

// A shutdown command that takes 20 s (an inhibitor, a slow D-Bus): the client keeps
// watching meanwhile and ends at once on SIGTERM.
TEST_F(ServiceRunTest, ASlowShutdownCommandHoldsUpNeitherWatchingNorTheEnd) {
  test::FakeServer server(QHostAddress("127.0.0.2"));
  server.SetStatus(1, 1);  // battery discharged: a forced shutdown at once
  WriteConfig("127.0.0.2", server.Port());
  const std::string record = dir.File("shutdown.txt");
  const std::string script = dir.File("slow-shutdown.sh");
  test::WriteAll(script, "#!/bin/sh\necho \"$@\" >> '" + record + "'\nexec sleep 20\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  registry.SetString(platform::kProductKey, "sShutdownCommand", script + " normal");
  registry.SetString(platform::kProductKey, "sForcedShutdownCommand", script + " forced");
  Launch({"-foreground"});
  ASSERT_TRUE(WaitFor([&] { return test::ReadAll(record) == "forced\n"; }, 40000));
  const auto polls = [&] {
    return std::count(server.requests.begin(), server.requests.end(), MSG_GET_STATUS);
  };
  const auto before = polls();
  ASSERT_TRUE(WaitFor([&] { return polls() >= before + 3; }, 10000));
  EXPECT_EQ(process.state(), QProcess::Running);
  StopsWithin(3000);
  EXPECT_EQ(LogCodes(dir.File("TrvxC.log")),
            (std::vector<int>{EVENT_PROGRAM_STARTUP, EVENT_BATTERY_DISCHARGED,
                              EVENT_SYSTEM_SHUTDOWN, EVENT_PROGRAM_SHUTDOWN}));
}

TEST_F(ServiceRunTest, WithoutAServiceManagerTheProgramEndsSilently) {
  Launch({});
  ASSERT_TRUE(Finished(10000));
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
  EXPECT_FALSE(platform::FileExists(dir.File("TrvxC.log")));
}

}  // namespace
}  // namespace trvx
