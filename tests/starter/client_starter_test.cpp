/*
 * Drives the client's start and uninstall sequences for platform classes 1, 2 and 3 against an
 * in-memory service manager and a harness that records program starts and pauses instead of
 * performing them. A test seeds services, registry values or a user list, runs a sequence and
 * checks the returned number, 0 for success or else the step that failed, and then the traces left
 * in the harness. ErrorNumber joins mode, class and step into the code shown to the user. The last
 * test checks that the texts for those codes exist in both catalogues.
 */
#include "starter/client/client_starter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/archive.h"
#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/file_util.h"
#include "resources/catalogues.h"
#include "tests/starter/starter_harness.h"

namespace trvx::starter {
namespace {

using platform::InMemoryServiceManager;
using platform::ServiceState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::StartedProgram;
using testing::StarterHarness;
using namespace std::chrono_literals;

// Held as std::string so that the expected call lists can be built by joining, as in "Create " +
// kNT.
const std::string kNT = kClientServiceNT;
const std::string kXP = kClientServiceXP;

class ClientStarterTest : public ::testing::Test {
 protected:
  // The texts sit in the global table behind Strings() and LoadStr, so they are loaded for each
  // test rather than taken from whatever ran before. The Polish catalogue also holds the English
  // error messages, which is why a test can switch language without loading another one.
  void SetUp() override { LoadStarterTexts(res::ClientPolish()); }
  // Sets the simulated platform and passes the same class on, so that the platform identity and
  // the sequence agree. SetClass is static and not tied to h.
  int Start(int cls) {
    StarterHarness::SetClass(cls);
    return starter.StartSequence(cls);
  }
  int Uninstall(int cls) {
    StarterHarness::SetClass(cls);
    return starter.UninstallSequence(cls);
  }
  // The result of ReadFile is dropped, so a test that must tell a missing file from an empty one
  // uses FileExists as well.
  std::string Read(const std::string& path) {
    std::string s;
    platform::ReadFile(path, s);
    return s;
  }
  // A user's saved configuration below `home`; returns its location text.
  std::string AddUser(const std::string& home) {
    // The uninstall is expected to remove the chain from Halvorn downwards and to keep .config, so
    // the folders must be nested just like this.
    const std::string dir = home + "/.config/Halvorn/Tarvex/3.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/TrvxC.usr") << "cfg";
    return dir;
  }
  // Writes the user list as a count followed by the location strings. Binary mode keeps the count
  // bytes as they are.
  void WriteLocations(const std::vector<std::string>& texts) {
    ArchiveWriter w;
    w.WriteCount(static_cast<uint32_t>(texts.size()));
    for (const auto& t : texts) w.WriteString(t);
    std::ofstream(h.folder + "TrvxC.loc", std::ios::binary) << w.Bytes();
  }

  // Must stay declared before starter, which is built from *h.launcher; members are constructed in
  // declaration order.
  StarterHarness h{ClientStarter::Profile()};
  ClientStarter starter{*h.launcher};
};

// Class 1 has no services: the start runs the program itself, and the uninstall runs it again with
// "/exit".
TEST_F(ClientStarterTest, Class1StartsAndStopsThe9xProgram) {
  WriteLocations({AddUser(h.root + "/anna")});
  const std::string loc = Read(h.folder + "TrvxC.loc");
  EXPECT_EQ(Start(1), 0);
  EXPECT_EQ(Uninstall(1), 0);
  EXPECT_THAT(h.started,
              ElementsAre(StartedProgram{h.folder + "TrvxC9x.exe", {}, h.folder},
                          StartedProgram{h.folder + "TrvxC9x.exe", {"/exit"}, h.folder}));
  EXPECT_EQ(h.Pauses(2000ms), 1);
  EXPECT_THAT(h.services.Calls(), IsEmpty());
  // The user configuration is not touched on this platform.
  EXPECT_EQ(Read(h.folder + "TrvxC.loc"), loc);
  EXPECT_TRUE(platform::FileExists(h.root + "/anna/.config/Halvorn/Tarvex/3.0/TrvxC.usr"));
}

// 100 failures outlast the 15 tries, so the step fails for good. The count is read before the
// uninstall, which makes attempts of its own.
TEST_F(ClientStarterTest, Class1ProgramThatCannotStart) {
  h.failStarts = 100;
  EXPECT_EQ(Start(1), 2);
  EXPECT_EQ(h.attemptedStarts, 15);
  EXPECT_EQ(Uninstall(1), 2);
}

// A single List decides that the service is missing; creating must come before starting.
TEST_F(ClientStarterTest, Class2InstallsAndStartsTheNtService) {
  EXPECT_EQ(Start(2), 0);
  EXPECT_THAT(h.services.Calls(), ElementsAre("List", "Create " + kNT, "Start " + kNT));
  auto info = h.services.Find(kNT);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->programPath, h.folder + "TrvxCNT.exe");
  EXPECT_EQ(info->displayName, "Tarvex Klient 3.0");
}

TEST_F(ClientStarterTest, Class2RunningServiceIsLeftAlone) {
  h.services.AddService({kNT, "x", "/x", ServiceState::Running});
  EXPECT_EQ(Start(2), 0);
  EXPECT_THAT(h.services.Calls(), ElementsAre("List"));
}

// Exactly 15 failures pin the limit: a sixteenth try would succeed and Find would then see the
// service. The 14 pauses lie between the tries, with none after the last.
TEST_F(ClientStarterTest, Class2InstallFailingFifteenTimesReports1204) {
  h.services.FailNext(InMemoryServiceManager::Op::Create, 15);
  EXPECT_EQ(Start(2), 4);
  EXPECT_EQ(h.Pauses(1000ms), 14);
  EXPECT_FALSE(h.services.Find(kNT));
  // ErrorText depends on the mode and language stored in the launcher, so both are set here. Start
  // mode, class 2 and step 4 give 1204.
  h.launcher->SetMode(Mode::Start);
  h.launcher->SetLanguage(kEnglish);
  EXPECT_EQ(h.launcher->ErrorText(ErrorNumber(Mode::Start, 2, 4)),
            "Error during starting Tarvex Client 3.0.\nCan't install service - code: 1204.");
}

TEST_F(ClientStarterTest, Class2InstallSucceedingOnTheFifteenthTry) {
  h.services.FailNext(InMemoryServiceManager::Op::Create, 14);
  EXPECT_EQ(Start(2), 0);
  EXPECT_TRUE(h.services.Find(kNT));
}

// The cases build on each other. A count of 0 clears the failures left over for List, and the
// service created by the start that ends in step 5 is the one the uninstall then cannot delete.
// The blank path is found before any service work, so step 1 is returned although Start and Delete
// are still set to fail.
TEST_F(ClientStarterTest, Class2OtherFailingSteps) {
  h.services.FailNext(InMemoryServiceManager::Op::List, 100);
  EXPECT_EQ(Start(2), 3);
  EXPECT_EQ(Uninstall(2), 3);
  h.services.FailNext(InMemoryServiceManager::Op::List, 0);
  h.services.FailNext(InMemoryServiceManager::Op::Start, 100);
  EXPECT_EQ(Start(2), 5);
  h.services.FailNext(InMemoryServiceManager::Op::Delete, 100);
  EXPECT_EQ(Uninstall(2), 4);
  h.registry->SetString(platform::kProductKey, "sUpsClientPath", " ");
  EXPECT_EQ(Start(2), 1);
  EXPECT_EQ(Uninstall(2), 1);
}

TEST_F(ClientStarterTest, Class2UninstallRemovesTheService) {
  h.services.AddService({kNT, "x", "/x", ServiceState::Running});
  EXPECT_EQ(Uninstall(2), 0);
  EXPECT_FALSE(h.services.Find(kNT));
}

TEST_F(ClientStarterTest, Class3StartWithGuiAllowedDoesNotWriteIt) {
  h.services.AddService({kXP, "x", "/x", ServiceState::Stopped});
  h.registry->SetNumber(platform::kProductKey, kClientStopGui, 0);
  // Inode numbers are compared because writing 0 over 0 would leave the contents equal; this
  // relies on a rewrite putting a new file in place.
  struct stat before, after;
  stat(h.registryPath.c_str(), &before);
  EXPECT_EQ(Start(3), 0);
  stat(h.registryPath.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the store was not rewritten
  EXPECT_THAT(h.services.Calls(), ElementsAre("List", "Start " + kXP));
  EXPECT_THAT(h.started, ElementsAre(StartedProgram{h.folder + "TrvxC.exe", {}, h.folder}));
}

TEST_F(ClientStarterTest, Class3StartReplacesTheNtServiceAndAllowsTheGui) {
  h.services.AddService({kNT, "x", "/x", ServiceState::Running});
  h.registry->SetNumber(platform::kProductKey, kClientStopGui, 1);
  EXPECT_EQ(Start(3), 0);
  // The old service is stopped, seen to be stopped and deleted before the new one is created. The
  // one List at the start answers for both names.
  EXPECT_THAT(h.services.Calls(), ElementsAre("List", "Query " + kNT, "Stop " + kNT, "Query " + kNT,
                                              "Delete " + kNT, "Create " + kXP, "Start " + kXP));
  EXPECT_EQ(h.services.Find(kXP)->programPath, h.folder + "TrvxCsrv.exe");
  EXPECT_EQ(h.Number(kClientStopGui), 0u);
}

TEST_F(ClientStarterTest, Class3FailingSteps) {
  struct Case {
    bool ntPresent;
    InMemoryServiceManager::Op op;
    int step;
  };
  // Each row gets a fresh harness, so failures and services do not carry over. Only the Delete row
  // seeds the NT service: without it there is nothing to remove and step 7 cannot be reached.
  for (const Case c : {Case{false, InMemoryServiceManager::Op::List, 6},
                       Case{true, InMemoryServiceManager::Op::Delete, 7},
                       Case{false, InMemoryServiceManager::Op::Create, 8},
                       Case{false, InMemoryServiceManager::Op::Start, 9}}) {
    StarterHarness h2(ClientStarter::Profile());
    ClientStarter s2(*h2.launcher);
    if (c.ntPresent) h2.services.AddService({kNT, "x", "/x", ServiceState::Stopped});
    h2.services.FailNext(c.op, 100);
    EXPECT_EQ(s2.StartSequence(3), c.step);
  }
  // Back on the fixture's harness, where the services work, so the sequence gets as far as
  // starting the program.
  h.failStarts = 100;
  EXPECT_EQ(Start(3), 11);
}

TEST_F(ClientStarterTest, Class3UninstallOfTwoUsers) {
  const std::string anna = AddUser(h.root + "/home/anna");
  const std::string jan = AddUser(h.root + "/home/jan");
  // One location ends in a separator and the other does not; both must lead to the right folder.
  WriteLocations({anna, jan + "/"});
  h.services.AddService({kNT, "x", "/x", ServiceState::Stopped});
  h.services.AddService({kXP, "x", "/x", ServiceState::Running});
  EXPECT_EQ(Uninstall(3), 0);
  EXPECT_FALSE(h.services.Find(kNT));
  EXPECT_FALSE(h.services.Find(kXP));
  EXPECT_EQ(h.Number(kSaveUserCfg), 0u);
  EXPECT_EQ(h.Number(kClientStopGui), 1u);
  EXPECT_EQ(h.Pauses(2000ms), 1);
  for (const char* user : {"anna", "jan"}) {
    const std::string config = h.root + "/home/" + user + "/.config";
    EXPECT_FALSE(std::filesystem::exists(config + "/Halvorn")) << user;
    EXPECT_TRUE(std::filesystem::exists(config)) << user;  // only the chain goes
  }
  // The list file stays but holds a count of zero. The explicit length is needed because a plain
  // literal would end at its first zero byte.
  EXPECT_EQ(Read(h.folder + "TrvxC.loc"), std::string("\0\0", 2));
}

// The missing list is noticed only at step 10, and the earlier steps are not rolled back: the
// service is gone and both registry values are written.
TEST_F(ClientStarterTest, Class3UninstallWithoutTheListFailsAfterTheServices) {
  h.services.AddService({kXP, "x", "/x", ServiceState::Running});
  EXPECT_EQ(Uninstall(3), 10);
  EXPECT_FALSE(h.services.Find(kXP));
  EXPECT_EQ(h.Number(kSaveUserCfg), 0u);
  EXPECT_EQ(h.Number(kClientStopGui), 1u);
  EXPECT_FALSE(platform::FileExists(h.folder + "TrvxC.loc"));
  h.launcher->SetMode(Mode::Uninstall);
  // Without administrator rights the message variant with the closing hint about those rights is
  // chosen. It is stored in code page 1250, hence the conversion before comparing.
  h.admin = false;
  EXPECT_EQ(Cp1250ToUtf8(h.launcher->ErrorText(2310)),
            "Wystąpił błąd w czasie deinstalacji Tarvex Klient 3.0.\nBłąd usunięcia pliku "
            "konfiguracyjnego użytkownika - kod błędu: 2310.\nDo wykonania tej operacji wymagane "
            "są uprawnienia administratora.");
}

TEST_F(ClientStarterTest, Class3UninstallFailingSteps) {
  h.services.FailNext(InMemoryServiceManager::Op::List, 100);
  EXPECT_EQ(Uninstall(3), 5);
  h.services.FailNext(InMemoryServiceManager::Op::List, 0);
  h.services.AddService({kNT, "x", "/x", ServiceState::Stopped});
  // 15 failures use up all tries for the NT service, so step 6 is returned and the service stays.
  h.services.FailNext(InMemoryServiceManager::Op::Delete, 15);
  EXPECT_EQ(Uninstall(3), 6);
  EXPECT_TRUE(h.services.Find(kNT));

  StarterHarness h2(ClientStarter::Profile());
  ClientStarter s2(*h2.launcher);
  h2.services.AddService({kXP, "x", "/x", ServiceState::Running});
  h2.services.FailNext(InMemoryServiceManager::Op::Delete, 100);
  EXPECT_EQ(s2.UninstallSequence(3), 7);
  EXPECT_TRUE(h2.services.Find(kXP));
  // Nothing after the failing step.
  EXPECT_FALSE(h2.Number(kSaveUserCfg));
  EXPECT_FALSE(h2.Number(kClientStopGui));
}

TEST_F(ClientStarterTest, EveryMessageExistsInBothCatalogues) {
  StringTable english;
  ASSERT_TRUE(english.LoadModuleFile(platform::ExecutableDir() + "/Client__.en"));
  const auto profile = ClientStarter::Profile();
  // 57344 is the title of error messages. Message rows name ids for both languages, and either
  // catalogue may be the loaded one, so each id must be in both.
  std::vector<uint32_t> ids = {57344, profile.questionPolish, profile.questionEnglish,
                               kIdHintPolish, kIdHintEnglish};
  for (const auto* rows : {&profile.startMessages, &profile.uninstallMessages}) {
    for (const auto& r : *rows) {
      ids.insert(ids.end(), {r.englishAdmin, r.englishOther, r.polishAdmin, r.polishOther});
    }
  }
  for (uint32_t id : ids) {
    EXPECT_TRUE(Strings().Has(id)) << id;
    EXPECT_TRUE(english.Has(id)) << id;
  }
  EXPECT_EQ(Cp1250ToUtf8(LoadStr(57345)), "Czy chcesz uruchomić Tarvex Klient 3.0?");
}

}  // namespace
}  // namespace trvx::starter
