// The maintainer scripts straight from the tree, run against a staged root as dpkg runs
// them (DPKG_ROOT), without building the package: what a removal keeps and a purge takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "tests/server/link/link_test_support.h"

namespace trvx {
namespace {

namespace fs = std::filesystem;

const std::string kScripts = TRVX_SOURCE_DIR "/packaging/debian/";

class MaintainerScriptsTest : public ::testing::Test {
 protected:
  // Runs a script with the staged root; its output in `output_`.
  int Run(const char* script, const char* action) {
    return platform::RunProcess("/usr/bin/env",
                                {"DPKG_ROOT=" + root_.Path(), "/bin/sh", kScripts + script, action},
                                &output_);
  }
  std::string Under(const std::string& path) const { return root_.Path() + path; }
  void Put(const std::string& path) {
    fs::create_directories(fs::path(Under(path)).parent_path());
    std::ofstream(Under(path)) << "x\n";
  }

  test::TempDir root_;
  std::string output_;
};

// Everything the programs write under the package's folders: settings, secrets, their
// locks and the temporaries a killed writer leaves.
const char* const kWritten[] = {
    "/etc/tarvex/registry",
    "/etc/tarvex/registry.lock",
    "/etc/tarvex/mail-accounts",
    "/etc/tarvex/nut-accounts",
    "/etc/tarvex/mail-accounts.tmp-Ab12Cd34Ef56",
    "/etc/tarvex/nut-accounts.tmp-Ab12Cd34Ef56",
    "/opt/tarvex/TrvxC.cfg",
    "/opt/tarvex/TrvxC.dat",
    "/opt/tarvex/TrvxC.log",
    "/opt/tarvex/TrvxC.lck",
    "/opt/tarvex/TrvxS.cfg",
};

TEST_F(MaintainerScriptsTest, RemovalKeepsSettingsAndSecretsAndPurgeTakesThemAndTheFolders) {
  ASSERT_EQ(Run("postinst", "configure"), 0) << output_;
  for (const char* path : kWritten) Put(path);

  ASSERT_EQ(Run("postrm", "remove"), 0) << output_;
  for (const char* path : kWritten) EXPECT_TRUE(fs::exists(Under(path))) << path;

  ASSERT_EQ(Run("postrm", "purge"), 0) << output_;
  for (const char* path : kWritten) EXPECT_FALSE(fs::exists(Under(path))) << path;
  EXPECT_FALSE(fs::exists(Under("/etc/tarvex")));
  EXPECT_FALSE(fs::exists(Under("/opt/tarvex")));
}

TEST_F(MaintainerScriptsTest, PurgeLeavesWhatTheAdministratorPutThereAndItsFolder) {
  ASSERT_EQ(Run("postinst", "configure"), 0) << output_;
  Put("/etc/tarvex/mail-accounts");
  Put("/etc/tarvex/firma-ca.pem");  // a certificate the mail accounts name
  ASSERT_EQ(Run("postrm", "purge"), 0) << output_;
  EXPECT_FALSE(fs::exists(Under("/etc/tarvex/mail-accounts")));
  EXPECT_TRUE(fs::exists(Under("/etc/tarvex/firma-ca.pem")));
}

}  // namespace
}  // namespace trvx
