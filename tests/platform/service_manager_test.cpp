// The systemd service manager against a fake systemctl that records its arguments and a
// unit folder in a temporary directory; and the notify socket against a socket we bind.
#include "platform/service_manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstddef>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "platform/process.h"
#include "tests/platform/temp_dir.h"

namespace trvx::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Spelled out instead of built with UnitNameFor, so that a changed mapping fails the tests that
// use these names.
constexpr const char* kUnit = "tarvex-client-3.0-nt.service";
constexpr const char* kSocket = "tarvex-client-3.0-nt.socket";

// Records every call, one line per call with the arguments separated by "|"; answers
// "show" from state-<unit> files (default "inactive"); fails a verb when fail-<verb> exists.
constexpr const char* kFakeSystemctl = R"SH(#!/bin/sh
dir="$(dirname "$0")"
line=""
for a in "$@"; do line="$line|$a"; done
printf '%s\n' "${line#|}" >> "$dir/calls"
[ -e "$dir/fail-$1" ] && exit 1
case "$1" in
  --version) echo "systemd 252 (fake)";;
  show)
    shift 3
    first=1
    for u in "$@"; do
      [ $first = 1 ] || echo
      first=0
      st=inactive
      [ -f "$dir/state-$u" ] && st=$(cat "$dir/state-$u")
      echo "Id=$u"
      echo "ActiveState=$st"
      echo "SubState=whatever"
    done;;
esac
exit 0
)SH";

// Drives a real ServiceManager whose systemctl and unit folder are redirected by environment
// variables. The fake finds its own folder from $0, so its call log and the state-<unit> and
// fail-<verb> files that steer it lie beside it in "fake".
class SystemdManagerTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so both environment variables are already set when the
  // manager is created. Mode 0755 makes the script executable.
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.File("fake").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileAtomic(dir.File("fake/systemctl"), kFakeSystemctl, 0755));
    manager = CreateSystemServiceManager();
  }
  // Gives one string per systemctl call, oldest first, such as "stop|--no-block|x.service".
  std::vector<std::string> Calls() const {
    std::string text;
    ReadFile(dir.File("fake/calls"), text);
    std::vector<std::string> lines;
    size_t pos = 0;
    // Relies on the line break the script prints after each call: find() then hits for every line,
    // and end + 1 is where the next one starts.
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
  // The script appends to its log, so without this a test would also see the calls of earlier
  // steps. The next call creates the file again.
  void ClearCalls() { RemoveFile(dir.File("fake/calls")); }
  // The script reads the file at each "show", so the state can change between two calls of the
  // same manager; it stays until it is overwritten.
  void SetState(const std::string& unit, const std::string& state) {
    ASSERT_TRUE(WriteFileAtomic(dir.File("fake/state-" + unit), state));
  }
  // Only the file's existence counts, and it makes the verb fail for the rest of the test. The
  // script logs before it fails, so the failed call still appears in Calls().
  void FailVerb(const std::string& verb) {
    ASSERT_TRUE(WriteFileAtomic(dir.File("fake/fail-" + verb), ""));
  }
  std::string UnitFile(const std::string& unit = kUnit) const {
    std::string text;
    ReadFile(dir.File("units/" + unit), text);
    return text;
  }
  // Service name, display name and program path, in that order. The service name gives the unit's
  // name, and the program's file name decides which port its socket unit holds.
  ServiceInfo Client() const {
    return ServiceInfo{"Tarvex Client 3.0 NT", "Tarvex Client 3.0", "/opt/tarvex/client/TrvxCNT"};
  }

  // Must come first: the two overrides below take their paths from it.
  TempDir dir;
  ScopedEnv systemctl{"TRVX_SYSTEMCTL", dir.File("fake/systemctl")};
  // The folder is not created here. Create() has to make it, and tests that plant a foreign unit
  // beforehand make it themselves.
  ScopedEnv unitDir{"TRVX_UNIT_DIR", dir.File("units")};
  std::unique_ptr<ServiceManager> manager;
};

TEST(UnitNameFor, MapsServiceNamesToValidUniqueUnitNames) {
  // Letters become small and blanks become "-". A dot or hyphen is escaped only at the start of a
  // name: "3.0" keeps its dot, while ".hidden" becomes "\x2ehidden". A slash and bytes outside
  // ASCII are escaped as \x and two hex digits.
  struct {
    const char* name;
    const char* unit;
  } cases[] = {
      {"Tarvex Client 3.0 NT", "tarvex-client-3.0-nt.service"},
      {"Tarvex Server 3.0 XP", "tarvex-server-3.0-xp.service"},
      {"-x", "\\x2dx.service"},
      {".hidden", "\\x2ehidden.service"},
      {"a/b", "a\\x2fb.service"},
      {"Klient \xB3\xF3"
       "d\xBC",
       "klient-\\xb3\\xf3d\\xbc.service"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitNameFor(c.name), c.unit) << c.name;
  // 300 letters plus ".service" make 308 characters, and systemd allows 255 in a unit name.
  EXPECT_EQ(UnitNameFor(std::string(300, 'a')), "") << "too long for a unit name";
}

TEST_F(SystemdManagerTest, CreateWritesTheUnitsEnablesThemAndReloads) {
  ASSERT_EQ(manager->Create(Client()), ServiceManager::Result::Ok);
  // The reload comes first so that systemd knows the new files before they are enabled. Service
  // and socket are enabled in one call, and nothing is started.
  EXPECT_THAT(Calls(),
              ElementsAre("daemon-reload", std::string("enable|") + kUnit + "|" + kSocket));
  // The sandbox's lines have a test of their own (below).
  const std::string unit = UnitFile();
  // Cuts out the text from here up to the blank line before [Install]. The rest is compared as one
  // string, so a stray, missing or moved line outside the sandbox fails the test.
  const size_t sandbox = unit.find("NoNewPrivileges=");
  const size_t install = unit.find("\n[Install]");
  // When the sandbox is missing, its position is npos, the comparison is false and the test stops
  // before substr.
  ASSERT_LT(sandbox, install) << unit;
  // The "# Tarvex-" lines are comments to systemd but mark the unit as the manager's own and keep
  // the names and path as given. Type=notify makes systemd wait for the READY=1 message that
  // ServiceNotifier can send. With RestartSec=5, a program that keeps failing at once uses up its
  // 5 starts well within the 600 seconds and is then left stopped.
  EXPECT_EQ(unit.substr(0, sandbox) + unit.substr(install),
            "# Tarvex-Service-Name: Tarvex Client 3.0 NT\n"
            "# Tarvex-Display-Name: Tarvex Client 3.0\n"
            "# Tarvex-Program: /opt/tarvex/client/TrvxCNT\n"
            "[Unit]\n"
            "Description=Tarvex Client 3.0\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=600\n"
            "StartLimitBurst=5\n"
            "After=tarvex-server-3.0-nt.service tarvex-server-3.0-xp.service\n"
            "Requires=tarvex-client-3.0-nt.socket\n"
            "After=tarvex-client-3.0-nt.socket\n"
            "\n[Service]\n"
            "Type=notify\n"
            "Sockets=tarvex-client-3.0-nt.socket\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/tarvex/client/TrvxCNT\"\n"
            "WorkingDirectory=/opt/tarvex/client\n"
            "KillMode=process\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "OOMScoreAdjust=-900\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  // The socket unit holds the client's port from early boot on, for the service only.
  EXPECT_EQ(UnitFile(kSocket),
            "# Tarvex-Service-Name: Tarvex Client 3.0 NT\n"
            "[Unit]\n"
            "Description=Tarvex Client 3.0 (UDP port 8882)\n"
            "\n[Socket]\n"
            "ListenDatagram=0.0.0.0:8882\n"
            "\n[Install]\n"
            "WantedBy=sockets.target\n");
  for (const char* unit : {kUnit, kSocket}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(std::string("units/") + unit).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << unit;
  }

  // From here on the log has to stay empty: a refused Create must neither reload nor enable.
  ClearCalls();
  EXPECT_EQ(manager->Create(Client()), ServiceManager::Result::AlreadyExists);
  // Unit names are in small letters, so this spelling leads to the same unit file and counts as
  // the same service.
  ServiceInfo otherCase = Client();
  otherCase.name = "TARVEX CLIENT 3.0 NT";
  EXPECT_EQ(manager->Create(otherCase), ServiceManager::Result::AlreadyExists);
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(SystemdManagerTest, AwkwardPathsAreQuotedForSystemd) {
  // A path with a blank, "$" and "%" together with a display name in code page 1250. The literals
  // are split before "d", which would otherwise continue the hex escape.
  ServiceInfo info{"Tarvex Klient 3.0",
                   "Tarvex Klient 3.0 \xA3\xF3"
                   "d\x9F 100%",
                   "/opt/my dir/$HOME/50%/TrvxC"};
  ASSERT_EQ(manager->Create(info), ServiceManager::Result::Ok);
  std::string unit = UnitFile("tarvex-klient-3.0.service");
  // "%" starts a specifier in unit files and is doubled to stay a plain character; "$HOME" is left
  // as it is. The quotes keep the blank from splitting the path into a program and an argument.
  EXPECT_NE(unit.find("\nExecStart=\"/opt/my dir/$HOME/50%%/TrvxC\"\n"), std::string::npos) << unit;
  // This setting takes the rest of the line as the path, so it gets no quotes, though "%" is still
  // doubled.
  EXPECT_NE(unit.find("\nWorkingDirectory=/opt/my dir/$HOME/50%%\n"), std::string::npos) << unit;
  // The description is UTF-8 ("Łódź") with "%" doubled.
  EXPECT_NE(unit.find("\nDescription=Tarvex Klient 3.0 \xC5\x81\xC3\xB3"
                      "d\xC5\xBA 100%%\n"),
            std::string::npos)
      << unit;

  // A folder name in code page 1250 is not UTF-8: escaped in ExecStart=, and left out of
  // WorkingDirectory=, which takes no escapes.
  ServiceInfo polish{"Other", "Other",
                     "/opt/\xB3\xF3"
                     "d\x9F/TrvxC"};
  ASSERT_EQ(manager->Create(polish), ServiceManager::Result::Ok);
  unit = UnitFile("other.service");
  EXPECT_NE(unit.find("\nExecStart=\"/opt/\\xb3\\xf3d\\x9f/TrvxC\"\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("WorkingDirectory="), std::string::npos) << unit;

  // Names and paths come back exactly as given.
  auto list = manager->List();
  ASSERT_TRUE(list);
  // Two entries for two services: nothing but the services created here is in the list.
  ASSERT_EQ(list->size(), 2u);
  for (const auto& s : *list) {
    // The order of the list is left open, so each entry is matched to its original by name.
    const ServiceInfo& given = s.name == info.name ? info : polish;
    EXPECT_EQ(s.name, given.name);
    // Compared in code page 1250, although Description= was written as UTF-8 with "%" doubled, so
    // that conversion must not show in the result.
    EXPECT_EQ(s.displayName, given.displayName);
    EXPECT_EQ(s.programPath, given.programPath);
  }
}

TEST_F(SystemdManagerTest, PathsSystemdCannotRunAreRefused) {
  // A line break would end ExecStart= and turn the rest into a setting of its own, here a second
  // command. Quotes of either kind and backslashes are refused too, rather than escaped.
  for (const char* path : {"/opt/a\nExecStartPre=/bin/evil", "/opt/my \"dir\"/x", "/opt/it's/x",
                           "/opt/back\\slash/x"}) {
    EXPECT_EQ(manager->Create({"Bad", "x", path}), ServiceManager::Result::Failed) << path;
    // The refusal has to come before anything is written, since no unit file may be left.
    EXPECT_FALSE(FileExists(dir.File("units/bad.service"))) << path;
  }
  // The display name also goes into the unit's text, so a line break in it is refused just like
  // one in the path.
  EXPECT_EQ(manager->Create({"Bad", "line\nbreak", "/opt/x"}), ServiceManager::Result::Failed);
  EXPECT_THAT(Calls(), IsEmpty());
}

// The real unit parser, where the machine has it: every unit we write must load.
TEST_F(SystemdManagerTest, UnitsPassSystemdVerification) {
  std::string version;
  // Runs the machine's own systemd-analyze; only the manager's systemctl is the fake one.
  if (RunProcess("systemd-analyze", {"--version"}, &version) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  // The fourth name is "łódź" in UTF-8 and the fifth the same word in code page 1250, which is not
  // valid UTF-8. The last one begins with a blank.
  const char* folders[] = {"plain",
                           "with blank",
                           "50% $HOME",
                           "\xC5\x82\xC3\xB3"
                           "d\xC5\xBA",
                           "\xB3\xF3"
                           "d\x9F",
                           " lead"};
  int n = 0;
  // "TrvxC 9x" has a blank of its own; the server's build gets the sandbox, whose paths
  // must load just as well. Both come with their socket units, which must load too.
  for (const char* folder : folders)
    for (const char* file : {"/TrvxC 9x", "/TrvxSNT.exe"}) {
      const std::string program = dir.File(std::string("progs/") + folder + file);
      ASSERT_EQ(RunProcess("/bin/mkdir", {"-p", dir.File(std::string("progs/") + folder)}), 0);
      // The program has to exist and be executable, because "verify" checks the ExecStart= file as
      // well as the syntax.
      ASSERT_TRUE(WriteFileAtomic(program, "#!/bin/sh\n", 0755));
      // Counting up gives each of the 6 * 2 combinations a service of its own; a repeated name
      // would come back as AlreadyExists.
      const std::string name = "Tarvex Verify " + std::to_string(++n);
      ASSERT_EQ(manager->Create({name, std::string("Display ") + folder, program}),
                ServiceManager::Result::Ok);
      const std::string unit = UnitNameFor(name);
      std::string out;
      // Cutting 8 characters removes ".service", so the socket unit of the same stem is checked in
      // the same run.
      EXPECT_EQ(RunProcess("systemd-analyze",
                           {"verify", dir.File("units/" + unit),
                            dir.File("units/" + unit.substr(0, unit.size() - 8) + ".socket")},
                           &out),
                0)
          << folder << ": " << out;
      // systemd can warn about a line, skip it and still exit with 0, so the output is searched as
      // well. "gnoring" matches both "Ignoring" and "ignoring".
      for (const char* complaint :
           {"special characters", "not UTF-8", "bad unit", "gnoring", "not executable"})
        EXPECT_EQ(out.find(complaint), std::string::npos) << folder << ": " << out;
    }
}

// Both programs run as root and parse what the network (and the serial line) sends: each
// unit confines its program to what it needs. systemd's own rating (0 safest, 10 exposed),
// counted by systemd-analyze from the unit file alone, stays below 4 for the server and 5
// for the client, whose "Run" programs and shutdown the service manager starts outside it.
TEST_F(SystemdManagerTest, BothUnitsAreSandboxedWithinSystemdsExposureLimits) {
  ASSERT_EQ(
      manager->Create({"Tarvex Server 3.0 NT", "Tarvex Server 3.0", "/opt/tarvex/TrvxSNT.exe"}),
      ServiceManager::Result::Ok);
  const std::string server = UnitFile("tarvex-server-3.0-nt.service");
  // Each text ends with its line break, so a setting with further values after the expected ones
  // does not match. The "-" before /etc/tarvex tells systemd to go on when that folder does not
  // exist.
  for (const char* line :
       {"NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
        "ReadWritePaths=\"/opt/tarvex\" -/etc/tarvex\n", "RuntimeDirectory=tarvex\n",
        "ProtectHome=yes\n", "PrivateTmp=yes\n", "DeviceAllow=char-ttyS rw\n",
        "DeviceAllow=char-ttyUSB rw\n", "RestrictAddressFamilies=AF_UNIX AF_INET AF_NETLINK\n",
        "RestrictNamespaces=yes\n", "MemoryDenyWriteExecute=yes\n",
        "SystemCallArchitectures=native\n", "ProtectKernelTunables=yes\n",
        "ProtectControlGroups=yes\n"}) {
    EXPECT_NE(server.find(line), std::string::npos) << line << server;
  }
  // Only the client's unit lowers its chance of being killed when memory runs out.
  EXPECT_EQ(server.find("OOMScoreAdjust"), std::string::npos);

  ASSERT_EQ(manager->Create(Client()), ServiceManager::Result::Ok);
  const std::string client = UnitFile();
  // RuntimeDirectoryPreserve=yes keeps the runtime folder when the service stops; by default
  // systemd removes it. KillMode=process makes a stop signal the main process alone, so programs
  // it started live on.
  for (const char* line :
       {"OOMScoreAdjust=-900\n", "KillMode=process\n", "NoNewPrivileges=yes\n",
        "ProtectSystem=strict\n", "ReadWritePaths=\"/opt/tarvex/client\" -/etc/tarvex\n",
        "RuntimeDirectory=tarvex\n", "RuntimeDirectoryPreserve=yes\n",
        // a "Run" program may live in a home folder: it is checked before it is handed over
        "ProtectHome=read-only\n", "PrivateTmp=yes\n", "ProtectKernelTunables=yes\n",
        "ProtectKernelModules=yes\n", "ProtectKernelLogs=yes\n", "ProtectControlGroups=yes\n",
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n",
        "SystemCallFilter=@system-service\n", "SystemCallArchitectures=native\n",
        // the users' terminals for its messages, nothing else of the devices
        "DevicePolicy=closed\n", "DeviceAllow=char-pts w\n", "DeviceAllow=char-tty w\n",
        "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_CHOWN CAP_FOWNER\n"}) {
    EXPECT_NE(client.find(line), std::string::npos) << line << client;
  }
  // The events log and the sockets are handed to group tarvex: chown stays allowed.
  const size_t denied = client.find("SystemCallFilter=~");
  ASSERT_NE(denied, std::string::npos) << client;
  // Takes just the rest of this one line; the names searched for below could otherwise be found in
  // another setting.
  const std::string deniedCalls = client.substr(denied, client.find('\n', denied) - denied);
  // systemd's @privileged group contains @chown, so denying it would forbid chown even though
  // @chown itself is not on the line.
  EXPECT_EQ(deniedCalls.find("@privileged"), std::string::npos) << deniedCalls;
  EXPECT_EQ(deniedCalls.find("@chown"), std::string::npos) << deniedCalls;
  EXPECT_NE(deniedCalls.find("@mount"), std::string::npos) << deniedCalls;
  EXPECT_NE(deniedCalls.find("@reboot"), std::string::npos) << deniedCalls;

  std::string version;
  // Skips the ratings alone; the checks of the unit texts above have already run.
  if (RunProcess("systemd-analyze", {"--version"}, &version) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  // Picks the number behind the fixed text in the report: from "...service: 4.2 OK" atof takes 4.2
  // and stops at the blank. A report without that text counts as 99, so the limits fail instead of
  // passing with a 0.
  auto exposure = [&](const std::string& unit) {
    std::string out;
    RunProcess("systemd-analyze",
               {"security", "--offline=yes", "--no-pager", dir.File("units/" + unit)}, &out);
    const std::string tag = "Overall exposure level for " + unit + ": ";
    const size_t at = out.find(tag);
    return at == std::string::npos ? 99.0 : std::atof(out.c_str() + at + tag.size());
  };
  const double serverScore = exposure("tarvex-server-3.0-nt.service");
  const double clientScore = exposure(kUnit);
  EXPECT_LT(serverScore, 4.0);
  EXPECT_LT(clientScore, 5.0);
  std::printf("systemd-analyze security: server %.1f, client %.1f\n", serverScore, clientScore);
}

// The web service runs as a user made for each run, in group tarvex, with nothing writable
// but its state folder: systemd's rating stays at most 2.5.
TEST_F(SystemdManagerTest, TheWebUnitRunsUnprivilegedWithinItsExposureLimit) {
  // Only the folder and program are made by hand; the "verify" run below needs a real executable
  // file.
  ASSERT_EQ(RunProcess("/bin/mkdir", {"-p", dir.File("progs")}), 0);
  const std::string program = dir.File("progs/trvx-web");
  ASSERT_TRUE(WriteFileAtomic(program, "#!/bin/sh\n", 0755));
  ASSERT_EQ(manager->Create({"Tarvex Web 3.0", "Tarvex Web 3.0", program}),
            ServiceManager::Result::Ok);
  const std::string unit = "tarvex-web-3.0.service";
  const std::string web = UnitFile(unit);
  // The line break after "CapabilityBoundingSet=" is what proves the list is empty, meaning no
  // capabilities at all; without it, a filled list would match too.
  for (const char* line :
       {"DynamicUser=yes\n", "SupplementaryGroups=tarvex\n", "StateDirectory=tarvex-web\n",
        "ProtectSystem=strict\n", "ProtectHome=yes\n", "CapabilityBoundingSet=\n",
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n", "PrivateDevices=yes\n",
        "After=tarvex-client-3.0-nt.service tarvex-client-3.0-xp.service\n"}) {
    EXPECT_NE(web.find(line), std::string::npos) << line << web;
  }
  // No port of the protocol, no root folder to write.
  for (const char* absent :
       {"Sockets=", "ReadWritePaths=", "RuntimeDirectory=", "OOMScoreAdjust"}) {
    // "Sockets=" also stands for the missing socket unit: this service has no port handed to it by
    // systemd.
    EXPECT_EQ(web.find(absent), std::string::npos) << absent << web;
  }
  std::string version;
  if (RunProcess("systemd-analyze", {"--version"}, &version) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  std::string out;
  EXPECT_EQ(RunProcess("systemd-analyze", {"verify", dir.File("units/" + unit)}, &out), 0) << out;
  RunProcess("systemd-analyze",
             {"security", "--offline=yes", "--no-pager", dir.File("units/" + unit)}, &out);
  const std::string tag = "Overall exposure level for " + unit + ": ";
  const size_t at = out.find(tag);
  // Without the rating line there is no number to read, so the test ends here with the whole
  // report.
  ASSERT_NE(at, std::string::npos) << out;
  const double score = std::atof(out.c_str() + at + tag.size());
  // The limit itself is allowed here, unlike in the test of the other two units.
  EXPECT_LE(score, 2.5) << out;
  std::printf("systemd-analyze security: web %.1f\n", score);
}

TEST_F(SystemdManagerTest, FailedEnableLeavesNothingInstalled) {
  // The failure comes late on purpose: both unit files are already written when "enable" runs, so
  // Create has something to take back.
  FailVerb("enable");
  EXPECT_EQ(manager->Create(Client()), ServiceManager::Result::Failed);
  EXPECT_FALSE(FileExists(dir.File(std::string("units/") + kUnit)));
  EXPECT_FALSE(FileExists(dir.File(std::string("units/") + kSocket)));
  // The second reload follows the removal and makes systemd forget the units it read at the first
  // one.
  EXPECT_THAT(Calls(), ElementsAre("daemon-reload", std::string("enable|") + kUnit + "|" + kSocket,
                                   "daemon-reload"));
}

// Each program gets the socket of its own port; any other service runs without one.
TEST_F(SystemdManagerTest, EachProgramsSocketHoldsItsOwnPort) {
  // The service names say nothing about the program, so the port can only come from the program's
  // file name: names beginning with TrvxS get 8881, the one beginning with TrvxC gets 8882.
  struct {
    const char* program;
    const char* listen;  // nullptr: no socket unit
  } cases[] = {
      {"/opt/tarvex/TrvxSNT.exe", "ListenDatagram=0.0.0.0:8881\n"},
      {"/opt/tarvex/TrvxS", "ListenDatagram=0.0.0.0:8881\n"},
      {"/opt/tarvex/TrvxC9x.exe", "ListenDatagram=0.0.0.0:8882\n"},
      {"/opt/tarvex/Other", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "Tarvex Port " + std::to_string(++n);
    const std::string unit = UnitNameFor(name);
    const std::string socket = unit.substr(0, unit.size() - 8) + ".socket";
    // The manager and the log are shared by all rounds, so each round starts with an empty log.
    ClearCalls();
    ASSERT_EQ(manager->Create({name, "x", c.program}), ServiceManager::Result::Ok) << c.program;
    const std::string service = UnitFile(unit);
    if (c.listen == nullptr) {
      EXPECT_FALSE(FileExists(dir.File("units/" + socket))) << c.program;
      // Besides having no socket file, the service must not mention one; a Requires= on a missing
      // unit would keep it from starting.
      EXPECT_EQ(service.find(".socket"), std::string::npos) << service;
      EXPECT_THAT(Calls(), ElementsAre("daemon-reload", "enable|" + unit));
      continue;
    }
    EXPECT_NE(UnitFile(socket).find(c.listen), std::string::npos) << c.program;
    // Three lines with three effects: Requires= pulls the socket unit in, After= makes it come
    // first, and Sockets= has its descriptor passed to the service. The leading line break ties
    // each match to the start of a line.
    for (const std::string& line :
         {"\nRequires=" + socket + "\n", "\nAfter=" + socket + "\n", "\nSockets=" + socket + "\n"})
      EXPECT_NE(service.find(line), std::string::npos) << line << service;
    EXPECT_THAT(Calls(), ElementsAre("daemon-reload", "enable|" + unit + "|" + socket));
  }
}

TEST_F(SystemdManagerTest, ASocketUnitOfSomebodyElseIsNeitherReplacedNorRemoved) {
  ASSERT_EQ(::mkdir(dir.File("units").c_str(), 0755), 0);
  // Has no "# Tarvex-Service-Name:" line, which is what tells a foreign unit from one of the
  // manager's own.
  const std::string foreign = "[Socket]\nListenDatagram=8882\n";
  ASSERT_TRUE(WriteFileAtomic(dir.File(std::string("units/") + kSocket), foreign));
  // The whole installation fails rather than going on without the port.
  EXPECT_EQ(manager->Create(Client()), ServiceManager::Result::Failed);
  // The service's own file must not be left behind either, as it would require a socket unit that
  // belongs to someone else.
  EXPECT_FALSE(FileExists(dir.File(std::string("units/") + kUnit)));
  EXPECT_EQ(UnitFile(kSocket), foreign);
  EXPECT_THAT(Calls(), IsEmpty());

  // A socket unit of ours left behind by an interrupted installation is written anew.
  ASSERT_TRUE(WriteFileAtomic(dir.File(std::string("units/") + kSocket),
                              "# Tarvex-Service-Name: Tarvex Client 3.0 NT\n[Socket]\n"));
  // The marker line decides: the same path that was refused a moment ago is overwritten now.
  EXPECT_EQ(manager->Create(Client()), ServiceManager::Result::Ok);
  EXPECT_NE(UnitFile(kSocket).find("ListenDatagram=0.0.0.0:8882\n"), std::string::npos);

  // Removing the service leaves a socket unit that is not ours where it is.
  ASSERT_TRUE(WriteFileAtomic(dir.File(std::string("units/") + kSocket), foreign));
  ClearCalls();
  EXPECT_EQ(manager->Delete("Tarvex Client 3.0 NT"), ServiceManager::Result::Ok);
  // Compared with an ordinary removal, the socket is missing from "disable" and is not stopped.
  EXPECT_THAT(Calls(), ElementsAre(std::string("disable|") + kUnit, "daemon-reload"));
  EXPECT_EQ(UnitFile(kSocket), foreign);
}

TEST_F(SystemdManagerTest, QueryMapsActiveStates) {
  ASSERT_EQ(manager->Create(Client()), ServiceManager::Result::Ok);
  // systemd's states reduced to the four used here: "reloading" still counts as running and
  // "failed" as stopped. An unknown word gives no state instead of a guess.
  struct {
    const char* active;
    std::optional<ServiceState> state;
  } cases[] = {
      {"active", ServiceState::Running},
      {"reloading", ServiceState::Running},
      {"activating", ServiceState::StartPending},
      {"deactivating", ServiceState::StopPending},
      {"inactive", ServiceState::Stopped},
      {"failed", ServiceState::Stopped},
      {"nonsense", std::nullopt},
  };
  for (const auto& c : cases) {
    SetState(kUnit, c.active);
    ClearCalls();
    EXPECT_EQ(manager->Query("Tarvex Client 3.0 NT"), c.state) << c.active;
    // One call for each query. The three arguments before the unit's name are what the script
    // drops with "shift 3".
    EXPECT_THAT(Calls(), ElementsAre(std::string("show|-p|ActiveState,SubState|") + kUnit));
  }
  ClearCalls();
  // The missing unit file answers this by itself, without a systemctl call.
  EXPECT_EQ(manager->Query("Tarvex Server 3.0 NT"), std::nullopt);
  EXPECT_THAT(Calls(), IsEmpty()) << "no unit, nothing to ask";
  // An installed service whose state cannot be asked also gives no state, so the caller cannot
  // tell this from a service that is not there.
  FailVerb("show");
  EXPECT_EQ(manager->Query("Tarvex Client 3.0 NT"), std::nullopt);
}

TEST_F(SystemdManagerTest, StartAndStopDoNotWaitAndRespectTheCurrentState) {
  ASSERT_EQ(manager->Create(Client()), ServiceManager::Result::Ok);
  const std::string show = std::string("show|-p|ActiveState,SubState|") + kUnit;

  ClearCalls();
  EXPECT_EQ(manager->Start("Tarvex Client 3.0 NT"), ServiceManager::Result::Ok);
  // No state file exists yet, so the script answers "inactive" and the start goes ahead. With
  // --no-block systemctl queues the job and returns at once; the caller has to query to see
  // whether it came up.
  EXPECT_THAT(Calls(), ElementsAre(show, std::string("start|--no-block|") + kUnit));

  SetState(kUnit, "active");
  ClearCalls();
  EXPECT_EQ(manager->Start("Tarvex Client 3.0 NT"), ServiceManager::Result::AlreadyRunning);
  EXPECT_EQ(manager->Stop("Tarvex Client 3.0 NT"), ServiceManager::Result::Ok);
  // The first "show" belongs to Start, which stops there because the service runs already; the
  // second belongs to Stop, which goes on.
  EXPECT_THAT(Calls(), ElementsAre(show, show, std::string("stop|--no-block|") + kUnit));

  // A failed service has nothing to stop, but it can be started: the Start below passes the state
  // check and only then meets the failing verb.
  SetState(kUnit, "failed");
  ClearCalls();
  EXPECT_EQ(manager->Stop("Tarvex Client 3.0 NT"), ServiceManager::Result::NotRunning);
  EXPECT_THAT(Calls(), ElementsAre(show));

  FailVerb("start");
  EXPECT_EQ(manager->Start("Tarvex Client 3.0 NT"), ServiceManager::Result::Failed);
  // NotFound comes from the missing unit file and is kept apart from Failed, which means that
  // systemctl refused.
  EXPECT_EQ(manager->Start("No Such Service"), ServiceManager::Result::NotFound);
  EXPECT_EQ(manager->Stop("No Such Service"), ServiceManager::Result::NotFound);
}

TEST_F(SystemdManagerTest, DeleteDisablesStopsTheSocketRemovesAndReloads) {
  ASSERT_EQ(manager->Create(Client()), ServiceManager::Result::Ok);
  ClearCalls();
  // Found under another spelling, as in Create, since both lead to the same unit name.
  EXPECT_EQ(manager->Delete("tarvex client 3.0 nt"), ServiceManager::Result::Ok);
  // Only the socket is stopped, which gives up the port; there is no "stop" for the service, so
  // ending a running program is left to the caller. The reload comes last, when systemd should
  // find the files gone.
  EXPECT_THAT(Calls(), ElementsAre(std::string("disable|") + kUnit + "|" + kSocket,
                                   std::string("stop|--no-block|") + kSocket, "daemon-reload"));
  EXPECT_FALSE(FileExists(dir.File(std::string("units/") + kUnit)));
  EXPECT_FALSE(FileExists(dir.File(std::string("units/") + kSocket)));
  ClearCalls();
  // A second removal reports NotFound and makes no systemctl call.
  EXPECT_EQ(manager->Delete("Tarvex Client 3.0 NT"), ServiceManager::Result::NotFound);
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(SystemdManagerTest, UnitsThatAreNotOursAreNeitherListedNorTouched) {
  ASSERT_EQ(::mkdir(dir.File("units").c_str(), 0755), 0);
  const std::string foreign = "[Service]\nExecStart=/usr/bin/other\n";
  // This foreign unit sits at the very path the client's unit would have, so the name alone must
  // not make it ours.
  ASSERT_TRUE(WriteFileAtomic(dir.File(std::string("units/") + kUnit), foreign));
  ASSERT_TRUE(WriteFileAtomic(dir.File("units/other.service"), foreign));
  EXPECT_EQ(manager->Delete("Tarvex Client 3.0 NT"), ServiceManager::Result::NotFound);
  EXPECT_EQ(manager->Stop("Tarvex Client 3.0 NT"), ServiceManager::Result::NotFound);
  // For Create the name is taken, whoever owns the file, while Delete and Stop above treat the
  // same file as not found.
  EXPECT_EQ(manager->Create(Client()), ServiceManager::Result::AlreadyExists);
  EXPECT_EQ(UnitFile(), foreign);
  auto list = manager->List();
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
  // This covers List too: with no unit of ours, there is no state to ask for.
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(SystemdManagerTest, ListReportsOurServicesWithTheirStates) {
  auto empty = manager->List();
  ASSERT_TRUE(empty) << "a missing unit folder holds no services";
  EXPECT_THAT(*empty, IsEmpty());

  ASSERT_EQ(manager->Create(Client()), ServiceManager::Result::Ok);
  ASSERT_EQ(manager->Create({"Tarvex Server 3.0 NT", "Tarvex Serwer 3.0", "/opt/s/TrvxSNT"}),
            ServiceManager::Result::Ok);
  // Has no marker line, so it must be missing from the list below.
  ASSERT_TRUE(WriteFileAtomic(dir.File("units/unrelated.service"), "[Service]\n"));
  // Only the server gets a state file; the client falls back to the script's "inactive".
  SetState("tarvex-server-3.0-nt.service", "activating");
  auto list = manager->List();
  ASSERT_TRUE(list);
  std::vector<std::string> seen;
  for (const auto& s : *list)
    seen.push_back(s.name + "/" + s.displayName + "/" + s.programPath + "/" +
                   std::to_string(static_cast<int>(s.state)));
  // The numbers are the enum's values: the client's "inactive" becomes Stopped, 1, and the
  // server's "activating" becomes StartPending, 2. The double slash is the separator followed by
  // the slash the path starts with.
  EXPECT_THAT(seen, UnorderedElementsAre(
                        "Tarvex Client 3.0 NT/Tarvex Client 3.0//opt/tarvex/client/TrvxCNT/1",
                        "Tarvex Server 3.0 NT/Tarvex Serwer 3.0//opt/s/TrvxSNT/2"));
  FailVerb("show");
  // Without states the whole list is refused, not given out with gaps; an empty result here
  // differs from the empty list for a missing folder above.
  EXPECT_FALSE(manager->List());
}

TEST_F(SystemdManagerTest, AvailableWhenSystemctlRunsAndUnitsCanBeWritten) {
  EXPECT_TRUE(manager->Available());
  // Replaces the fixture's value while the manager already exists, so the program's path has to be
  // looked up at the call and not kept from creation.
  ScopedEnv missing("TRVX_SYSTEMCTL", dir.File("fake/none"));
  EXPECT_FALSE(manager->Available());
}

// Plays the part of systemd: the test binds the socket that NOTIFY_SOCKET names and reads what
// ServiceNotifier sends to it.
class NotifySocketTest : public ::testing::Test {
 protected:
  // Binds a datagram socket at `address` ("@name" for the abstract namespace).
  void Bind(const std::string& address) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    // The kernel takes the name's length from this value. An abstract name counts exactly its own
    // bytes, because a zero byte after it would become part of the name; a path gets one more byte
    // for its closing zero.
    socklen_t len = offsetof(sockaddr_un, sun_path) + address.size();
    // "@" is only the written form; in the address itself a zero byte marks an abstract name. It
    // takes the place of the "@", so the length stays the same.
    if (address[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << address;
    timeval tv{10, 0};  // a generous deadline, in case nothing arrives
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Returns one datagram per call, as message borders are kept. A timeout or error gives
  // "<nothing>", so the comparison in the test fails with a readable text instead of hanging.
  std::string Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
  }
  void TearDown() override {
    // Tests that never call Bind still have -1 here and close nothing.
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  TempDir dir;
};

TEST_F(NotifySocketTest, SendsToAPathSocket) {
  Bind(dir.File("notify"));
  ScopedEnv env("NOTIFY_SOCKET", dir.File("notify"));
  EXPECT_TRUE(ServiceNotifier::UnderServiceManager());
  EXPECT_TRUE(ServiceNotifier::Notify("READY=1"));
  EXPECT_EQ(Receive(), "READY=1");
  // Two assignments separated by a line break have to arrive together as a single message, which
  // the one Receive() below checks.
  EXPECT_TRUE(ServiceNotifier::Notify("STOPPING=1\nSTATUS=Stopping"));
  EXPECT_EQ(Receive(), "STOPPING=1\nSTATUS=Stopping");
}

TEST_F(NotifySocketTest, SendsToAnAbstractSocket) {
  // Abstract names are not files and so are not kept apart by the temporary directory; the process
  // number keeps two runs at the same time from colliding.
  const std::string name = "@trvx-notify-test-" + std::to_string(::getpid());
  Bind(name);
  ScopedEnv env("NOTIFY_SOCKET", name);
  EXPECT_TRUE(ServiceNotifier::Notify("EXTEND_TIMEOUT_USEC=5000000"));
  EXPECT_EQ(Receive(), "EXTEND_TIMEOUT_USEC=5000000");
}

TEST_F(NotifySocketTest, OutsideTheServiceManagerNothingIsSent) {
  {
    ScopedEnv env("NOTIFY_SOCKET", "");
    EXPECT_FALSE(ServiceNotifier::UnderServiceManager());
    EXPECT_FALSE(ServiceNotifier::Notify("READY=1"));
  }
  {
    // The variable is set, but no socket exists at that path, so sending fails and Notify has to
    // report it instead of taking the variable as proof.
    ScopedEnv env("NOTIFY_SOCKET", dir.File("nobody-listens"));
    EXPECT_FALSE(ServiceNotifier::Notify("READY=1"));
  }
  // 201 characters, while a Unix socket address holds 108 bytes on Linux. The path has to be
  // refused, since a shortened one would name a different socket.
  ScopedEnv env("NOTIFY_SOCKET", "/" + std::string(200, 'x'));
  EXPECT_FALSE(ServiceNotifier::Notify("READY=1")) << "too long for a socket address";
}

}  // namespace
}  // namespace trvx::platform
