/*
 * Writes a list of user configuration folders to TrvxC.loc, runs RemoveUserConfigs and checks
 * which files and folders remain. The cases cover foreign files, locations without the expected
 * sub-path, long and relative texts, symbolic links and a damaged list. A successful run leaves an
 * empty list, even when locations were skipped; a failed one must change neither the list nor the
 * folders.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/archive.h"
#include "platform/file_util.h"
#include "starter/client/client_starter.h"
#include "tests/starter/starter_harness.h"

namespace trvx::starter {
namespace {

namespace fs = std::filesystem;
using testing::StarterHarness;

class UserConfigsTest : public ::testing::Test {
 protected:
  // `base` must end with a slash. Returns the folder that holds the new file, in the form a
  // location takes in the list.
  std::string AddUser(const std::string& base) {
    const std::string dir = base + "Halvorn/Tarvex/3.0";
    fs::create_directories(dir);
    std::ofstream(dir + "/TrvxC.usr") << "cfg";
    return dir;
  }
  void WriteRaw(const std::string& bytes) {
    std::ofstream(h.folder + "TrvxC.loc", std::ios::binary) << bytes;
  }
  // The list is a count followed by that many strings.
  void WriteLocations(const std::vector<std::string>& texts) {
    ArchiveWriter w;
    w.WriteCount(static_cast<uint32_t>(texts.size()));
    for (const auto& t : texts) w.WriteString(t);
    WriteRaw(w.Bytes());
  }
  std::string Loc() {
    std::string s;
    platform::ReadFile(h.folder + "TrvxC.loc", s);
    return s;
  }
  StarterHarness h{ClientStarter::Profile()};
};

TEST_F(UserConfigsTest, AFolderWithOtherFilesStaysWithItsParents) {
  const std::string kept = AddUser(h.root + "/a/");
  std::ofstream(kept + "/notes.txt") << "mine";
  const std::string gone = AddUser(h.root + "/b/");
  WriteLocations({kept, gone});
  ASSERT_TRUE(RemoveUserConfigs(*h.launcher));
  EXPECT_FALSE(fs::exists(kept + "/TrvxC.usr"));
  EXPECT_TRUE(fs::exists(kept + "/notes.txt"));
  // All three levels of the sub-path are removed once they are empty, but the base above them
  // stays.
  EXPECT_FALSE(fs::exists(h.root + "/b/Halvorn"));
  EXPECT_TRUE(fs::exists(h.root + "/b"));
  // An empty list is just its count, stored as two zero bytes.
  EXPECT_EQ(Loc(), std::string("\0\0", 2));
}

TEST_F(UserConfigsTest, LocationsWithoutTheSubPathAreSkipped) {
  fs::create_directories(h.root + "/c/Other");
  std::ofstream(h.root + "/c/Other/TrvxC.usr") << "cfg";
  WriteLocations({h.root + "/c/Other", "", "Halvorn\\Tarvex\\3.0"});
  ASSERT_TRUE(RemoveUserConfigs(*h.launcher));
  EXPECT_TRUE(fs::exists(h.root + "/c/Other/TrvxC.usr"));
  EXPECT_EQ(Loc(), std::string("\0\0", 2));
}

TEST_F(UserConfigsTest, LongTextsAndRelativeLocations) {
  // A base longer than 254 bytes takes the 0xFF length form in the list.
  const std::string deep = h.root + "/" + std::string(200, 'd') + "/" + std::string(100, 'e') + "/";
  const std::string longDir = AddUser(deep);
  // Relative locations are taken from the installation folder.
  AddUser(h.folder + "rel/");
  // The first location names the file itself and the second its folder; both forms must work.
  WriteLocations({longDir + "/TrvxC.usr", "rel/Halvorn/Tarvex/3.0"});
  ASSERT_TRUE(RemoveUserConfigs(*h.launcher));
  EXPECT_FALSE(fs::exists(deep + "Halvorn"));
  EXPECT_FALSE(fs::exists(h.folder + "rel/Halvorn"));
}

TEST_F(UserConfigsTest, SymbolicLinksInTheChainAreNotFollowed) {
  const std::string victim = AddUser(h.root + "/victim/");
  fs::create_directories(h.root + "/evil");
  fs::create_directory_symlink(h.root + "/victim/Halvorn", h.root + "/evil/Halvorn");
  // The text has the right sub-path, but its first level is a link to the victim's folder.
  // Following it would delete a file outside the listed tree.
  WriteLocations({h.root + "/evil/Halvorn/Tarvex/3.0"});
  ASSERT_TRUE(RemoveUserConfigs(*h.launcher));
  EXPECT_TRUE(fs::exists(victim + "/TrvxC.usr"));
  EXPECT_TRUE(fs::is_symlink(h.root + "/evil/Halvorn"));
}

TEST_F(UserConfigsTest, AnUnreadableListFailsAndIsLeftAlone) {
  EXPECT_FALSE(RemoveUserConfigs(*h.launcher));  // missing
  const std::string user = AddUser(h.root + "/u/");
  ArchiveWriter w;
  w.WriteCount(2);
  w.WriteString(user);
  WriteRaw(w.Bytes());  // says two, holds one
  // The first entry is complete and its file exists, yet nothing is deleted, so the whole list
  // must be read before any removal starts.
  EXPECT_FALSE(RemoveUserConfigs(*h.launcher));
  EXPECT_TRUE(fs::exists(user + "/TrvxC.usr"));
  EXPECT_EQ(Loc(), w.Bytes());
}

}  // namespace
}  // namespace trvx::starter
