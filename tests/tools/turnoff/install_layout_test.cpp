// scripts/install-layout staged below a temporary root: the programs, the names the starters
// run, the switch-off program as a system-shutdown hook, and the registry store.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/registry_store.h"
#include "tests/server/link/link_test_support.h"

namespace trvx {
namespace {

namespace fs = std::filesystem;

class InstallLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store path must come from --root alone, never from the test's own store.
    if (const char* old = std::getenv("TRVX_REGISTRY")) oldRegistry_ = old;
    ::unsetenv("TRVX_REGISTRY");
  }
  void TearDown() override {
    if (oldRegistry_) ::setenv("TRVX_REGISTRY", oldRegistry_->c_str(), 1);
  }
  int Install(std::vector<std::string> options, std::string* output = nullptr) {
    std::vector<std::string> args = {TRVX_SOURCE_DIR "/scripts/install-layout", "--root",
                                     root_.Path()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(TRVX_BUILD_DIR);
    std::string ignored;
    return platform::RunProcess("/bin/bash", args, output ? output : &ignored);
  }
  std::string Under(const std::string& path) const { return root_.Path() + path; }
  static std::string LinkTarget(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
  }

  test::TempDir root_;
  std::optional<std::string> oldRegistry_;
};

TEST_F(InstallLayoutTest, InstallsProgramsLinksAndTheShutdownHook) {
  std::string output;
  ASSERT_EQ(Install({"--language", "en"}, &output), 0) << output;

  for (const char* program : {"TrvxS", "TrvxC", "Server", "Client", "trvx-turnoff"}) {
    SCOPED_TRACE(program);
    struct stat st {};
    ASSERT_EQ(::stat(Under(std::string("/opt/tarvex/") + program).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  EXPECT_EQ(LinkTarget(Under("/opt/tarvex/TrvxSNT.exe")), "TrvxS");
  EXPECT_EQ(LinkTarget(Under("/opt/tarvex/TrvxC9x.exe")), "TrvxC");
  // systemd runs the hook from the real folder, where the program lies after installation.
  EXPECT_EQ(LinkTarget(Under("/usr/lib/systemd/system-shutdown/trvx-turnoff")),
            "/opt/tarvex/trvx-turnoff");

  platform::RegistryStore store(Under("/etc/tarvex/registry"));
  EXPECT_EQ(store.GetString(platform::kProductKey, "sUpsServerPath"), "/opt/tarvex");
  EXPECT_EQ(store.GetNumber(platform::kProductKey, "dwServerLanguage"), 1u);

  // A second installation keeps the settings the programs have written since.
  ASSERT_TRUE(store.SetNumber(platform::kProductKey, "dwServerStopGUI", 1));
  ASSERT_EQ(Install({}, &output), 0) << output;
  EXPECT_EQ(store.GetNumber(platform::kProductKey, "dwServerStopGUI"), 1u);
  EXPECT_EQ(store.GetNumber(platform::kProductKey, "dwServerLanguage"), 1u);
}

TEST_F(InstallLayoutTest, HookAndStoreCanBeLeftOut) {
  std::string output;
  ASSERT_EQ(Install({"--no-registry", "--no-shutdown-hook"}, &output), 0) << output;
  EXPECT_TRUE(fs::exists(Under("/opt/tarvex/trvx-turnoff")));
  EXPECT_FALSE(fs::exists(Under("/etc/tarvex/registry")));
  EXPECT_FALSE(fs::is_symlink(Under("/usr/lib/systemd/system-shutdown/trvx-turnoff")));
}

TEST_F(InstallLayoutTest, HookFolderThatCannotBeWrittenFailsTheInstallation) {
  // A file where the hook folder belongs stands in for a folder the user may not write.
  fs::create_directories(Under("/usr/lib/systemd"));
  std::ofstream(Under("/usr/lib/systemd/system-shutdown")) << "in the way";
  std::string output;
  EXPECT_EQ(Install({}, &output), 1);
  EXPECT_NE(output.find("cannot put the switch-off hook into"), std::string::npos) << output;
}

TEST_F(InstallLayoutTest, UnknownOptionIsAUsageError) {
  std::string output;
  EXPECT_EQ(Install({"--bogus"}, &output), 2);
  EXPECT_NE(output.find("usage: scripts/install-layout"), std::string::npos) << output;
}

}  // namespace
}  // namespace trvx
