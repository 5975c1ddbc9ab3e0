// trvx-status as a program: against a simulated TrvxS on loopback with its own ports, and
// against a running client's snapshot socket. Prometheus output goes through the format's
// own parser (python3-prometheus-client), never a string compare.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

#include "client/core/monitor_controller.h"
#include "client/core/monitor_view.h"
#include "client/core/status_snapshot.h"
#include "client/model/config_file.h"
#include "common/shared_memory.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "platform/shutdown.h"
#include "resources/catalogues.h"
#include "server/app/server_config.h"
#include "server/app/server_dlg.h"
#include "server/app/server_view.h"
#include "tools/status/status_report.h"
#include "tools/status/status_source.h"

namespace trvx {
namespace {

// QCoreApplication keeps a reference to argc and the argv pointer, so both are static and live as
// long as the object. It is created on the first call and stays alive until the process ends,
// which lets every test share one instance.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "trvx-status-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Polls `done` and runs the Qt event loop between polls, so sockets and timers in this process
// make progress while a test waits. The condition is tested before the clock: one that already
// holds returns true without handling an event, and false means that `ms` milliseconds passed
// first.
bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// A UDP port nobody holds right now.
uint16_t FreePort() {
  // Port 0 makes the system choose a number. The socket closes on return, which is what lets the
  // caller or the tool bind that number next; nothing reserves it in between.
  QUdpSocket s;
  EXPECT_TRUE(s.bind(QHostAddress(QHostAddress::LocalHost), 0));
  return s.localPort();
}

// Lets the server core run without a desktop: tray calls report success so that start-up can go
// on, and message boxes are kept as text instead of waiting for a click.
class QuietServerView : public ServerView {
 public:
  void ShowMessage(const std::string& text, const std::string&, MessageIcon) override {
    messages.push_back(text);
  }
  bool AddTray(int, const std::string&) override { return true; }
  bool ModifyTray(int, const std::string&) override { return true; }
  void RemoveTray() override {}
  void SetSimulationControlsEnabled(bool) override {}
  void CloseSimulationDialog() override {}
  std::vector<std::string> messages;
};

// Turns a shutdown request into a test failure instead of powering off the machine. ADD_FAILURE
// does not stop the test, so the caller still gets a false result to handle.
class NoShutdown : public platform::SystemShutdown {
 public:
  bool Shutdown(bool) override {
    ADD_FAILURE() << "a status test must never shut down";
    return false;
  }
};

// Result of one run of the tool. A code of -1 stands for a run that did not exit normally, apart
// from the codes 0 to 3 the tests expect.
struct ToolRun {
  int code = -1;
  std::string out, err;
};

// Runs the server, and in one test the client, inside this process while trvx-status runs as a
// child. Everything lives in a temporary folder, and StartServer has to come before Direct, which
// asks the server for its port.
class StatusToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the Qt sockets and processes used later need an application object to
    // deliver their events.
    App();
    ASSERT_TRUE(dir_.isValid());
    registry_ = dir_.filePath("registry").toStdString();
    // Children started by QProcess inherit this environment, so it has to be set before the first
    // Status call.
    setenv("TRVX_REGISTRY", registry_.c_str(), 1);
    // The process id keeps two test programs running at the same time from sharing one memory
    // segment.
    shm_ = "TrvxStatusTest" + std::to_string(::getpid());
  }
  void TearDown() override {
    // The client goes before the server it talks to, and the segment's name is removed last, once
    // the server using it is gone.
    client_.reset();
    server_.reset();
    CSharedMemory::Remove(shm_);
  }

  // TrvxS's core in simulation mode on loopback, answering only `clientPort`.
  void StartServer(uint16_t clientPort) {
    // Server and client code read the same Strings() table, and a test may load either catalogue,
    // so whatever an earlier step left there is cleared first.
    Strings().Clear();
    Strings().LoadCatalogue(res::TrvxSPolish());
    ServerConfig config;
    config.nPort = kSimulationPort;
    config.sLocation = "Server room";
    const std::string path = dir_.filePath("TrvxS.cfg").toStdString();
    ASSERT_TRUE(SaveServerConfig(path, config));
    ServerOptions o;
    // Port 0 lets the system pick a free port; Direct and the client's configuration read the real
    // number back through BoundPort().
    o.serverPort = 0;
    o.clientPort = clientPort;
    o.bindAddress = QHostAddress(QHostAddress::LocalHost);
    o.sharedMemoryName = shm_;
    o.configPath = path;
    o.registryPath = registry_;
    o.runTimer = false;
    server_ = std::make_unique<CServerDlg>(serverView_, 0, o);
    ASSERT_TRUE(server_->Init());
    ASSERT_TRUE(server_->SimulationMode());
  }

  // Runs trvx-status while this process's event loop keeps the server answering.
  ToolRun Status(const QStringList& args) {
    // Leaving the function with the tool still running ends it too, since QProcess kills its child
    // when destroyed.
    QProcess p;
    p.start(TRVX_STATUS_PATH, args);
    EXPECT_TRUE(p.waitForStarted(10000));
    // waitForFinished would block without running the event loop: the server in this process could
    // not read the request, and the tool would report no answer. WaitFor keeps both sides moving.
    EXPECT_TRUE(WaitFor([&] { return p.state() == QProcess::NotRunning; }, 60000));
    ToolRun r;
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
  }
  // Arguments for asking the server without a client. sourcePort_ must be the port given to
  // StartServer, because the server answers that port alone; from any other the tool would wait
  // out its one second.
  QStringList Direct(const QStringList& extra) {
    QStringList a{"127.0.0.1",     "--server",
                  "--port",        QString::number(server_->BoundPort()),
                  "--source-port", QString::number(sourcePort_),
                  "--timeout",     "1"};
    return a + extra;
  }

  // The samples of an exposition text as the reference parser reads them:
  // "name{k=v,...}" -> value. A text the parser refuses fails the test.
  std::map<std::string, double> ParsePrometheus(const std::string& text) {
    // The script prints each sample as [name, labels, value]. A parse error or a failed assert
    // ends Python with a nonzero code, which the exit code check below reports together with the
    // refused text.
    const char* script =
        "import sys, json\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "out = []\n"
        "for fam in text_string_to_metric_families(sys.stdin.read()):\n"
        "    assert fam.type == 'gauge', fam.name\n"
        "    for s in fam.samples:\n"
        "        out.append([s.name, s.labels, s.value])\n"
        "print(json.dumps(out))\n";
    QProcess py;
    // The distribution's package installs the parser for the system interpreter, which another
    // python3 earlier on PATH might not see, so that one is preferred.
    py.start(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", {"-c", script});
    EXPECT_TRUE(py.waitForStarted(10000));
    py.write(QByteArray::fromStdString(text));
    // sys.stdin.read() returns at end of input, so without this the script would wait until the 30
    // seconds run out.
    py.closeWriteChannel();
    EXPECT_TRUE(py.waitForFinished(30000));
    EXPECT_EQ(py.exitCode(), 0) << "python3-prometheus-client refused the text (scripts/bootstrap "
                                   "installs it):\n"
                                << py.readAllStandardError().toStdString() << "\n"
                                << text;
    std::map<std::string, double> samples;
    const QJsonArray all = QJsonDocument::fromJson(py.readAllStandardOutput()).array();
    for (const QJsonValue& v : all) {
      const QJsonArray s = v.toArray();
      std::string key = s[0].toString().toStdString() + "{";
      const QJsonObject labels = s[1].toObject();
      bool first = true;
      // keys() is sorted, so the map key does not depend on the order in the text: a sample
      // printed as {ups="a",location="b"} is stored as name{location=b,ups=a}. Expected keys in
      // the tests must list labels alphabetically.
      for (const QString& k : labels.keys()) {
        key += (first ? "" : ",") + k.toStdString() + "=" + labels[k].toString().toStdString();
        first = false;
      }
      samples[key + "}"] = s[2].toDouble();
    }
    return samples;
  }

  QTemporaryDir dir_;
  std::string registry_;
  std::string shm_;
  // UDP port the tool sends from. A test that uses Direct sets it before StartServer and passes
  // the same number there.
  uint16_t sourcePort_ = 0;
  // Declared before server_, which is built on it, so that it is destroyed after it.
  QuietServerView serverView_;
  std::unique_ptr<CServerDlg> server_;
  std::unique_ptr<CMonitorController> client_;
};

TEST_F(StatusToolTest, AsksTheServerDirectlyInAllFourForms) {
  sourcePort_ = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartServer(sourcePort_));
  // The flags are no communication, mains failure and battery low, in that order. Mains failure
  // alone gives state 1, "On battery", which all four forms below must agree on.
  server_->ApplySimulation(false, true, false);

  const ToolRun text = Status(Direct({}));
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("ups.location: Server room\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("ups.state: On battery\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("ups.source: server\n"), std::string::npos) << text.out;

  const ToolRun json = Status(Direct({"--json"}));
  ASSERT_EQ(json.code, 0) << json.err;
  const QJsonObject ups =
      QJsonDocument::fromJson(QByteArray::fromStdString(json.out))["ups"].toArray()[0].toObject();
  EXPECT_EQ(ups["location"].toString(), "Server room");
  EXPECT_EQ(ups["state"].toInt(), 1);
  EXPECT_TRUE(ups["onBattery"].toBool());
  EXPECT_TRUE(ups["communication"].toBool());
  EXPECT_FALSE(ups["batteryLow"].toBool());

  const ToolRun prom = Status(Direct({"--prometheus"}));
  ASSERT_EQ(prom.code, 0) << prom.err;
  const auto samples = ParsePrometheus(prom.out);
  const std::string labels = "{location=Server room,ups=127.0.0.1}";
  EXPECT_EQ(samples.at("tarvex_ups_on_battery" + labels), 1.0);
  EXPECT_EQ(samples.at("tarvex_ups_battery_low" + labels), 0.0);
  EXPECT_EQ(samples.at("tarvex_ups_communication" + labels), 1.0);
  EXPECT_EQ(samples.at("tarvex_ups_state" + labels), 1.0);

  const ToolRun check = Status(Direct({"--check"}));
  EXPECT_EQ(check.code, 1) << check.out;
  // rfind with position 0 can match at the very start only, so this is a prefix test; the rest of
  // the line may vary.
  EXPECT_EQ(check.out.rfind("TARVEX WARNING - Server room [127.0.0.1]: On battery", 0), 0u)
      << check.out;
}

TEST_F(StatusToolTest, CheckFollowsTheSimulatedStates) {
  sourcePort_ = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartServer(sourcePort_));
  // Simulated flags and the verdict they must give. The exit code grows with severity: mains
  // failure alone is 1, adding a low battery makes it 2, and lost communication is 2 by itself.
  struct Case {
    bool noCommunication, mainsFailure, batteryLow;
    int code;
    const char* word;
  };
  for (const Case& c :
       {Case{false, false, false, 0, "OK"}, Case{false, true, false, 1, "WARNING"},
        Case{false, true, true, 2, "CRITICAL"}, Case{true, false, false, 2, "CRITICAL"}}) {
    // All three flags are set on each pass, so nothing carries over from the case before. The last
    // case leaves the server silent, and the metrics run after the loop relies on that.
    server_->ApplySimulation(c.noCommunication, c.mainsFailure, c.batteryLow);
    const ToolRun r = Status(Direct({"--check"}));
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(r.out.rfind(std::string("TARVEX ") + c.word, 0), 0u) << r.out;
  }
  // A silent server is no communication in the metrics too, and still a valid text.
  const ToolRun prom = Status(Direct({"--prometheus"}));
  // The metrics form reports the outage as a sample and exits 0, where --check exits 2 for the
  // same silent server.
  EXPECT_EQ(prom.code, 0);
  // With no location known the label is still written, with an empty value.
  EXPECT_EQ(ParsePrometheus(prom.out).at("tarvex_ups_communication{location=,ups=127.0.0.1}"), 0.0);
}

TEST_F(StatusToolTest, UnreachableHostAndTakenSourcePortAreClearErrors) {
  const uint16_t nobody = FreePort();
  sourcePort_ = FreePort();
  const QStringList args{"127.0.0.1",     "--server",
                         "--port",        QString::number(nobody),
                         "--source-port", QString::number(sourcePort_),
                         "--timeout",     "1"};
  ToolRun r = Status(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("no answer from the UPS server on 127.0.0.1"), std::string::npos) << r.err;
  // The same failure changes its code under --check: 1 would read as WARNING there, so an
  // unreachable server is 2, CRITICAL.
  r = Status(args + QStringList{"--check"});
  EXPECT_EQ(r.code, 2) << r.out;

  QUdpSocket holder;
  // Bound on all IPv4 addresses, so the port is taken on loopback as well, and `holder` stays open
  // while the tool runs.
  ASSERT_TRUE(holder.bind(QHostAddress(QHostAddress::AnyIPv4), 0));
  r = Status({"127.0.0.1", "--server", "--port", QString::number(nobody), "--source-port",
              QString::number(holder.localPort())});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot send from UDP port"), std::string::npos) << r.err;
  // A holder that would share the port (as a client's bind must never have to): the tool
  // still keeps out, so the replies meant for the holder never reach it.
  QUdpSocket sharing;
  // On Linux, UDP sockets that all set SO_REUSEADDR may hold one port together. This holder allows
  // that, so the refusal expected below depends on the tool binding without sharing.
  ASSERT_TRUE(sharing.bind(QHostAddress(QHostAddress::AnyIPv4), 0,
                           QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
  r = Status({"127.0.0.1", "--server", "--port", QString::number(nobody), "--source-port",
              QString::number(sharing.localPort())});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot send from UDP port"), std::string::npos) << r.err;

  r = Status({"--socket", dir_.filePath("nothing.sock"), "--check"});
  // With no client to ask, the state is unknown rather than bad, hence 3 and not 2.
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_EQ(r.out.rfind("TARVEX UNKNOWN - no running TrvxC found", 0), 0u) << r.out;
  // Two output forms at once are a usage error, with the same code 2 that a bad --timeout gives.
  r = Status({"--json", "--check"});
  EXPECT_EQ(r.code, 2);
}

TEST_F(StatusToolTest, TheTimeoutTakesDecimalsInEveryLocale) {
  const uint16_t nobody = FreePort();
  sourcePort_ = FreePort();
  // Ends with a bare --timeout, so each run below appends the value to be tried.
  const QStringList ask{"127.0.0.1",     "--server",
                        "--port",        QString::number(nobody),
                        "--source-port", QString::number(sourcePort_),
                        "--timeout"};
  ToolRun r = Status(ask + QStringList{"0.3"});
  // Getting as far as "no answer" shows that 0.3 was accepted; a rejected value would exit with 2
  // before asking.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("no answer from the UPS server on 127.0.0.1"), std::string::npos) << r.err;
  // Zero, negative, too large, a decimal comma, a trailing unit, empty and not a number: each must
  // be refused as a whole, not read up to the first odd character.
  for (const char* bad : {"0", "-1", "61", "0,3", "1s", "", "abc"}) {
    r = Status(ask + QStringList{bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_NE(r.err.find("bad argument"), std::string::npos) << bad << ": " << r.err;
  }
}

TEST_F(StatusToolTest, ReadsTheRunningClientsSnapshot) {
  // The server answers to this port and the client binds it, so both must be given the same
  // number.
  const uint16_t clientPort = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartServer(clientPort));
  server_->ApplySimulation(false, true, true);

  Strings().Clear();
  Strings().LoadCatalogue(res::TrvxCPolish());
  const std::string folder = dir_.filePath("client").toStdString();
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  {
    // The client takes its configuration from disk: this block saves one UPS into `folder`, which
    // s.folder names below, so it has to run before OnInitDialog.
    ClientConfig cfg;
    cfg.options.nPort = server_->BoundPort();
    auto e = std::make_unique<CUPSConfig>();
    e->sAddress = "127.0.0.1";
    e->dwId = 1;
    // No shutdown from this test, whatever the state.
    for (CUPSEventCfg& ev : e->aEvents) ev.bShutdown = 0;
    cfg.aUps.push_back(std::move(e));
    ASSERT_TRUE(ConfigFile(folder).SaveConfig(cfg));
  }
  const std::string socket = dir_.filePath("run/tarvex/trvxc.sock").toStdString();
  ASSERT_EQ(::mkdir(dir_.filePath("run").toLocal8Bit().constData(), 0700), 0);
  // The server may have made the shared folder first, owner-only, for its /exit endpoint.
  ASSERT_EQ(::mkdir(dir_.filePath("run/tarvex").toLocal8Bit().constData(), 0700), 0);
  MonitorSettings s;
  s.folder = folder;
  s.changeDirectory = false;
  s.clientPort = clientPort;
  s.bindAddress = QHostAddress::LocalHost;
  // Client and server share this process, so the client gets a segment name of its own beside the
  // server's.
  s.sharedMemoryName = shm_ + "c";
  // With the timer off, the client's clock ticks come from the OnMonitorTimer calls below, which
  // keeps the state before the first answer testable.
  s.timer = false;
  s.localAddresses = std::vector<std::string>{"192.0.2.200"};
  s.statusSocket = socket;
  platform::RegistryStore registry(registry_);
  platform::ManualClock clock;
  NoShutdown shutdown;
  HeadlessView view;
  client_ = std::make_unique<CMonitorController>(view, clock, shutdown, registry, s);
  ASSERT_TRUE(client_->OnInitDialog());

  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0) << "no snapshot socket";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 0007 picks the permission bits of users outside the owner and group; all three must
  // be clear.
  EXPECT_EQ(st.st_mode & 0007, 0u) << "others may reach the snapshot";
  ASSERT_EQ(::stat(dir_.filePath("run/tarvex").toLocal8Bit().constData(), &st), 0);
  // The folder was made with 0700 above, so 0750 shows that the client itself opened it to its
  // group, and to nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Before the first answer the client knows nothing yet.
  ToolRun r = Status({"--socket", QString::fromStdString(socket), "--check"});
  // The socket already answers here; 3 is about the missing UPS state, not a missing client.
  EXPECT_EQ(r.code, 3) << r.out;

  for (int i = 0; i < 8; ++i) client_->OnMonitorTimer();
  client_->OnMonitorTimer();
  // The ticks send the questions, but replies arrive through the event loop, so the test waits
  // until the client has recorded state 2, battery low. Reading the snapshot sooner could still
  // show the unknown state.
  ASSERT_TRUE(WaitFor([&] { return client_->Config().aUps[0]->nLastStatus == 2; }));

  r = Status({"--socket", QString::fromStdString(socket), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const QJsonObject ups =
      QJsonDocument::fromJson(QByteArray::fromStdString(r.out))["ups"].toArray()[0].toObject();
  EXPECT_EQ(ups["source"].toString(), "client");
  EXPECT_EQ(ups["location"].toString(), "Server room");
  EXPECT_EQ(ups["stateText"].toString(), "Battery low");
  EXPECT_TRUE(ups["batteryLow"].toBool());

  // A host the client watches is answered from the snapshot, without the busy port.
  r = Status({"127.0.0.1", "--socket", QString::fromStdString(socket), "--check"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("Battery low"), std::string::npos) << r.out;
  r = Status({"--socket", QString::fromStdString(socket)});
  EXPECT_NE(r.out.find("ups.source: client\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("client.shutdown.left: not apply\n"), std::string::npos) << r.out;

  const ToolRun prom = Status({"--socket", QString::fromStdString(socket), "--prometheus"});
  ASSERT_EQ(prom.code, 0) << prom.err;
  const auto samples = ParsePrometheus(prom.out);
  EXPECT_EQ(samples.at("tarvex_ups_battery_low{location=Server room,ups=127.0.0.1}"), 1.0);
  EXPECT_EQ(samples.at("tarvex_ups_state{location=Server room,ups=127.0.0.1}"), 2.0);

  // The socket goes with the client.
  client_.reset();
  EXPECT_NE(::access(socket.c_str(), F_OK), 0);
}

// The readouts' value texts and the exposition text for awkward label values.
TEST(StatusFormatTest, ValuesAsTheReadoutsShowThem) {
  using namespace status;
  // Expected texts by example: 2301 tenths read 230.1, and 3725 seconds are 1 hour, 2 minutes and
  // 5 seconds. Some negative numbers are markers, not measurements: -1 reads "unavailable", -2 a
  // blank and -3 "not apply".
  struct Case {
    std::string got, want;
  };
  for (const Case& c : {
           Case{TenthsText(2301, "V"), "230.1 V"},
           Case{TenthsText(0, "V"), "0.0 V"},
           Case{TenthsText(-1, "V"), "unavailable"},
           Case{TenthsText(-2, "V"), " "},
           Case{WholeText(12000, "W"), "12000 W"},
           Case{UpsStatusText(7), "Off"},
           Case{BatteryConditionText(9), "To replace"},
           Case{DiagnosticText(0x80), "Good"},
           Case{DiagnosticText(0x81), "Error no:0081"},
           Case{WorkingTimeText(3725), "01:02:05"},
           Case{WorkingTimeText(-3), "not apply"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
  UpsReport u;
  u.address = "ups\"1";
  // Holds a backslash, quotes and a line break, the characters the exposition format escapes
  // inside a label value. Each must come out as two characters, so the sample stays on one line.
  u.location = "Hall \\ \"A\"\nnorth";
  u.state = 0;
  // The one reading set here. The others keep their defaults, which lets the last check show that
  // a missing load leaves out its sample instead of printing a number.
  u.readings.wInputVoltage = 2301;
  const std::string text = FormatPrometheus({u});
  EXPECT_NE(text.find("tarvex_ups_input_voltage_volts{ups=\"ups\\\"1\",location=\"Hall \\\\ "
                      "\\\"A\\\"\\nnorth\"} 230.1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("tarvex_ups_load_percent"), std::string::npos)
      << "a reading never received has no sample";
}

}  // namespace
}  // namespace trvx

namespace trvx {
namespace {

// The socket a client left behind when it died is replaced; a live one or a file that is no
// socket is never touched.
TEST(StatusSnapshotServerTest, ReplacesOnlyStaleSockets) {
  App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Nothing creates the folder "run" here, so the first Listen also has to make it.
  const std::string path = dir.filePath("run/trvxc.sock").toStdString();
  std::string error;
  {
    StatusSnapshotServer first([] { return QByteArray("{}"); });
    ASSERT_TRUE(first.Listen(path, error)) << error;
    // `first` is still listening on the path, so the refusal is for a live socket. Both servers
    // end with this block, before the stale one is made.
    StatusSnapshotServer second([] { return QByteArray("{}"); });
    EXPECT_FALSE(second.Listen(path, error));
    EXPECT_NE(error.find("another program already answers"), std::string::npos) << error;
  }
  // A socket file nobody listens on any more, as a crash leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // bind fails if the path exists, so its success also shows that the first server removed its
  // file. Closing the descriptor afterwards does not delete the new one, which leaves a socket
  // file that nobody serves.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  StatusSnapshotServer again([] { return QByteArray("{\"format\":1,\"ups\":[]}"); });
  ASSERT_TRUE(again.Listen(path, error)) << error;
  again.Close();

  const std::string plain = dir.filePath("run/plain").toStdString();
  ASSERT_TRUE(platform::WriteFileAtomic(plain, "keep me"));
  StatusSnapshotServer wrong([] { return QByteArray(); });
  EXPECT_FALSE(wrong.Listen(plain, error));
  std::string kept;
  ASSERT_TRUE(platform::ReadFile(plain, kept));
  // Unchanged content shows that the file was neither deleted nor replaced on the way to the
  // refusal.
  EXPECT_EQ(kept, "keep me");
}

// Every reading passes the client's snapshot into the tool alone and unchanged; a number the
// field cannot hold reads as not received.
TEST(StatusSnapshotReadings, EveryReadingCrossesTheSnapshotAlone) {
  // Runs the body once for each reading, with f giving its name, type and member, so a newly
  // listed reading is covered without a change here.
  ForEachReading([](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    SCOPED_TRACE(std::string(f.name));
    ClientConfig cfg;
    auto e = std::make_unique<CUPSConfig>();
    // A value near the low end of the field's own type: for a signed 16-bit field -32768 + 3 =
    // -32765, for an unsigned one 3. A narrower type anywhere on the way would spoil the signed
    // value.
    e->readings.*f.member = std::numeric_limits<T>::min() + 3;
    const Readings sent = e->readings;
    cfg.aUps.push_back(std::move(e));
    std::vector<status::UpsReport> got;
    std::string error;
    ASSERT_TRUE(status::ParseSnapshot(SnapshotJson(cfg), got, error)) << error;
    ASSERT_EQ(got.size(), 1u);
    // Compares the whole set, so a value that lands in a neighbouring field fails as surely as one
    // that is lost.
    EXPECT_EQ(got[0].readings, sent);

    QJsonDocument doc = QJsonDocument::fromJson(SnapshotJson(cfg));
    QJsonObject root = doc.object();
    QJsonArray ups = root["ups"].toArray();
    QJsonObject o = ups[0].toObject();
    const QString key = QString::fromLatin1(f.name.data(), static_cast<qsizetype>(f.name.size()));
    // Added as a double, since max + 1 would overflow in T itself: a signed 32-bit field gets
    // 2147483648, one more than it can hold.
    o[key] = static_cast<double>(std::numeric_limits<T>::max()) + 1;
    // The Qt JSON objects and arrays taken out above are copies, so the edited one must be put
    // back level by level, or the document would keep the old number.
    ups[0] = o;
    root["ups"] = ups;
    ASSERT_TRUE(status::ParseSnapshot(QJsonDocument(root).toJson(), got, error)) << error;
    // The snapshot as a whole is still accepted; the one field falls back to its default, the mark
    // of a reading not received, rather than wrapping to a false number.
    EXPECT_EQ(got[0].readings.*f.member, Readings{}.*f.member);
  });
}

}  // namespace
}  // namespace trvx
