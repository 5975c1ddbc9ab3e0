/*
 * Runs the server's start and uninstall sequences against the harness's temporary folder, registry
 * and in-memory service manager. Class 1 edits autoexec.bat and starts a program, class 2 manages
 * one service, and class 3 manages a service, clears a leftover one and starts the interface
 * program. The tests compare the returned step number with the recorded service calls, program
 * starts, pauses and registry values, so both the order of steps and the point where a sequence
 * stops are fixed. The last tests check the message texts that belong to those numbers.
 */
#include "starter/server/server_starter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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

const std::string kNT = kServerServiceNT;
const std::string kXP = kServerServiceXP;

class ServerStarterTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadStarterTexts(res::ServerPolish()); }
  // Creates the boot folder and records it in the registry, where the autoexec edit looks it up.
  // Tests that leave this out make that edit fail on purpose.
  void SetBootDir() {
    boot = h.root + "/boot/";
    std::filesystem::create_directories(boot);
    h.registry->CreateKey(kSetupKey);
    h.registry->SetString(kSetupKey, kBootDir, boot);
  }
  void SetNumber(const char* name, uint32_t v) {
    h.registry->SetNumber(platform::kProductKey, name, v);
  }
  // Sets the platform identity as well as passing the class, so code that asks the platform and
  // code that is given the class agree.
  int Start(int cls) {
    StarterHarness::SetClass(cls);
    return starter.StartSequence(cls);
  }
  int Uninstall(int cls) {
    StarterHarness::SetClass(cls);
    return starter.UninstallSequence(cls);
  }
  // Detects a write that replaces the registry file, since a replacement gets another inode even
  // if its contents are equal. Returns 0 when the file can't be examined.
  ino_t RegistryInode() {
    struct stat st;
    return stat(h.registryPath.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string Read(const std::string& path) {
    std::string s;
    platform::ReadFile(path, s);
    return s;
  }

  // Must be declared before `starter`, which is built from its launcher; members are initialised
  // in declaration order.
  StarterHarness h{ServerStarter::Profile()};
  ServerStarter starter{*h.launcher};
  std::string boot;
};

// --- Platform class 1: autoexec.bat and the 9x program ---

TEST_F(ServerStarterTest, Class1WithTheBlockInPlaceOnlyStartsTheProgram) {
  SetNumber(kAutoexecChanged, 3);  // no boot folder at all: the edit must not run
  EXPECT_EQ(Start(1), 0);
  EXPECT_THAT(h.started, ElementsAre(StartedProgram{h.folder + "TrvxS9x.exe", {}, h.folder}));
  EXPECT_THAT(h.services.Calls(), IsEmpty());
}

TEST_F(ServerStarterTest, Class1FirstStartAddsTheBlockAndMarksIt) {
  SetBootDir();
  EXPECT_EQ(Start(1), 0);
  EXPECT_EQ(Read(boot + "autoexec.bat"),
            "rem *** Tarvex 3.0 ***\n" + h.folder + "TurnOff.exe\nrem *** Tarvex 3.0 ***\n");
  EXPECT_TRUE(platform::FileExists(boot + "autoexec.bak"));
  EXPECT_EQ(Read(boot + "autoexec.bak"), "");
  // The value was absent before this start. It ends as 3, which has bit 0 set, so the next start
  // skips the edit.
  EXPECT_EQ(h.Number(kAutoexecChanged), 3u);
  EXPECT_EQ(h.started.size(), 1u);
}

TEST_F(ServerStarterTest, Class1StepsThatFail) {
  // Bit 0 clear and no boot folder: the autoexec edit fails, nothing is started.
  SetNumber(kAutoexecChanged, 2);
  EXPECT_EQ(Start(1), 2);
  EXPECT_THAT(h.started, IsEmpty());
  EXPECT_EQ(h.Number(kAutoexecChanged), 2u);

  SetNumber(kAutoexecChanged, 1);
  // More refusals than the sequence has attempts, so every try fails. Fifteen attempts have
  // fourteen pauses between them: there is no wait after the last one.
  h.failStarts = 100;
  EXPECT_EQ(Start(1), 4);
  EXPECT_EQ(h.attemptedStarts, 15);
  EXPECT_EQ(h.Pauses(1000ms), 14);

  // Without the installation path the sequence stops at step 1, ahead of the program start that
  // would still be refused.
  h.registry->DeleteValue(platform::kProductKey, "sUpsServerPath");
  EXPECT_EQ(Start(1), 1);
}

TEST_F(ServerStarterTest, Class1UninstallWithoutTheBlockTellsTheProgramToExit) {
  SetNumber(kAutoexecChanged, 0);
  SetBootDir();
  // A lone marker line makes an unwanted edit visible. The mark is present and 0, so uninstall
  // must leave the file as it is even though a boot folder is available.
  std::ofstream(boot + "autoexec.bat") << "rem *** Tarvex 3.0 ***\n";
  EXPECT_EQ(Uninstall(1), 0);
  EXPECT_EQ(Read(boot + "autoexec.bat"), "rem *** Tarvex 3.0 ***\n");  // untouched
  EXPECT_THAT(h.started,
              ElementsAre(StartedProgram{h.folder + "TrvxS9x.exe", {"/exit"}, h.folder}));
  // The one pause of two seconds goes with telling the program to exit.
  EXPECT_EQ(h.Pauses(2000ms), 1);
  EXPECT_THAT(h.services.Calls(), IsEmpty());
}

TEST_F(ServerStarterTest, Class1UninstallRemovesTheBlockAndClearsTheMark) {
  SetBootDir();
  // Produces the block, the backup and the mark 3 that the uninstall then has to undo, so a
  // failure here makes the rest meaningless.
  ASSERT_EQ(Start(1), 0);
  EXPECT_EQ(Uninstall(1), 0);
  EXPECT_EQ(Read(boot + "autoexec.bat"), "");
  EXPECT_FALSE(platform::FileExists(boot + "autoexec.bak"));
  EXPECT_EQ(h.Number(kAutoexecChanged), 0u);
}

// --- Platform class 2: the NT service ---

TEST_F(ServerStarterTest, Class2InstallsAndStartsTheService) {
  EXPECT_EQ(Start(2), 0);
  EXPECT_THAT(h.services.Calls(), ElementsAre("List", "Create " + kNT, "Start " + kNT));
  auto info = h.services.Find(kNT);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->displayName, "Tarvex Serwer 3.0");
  EXPECT_EQ(info->programPath, h.folder + "TrvxSNT.exe");
  EXPECT_EQ(info->state, ServiceState::Running);
  EXPECT_THAT(h.started, IsEmpty());
}

TEST_F(ServerStarterTest, Class2UsesTheEnglishDisplayNameWhenTheServerIsEnglish) {
  h.launcher->SetLanguage(kEnglish);
  EXPECT_EQ(Start(2), 0);
  EXPECT_EQ(h.services.Find(kNT)->displayName, "Tarvex Server 3.0");
}

TEST_F(ServerStarterTest, Class2RunningServiceIsLeftAlone) {
  // The display name and path differ from the server's own, yet a running service is accepted by
  // its name: nothing is recreated or corrected.
  h.services.AddService({kNT, "x", "/x", ServiceState::Running});
  EXPECT_EQ(Start(2), 0);
  EXPECT_THAT(h.services.Calls(), ElementsAre("List"));
}

TEST_F(ServerStarterTest, Class2StoppedServiceIsStarted) {
  h.services.AddService({kNT, "x", "/x", ServiceState::Stopped});
  h.services.FailNext(InMemoryServiceManager::Op::Start, 2);  // refused twice, then started
  EXPECT_EQ(Start(2), 0);
  // Every retry lists the services again before starting, so two refusals give three List and
  // Start pairs.
  EXPECT_THAT(h.services.Calls(),
              ElementsAre("List", "Start " + kNT, "List", "Start " + kNT, "List", "Start " + kNT));
}

TEST_F(ServerStarterTest, Class2FailingStepsGiveTheirNumbers) {
  struct Case {
    InMemoryServiceManager::Op op;
    int step;
  };
  for (const Case c :
       {Case{InMemoryServiceManager::Op::List, 5}, Case{InMemoryServiceManager::Op::Create, 6},
        Case{InMemoryServiceManager::Op::Start, 7}}) {
    // A new harness for each case, because most of the 100 queued failures remain unused and would
    // spill into the next one. Asking for 100 also outlasts the retries.
    StarterHarness h2(ServerStarter::Profile());
    ServerStarter s2(*h2.launcher);
    h2.services.FailNext(c.op, 100);
    EXPECT_EQ(s2.StartSequence(2), c.step);
    EXPECT_EQ(ErrorNumber(Mode::Start, 2, c.step), 1200 + c.step);
  }
}

TEST_F(ServerStarterTest, Class2UninstallRemovesTheServiceWhenThere) {
  // A mark of 0 says there is no autoexec block, which lets uninstall go on to the services
  // without a boot folder.
  SetNumber(kAutoexecChanged, 0);
  EXPECT_EQ(Uninstall(2), 0);
  EXPECT_THAT(h.services.Calls(), ElementsAre("List"));
  // Drops the List of the first uninstall, which found no service and had nothing to remove.
  h.services.ClearCalls();
  h.services.AddService({kNT, "x", "/x", ServiceState::Running});
  EXPECT_EQ(Uninstall(2), 0);
  // The running service is stopped and queried again before the delete, so deletion follows a
  // confirmed state.
  EXPECT_THAT(h.services.Calls(),
              ElementsAre("List", "Query " + kNT, "Stop " + kNT, "Query " + kNT, "Delete " + kNT));
  EXPECT_FALSE(h.services.Find(kNT));
}

TEST_F(ServerStarterTest, UninstallOnNtStillNeedsTheBootFolderWhileTheMarkIsUnset) {
  // The block may be left from a 9x installation, so an absent mark means "look".
  EXPECT_EQ(Uninstall(2), 2);
  EXPECT_EQ(ErrorNumber(Mode::Uninstall, 2, 2), 2202);
  // The failure at step 2 comes before the service manager is contacted. The number is 2000 for
  // uninstall, 200 for class 2 and 2 for the step.
  EXPECT_THAT(h.services.Calls(), IsEmpty());
}

// --- Platform class 3: the XP service and the interface program ---

TEST_F(ServerStarterTest, Class3WithTheServiceRunningOnlyReplacesTheLeftoverAndAllowsTheGui) {
  h.services.AddService({kXP, "x", "/x", ServiceState::Running});
  h.services.AddService({kNT, "x", "/x", ServiceState::Stopped});
  SetNumber(kServerStopGui, 1);
  EXPECT_EQ(Start(3), 0);
  // The class 3 service is already running and gets no call of its own. The leftover is stopped
  // and deleted although it was added as stopped.
  EXPECT_THAT(h.services.Calls(),
              ElementsAre("List", "Query " + kNT, "Stop " + kNT, "Delete " + kNT));
  EXPECT_EQ(h.Number(kServerStopGui), 0u);
  EXPECT_THAT(h.started, ElementsAre(StartedProgram{h.folder + "TrvxS.exe", {}, h.folder}));
}

TEST_F(ServerStarterTest, Class3FreshInstall) {
  EXPECT_EQ(Start(3), 0);
  EXPECT_THAT(h.services.Calls(), ElementsAre("List", "Create " + kXP, "Start " + kXP));
  EXPECT_EQ(h.services.Find(kXP)->programPath, h.folder + "TrvxSsrv.exe");
  EXPECT_EQ(h.Number(kServerStopGui), 0u);  // absent counts as 1
  EXPECT_EQ(h.started.size(), 1u);
}

TEST_F(ServerStarterTest, Class3AllowedGuiIsNotWrittenAgain) {
  h.services.AddService({kXP, "x", "/x", ServiceState::Running});
  SetNumber(kServerStopGui, 0);
  const ino_t before = RegistryInode();
  EXPECT_EQ(Start(3), 0);
  // The value was already 0, so the start must not write it again; an equal inode shows the
  // registry file wasn't replaced.
  EXPECT_EQ(RegistryInode(), before);
  EXPECT_THAT(h.services.Calls(), ElementsAre("List"));
}

TEST_F(ServerStarterTest, Class3FailingSteps) {
  struct Case {
    const char* name;
    bool ntPresent;
    InMemoryServiceManager::Op op;
    int step;
  };
  // The service steps of class 3 are numbered 8 to 11, apart from 5 to 7 in class 2. Delete is
  // reached only when the leftover NT service exists, hence the flag on that row.
  const Case cases[] = {
      {"query", false, InMemoryServiceManager::Op::List, 8},
      {"leftover", true, InMemoryServiceManager::Op::Delete, 9},
      {"install", false, InMemoryServiceManager::Op::Create, 10},
      {"start", false, InMemoryServiceManager::Op::Start, 11},
  };
  for (const auto& c : cases) {
    StarterHarness h2(ServerStarter::Profile());
    ServerStarter s2(*h2.launcher);
    if (c.ntPresent) h2.services.AddService({kNT, "x", "/x", ServiceState::Stopped});
    h2.services.FailNext(c.op, 100);
    EXPECT_EQ(s2.StartSequence(3), c.step) << c.name;
    EXPECT_THAT(h2.started, IsEmpty()) << c.name;
  }
  // The fixture's own service manager has no failures queued, so the sequence passes every service
  // step and fails with 13 at the program start.
  h.failStarts = 100;
  EXPECT_EQ(Start(3), 13);
}

TEST_F(ServerStarterTest, Class3UninstallRemovesBothServicesAndStopsTheGui) {
  SetNumber(kAutoexecChanged, 0);
  h.services.AddService({kXP, "x", "/x", ServiceState::Running});
  h.services.AddService({kNT, "x", "/x", ServiceState::Stopped});
  EXPECT_EQ(Uninstall(3), 0);
  EXPECT_FALSE(h.services.Find(kXP));
  EXPECT_FALSE(h.services.Find(kNT));
  EXPECT_EQ(h.Number(kServerStopGui), 1u);
  EXPECT_EQ(h.Pauses(2000ms), 1);
}

TEST_F(ServerStarterTest, Class3UninstallThatCannotRemoveTheServiceReports2309) {
  SetNumber(kAutoexecChanged, 0);
  h.services.AddService({kXP, "x", "/x", ServiceState::Running});
  h.services.FailNext(InMemoryServiceManager::Op::Delete, 100);
  EXPECT_EQ(Uninstall(3), 9);
  // The result is an optional, so this checks that the value is absent; a stored 0 would count as
  // true.
  EXPECT_FALSE(h.Number(kServerStopGui));  // nothing after the failing step
  // The sequence was called directly, so the mode and language that choose the message must be set
  // by hand.
  h.launcher->SetMode(Mode::Uninstall);
  h.launcher->SetLanguage(kEnglish);
  EXPECT_EQ(h.launcher->ErrorText(2309),
            "Error during uninstalling Tarvex Server 3.0.\nCan't uninstall service - code: 2309.");
}

// --- Messages ---

TEST_F(ServerStarterTest, MessagesFollowRightsAndLanguage) {
  auto& l = *h.launcher;
  l.SetMode(Mode::Start);
  l.SetLanguage(kEnglish);
  h.admin = false;
  EXPECT_EQ(l.ErrorText(1206),
            "Error during starting Tarvex Server 3.0.\nCan't install service - code: 1206.\nYou "
            "must have administrative privileges to perform this operation.");
  // The leading space here, and the space before a line break in the Polish text for 1112, are
  // part of the catalogue texts and are compared exactly.
  EXPECT_EQ(l.ErrorText(1102),
            " Error during starting Tarvex Server 3.0.\nCan't modify autoexec.bat file - code: "
            "1102.\nYou must have administrative privileges to perform this operation.");
  // No row names step 99, so the general text is used. It has no sentence about rights, although
  // the user isn't an administrator here.
  EXPECT_EQ(l.ErrorText(1299), "Error during starting Tarvex Server 3.0.\nError code: 1299.");
  l.SetLanguage(kPolish);
  EXPECT_EQ(Cp1250ToUtf8(l.ErrorText(1112)),
            "Wystąpił błąd w czasie uruchamiania Tarvex Serwer 3.0.\nBłąd zapisu do rejestru - "
            "kod błędu: 1112. \nDo wykonania tej operacji wymagane są uprawnienia "
            "administratora.");
  l.SetMode(Mode::Uninstall);
  h.admin = true;
  EXPECT_EQ(Cp1250ToUtf8(l.ErrorText(2000)),
            "Wystąpił błąd w czasie deinstalacji Tarvex Serwer 3.0.\nKod błędu: 2000.");
}

TEST_F(ServerStarterTest, EveryMessageExistsInBothCatalogues) {
  StringTable english;
  // The fixture has already loaded the Polish catalogue into the shared table. The English one
  // goes into a separate table, so neither can hide an id the other lacks.
  ASSERT_TRUE(english.LoadModuleFile(platform::ExecutableDir() + "/Server__.en"));
  const auto profile = ServerStarter::Profile();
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
    // The number placeholder is required just for ids 57347 to 57394; the program name, questions
    // and hints outside that range needn't have one.
    EXPECT_NE(LoadStr(id).find(id >= 57347 && id <= 57394 ? "%d" : ""), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace trvx::starter
