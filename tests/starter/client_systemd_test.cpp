// Runs the real Client and Server programs against a stand-in systemctl and a temporary unit
// folder, so that "/install" on an NT-like platform is seen to install and start a systemd
// service with the socket unit that holds its port, without touching the machine's own
// systemd.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "platform/service_manager.h"

// posix_spawn takes the environment as an argument. Passing environ hands the child the variables
// that RunStarter has just set with setenv.
extern char** environ;

namespace trvx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Keeps each unit's state in a file; answers the few queries the service manager makes.
// clang-format off
constexpr const char* kFakeSystemctl = R"SH(#!/bin/sh
state="$FAKE_SYSTEMD_STATE"
echo "$*" >> "$state/calls"
case "$1" in
  --version) echo "systemd 252 (fake)"; exit 0 ;;
  daemon-reload|enable|disable) exit 0 ;;
  start) echo active > "$state/$3"; exit 0 ;;
  stop) echo inactive > "$state/$3"; exit 0 ;;
  show)
    shift 3
    for unit in "$@"; do
      s=inactive
      [ -f "$state/$unit" ] && s=$(cat "$state/$unit")
      echo "Id=$unit"
      echo "ActiveState=$s"
      echo "SubState=dead"
      echo
    done
    exit 0 ;;
esac
exit 1
)SH";
// clang-format on

class ClientSystemdTest : public ::testing::Test {
 protected:
  // Each test gets its own folder tree, so unit files, fake states and registry values from one
  // test cannot show up in the next.
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/trvx-systemd-XXXXXX";
    root = mkdtemp(tmpl);
    folder = root + "/client/";
    units = root + "/units";
    state = root + "/state";
    fs::create_directories(folder);
    // The fake systemctl appends to files in this folder without creating it, so it must exist
    // before the first run. The units folder is not made here, and tests take its absence as proof
    // that no unit was written.
    fs::create_directories(state);
    systemctl = root + "/systemctl";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(systemctl) << kFakeSystemctl;
    fs::permissions(systemctl, fs::perms::owner_all);
    registry = root + "/registry";
    platform::RegistryStore store(registry);
    store.CreateKey(platform::kProductKey);
    // Client and server are given the same installation folder, so one tree serves both starters,
    // and the ExecStart lines of both are checked against it.
    store.SetString(platform::kProductKey, "sUpsClientPath", folder);
    store.SetNumber(platform::kProductKey, "dwClientLanguage", 1);
    store.SetString(platform::kProductKey, "sUpsServerPath", folder);
    store.SetNumber(platform::kProductKey, "dwServerLanguage", 1);
    store.SetNumber(platform::kProductKey, "dwAutoexecChanged", 0);
  }
  void TearDown() override { fs::remove_all(root); }

  int RunClient(const std::string& arg, const std::string& answer) {
    return RunStarter(TRVX_CLIENT_BINARY, arg, answer);
  }
  // Runs a starter with `arg`, answering the terminal question with `answer`.
  int RunStarter(const std::string& program, const std::string& arg, const std::string& answer) {
    // The answer becomes the child's standard input. After it the child meets end of file, so a
    // question the test did not expect cannot leave the run waiting for a terminal.
    const std::string answerFile = root + "/answer";
    std::ofstream(answerFile) << answer;
    // The last argument makes each call overwrite the value of an earlier test, whose folder has
    // been removed by then.
    setenv("TRVX_REGISTRY", registry.c_str(), 1);
    setenv("TRVX_SYSTEMCTL", systemctl.c_str(), 1);
    setenv("TRVX_UNIT_DIR", units.c_str(), 1);
    setenv("TRVX_PLATFORM", "2.5.0", 1);
    setenv("TRVX_HEADLESS", "1", 1);
    setenv("FAKE_SYSTEMD_STATE", state.c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, answerFile.c_str(), O_RDONLY, 0);
    // The file is truncated at each run, so it holds the messages of the latest run only. That is
    // why a test can compare it with an empty string after an uninstall, although the install
    // before it wrote its question there.
    posix_spawn_file_actions_addopen(&actions, 2, (root + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An empty `arg` runs the starter without any argument.
    char* argv[] = {const_cast<char*>(program.c_str()),
                    arg.empty() ? nullptr : const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno. The -1 differs from 0 and does not
    // count as a normal exit for WIFEXITED, so callers see a failed start either way.
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // This is the raw wait status, not the exit code: exit code 2 arrives as 512. A comparison
    // with 0 therefore demands a normal exit with code 0 and also fails when a signal ended the
    // program.
    return status;
  }
  std::string Read(const std::string& path) {
    std::string s;
    platform::ReadFile(path, s);
    return s;
  }

  // The other paths all lie below root, so the single remove_all in TearDown clears them.
  std::string root, folder, units, state, systemctl, registry;
};

// The three runs build on each other through the fake's state file. The install's "start
// --no-block UNIT" stores "active" under the unit's name, so the later "/start" is told by "show"
// that the service is running and has no reason to start it again.
TEST_F(ClientSystemdTest, InstallCreatesEnablesAndStartsTheClientUnit) {
  ASSERT_EQ(RunClient("/install", "y\n"), 0);
  const std::string unit = units + "/" + platform::UnitNameFor("Tarvex Client 3.0 NT");
  const std::string text = Read(unit);
  EXPECT_THAT(text, HasSubstr("ExecStart=\"" + folder + "TrvxCNT.exe\""));
  EXPECT_THAT(text, HasSubstr("Description=Tarvex Client 3.0"));
  const std::string calls = Read(state + "/calls");
  EXPECT_THAT(calls, HasSubstr("enable tarvex-client-3.0-nt.service"));
  EXPECT_THAT(calls, HasSubstr("start --no-block tarvex-client-3.0-nt.service"));
  EXPECT_THAT(Read(root + "/stderr"), HasSubstr("Do you want to start Tarvex Client 3.0?"));

  // Started again while it runs: only looked at.
  fs::remove(state + "/calls");
  // The fake appends to its call log, so the removal just before leaves only this run's calls to
  // be searched for a second start.
  ASSERT_EQ(RunClient("/start", ""), 0);
  EXPECT_THAT(Read(state + "/calls"), ::testing::Not(HasSubstr("start --no-block")));

  ASSERT_EQ(RunClient("/uninstall", ""), 0);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_THAT(Read(state + "/calls"), HasSubstr("stop --no-block tarvex-client-3.0-nt.service"));
  EXPECT_EQ(Read(root + "/stderr"), "");  // no error message
}

// Where the installation holds trvx-web, "/install" installs and starts its unit after the
// client's, and "/uninstall" stops and removes it before the client's.
TEST_F(ClientSystemdTest, TheWebServiceIsInstalledAndRemovedWithTheClient) {
  // The fake systemctl only records a start and runs no program, so a script without commands is
  // enough here.
  std::ofstream(folder + "trvx-web") << "#!/bin/sh\n";
  fs::permissions(folder + "trvx-web", fs::perms::owner_all);
  ASSERT_EQ(RunClient("/install", "y\n"), 0);
  const std::string unit = units + "/tarvex-web-3.0.service";
  const std::string text = Read(unit);
  EXPECT_THAT(text, HasSubstr("ExecStart=\"" + folder + "trvx-web\""));
  EXPECT_THAT(text, HasSubstr("DynamicUser=yes\n"));
  const std::string calls = Read(state + "/calls");
  // The log has one line for each call in the order they came, so a smaller offset means an
  // earlier call.
  const size_t client = calls.find("start --no-block tarvex-client-3.0-nt.service");
  const size_t web = calls.find("start --no-block tarvex-web-3.0.service");
  // Both finds must have succeeded before the offsets are compared: npos is the largest size_t, so
  // a missing web start would otherwise pass as coming after the client's.
  ASSERT_NE(client, std::string::npos) << calls;
  ASSERT_NE(web, std::string::npos) << calls;
  EXPECT_LT(client, web) << calls;

  fs::remove(state + "/calls");
  ASSERT_EQ(RunClient("/uninstall", ""), 0);
  EXPECT_FALSE(fs::exists(unit));
  const std::string removal = Read(state + "/calls");
  const size_t webStop = removal.find("stop --no-block tarvex-web-3.0.service");
  const size_t clientStop = removal.find("stop --no-block tarvex-client-3.0-nt.service");
  ASSERT_NE(webStop, std::string::npos) << removal;
  EXPECT_LT(webStop, clientStop) << removal;
  EXPECT_EQ(Read(root + "/stderr"), "");
}

// Each starter installs its service with the socket unit that holds the program's port from
// boot on, and its uninstall stops and removes both.
TEST_F(ClientSystemdTest, InstallWritesTheSocketUnitAndUninstallRemovesIt) {
  const struct {
    const char* starter;
    const char* unit;
    const char* program;
    const char* port;
  } cases[] = {
      {TRVX_CLIENT_BINARY, "tarvex-client-3.0-nt", "TrvxCNT.exe", "8882"},
      {TRVX_SERVER_BINARY, "tarvex-server-3.0-nt", "TrvxSNT.exe", "8881"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    // Removing a file that does not exist is no error for fs::remove, so the first pass works
    // although no log has been written yet.
    fs::remove(state + "/calls");
    ASSERT_EQ(RunStarter(c.starter, "/install", "y\n"), 0);
    const std::string service = units + "/" + c.unit + ".service";
    const std::string socket = units + "/" + c.unit + ".socket";
    const std::string socketName = std::string(c.unit) + ".socket";
    const std::string text = Read(socket);
    // The line breaks at both ends pin down whole lines. Without the last one, port 8882 would
    // also match an address ending in 88820.
    EXPECT_THAT(text,
                HasSubstr("\n[Socket]\nListenDatagram=0.0.0.0:" + std::string(c.port) + "\n"));
    EXPECT_THAT(text, HasSubstr("\n[Install]\nWantedBy=sockets.target\n"));
    const std::string serviceText = Read(service);
    EXPECT_THAT(serviceText, HasSubstr(std::string("ExecStart=\"") + folder + c.program + "\""));
    // Three settings tie the service to its socket: Requires pulls the socket unit in, After has
    // it set up first, and Sockets names the unit whose descriptors the service receives.
    for (const std::string& line :
         {"\nRequires=" + socketName + "\n", "\nAfter=" + socketName + "\n",
          "\nSockets=" + socketName + "\n"}) {
      EXPECT_THAT(serviceText, HasSubstr(line));
    }
    const std::string calls = Read(state + "/calls");
    // Both units must be named in one call, the service first, as in "enable
    // tarvex-client-3.0-nt.service tarvex-client-3.0-nt.socket".
    EXPECT_THAT(calls, HasSubstr(std::string("enable ") + c.unit + ".service " + socketName));
    EXPECT_THAT(calls, HasSubstr(std::string("start --no-block ") + c.unit + ".service"));

    fs::remove(state + "/calls");
    ASSERT_EQ(RunStarter(c.starter, "/uninstall", ""), 0);
    EXPECT_FALSE(fs::exists(service));
    EXPECT_FALSE(fs::exists(socket));
    const std::string removal = Read(state + "/calls");
    EXPECT_THAT(removal, HasSubstr(std::string("stop --no-block ") + c.unit + ".service"));
    EXPECT_THAT(removal, HasSubstr(std::string("disable ") + c.unit + ".service " + socketName));
    // The socket needs a stop of its own, because systemd keeps a socket unit listening after its
    // service has stopped, and traffic on the port could start the service again.
    EXPECT_THAT(removal, HasSubstr("stop --no-block " + socketName));
    EXPECT_EQ(Read(root + "/stderr"), "");
  }
}

// A missing call log shows that systemctl was not even queried before the question was answered.
TEST_F(ClientSystemdTest, InstallAnsweredNoTouchesNothing) {
  const std::string before = Read(registry);
  ASSERT_EQ(RunClient("/install", "n\n"), 0);
  EXPECT_FALSE(fs::exists(units));
  EXPECT_FALSE(fs::exists(state + "/calls"));
  EXPECT_EQ(Read(registry), before);
}

// The starters are offered a "y" here, so if one did ask its question, the install would go ahead
// and the checks on units, calls and registry would notice.
TEST_F(ClientSystemdTest, AMistypedCommandLineGetsTheUsageAndStatus2) {
  const std::string before = Read(registry);
  struct Case {
    const char* program;
    const char* arg;
    const char* usage;
  };
  for (const Case& c : {Case{TRVX_SERVER_BINARY, "/instal", "Usage: Server /install | /start"},
                        Case{TRVX_SERVER_BINARY, "", "Usage: Server /install | /start"},
                        Case{TRVX_CLIENT_BINARY, "install", "Usage: Client /install | /start"}}) {
    const int status = RunStarter(c.program, c.arg, "y\n");
    // WEXITSTATUS has a meaning only after a normal exit, so this is settled before the code is
    // compared with 2.
    ASSERT_TRUE(WIFEXITED(status)) << c.arg;
    EXPECT_EQ(WEXITSTATUS(status), 2) << c.arg;
    EXPECT_THAT(Read(root + "/stderr"), HasSubstr(c.usage)) << c.arg;
  }
  EXPECT_FALSE(fs::exists(units));
  EXPECT_FALSE(fs::exists(state + "/calls"));
  EXPECT_EQ(Read(registry), before);
}

TEST_F(ClientSystemdTest, TheProgramNamesAreLinksToTheRealPrograms) {
  const fs::path bin = fs::path(TRVX_CLIENT_BINARY).parent_path();
  for (const char* name : {"TrvxC9x.exe", "TrvxCNT.exe", "TrvxCsrv.exe"}) {
    ASSERT_TRUE(fs::is_symlink(bin / name)) << name;
    // read_symlink returns the stored text without resolving it, so the link has to be relative.
    // An absolute path to the same program would fail.
    EXPECT_EQ(fs::read_symlink(bin / name), "TrvxC") << name;
  }
}

}  // namespace
}  // namespace trvx
