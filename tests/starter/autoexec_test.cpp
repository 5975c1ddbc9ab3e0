/*
 * Checks EditAutoexec, which puts a marked block with the switch-off command at the top of
 * autoexec.bat or takes it out again. The fixture creates a boot folder under the harness root,
 * stores its path in the registry and works out the exact block expected. Each test prepares the
 * batch file, its backup or the registry values, calls the function through the harness's
 * launcher, and compares the files on disk. An add leaves the previous content in autoexec.bak,
 * while a removal leaves no backup behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>

#include "platform/file_util.h"
#include "starter/server/server_starter.h"
#include "tests/starter/starter_harness.h"

namespace trvx::starter {
namespace {

using testing::StarterHarness;

class AutoexecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boot = h.root + "/boot";
    std::filesystem::create_directories(boot);
    h.registry->CreateKey(kSetupKey);
    h.registry->SetString(kSetupKey, kBootDir, boot);
    bat = boot + "/autoexec.bat";
    bak = boot + "/autoexec.bak";
    // The name is appended directly, so h.folder has to end in a separator.
    command = h.folder + "TurnOff.exe";
    block = "rem *** Tarvex 3.0 ***\n" + command + "\nrem *** Tarvex 3.0 ***\n";
  }
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string Read(const std::string& path) {
    std::string s;
    // The result of ReadFile is not looked at, so an empty string alone does not prove that a file
    // exists. Tests for which that matters ask FileExists as well.
    platform::ReadFile(path, s);
    return s;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    // 0 stands for a file that cannot be examined. The mask keeps the permission bits together
    // with set-user, set-group and sticky.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  StarterHarness h{ServerStarter::Profile()};
  std::string boot, bat, bak, command, block;
};

TEST_F(AutoexecTest, FirstAddCreatesTheBlockAndAnEmptyBackup) {
  ASSERT_TRUE(EditAutoexec(*h.launcher, true));
  EXPECT_EQ(Read(bat), block);
  EXPECT_TRUE(platform::FileExists(bak));
  EXPECT_EQ(Read(bak), "");

  ASSERT_TRUE(EditAutoexec(*h.launcher, true));
  EXPECT_EQ(Read(bat), block);  // still one block
  // The second add saved the file as the first one had left it, so the backup now holds the block.
  EXPECT_EQ(Read(bak), block);
}

TEST_F(AutoexecTest, EditTable) {
  const std::string lower = [&] {
    std::string s = command;
    // std::tolower is defined only for values of unsigned char and EOF, so a negative char in the
    // path must be converted first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  const std::string upper = [&] {
    std::string s = "call " + command;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    const char* name;
    bool add;
    std::string before;
    std::string after;
  };
  // Command lines are matched without regard to case and anywhere in the line, so the upper-case
  // "call" form is dropped too. Markers are matched exactly in case, but also anywhere in the
  // line. Lines that stay keep their order and their line ends, including \r\n and a missing final
  // line feed.
  const Case cases[] = {
      {"keeps the other lines below the block", true, "@echo off\r\nPATH C:\\DOS\n",
       block + "@echo off\r\nPATH C:\\DOS\n"},
      {"adding twice leaves one block", true, block + "set A=1\n", block + "set A=1\n"},
      {"a command line in other letter case is dropped", true,
       "a\n" + lower + "\n" + upper + "\nb\n", block + "a\nb\n"},
      {"a command of another folder stays", true, "/other/TurnOff.exe\n",
       block + "/other/TurnOff.exe\n"},
      {"a marker in other letter case stays", true,
       "REM *** TARVEX 3.0 ***\nrem *** Tarvex 3.0 ***\n", block + "REM *** TARVEX 3.0 ***\n"},
      {"a marker anywhere in a line goes", true, "x rem *** Tarvex 3.0 *** y\nz", block + "z"},
      {"a last line without line feed stays as it is", true, "a\nlast", block + "a\nlast"},
      {"removing takes the block out", false, "a\n" + block + "b\n", "a\nb\n"},
      {"removing an absent block keeps the rest", false, "a\nb", "a\nb"},
  };
  for (const auto& c : cases) {
    Write(bat, c.before);
    // The backup of the previous case must go, or a removal could not be seen to leave none.
    std::filesystem::remove(bak);
    ASSERT_TRUE(EditAutoexec(*h.launcher, c.add)) << c.name;
    EXPECT_EQ(Read(bat), c.after) << c.name;
    if (c.add) {
      EXPECT_EQ(Read(bak), c.before) << c.name;
    } else {
      EXPECT_FALSE(platform::FileExists(bak)) << c.name;
    }
  }
}

TEST_F(AutoexecTest, AttributesSurviveTheEdit) {
  Write(bat, "echo\n");
  Write(bak, "old\n");
  // Both files are read-only, so the edit has to get past the permissions and set them again
  // afterwards.
  ASSERT_EQ(chmod(bat.c_str(), 0444), 0);
  ASSERT_EQ(chmod(bak.c_str(), 0440), 0);
  // Hidden and system (0x02 | 0x04), where the file system keeps user attributes.
  const bool xattrs = setxattr(bat.c_str(), kDosAttributesName, "0x06", 4, 0) == 0;
  ASSERT_TRUE(EditAutoexec(*h.launcher, true));
  EXPECT_EQ(Read(bat), block + "echo\n");
  EXPECT_EQ(Mode(bat), 0444u);  // still read-only
  EXPECT_EQ(Mode(bak), 0440u);
  if (xattrs) {
    char buf[16] = {};
    ASSERT_EQ(getxattr(bat.c_str(), kDosAttributesName, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "0x06");
  }
  ASSERT_TRUE(EditAutoexec(*h.launcher, false));
  EXPECT_EQ(Read(bat), "echo\n");
  EXPECT_EQ(Mode(bat), 0444u);
  EXPECT_FALSE(platform::FileExists(bak));
}

TEST_F(AutoexecTest, RemovingWithoutAutoexecCreatesNothing) {
  ASSERT_TRUE(EditAutoexec(*h.launcher, false));
  EXPECT_FALSE(platform::FileExists(bat));
  EXPECT_FALSE(platform::FileExists(bak));
}

TEST_F(AutoexecTest, BootFolderWithFinalSeparator) {
  h.registry->SetString(kSetupKey, kBootDir, boot + "/");
  ASSERT_TRUE(EditAutoexec(*h.launcher, true));
  EXPECT_EQ(Read(bat), block);
}

TEST_F(AutoexecTest, FailsWithoutBootFolderOrInstallationFolder) {
  // An empty value and a missing one are tried separately, and both must fail. Each later step
  // first repairs the setting broken before it, so that a single cause is left for the failure.
  h.registry->SetString(kSetupKey, kBootDir, "");
  EXPECT_FALSE(EditAutoexec(*h.launcher, true));
  h.registry->DeleteValue(kSetupKey, kBootDir);
  EXPECT_FALSE(EditAutoexec(*h.launcher, true));
  h.registry->SetString(kSetupKey, kBootDir, boot);
  // The short form of a folder that does not exist cannot be had.
  h.registry->SetString(platform::kProductKey, "sUpsServerPath", h.root + "/missing");
  EXPECT_FALSE(EditAutoexec(*h.launcher, true));
  EXPECT_FALSE(platform::FileExists(bat));
  // A boot folder that does not exist: nothing can be created there.
  h.registry->SetString(platform::kProductKey, "sUpsServerPath", h.folder);
  h.registry->SetString(kSetupKey, kBootDir, h.root + "/nowhere");
  EXPECT_FALSE(EditAutoexec(*h.launcher, true));
}

}  // namespace
}  // namespace trvx::starter
