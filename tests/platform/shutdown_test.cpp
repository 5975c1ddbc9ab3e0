// The shutdown command comes from a temporary registry and runs a recording script; the
// real default command is never run here.
#include "platform/shutdown.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "platform/registry_store.h"
#include "tests/platform/temp_dir.h"

namespace trvx::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

class CommandShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    if (command.find(dir.Path()) == std::string::npos) return false;
    return CommandShutdown().Shutdown(forced);
  }
  std::string Ran() const {
    std::string text;
    ReadFile(dir.File("my tools/ran"), text);
    return text;
  }

  TempDir dir;
  ScopedEnv registry{"TRVX_REGISTRY", dir.File("registry")};
  RegistryStore store;
  std::string script = dir.File("my tools/record.sh");
};

TEST_F(CommandShutdownTest, DefaultsWhenNothingIsConfigured) {
  EXPECT_EQ(CommandShutdown::CommandFor(false), "systemctl poweroff");
  EXPECT_EQ(CommandShutdown::CommandFor(true), "systemctl poweroff --ignore-inhibitors");
  ASSERT_TRUE(store.SetNumber(kProductKey, "sShutdownCommand", 1));  // wrong type
  ASSERT_TRUE(store.SetString(kProductKey, "sForcedShutdownCommand", "  "));
  EXPECT_EQ(CommandShutdown::CommandFor(false), "systemctl poweroff");
  EXPECT_EQ(CommandShutdown::CommandFor(true), "systemctl poweroff --ignore-inhibitors");
}

TEST_F(CommandShutdownTest, RunsTheConfiguredCommandWithoutAShell) {
  ASSERT_TRUE(store.SetString(
      kProductKey, "sShutdownCommand",
      "\"" + script + "\" normal \"two words\" $(touch " + dir.File("marker") + ")"));
  ASSERT_TRUE(store.SetString(kProductKey, "sForcedShutdownCommand", "\"" + script + "\" forced"));
  EXPECT_TRUE(SafeShutdown(false));
  EXPECT_EQ(Ran(), "normal|two words|$(touch|" + dir.File("marker") + ")|");
  EXPECT_FALSE(FileExists(dir.File("marker")));
  EXPECT_TRUE(SafeShutdown(true));
  EXPECT_EQ(Ran(), "normal|two words|$(touch|" + dir.File("marker") + ")|forced|");
}

TEST_F(CommandShutdownTest, FailureOfTheCommandIsReported) {
  ScopedEnv exitWith("EXIT_WITH", "1");
  ASSERT_TRUE(store.SetString(kProductKey, "sForcedShutdownCommand", "\"" + script + "\" refused"));
  EXPECT_FALSE(SafeShutdown(true));
  EXPECT_EQ(Ran(), "refused|") << "it did run";
  ASSERT_TRUE(store.SetString(kProductKey, "sShutdownCommand", dir.File("missing-program")));
  EXPECT_FALSE(SafeShutdown(false));
}

}  // namespace
}  // namespace trvx::platform
