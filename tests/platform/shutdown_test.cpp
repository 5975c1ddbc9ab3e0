// The shutdown command comes from a temporary registry and runs a recording script; the
// real default command is never run here.
#include "platform/shutdown.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "tests/platform/fake_systemd_run.h"
#include "tests/platform/temp_dir.h"

namespace trvx::platform {
namespace {

using test::FakeSystemdRun;
using test::ScopedEnv;
using test::TempDir;

// Checks how the shutdown command is chosen, split into arguments, run and reported. Tests store a
// command line in a temporary registry that names a script, and the script appends its arguments
// to a file named ran beside itself. The result then shows in that file and in the returned value.
// Synchronous runs go through a guard that first looks for the temporary path in the command; the
// asynchronous test makes the same check itself before it calls Start and Poll.
class CommandShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blank in the folder name means a command works only if its quoted program path is kept
    // in one piece.
    ASSERT_EQ(::mkdir(dir.File("my tools").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileAtomic(script,
                                "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/ran\"\n"
                                "exit ${EXIT_WITH:-0}\n",
                                0755));
  }
  // Refuses to go on unless the command is the test's own, so a slip can never run the default.
  bool SafeShutdown(bool forced) {
    std::string command = CommandShutdown::CommandFor(forced);
    EXPECT_NE(command.find(dir.Path()), std::string::npos) << command;
    // EXPECT_NE reports a failure but lets the function run on, so this return is what keeps a
    // foreign command from being run.
    if (command.find(dir.Path()) == std::string::npos) return false;
    return CommandShutdown().Shutdown(forced);
  }
  std::string Ran() const {
    std::string text;
    ReadFile(dir.File("my tools/ran"), text);
    return text;
  }

  // The order of members matters: the registry variable and the script path are built from dir,
  // and the variable is set before store is constructed.
  TempDir dir;
  ScopedEnv registry{"TRVX_REGISTRY", dir.File("registry")};
  RegistryStore store;
  std::string script = dir.File("my tools/record.sh");
};

TEST_F(CommandShutdownTest, DefaultsWhenNothingIsConfigured) {
  ScopedEnv noDouble("TRVX_SYSTEMCTL", "");
  EXPECT_EQ(CommandShutdown::CommandFor(false), "systemctl poweroff");
  EXPECT_EQ(CommandShutdown::CommandFor(true), "systemctl poweroff --ignore-inhibitors");
  ASSERT_TRUE(store.SetNumber(kProductKey, "sShutdownCommand", 1));  // wrong type
  ASSERT_TRUE(store.SetString(kProductKey, "sForcedShutdownCommand", "  "));
  EXPECT_EQ(CommandShutdown::CommandFor(false), "systemctl poweroff");
  EXPECT_EQ(CommandShutdown::CommandFor(true), "systemctl poweroff --ignore-inhibitors");
}

// A shutdown command whose line cannot be read (a raw "%") leaves the default in charge,
// and says so with the line's number and the command that runs instead.
TEST_F(CommandShutdownTest, AnUnreadableCommandLineRunsTheDefaultAndIsNamed) {
  const std::string systemctl = dir.File("my tools/systemctl");
  ASSERT_TRUE(WriteFileAtomic(
      systemctl, "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/ran\"\n", 0755));
  ScopedEnv double_("TRVX_SYSTEMCTL", systemctl);
  ASSERT_TRUE(store.SetNumber(kProductKey, "dwClientLanguage", 1));
  std::string text;
  ASSERT_TRUE(ReadFile(store.Path(), text));
  text += "\"sShutdownCommand\"=text:\"/bin/echo 100% sure\"\n";
  ASSERT_TRUE(WriteFileAtomic(store.Path(), text, 0644));
  const size_t line = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));

  const std::string expectedDefault = "\"" + systemctl + "\" poweroff";
  EXPECT_EQ(DefaultShutdownCommand(false), expectedDefault);
  EXPECT_EQ(CommandShutdown::CommandFor(false), expectedDefault);
  const auto unreadable = UnreadableShutdownCommands(store);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].line, line);
  EXPECT_EQ(UnreadableShutdownNotice(unreadable[0]),
            "the shutdown command in " + store.Path() + " line " + std::to_string(line) +
                " cannot be read: " + expectedDefault + " will run");
  EXPECT_TRUE(SafeShutdown(false));
  EXPECT_EQ(Ran(), "poweroff|");

  // A readable line of the same value after it is what runs: nothing to warn of then.
  ASSERT_TRUE(store.SetString(kProductKey, "sShutdownCommand", "\"" + script + "\" mended"));
  EXPECT_TRUE(UnreadableShutdownCommands(store).empty());
}

TEST_F(CommandShutdownTest, RunsTheConfiguredCommandWithoutAShell) {
  ASSERT_TRUE(store.SetString(
      kProductKey, "sShutdownCommand",
      "\"" + script + "\" normal \"two words\" $(touch " + dir.File("marker") + ")"));
  ASSERT_TRUE(store.SetString(kProductKey, "sForcedShutdownCommand", "\"" + script + "\" forced"));
  EXPECT_TRUE(SafeShutdown(false));
  // Quotes group "two words", while "$(touch" and the rest arrive as two plain arguments. A shell
  // would have created the marker file instead.
  EXPECT_EQ(Ran(), "normal|two words|$(touch|" + dir.File("marker") + ")|");
  EXPECT_FALSE(FileExists(dir.File("marker")));
  EXPECT_TRUE(SafeShutdown(true));
  EXPECT_EQ(Ran(), "normal|two words|$(touch|" + dir.File("marker") + ")|forced|");
}

TEST_F(CommandShutdownTest, FailureOfTheCommandIsReported) {
  // The script inherits this variable and uses it as its exit status.
  ScopedEnv exitWith("EXIT_WITH", "1");
  ASSERT_TRUE(store.SetString(kProductKey, "sForcedShutdownCommand", "\"" + script + "\" refused"));
  EXPECT_FALSE(SafeShutdown(true));
  EXPECT_EQ(Ran(), "refused|") << "it did run";
  ASSERT_TRUE(store.SetString(kProductKey, "sShutdownCommand", dir.File("missing-program")));
  EXPECT_FALSE(SafeShutdown(false));
}

// The command runs on a thread of its own: Start returns while it still runs.
TEST_F(CommandShutdownTest, StartDoesNotWaitForTheCommand) {
  const std::string slow = dir.File("my tools/slow.sh");
  ASSERT_TRUE(WriteFileAtomic(slow,
                              "#!/bin/sh\nsleep 2\necho \"$1\" >> \"$(dirname \"$0\")/ran\"\n"
                              "echo inhibited\nexit \"$2\"\n",
                              0755));
  for (const char* exitCode : {"0", "1"}) {
    SCOPED_TRACE(exitCode);
    // The script appends, so the first round's line would otherwise still be there in the second.
    std::remove(dir.File("my tools/ran").c_str());
    ASSERT_TRUE(store.SetString(kProductKey, "sForcedShutdownCommand",
                                "\"" + slow + "\" forced " + exitCode));
    ASSERT_NE(CommandShutdown::CommandFor(true).find(dir.Path()), std::string::npos);
    CommandShutdown shutdown;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(shutdown.Start(true), SystemShutdown::Outcome::kRunning);
    EXPECT_EQ(shutdown.Poll(), SystemShutdown::Outcome::kRunning);
    // 1.5 seconds is less than the script's sleep of 2, so a Start that waited for the command
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    SystemShutdown::Outcome outcome = SystemShutdown::Outcome::kRunning;
    // Polls every 50 ms and gives up after 20 seconds, so a command that hangs leaves kRunning and
    // fails the checks below.
    while (outcome == SystemShutdown::Outcome::kRunning &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      outcome = shutdown.Poll();
    }
    EXPECT_EQ(Ran(), "forced\n");
    if (std::string(exitCode) == "0") {
      EXPECT_EQ(outcome, SystemShutdown::Outcome::kAccepted);
      EXPECT_EQ(shutdown.LastFailure(), "");
    } else {
      EXPECT_EQ(outcome, SystemShutdown::Outcome::kRefused);
      // The message joins the exit status with what the script printed, here "inhibited".
      EXPECT_NE(shutdown.LastFailure().find("failed (status 1): inhibited"), std::string::npos)
          << shutdown.LastFailure();
    }
  }
}

// Under systemd the shutdown command runs as a transient unit, outside the client's sandbox,
// waited for: its status and output decide, as they do when it runs directly.
TEST_F(CommandShutdownTest, UnderSystemdTheCommandRunsAsATransientUnitWaitedFor) {
  FakeSystemdRun fake(dir.Path());
  ScopedEnv starter("TRVX_SYSTEMD_RUN", fake.Program());
  ScopedEnv noDouble("TRVX_SYSTEMCTL", "");  // the defaults themselves, not the tests' double
  // The default commands: the fake systemd-run takes "systemctl" from its own folder, and
  // so would a direct start, found first on the search path.
  const char* path = std::getenv("PATH");
  ScopedEnv searchPath("PATH", dir.Path() + ":" + (path ? path : "/usr/bin:/bin"));
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    EXPECT_TRUE(CommandShutdown().Shutdown(forced));
  }
  const auto calls = fake.Calls("systemd-run");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    ASSERT_GE(call.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(call.begin(), call.begin() + 4),
              (std::vector<std::string>{"--collect", "--quiet", "--wait", "--pipe"}));
    EXPECT_EQ(call[4].rfind("--unit=tarvex-shutdown-", 0), 0u) << call[4];
    EXPECT_EQ(call[5], "--");
    EXPECT_EQ(call[6], "systemctl");
  }
  EXPECT_EQ(fake.Calls("systemctl"), (std::vector<std::vector<std::string>>{
                                         {"poweroff"}, {"poweroff", "--ignore-inhibitors"}}));

  // A refusal comes back through the unit, with what the command said.
  ScopedEnv refuse("FAKE_SYSTEMCTL_EXIT", "1");
  CommandShutdown refused;
  EXPECT_FALSE(refused.Shutdown(false));
  EXPECT_NE(refused.LastFailure().find("\"systemctl poweroff\" failed (status 1): systemctl says "
                                       "poweroff"),
            std::string::npos)
      << refused.LastFailure();
}

}  // namespace
}  // namespace trvx::platform
