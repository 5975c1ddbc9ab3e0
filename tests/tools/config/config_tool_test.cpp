// trvx-config through its whole command line, on files in a temporary folder with a
// temporary registry store: what it writes is read back with the programs' own loaders.
#include "tools/config/config_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <deque>
#include <sstream>

#include <gtest/gtest.h>

#include "client/events/event_log.h"
#include "client/events/events_actions_edit.h"
#include "client/model/config_file.h"
#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/file_lock.h"
#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "platform/serial_port_map.h"
#include "resources/catalogues.h"
#include "server/app/server_config.h"
#include "tests/tools/config/tool_fixture.h"

namespace trvx {
namespace {

// Qt allows one application object per process, so every test shares this one. It is never deleted
// and therefore isn't torn down during static destruction. The argument variables are static
// because Qt refers to them for as long as the object lives.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "trvx-config-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

class ConfigToolTest : public test::ConfigToolFixture {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(dir_.isValid());
    server_ = dir_.filePath("server").toStdString();
    client_ = dir_.filePath("client").toStdString();
    ASSERT_EQ(::mkdir(server_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(client_.c_str(), 0700), 0);
    // Both paths must be registered before the first command, since no command line below names a
    // folder.
    ASSERT_TRUE(registry_.SetString(platform::kProductKey, "sUpsServerPath", server_));
    ASSERT_TRUE(registry_.SetString(platform::kProductKey, "sUpsClientPath", client_));
  }

  // Uses EXPECT because a function that returns a value can't use ASSERT. After a failed read the
  // test is marked as failed but goes on with whatever the configuration holds.
  ClientConfig Client() {
    ClientConfig cfg;
    std::string bytes;
    EXPECT_TRUE(platform::ReadFile(client_ + "/TrvxC.cfg", bytes));
    EXPECT_TRUE(ReadConfigBytes(bytes, cfg));
    return cfg;
  }
  // Raw bytes for before-and-after comparison: equality covers the whole file, not just the fields
  // a test thinks of checking.
  std::string ClientBytes() {
    std::string bytes;
    platform::ReadFile(client_ + "/TrvxC.cfg", bytes);
    return bytes;
  }
  ServerConfig Server() {
    ServerConfig cfg;
    EXPECT_TRUE(LoadServerConfigFile(server_ + "/TrvxS.cfg", cfg));
    return cfg;
  }

  // The tool's exit code when run by a user who is neither root nor the files' owner: as
  // root, a child that becomes nobody (the test's folders admit only their owner). What it
  // wrote on standard error goes to `err`.
  int ToolAsStranger(std::vector<std::string> args, std::string& err) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
           ::setresuid(65534, 65534, 65534) != 0))
        _exit(100);
      const int code = Tool(std::move(args));
      const std::string text = err_.str();
      if (::write(pipeFds[1], text.data(), text.size()) < 0) _exit(101);
      _exit(code);
    }
    ::close(pipeFds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::string server_, client_;
};

// A running client's session socket sits in a folder of root and group tarvex: a user outside
// the group must hear that, not that the configuration "cannot be read".
TEST_F(ConfigToolTest, ARefusedUserIsToldToJoinGroupTarvex) {
  ASSERT_EQ(::chmod(dir_.path().toLocal8Bit().constData(), 0755), 0);
  const std::string sockets = dir_.filePath("run").toStdString();
  ASSERT_EQ(::mkdir(sockets.c_str(), 0700), 0);
  const std::string path = sockets + "/trvxc.session";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  if (::geteuid() != 0) ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  sessionSockets_ = {path};

  std::string err;
  EXPECT_EQ(ToolAsStranger({"client", "show"}, err), config_tool::kRefused) << err;
  ::close(listener);
  EXPECT_NE(err.find("session socket " + path +
                     " refuses this user: you are not a member of group tarvex"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("adduser USER tarvex"), std::string::npos) << err;
  EXPECT_EQ(err.find("cannot be read"), std::string::npos) << err;
}

// Before the server's first start the map is empty; "show" must name the device that the
// server (and "ports") will put behind the port, not say there is none.
// With no client running, the files are what is read: one that only root may read is
// refused with that reason, not as a file that "cannot be read".
TEST_F(ConfigToolTest, AFileOnlyRootMayReadSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files another user cannot read";
  ASSERT_EQ(Tool({"client", "set", "port=9881"}), 0) << err_.str();
  ASSERT_EQ(Tool({"server", "set", "location=Rack"}), 0) << err_.str();
  ASSERT_EQ(::chmod(dir_.path().toLocal8Bit().constData(), 0755), 0);
  ASSERT_EQ(::chmod(client_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(server_.c_str(), 0755), 0);
  std::string err;
  EXPECT_EQ(ToolAsStranger({"client", "show"}, err), config_tool::kRefused) << err;
  EXPECT_NE(err.find("TrvxC.cfg cannot be read by this user: only root may read it"),
            std::string::npos)
      << err;
  err.clear();
  ASSERT_EQ(::chmod((server_ + "/TrvxS.cfg").c_str(), 0600), 0);
  EXPECT_EQ(ToolAsStranger({"server", "show"}, err), config_tool::kRefused) << err;
  EXPECT_NE(err.find("TrvxS.cfg cannot be read by this user: only root may read it"),
            std::string::npos)
      << err;
}

TEST_F(ConfigToolTest, ShowAndPortsAgreeOnTheDeviceBeforeTheMapIsWritten) {
  ASSERT_EQ(Tool({"server", "show"}), 0) << err_.str();
  const std::string shown = out_.str();
  const size_t at = shown.find("port:     COM");
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string port = shown.substr(at + 10, shown.find(' ', at + 10) - at - 10);
  ASSERT_EQ(Tool({"server", "ports"}), 0) << err_.str();
  const std::string ports = out_.str();
  const size_t line = ports.find(port + "  ");
  if (line == std::string::npos)
    GTEST_SKIP() << "no serial device behind " << port << ": " << ports;
  const size_t from = line + port.size() + 2;
  const std::string device = ports.substr(from, ports.find('\n', from) - from);
  EXPECT_NE(shown.find("port:     " + port + " (" + device + ")"), std::string::npos)
      << shown << ports;
}

TEST_F(ConfigToolTest, ServerSettingsWithPortsByNumberAndByDevice) {
  ASSERT_EQ(Tool({"server", "set", "port=simulation", "location=Serwerownia Łódź", "language=en"}),
            0)
      << err_.str();
  ServerConfig s = Server();
  // Simulation is stored as port number 0, so real ports start at 1.
  EXPECT_EQ(s.nPort, 0u);
  EXPECT_EQ(s.sLocation, Utf8ToCp1250("Serwerownia Łódź"));
  EXPECT_EQ(s.dwLanguage, 1u);
  EXPECT_EQ(out_.str().find("restart"), std::string::npos) << "no server runs";

  // A pseudo-terminal stands in for a serial adapter: its path is mapped to the next number.
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  // Occupies COM1, so the path of the pseudo-terminal has to be given number 2.
  ASSERT_TRUE(registry_.SetString(platform::kSerialCommKey, "/dev/ttyS0", "COM1"));
  // Makes the tool see a running server. The change is still written, and the output adds the
  // advice to restart.
  serverRunning_ = true;
  ASSERT_EQ(Tool({"server", "set", std::string("port=") + name}), 0) << err_.str();
  EXPECT_EQ(Server().nPort, 2u);
  // Looks the number up in the registry map, to show that the new pair was stored there as well as
  // in the configuration.
  EXPECT_EQ(platform::SerialDeviceForPort(registry_, 2), name);
  EXPECT_NE(out_.str().find("TrvxS is running: restart it"), std::string::npos) << out_.str();
  // The same path again keeps its number; COM1 from the map is accepted by name.
  ASSERT_EQ(Tool({"server", "set", std::string("port=") + name}), 0);
  EXPECT_EQ(Server().nPort, 2u);
  // Lower case is accepted for a port name. This also moves the server back to port 1, which the
  // JSON check below expects.
  ASSERT_EQ(Tool({"server", "set", "port=com1"}), 0) << err_.str();
  EXPECT_EQ(Server().nPort, 1u);
  ::close(master);
  ::close(slave);

  ASSERT_EQ(Tool({"--json", "server", "show"}), 0);
  const QJsonObject shown = QJsonDocument::fromJson(QByteArray::fromStdString(out_.str())).object();
  // The configuration stores a number, and the device path shown with it comes from the serial
  // port map. The location is UTF-8 here, although the file holds it in code page 1250.
  EXPECT_EQ(shown["port"].toInt(), 1);
  EXPECT_EQ(shown["device"].toString(), "/dev/ttyS0");
  EXPECT_EQ(shown["location"].toString(), "Serwerownia Łódź");
}

TEST_F(ConfigToolTest, BadValuesChangeNothing) {
  ASSERT_EQ(Tool({"server", "set", "port=simulation", "location=Hall"}), 0);
  ASSERT_EQ(Tool({"client", "ups", "add", "127.0.0.1"}), 0) << err_.str();
  const std::string before = ClientBytes();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"server", "set", "location=Hall", "port=COM9"}, "COM9 is not among the serial ports"},
      {{"server", "set", "location=" + std::string(33, 'x')}, "at most 32"},
      {{"server", "set", "port=/dev/null"}, "is not a serial device"},
      {{"server", "set", "language=de"}, "neither pl nor en"},
      {{"server", "set", "simulation=off"}, "needs a serial port"},
      {{"server", "set", "location=Serwer ☃"}, "code page 1250"},
      // A line break or an escape in a one-line setting would forge lines wherever it is shown.
      {{"server", "set", "location=Hall\nups.state: Normal"},
       "location: holds a control character"},
      {{"server", "set", "location=Hall\x1b[2J"}, "location: holds a control character"},
      {{"client", "event", "set", "bypass-mode", "--ups", "all", "mail=on",
        "mail-to=a@b>\r\nRCPT TO:<x@y>", "smtp=mail.example.org", "mail-from=ups"},
       "mail-to: holds a control character"},
      {{"client", "event", "set", "avr-mode", "--ups", "all", "run=on", "program=/bin/tr\nue"},
       "program: holds a control character"},
      {{"client", "set", "port=0"}, "outside 1 to 65535"},
      {{"client", "set", "port=8881", "port=8882"}, "given twice"},
      {{"client", "set", "password=secret"}, "never on the command line"},
      {{"client", "ups", "add", " LOCALHOST "}, ""},
      {{"client", "ups", "add", "localhost"}, "UPS with this address is already in list."},
      {{"client", "ups", "add", std::string(257, 'a')}, "at most 256"},
      {{"client", "ups", "add", "bad host name!"},
       "\"bad host name!\" is neither a host name nor an IPv4 address"},
      {{"client", "ups", "add", "ups_1"}, "neither a host name nor an IPv4 address"},
      {{"client", "ups", "add", "-ups.example.org"}, "neither a host name nor an IPv4 address"},
      {{"client", "ups", "add", "ups..example.org"}, "neither a host name nor an IPv4 address"},
      {{"client", "ups", "add", "300.1.2.3"}, "neither a host name nor an IPv4 address"},
      {{"client", "ups", "add", std::string(64, 'a') + ".org"},
       "neither a host name nor an IPv4 address"},
      {{"client", "ups", "remove", "192.0.2.99"}, "no UPS device 192.0.2.99"},
      {{"client", "event", "set", "mains-failure", "--ups", "all", "first-warn=40000"},
       "outside 0 to 32767"},
      {{"client", "event", "set", "mains-failure", "--ups", "all", "switch-off=on"},
       "only for one local UPS"},
      {{"client", "event", "set", "scheduled-switch-off", "--ups", "127.0.0.1", "auto-start=on"},
       "only for one local UPS"},
      {{"client", "event", "set", "avr-mode", "--ups", "all", "run-delay=5"}, "needs run=on"},
      {{"client", "event", "set", "avr-mode", "--ups", "all", "run=on", "program=  "},
       "Enter the file name."},
      {{"client", "event", "set", "bypass-mode", "--ups", "all", "mail=on", "mail-to=a@b",
        "smtp=mail.example.org"},
       "mail-from: This field can not be empty."},
      {{"client", "event", "set", "bypass-mode", "--ups", "all", "mail=on", "mail-to=żaneta@b",
        "smtp=mail.example.org", "mail-from=ups"},
       "mail-to: This field can not contain a national characters."},
      {{"client", "event", "set", "mains-failure", "--ups", "all", "shutdown=maybe"},
       "is not on or off"},
      {{"client", "task", "add", "2031-02-29", "10:00"}, "does not exist"},
      {{"client", "task", "add", "2031-03-01", "24:00"}, "is not HH:MM"},
      {{"client", "task", "add", "2031-03-01", "10:00", "restart-after=00:00"},
       "UPS device restart time can not be equal to 0."},
      {{"client", "task", "add", "2031-03-01", "10:00", "restart-after=60:00"}, "each 0 to 59"},
  };
  for (const Case& c : cases) {
    if (std::string(c.message).empty()) {
      // The one accepted step of the table: a second entry, which later cases rely on.
      ASSERT_EQ(Tool(c.args), 0) << err_.str();
      continue;
    }
    const std::string clientBefore = ClientBytes();
    const ServerConfig serverBefore = Server();
    EXPECT_EQ(Tool(c.args), 1) << c.args.back();
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find("nothing was changed"), std::string::npos) << err_.str();
    EXPECT_EQ(ClientBytes(), clientBefore) << c.args.back();
    EXPECT_EQ(Server().sLocation, serverBefore.sLocation);
    EXPECT_EQ(Server().nPort, serverBefore.nPort);
  }
  EXPECT_NE(ClientBytes(), before);
  EXPECT_EQ(Tool({"client", "frobnicate"}), 2);
  EXPECT_EQ(Tool({"client", "set", "port=8881", "--bogus"}), 2);
}

// A command line the command table does not hold is a usage error (exit 2) that names what
// is wrong, the choices written from the table's rows, and the summary after it; nothing is
// read or written for it.
TEST_F(ConfigToolTest, UsageErrorsNameTheChoicesOfTheCommandTable) {
  const struct {
    std::vector<std::string> args;
    const char* wrong;
  } kCases[] = {
      {{}, "missing server or client"},
      {{"ups"}, "say server or client, not \"ups\""},
      {{"server"}, "missing server command (show, set, ports, key)"},
      {{"server", "start"}, "unknown server command \"start\""},
      {{"client"}, "missing client command"},
      {{"client", "ups"}, "missing ups command (list, add, remove, key)"},
      {{"client", "event", "clear"}, "unknown event command \"clear\""},
      {{"client", "ups", "add"}, "missing address"},
      {{"client", "task", "remove"}, "missing task number"},
      {{"client", "event", "set"}, "missing event"},
      {{"client", "show", "all"}, "unexpected \"all\""},
      {{"client", "event", "show", "mains-failure", "avr-mode"}, "unexpected \"avr-mode\""},
      {{"client", "mail"}, "missing mail command (list, add, remove, test)"},
      {{"server", "show", "--verbose"}, "unknown option --verbose"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.wrong);
    EXPECT_EQ(Tool(c.args), 2);
    EXPECT_EQ(err_.str(), "trvx-config: " + std::string(c.wrong) + "\n" + config_tool::UsageText());
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_FALSE(platform::FileExists(client_ + "/TrvxC.cfg"));
  EXPECT_FALSE(platform::FileExists(server_ + "/TrvxS.cfg"));
}

TEST_F(ConfigToolTest, UpsEntriesEventsAndTasksFollowTheDialogRules) {
  // allow-changes=off is stored the other way round, as bLocked = 1.
  ASSERT_EQ(Tool({"client", "set", "language=en", "port=9881", "allow-changes=off"}), 0)
      << err_.str();
  ASSERT_EQ(Tool({"client", "ups", "add", "192.0.2.7"}), 0);  // this computer's own address
  ASSERT_EQ(Tool({"client", "ups", "add", " ups.example.org "}), 0);
  ASSERT_EQ(Tool({"client", "ups", "add", "198.51.100.4"}), 0);
  ClientConfig cfg = Client();
  ASSERT_EQ(cfg.aUps.size(), 3u);
  EXPECT_EQ(cfg.nLanguage, 1u);
  EXPECT_EQ(cfg.options.nPort, 9881u);
  EXPECT_EQ(cfg.options.bLocked, 1);
  EXPECT_EQ(cfg.aUps[0]->bLocal, 1);
  EXPECT_EQ(cfg.aUps[1]->bLocal, 0);
  EXPECT_EQ(cfg.aUps[1]->sAddress, "ups.example.org") << "stored trimmed";
  // The first entry added became the monitored one, and adding two more didn't move the selection.
  EXPECT_EQ(cfg.options.nSelected, 0);

  // Removing the middle entry frees its identifier and its log lines; the next one reuses it.
  {
    // The scope closes this log object before the tool edits the same file. One line is written
    // for the entry to be removed and one for an entry that stays.
    CEventLog log(client_);
    log.WriteEvent(*cfg.aUps[1], 0, EVENT_PROGRAM_STARTUP, std::nullopt);
    log.WriteEvent(*cfg.aUps[2], 0, EVENT_PROGRAM_STARTUP, std::nullopt);
  }
  // The address differs in case from the stored one and must still match.
  ASSERT_EQ(Tool({"client", "ups", "remove", "UPS.example.org"}), 0) << err_.str();
  ASSERT_EQ(Tool({"client", "ups", "add", "203.0.113.9"}), 0);
  cfg = Client();
  ASSERT_EQ(cfg.aUps.size(), 3u);
  // The new entry is third in the list but has identifier 2, the one just freed. Position and
  // identifier are therefore separate things.
  EXPECT_EQ(cfg.aUps[2]->dwId, 2u);
  std::string log;
  platform::ReadFile(client_ + "/TrvxC.log", log);
  // Log lines carry the identifier as eight digits. The removed entry's line has to go, or the new
  // entry would inherit it along with the number; the line of entry 3 stays.
  EXPECT_EQ(log.find("00000002"), std::string::npos) << log;
  EXPECT_NE(log.find("00000003"), std::string::npos) << log;

  // One entry: its settings; all entries: only the keys given, switch-off per local entry.
  ASSERT_EQ(Tool({"client", "event", "set", "mains-failure", "--ups", "192.0.2.7", "first-warn=2",
                  "warn-period=3", "shutdown-delay=5", "switch-off=on", "auto-start=on"}),
            0)
      << err_.str();
  ASSERT_EQ(Tool({"client", "event", "set", "communication-loss", "--ups", "all", "mail=on",
                  "mail-to= ops@example.org ", "smtp=mail.example.org", "mail-from=ups",
                  "subject=UPS", "mail-text=Zanik łącza", "mail-delay=30"}),
            0)
      << err_.str();
  // An event can be given by number as well as by name; 10 is the bypass event checked in the loop
  // below.
  ASSERT_EQ(Tool({"client", "event", "set", "10", "--ups", "all", "log=off"}), 0);
  cfg = Client();
  const CUPSEventCfg& failure = cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE];
  EXPECT_EQ(failure.nFirstWarn, 2u);
  EXPECT_EQ(failure.nWarnPeriod, 3u);
  // Five minutes are stored as 300 seconds, whereas mail-delay=30 further down is stored unchanged
  // as 30.
  EXPECT_EQ(failure.nShutdownDelay, 300u) << "the delay is given in minutes";
  EXPECT_EQ(failure.bSwitchOff, 1);
  EXPECT_EQ(failure.bAutoStart, 1);
  // The default first warning is 10, so this shows that a command for one entry didn't reach its
  // neighbour.
  EXPECT_EQ(cfg.aUps[1]->aEvents[EVENT_MAINS_FAILURE].nFirstWarn, 10u) << "other entries kept";
  for (const auto& e : cfg.aUps) {
    const CUPSEventCfg& loss = e->aEvents[EVENT_COMM_LOSS];
    EXPECT_EQ(loss.bMail, 1);
    // The spaces around the address on the command line were trimmed before it was stored.
    EXPECT_EQ(loss.sMailTo, "ops@example.org");
    EXPECT_EQ(loss.sMailText, Utf8ToCp1250("Zanik łącza"));
    EXPECT_EQ(loss.nMailDelay, 30u);
    EXPECT_EQ(e->aEvents[EVENT_BYPASS_MODE].bLog, 0);
  }
  ASSERT_EQ(Tool({"--json", "client", "event", "show", "mains-failure", "--ups", "all"}), 0);
  const QJsonObject shown = QJsonDocument::fromJson(QByteArray::fromStdString(out_.str()))
                                .object()["events"]
                                .toArray()[0]
                                .toObject();
  // Both entries agree on logging, so it has a plain value. The first entry's own warning and
  // shutdown settings make those two "mixed".
  EXPECT_EQ(shown["log"].toString(), "on");
  EXPECT_EQ(shown["warn"].toString(), "mixed");
  EXPECT_EQ(shown["shutdown"].toString(), "mixed");
  // Defaults for one entry only.
  ASSERT_EQ(Tool({"client", "event", "defaults", "--ups", "192.0.2.7"}), 0);
  cfg = Client();
  // The first warning returns from 2 to 10 and logging comes back on, while the second entry keeps
  // the log=off set for all of them.
  EXPECT_EQ(cfg.aUps[0]->aEvents[EVENT_MAINS_FAILURE].nFirstWarn, 10u);
  EXPECT_EQ(cfg.aUps[0]->aEvents[EVENT_BYPASS_MODE].bLog, 1);
  EXPECT_EQ(cfg.aUps[1]->aEvents[EVENT_BYPASS_MODE].bLog, 0);

  // Tasks need the local UPS and go with it.
  ASSERT_EQ(Tool({"client", "task", "add", "2031-03-01", "22:30", "repeat=weekly",
                  "restart-after=01:30"}),
            0)
      << err_.str();
  cfg = Client();
  ASSERT_EQ(cfg.aTasks.size(), 1u);
  EXPECT_EQ(cfg.aTasks[0]->nAction, 2);
  // One hour and thirty minutes is 90 × 60 = 5400 seconds.
  EXPECT_EQ(cfg.aTasks[0]->nRestartDelay, 5400);
  // Weekly is stored as 2; a daily task in the next test is stored as 1.
  EXPECT_EQ(cfg.aTasks[0]->nRepeat, 2);
  EXPECT_EQ(cfg.aTasks[0]->tWhen, (TaskDateTime{2031, 3, 1, 22, 30, 0}));
  // Removes the one local entry, which is also the monitored one, so both the task and the
  // selection must go.
  ASSERT_EQ(Tool({"client", "ups", "remove", "192.0.2.7"}), 0);
  EXPECT_TRUE(Client().aTasks.empty());
  EXPECT_EQ(Client().options.nSelected, -1) << "the monitored entry was removed";
  // The same kind of command worked while a local entry existed. Now it is refused with 1, and the
  // message says what has to be added.
  EXPECT_EQ(Tool({"client", "task", "add", "2031-03-01", "22:30"}), 1);
  EXPECT_NE(err_.str().find("add it first"), std::string::npos);
}

// Without a running client the tool decides locality only where no name lookup is needed
// (a lookup may wait on a name server for as long as it likes); a host name is left to the
// client's start, and the user is told the check was not made.
TEST_F(ConfigToolTest, LocalityIsDecidedWithoutALookup) {
  const struct {
    const char* address;
    uint8_t local;
    bool checked;
  } kCases[] = {
      {"192.0.2.7", 1, true},         // this computer's own address
      {"198.51.100.4", 0, true},      // another computer's
      {"127.0.0.1", 1, true},         // loopback
      {"LocalHost.", 1, true},        // loopback by its name, in any letter case
      {"ups.example.org", 0, false},  // only a lookup could tell
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    ASSERT_EQ(Tool({"client", "ups", "add", c.address}), 0) << err_.str();
    EXPECT_EQ(out_.str().find("was not checked") == std::string::npos, c.checked) << out_.str();
    EXPECT_EQ(Client().aUps.back()->bLocal, c.local);
  }
}

// "--ups all" is the events dialog's "Setting for all UPS devices": a box the devices disagree
// on is mixed, its settings stay closed until it is ticked, and ticking it gives every device
// the same settings. The tool's result is the dialog's, step for step.
TEST_F(ConfigToolTest, AllDevicesWorkAsTheEventsDialog) {
  ASSERT_EQ(Tool({"client", "ups", "add", "192.0.2.7"}), 0) << err_.str();
  ASSERT_EQ(Tool({"client", "ups", "add", "198.51.100.4"}), 0) << err_.str();
  // Gives the first device a warning of its own, so the two devices disagree on it and the box for
  // all of them becomes mixed.
  ASSERT_EQ(Tool({"client", "event", "set", "mains-failure", "--ups", "192.0.2.7", "first-warn=7",
                  "warn-text=Zanik"}),
            0)
      << err_.str();
  // Turns mail on for the second device alone, which makes the mail box mixed as well.
  ASSERT_EQ(Tool({"client", "event", "set", "bypass-mode", "--ups", "198.51.100.4", "mail=on",
                  "mail-to=ops@example.org", "smtp=mail.example.org", "mail-from=ups"}),
            0)
      << err_.str();
  // Mixed boxes: their settings are not open, and nothing is written.
  const std::string bytes = ClientBytes();
  // A setting of a mixed box is refused until the box itself is given: warn-period without warn=on
  // here, mail-delay without mail=on below.
  EXPECT_EQ(Tool({"client", "event", "set", "mains-failure", "--ups", "all", "warn-period=3"}), 1);
  EXPECT_NE(err_.str().find("warn-period: needs warn=on"), std::string::npos) << err_.str();
  EXPECT_EQ(Tool({"client", "event", "set", "bypass-mode", "--ups", "all", "mail-delay=3"}), 1);
  EXPECT_NE(err_.str().find("mail-delay: needs mail=on"), std::string::npos) << err_.str();
  EXPECT_EQ(ClientBytes(), bytes);

  // A mixed box set off is off everywhere (two clicks in the dialog); ticked with settings,
  // every device gets the template's settings with the keys given.
  ASSERT_EQ(Tool({"client", "event", "set", "bypass-mode", "--ups", "all", "mail=off"}), 0)
      << err_.str();
  ASSERT_EQ(
      Tool({"client", "event", "set", "mains-failure", "--ups", "all", "warn=on", "warn-period=3"}),
      0)
      << err_.str();

  ClientConfig expected;
  // Starts from the bytes saved before the two accepted commands for all devices, so the dialog's
  // edit and the tool work from the same configuration.
  ASSERT_TRUE(ReadConfigBytes(bytes, expected));
  {
    // The -1 opens the edit for all devices together; otherwise the mixed states asserted below
    // couldn't arise.
    EventsActionsEdit edit(expected.aUps, -1);
    edit.Select(0, EVENT_BYPASS_MODE);
    ASSERT_EQ(edit.Check(ACTION_MAIL), ActionCheck::kMixed);
    // The first click turns the mixed box on for every device and the second turns it off, which
    // corresponds to mail=off.
    edit.Click(ACTION_MAIL);
    edit.Click(ACTION_MAIL);
    edit.Select(0, EVENT_MAINS_FAILURE);
    ASSERT_EQ(edit.Check(ACTION_WARN), ActionCheck::kMixed);
    // A single click leaves the mixed box ticked, as warn=on does.
    edit.Click(ACTION_WARN);
    WarningSettingsEdit warn(edit.SourceEvent());
    warn.period = 3;
    // Writes the warning settings into the edit's source event. They reach the devices with the
    // edit's own Apply on the next line, so the order matters.
    warn.Apply(edit.SourceEvent());
    edit.Apply(expected.aUps);
  }
  const ClientConfig after = Client();
  ASSERT_EQ(after.aUps.size(), expected.aUps.size());
  for (size_t i = 0; i < after.aUps.size(); ++i) {
    const CUPSEventCfg& got = after.aUps[i]->aEvents[EVENT_MAINS_FAILURE];
    const CUPSEventCfg& want = expected.aUps[i]->aEvents[EVENT_MAINS_FAILURE];
    EXPECT_EQ(got.bWarn, 1);
    EXPECT_EQ(got.nWarnPeriod, 3u);
    // Compares settings that the command didn't mention, since these show whether the tool fills
    // them in from the same source as the dialog.
    EXPECT_EQ(got.sWarnText, want.sWarnText) << i;
    EXPECT_EQ(got.nFirstWarn, want.nFirstWarn) << i;
    EXPECT_EQ(got.bRepeatWarn, want.bRepeatWarn) << i;
    EXPECT_EQ(after.aUps[i]->aEvents[EVENT_BYPASS_MODE].bMail, 0) << i;
    // Comparing each device with the first one proves that a single warning setting now applies to
    // all of them.
    EXPECT_FALSE(got.WarnDiffers(after.aUps[0]->aEvents[EVENT_MAINS_FAILURE])) << "one setting";
  }
  // The first device had been given 7. Had its own values been copied to the others, 7 would still
  // be here.
  EXPECT_NE(after.aUps[0]->aEvents[EVENT_MAINS_FAILURE].nFirstWarn, 7u)
      << "the first device's own warning was not the template";

  // Tasks go through the scheduler dialog's edit: the line given is removed, the rest kept.
  ASSERT_EQ(Tool({"client", "task", "add", "2031-03-01", "22:30"}), 0) << err_.str();
  ASSERT_EQ(Tool({"client", "task", "add", "2031-03-02", "06:15", "repeat=daily"}), 0)
      << err_.str();
  EXPECT_NE(out_.str().find("added task 2"), std::string::npos) << out_.str();
  // Tasks are numbered from 1 in list order, so this removes the task of March 1 and keeps the
  // daily one.
  ASSERT_EQ(Tool({"client", "task", "remove", "1"}), 0) << err_.str();
  const ClientConfig tasks = Client();
  ASSERT_EQ(tasks.aTasks.size(), 1u);
  EXPECT_EQ(tasks.aTasks[0]->tWhen, (TaskDateTime{2031, 3, 2, 6, 15, 0}));
  EXPECT_EQ(tasks.aTasks[0]->nRepeat, 1);
  // One task is left and its number is now 1, so 2 no longer names anything.
  EXPECT_EQ(Tool({"client", "task", "remove", "2"}), 1);
}

TEST_F(ConfigToolTest, PasswordIsHashedNeverShownAndARunningClientIsLeftAlone) {
  // The answers to the two hidden prompts: the password and its repetition.
  secrets_ = {"Tajne hasło", "Tajne hasło"};
  ASSERT_EQ(Tool({"client", "password"}), 0) << err_.str();
  ClientConfig cfg = Client();
  // The check takes code page 1250 bytes, so the typed UTF-8 must have been converted before it
  // was hashed.
  EXPECT_TRUE(cfg.options.CheckPassword(Utf8ToCp1250("Tajne hasło")));
  EXPECT_EQ(ClientBytes().find(Utf8ToCp1250("Tajne")), std::string::npos) << "stored in clear";
  // The two differ in case alone, which is enough to refuse them. The check further down shows
  // that the earlier password still holds.
  secrets_ = {"one", "One"};
  EXPECT_EQ(Tool({"client", "password"}), 1);
  EXPECT_NE(err_.str().find("Both passwords has to be the same."), std::string::npos);
  EXPECT_TRUE(Client().options.CheckPassword(Utf8ToCp1250("Tajne hasło")));

  ASSERT_EQ(Tool({"client", "show"}), 0);
  EXPECT_NE(out_.str().find("password:        set"), std::string::npos) << out_.str();
  ASSERT_EQ(Tool({"--json", "client", "show"}), 0);
  // Looks for the hash algorithm's name, which would appear if the stored hash string were
  // printed.
  EXPECT_EQ(out_.str().find("argon"), std::string::npos) << "the hash is shown";
  EXPECT_TRUE(
      QJsonDocument::fromJson(QByteArray::fromStdString(out_.str()))["passwordSet"].toBool());

  // A client that holds the lock file but does not answer on a session socket (it is
  // starting): a change waits for it, then gives up without writing; showing still works.
  clientRunning_ = true;
  const std::string before = ClientBytes();
  {
    platform::FileLock starting;
    // A timeout of 0 means that the lock must be free at once. It is held until the end of this
    // scope, so the tool's attempt has to run out of time.
    ASSERT_TRUE(starting.Acquire(client_ + "/TrvxC.lck", std::chrono::milliseconds(0)));
    EXPECT_EQ(Tool({"client", "ups", "add", "127.0.0.1"}), 1);
    EXPECT_NE(err_.str().find("TrvxC.lck stays locked"), std::string::npos) << err_.str();
    EXPECT_EQ(ClientBytes(), before);
    // Showing needs no lock, but it warns that the file may be behind the running client.
    EXPECT_EQ(Tool({"client", "show"}), 0) << "showing is always possible";
    EXPECT_NE(out_.str().find("TrvxC is running: this is what it last saved"), std::string::npos);
  }
  secrets_ = {"", ""};
  // The lock was released with the scope above. Clearing the flag as well makes the client count
  // as stopped, so the password can be changed again.
  clientRunning_ = false;
  ASSERT_EQ(Tool({"client", "password"}), 0);
  EXPECT_FALSE(Client().options.HasPassword());
  // TrvxC.cfg holds the hash and the mail settings: owner only.
  struct stat st {};
  ASSERT_EQ(::stat((client_ + "/TrvxC.cfg").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace trvx
