// The package's postinst run from the source tree below a temporary root, as dpkg runs it
// with DPKG_ROOT: what a first installation tells the administrator, and the store it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_util.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "platform/shutdown.h"
#include "tests/platform/temp_dir.h"

namespace trvx {
namespace {

const std::string kPostinst = std::string(TRVX_SOURCE_DIR) + "/packaging/debian/postinst";

class PostinstTest : public ::testing::Test {
 protected:
  int Configure(const std::vector<std::string>& args, std::string& output) {
    platform::test::ScopedEnv dpkgRoot("DPKG_ROOT", root.Path());
    platform::test::ScopedEnv language("LANG", "C.UTF-8");
    std::vector<std::string> argv{kPostinst, "configure"};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::RunProcess("/bin/sh", argv, &output);
  }
  platform::test::TempDir root;
};

TEST_F(PostinstTest, AFirstInstallationNamesTheNextStepsAnUpgradeSaysNothing) {
  std::string output;
  ASSERT_EQ(Configure({}, output), 0) << output;
  for (const char* step :
       {"./Server /install", "./Client /install", "adduser USER tarvex", "next login"}) {
    EXPECT_NE(output.find(step), std::string::npos) << step << "\n" << output;
  }
  output.clear();
  ASSERT_EQ(Configure({"3.0.0"}, output), 0) << output;
  EXPECT_EQ(output, "");
}

// Nobody learns what shuts the computer down from a store that does not say it: the store
// carries both commands with their defaults, under a comment that names their roles, and
// they are what the client runs.
TEST_F(PostinstTest, TheStoreCarriesTheShutdownCommandsThatRun) {
  std::string output;
  ASSERT_EQ(Configure({}, output), 0) << output;
  const std::string path = root.File("etc/tarvex/registry");
  std::string text;
  ASSERT_TRUE(platform::ReadFile(path, text));
  const size_t comment = text.find("# What TrvxC runs to shut this computer down");
  const size_t normal = text.find("\"sShutdownCommand\"=text:\"systemctl poweroff\"\n");
  const size_t forced =
      text.find("\"sForcedShutdownCommand\"=text:\"systemctl poweroff --ignore-inhibitors\"\n");
  ASSERT_NE(comment, std::string::npos) << text;
  ASSERT_NE(normal, std::string::npos) << text;
  ASSERT_NE(forced, std::string::npos) << text;
  EXPECT_LT(comment, normal);
  platform::RegistryStore store(path);
  EXPECT_EQ(store.GetString(platform::kProductKey, "sShutdownCommand"), "systemctl poweroff");
  platform::test::ScopedEnv registry("TRVX_REGISTRY", path);
  EXPECT_EQ(platform::CommandShutdown::CommandFor(false), "systemctl poweroff");
  EXPECT_EQ(platform::CommandShutdown::CommandFor(true), "systemctl poweroff --ignore-inhibitors");
  // The client's own writes keep the comment where the administrator reads it.
  ASSERT_TRUE(store.SetNumber(platform::kProductKey, "dwClientLanguage", 0));
  ASSERT_TRUE(platform::ReadFile(path, text));
  EXPECT_NE(text.find("# What TrvxC runs to shut this computer down"), std::string::npos);
}

}  // namespace
}  // namespace trvx
