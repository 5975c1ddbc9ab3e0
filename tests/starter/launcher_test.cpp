/*
 * Checks the launcher's building blocks one by one: switches, platform classes, registry and
 * language reading, service control, retries, program starts and error texts. Apart from the pure
 * functions and one start of a real program, the tests work on a StarterHarness with a small
 * made-up profile. The harness records pauses instead of sleeping, so a wait of 30 s costs no time
 * and is checked by counting pauses of a given length. FailNext makes the in-memory service
 * manager refuse calls, and its call log shows the order in which the launcher made them.
 */
#include "starter/core/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/string_table.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "starter/core/command_line.h"
#include "tests/starter/starter_harness.h"

namespace trvx::starter {
namespace {

using platform::InMemoryServiceManager;
using platform::ServiceInfo;
using platform::ServiceState;
using ::testing::ElementsAre;
using testing::StarterHarness;
using namespace std::chrono_literals;

// Supplies short message ids that the error text test can tell apart at a glance, along with value
// and file names that exist only for these tests.
StarterProfile TestProfile() {
  StarterProfile p;
  p.pathValue = "sUpsTestPath";
  p.languageValue = "dwTestLanguage";
  p.configFile = "./Test.cfg";
  p.questionPolish = 1;
  p.questionEnglish = 2;
  // A row lists its steps, then the ids for English with and without administrator rights, then
  // the same pair for Polish. Steps 2 and 5 share the first row. The last row has no steps and
  // catches all others, so step 99 in English gives id 12.
  p.startMessages = {{{2, 5}, 10, 11, 20, 21}, {{3}, 13, 13, 23, 23}, {{}, 12, 12, 22, 22}};
  p.uninstallMessages = {{{1}, 30, 30, 40, 40}, {{}, 31, 31, 41, 41}};
  return p;
}

// Takes the length from the string, so zero bytes in the middle are written too. The file is
// closed when the statement ends and can be read or run at once.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each row holds the complete argument list. Two arguments are refused even when both are the same
// valid switch, rather than the first one being taken.
TEST(CommandLine, OnlyTheThreeSwitchesAloneAndExact) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Command> expected;
  };
  const Case cases[] = {
      {{"/install"}, Command::Install},
      {{"/start"}, Command::Start},
      {{"/uninstall"}, Command::Uninstall},
      {{"/Install"}, std::nullopt},
      {{"/START"}, std::nullopt},
      {{"/start "}, std::nullopt},
      {{" /start"}, std::nullopt},
      {{"install"}, std::nullopt},
      {{""}, std::nullopt},
      {{}, std::nullopt},
      {{"/start", "/start"}, std::nullopt},
      {{"/install", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCommandLine(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(PlatformClass, VersionTable) {
  struct Case {
    uint32_t id, major, minor;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {1, 4, 0, 1},   {1, 4, 10, 1},  {1, 4, 90, 1},  {2, 4, 0, 2},  {2, 5, 0, 2},
      {2, 5, 1, 3},   {2, 5, 2, 3},   {2, 6, 0, 3},   {2, 10, 0, 3}, {2, 4, 1, {}},
      {2, 3, 51, {}}, {0, 3, 10, {}}, {3, 10, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlatformClassOf(c.id, c.major, c.minor), c.expected)
        << c.id << "." << c.major << "." << c.minor;
  }
}

TEST(PlatformClass, DetectPlatformFollowsTheIdentity) {
  StarterHarness h(TestProfile());
  for (int cls : {1, 2, 3}) {
    StarterHarness::SetClass(cls);
    EXPECT_EQ(h.launcher->DetectPlatform(), cls);
  }
  // Class 0 stands for an identity that belongs to none of the three classes.
  StarterHarness::SetClass(0);
  EXPECT_EQ(h.launcher->DetectPlatform(), std::nullopt);
}

// Blanks and tabs go from both ends only, so the one inside "/opt/my app" stays. A separator is
// added when there is none, and a value with nothing left after trimming counts as absent.
TEST(Registry, InstallPathIsTrimmedAndGetsOneSeparator) {
  StarterHarness h(TestProfile());
  struct Case {
    std::string stored;
    std::optional<std::string> expected;
  };
  // The limit applies to the stored text with its terminator: 259 characters fill the 260 bytes.
  // The separator is added afterwards, so the returned path may itself be 260 characters long.
  const Case cases[] = {
      {"  /opt/app \t", "/opt/app/"},
      {"/opt/app/", "/opt/app/"},
      {"/opt/my app", "/opt/my app/"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::string(259, 'a'), std::string(259, 'a') + "/"},
      {std::string(260, 'a'), std::nullopt},  // does not fit the 260-byte buffer
  };
  for (const auto& c : cases) {
    h.registry->SetString(platform::kProductKey, "sUpsTestPath", c.stored);
    EXPECT_EQ(h.launcher->ReadInstallPath(), c.expected) << "'" << c.stored << "'";
  }
  h.registry->DeleteValue(platform::kProductKey, "sUpsTestPath");
  EXPECT_EQ(h.launcher->ReadInstallPath(), std::nullopt);
  h.registry->SetNumber(platform::kProductKey, "sUpsTestPath", 5);
  EXPECT_EQ(h.launcher->ReadInstallPath(), std::nullopt);  // wrong type reads as absent
}

TEST(Registry, WriteNeedsTheExistingKeyAndNumbersNeedTheirType) {
  StarterHarness h(TestProfile());
  EXPECT_TRUE(h.launcher->WriteRegDword(platform::kProductKey, "dwX", 7));
  EXPECT_EQ(h.launcher->ReadRegDword(platform::kProductKey, "dwX"), 7u);
  // The string "1" is not converted: a value of the wrong type reads as absent.
  h.registry->SetString(platform::kProductKey, "dwY", "1");
  EXPECT_EQ(h.launcher->ReadRegDword(platform::kProductKey, "dwY"), std::nullopt);

  // A failed write must not leave the key behind either, so its absence is checked separately.
  EXPECT_FALSE(h.launcher->WriteRegDword("Software\\Nowhere", "dwX", 1));
  EXPECT_FALSE(h.registry->KeyExists("Software\\Nowhere"));
}

// The first four bytes of the configuration file are a little-endian number: 1 means English and
// anything else Polish. The registry is asked only when the file is missing or shorter than four
// bytes, after 15 tries with 14 pauses between them. The file name is relative, so it is found
// only because ReadLanguage first makes the installation folder current.
TEST(Language, ConfigurationFirstThenRegistry) {
  struct Case {
    const char* name;
    std::optional<std::string> cfg;
    std::optional<uint32_t> registry;
    int expected;
    int retryPauses;  // 20 ms pauses spent on the configuration file
  };
  // The byte strings carry explicit lengths because they contain zeros; without them,
  // "\x01\x00\x00" would shrink to one byte.
  const Case cases[] = {
      {"english file", std::string("\x01\x00\x00\x00more", 8), 0u, 1, 0},
      {"polish file beats registry", std::string("\x00\x00\x00\x00", 4), 1u, 0, 0},
      {"seven reads as polish", std::string("\x07\x00\x00\x00", 4), 1u, 0, 0},
      {"huge reads as polish", std::string("\xff\xff\xff\xff", 4), 1u, 0, 0},
      {"no file: registry", std::nullopt, 1u, 1, 14},
      {"short file: registry", std::string("\x01\x00\x00", 3), 1u, 1, 14},
      {"nothing at all", std::nullopt, std::nullopt, 0, 14},
      {"registry out of range", std::nullopt, 5u, 0, 14},
  };
  for (const auto& c : cases) {
    StarterHarness h(TestProfile());
    if (c.cfg) WriteBytes(h.folder + "Test.cfg", *c.cfg);
    if (c.registry) h.registry->SetNumber(platform::kProductKey, "dwTestLanguage", *c.registry);
    // The value is both returned and kept in the launcher, where the later choice of texts finds
    // it.
    EXPECT_EQ(h.launcher->ReadLanguage(), c.expected) << c.name;
    EXPECT_EQ(h.launcher->Language(), c.expected) << c.name;
    EXPECT_EQ(h.Pauses(20ms), c.retryPauses) << c.name;
    // The installation folder became the current folder.
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(h.folder).parent_path())
        << c.name;
  }
}

TEST(Services, QueryReportsAbsentStoppedOrActiveByExactName) {
  StarterHarness h(TestProfile());
  auto& s = h.services;
  struct Case {
    ServiceState state;
    int expected;
  };
  // A service that is stopping already counts as stopped, while one that is starting, paused or
  // changing between pause and run counts as active.
  const Case cases[] = {
      {ServiceState::Stopped, kServiceStopped},        {ServiceState::StopPending, kServiceStopped},
      {ServiceState::Running, kServiceActive},         {ServiceState::StartPending, kServiceActive},
      {ServiceState::Paused, kServiceActive},          {ServiceState::PausePending, kServiceActive},
      {ServiceState::ContinuePending, kServiceActive},
  };
  for (const auto& c : cases) {
    // Adding the same name again puts the next state in place, so each round must report the new
    // one.
    s.AddService({"Svc A", "A", "/a", c.state});
    auto st = h.launcher->QueryServices("Svc A", "Svc B");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->first, c.expected);
    EXPECT_EQ(st->second, kServiceAbsent);
  }
  // Names compare case-sensitively, even where the manager would not care.
  auto st = h.launcher->QueryServices("svc a");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->first, kServiceAbsent);

  // A failed listing gives no result at all, which callers must keep apart from "absent": an
  // absent service may be created, an unknown one may not. There is no retry at this level.
  s.FailNext(InMemoryServiceManager::Op::List);
  EXPECT_EQ(h.launcher->QueryServices("Svc A"), std::nullopt);
}

TEST(Services, InstallAcceptsAnExistingServiceAndNeedsTheManager) {
  StarterHarness h(TestProfile());
  EXPECT_TRUE(h.launcher->InstallService("Svc", "Display", "/opt/app/svc"));
  auto info = h.services.Find("Svc");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->displayName, "Display");
  EXPECT_EQ(info->programPath, "/opt/app/svc");
  // Installing a service that already exists counts as success, so repeating the call does no
  // harm.
  EXPECT_TRUE(h.launcher->InstallService("Svc", "Display", "/opt/app/svc"));
  h.services.FailNext(InMemoryServiceManager::Op::Create);
  EXPECT_FALSE(h.launcher->InstallService("Other", "Display", "/x"));
  // Now the manager itself cannot be reached, as opposed to one refused Create.
  h.services.SetAvailable(false);
  EXPECT_FALSE(h.launcher->InstallService("Third", "Display", "/x"));
  EXPECT_FALSE(h.services.Find("Third"));
}

TEST(Services, RemoveStopsWaitsWhileStoppingThenDeletes) {
  StarterHarness h(TestProfile());
  h.services.AddService({"Svc", "D", "/x", ServiceState::Running});
  // The first three queries after the stop still answer "stopping", and each costs one pause of
  // 100 ms. The fourth sees the service stopped, so with the query before the stop there are five
  // in all.
  h.services.SetStopPendingQueries(3);
  EXPECT_TRUE(h.launcher->RemoveService("Svc"));
  EXPECT_FALSE(h.services.Find("Svc"));
  EXPECT_THAT(h.services.Calls(), ElementsAre("Query Svc", "Stop Svc", "Query Svc", "Query Svc",
                                              "Query Svc", "Query Svc", "Delete Svc"));
  EXPECT_EQ(h.Pauses(100ms), 3);
}

TEST(Services, RemoveOfAStoppedServiceDeletesWithoutWaiting) {
  StarterHarness h(TestProfile());
  h.services.AddService({"Svc", "D", "/x", ServiceState::Stopped});
  EXPECT_TRUE(h.launcher->RemoveService("Svc"));
  // Stop is sent even though the first query already says stopped; no further query follows and
  // the deletion comes at once.
  EXPECT_THAT(h.services.Calls(), ElementsAre("Query Svc", "Stop Svc", "Delete Svc"));
  EXPECT_TRUE(h.sleeps.empty());
}

// Removing a service that is not there is a failure, unlike installing one that is. A caller that
// does not mind its absence has to ask QueryServices first.
TEST(Services, RemoveFailsForAMissingServiceOrARefusedDeletion) {
  StarterHarness h(TestProfile());
  EXPECT_FALSE(h.launcher->RemoveService("Svc"));
  h.services.AddService({"Svc", "D", "/x", ServiceState::Stopped});
  h.services.FailNext(InMemoryServiceManager::Op::Delete);
  EXPECT_FALSE(h.launcher->RemoveService("Svc"));
  EXPECT_TRUE(h.services.Find("Svc"));
}

TEST(Services, AServiceThatNeverStopsDoesNotHangTheRemoval) {
  StarterHarness h(TestProfile());
  h.services.AddService({"Svc", "D", "/x", ServiceState::Running});
  // A count of -1 keeps the service in its stopping state without end. The result still is true,
  // because it reports the deletion and not the stop.
  h.services.SetStopPendingQueries(-1);
  EXPECT_TRUE(h.launcher->RemoveService("Svc"));
  EXPECT_EQ(h.Pauses(100ms), 300);  // 30 s of polling, then deleted anyway
  EXPECT_FALSE(h.services.Find("Svc"));
}

TEST(Services, StartThenWaitEndsWhenTheServiceRunsOrAStartSucceeds) {
  {
    StarterHarness h(TestProfile());
    h.services.AddService({"Svc", "D", "/x", ServiceState::Stopped});
    // Three failed starts are each followed by a pause of one second, and the fourth succeeds.
    h.services.FailNext(InMemoryServiceManager::Op::Start, 3);
    EXPECT_TRUE(h.launcher->StartServiceAndWait("Svc"));
    EXPECT_EQ(h.Pauses(1000ms), 3);
    EXPECT_EQ(h.services.Find("Svc")->state, ServiceState::Running);
  }
  {
    // The start call keeps failing, but the service reads running: good enough.
    StarterHarness h(TestProfile());
    h.services.AddService({"Svc", "D", "/x", ServiceState::Running});
    h.services.FailNext(InMemoryServiceManager::Op::Start, 100);
    EXPECT_TRUE(h.launcher->StartServiceAndWait("Svc"));
    // After a refused start the state is looked up through List. It reads running, so the wait
    // ends without another start.
    EXPECT_THAT(h.services.Calls(), ElementsAre("Start Svc", "List"));
  }
  {
    StarterHarness h(TestProfile());
    h.services.AddService({"Svc", "D", "/x", ServiceState::Stopped});
    h.services.FailNext(InMemoryServiceManager::Op::Start, 100);
    EXPECT_FALSE(h.launcher->StartServiceAndWait("Svc"));
    // 15 pauses, where Retry would make 14, so this wait has a count of its own and is not a plain
    // Retry call.
    EXPECT_EQ(h.Pauses(1000ms), 15);
  }
}

// The condition ++tries < 0 is never true, so all tries are used. Pauses lie only between tries,
// which gives 14 for 15, and the total number of sleeps shows that no others were made.
TEST(Retry, FifteenTriesOneSecondApart) {
  StarterHarness h(TestProfile());
  int tries = 0;
  EXPECT_FALSE(h.launcher->Retry([&] { return ++tries < 0; }));
  EXPECT_EQ(tries, 15);
  EXPECT_EQ(h.Pauses(1000ms), 14);
  EXPECT_EQ(h.sleeps.size(), 14u);

  tries = 0;
  // Recorded pauses add up over the life of the harness, so the list is emptied before the second
  // run. Success on the third try leaves two.
  h.sleeps.clear();
  EXPECT_TRUE(h.launcher->Retry([&] { return ++tries == 3; }));
  EXPECT_EQ(h.sleeps.size(), 2u);
}

TEST(Program, CommandIsFolderFileAndSplitArguments) {
  StarterHarness h(TestProfile());
  EXPECT_TRUE(h.launcher->StartProgram("/opt/app", "P.exe", "/exit"));
  EXPECT_TRUE(h.launcher->StartProgram("/opt/app/", "P.exe"));
  EXPECT_TRUE(h.launcher->StartProgram("", "P.exe"));
  using S = testing::StartedProgram;
  // The working folder is passed on exactly as given, while the command gets a separator only
  // where one is missing. An empty folder yields the bare file name, not a path at the root.
  EXPECT_THAT(h.started, ElementsAre(S{"/opt/app/P.exe", {"/exit"}, "/opt/app"},
                                     S{"/opt/app/P.exe", {}, "/opt/app/"}, S{"P.exe", {}, ""}));
}

// Builds the launcher by hand, without the harness, so that a process is really started.
TEST(Program, StartsARealProgramInItsFolderWithoutAShell) {
  char tmpl[] = "/tmp/trvx-prog-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string script = dir + "/Prog 9x.exe";
  // The script writes to out.tmp and renames it at the end, so the loop below can never read a
  // half-written out.txt.
  WriteBytes(script,
             "#!/bin/sh\npwd > out.tmp\nfor a in \"$@\"; do echo \"[$a]\" >> out.tmp; done\n"
             "mv out.tmp out.txt\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  platform::RegistryStore registry(dir + "/registry");
  platform::InMemoryServiceManager services;
  testing::RecordingUi ui;
  Launcher launcher(TestProfile(), registry, services, ui);
  // The arguments are split at the blank only. A shell would replace $HOME and end the command at
  // the semicolon, so seeing both unchanged in the output shows that none is involved. The blank
  // in the file name must not split it either.
  ASSERT_TRUE(launcher.StartProgram(dir, "Prog 9x.exe", "/exit $HOME;x"));
  std::string out;
  // StartProgram does not wait for the program to finish, so the output is polled for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!platform::ReadFile(dir + "/out.txt", out) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Collects the finished child so that it does not remain as a zombie.
  platform::ReapChildren();
  EXPECT_EQ(out, dir + "\n[/exit]\n[$HOME;x]\n");
  EXPECT_FALSE(launcher.StartProgram(dir, "Missing.exe"));
  std::filesystem::remove_all(dir);
}

TEST(ErrorMessage, PicksTheTextByModeStepLanguageAndRights) {
  Strings().LoadCatalogue(
      "10\tEA %d\n11\tEO %d\n20\tPA %d\n21\tPO %d\n12\tEG %d.\n22\tPG %d.\n13\tE3 %d\n"
      "23\tP3 %d\n30\tEU1 %d\n40\tPU1 %d\n31\tEUG %d\n41\tPUG %d\n");
  StarterHarness h(TestProfile());
  struct Case {
    Mode mode;
    int language;
    bool admin;
    int number;
    const char* expected;
  };
  // The last two digits of the number are the step and choose the row; the class digit plays no
  // part, so 1102, 1202 and 1302 share one. For 1205 in English without rights, step 5 falls in
  // row {2, 5}, id 11, and %d is filled with the whole number.
  const Case cases[] = {
      {Mode::Start, kEnglish, true, 1202, "EA 1202"},
      {Mode::Start, kEnglish, false, 1205, "EO 1205"},
      {Mode::Start, kPolish, true, 1302, "PA 1302"},
      {Mode::Start, kPolish, false, 1102, "PO 1102"},
      {Mode::Start, kEnglish, false, 1203, "E3 1203"},  // one text whoever runs it
      {Mode::Start, kEnglish, true, 1299, "EG 1299."},
      {Mode::Start, kPolish, true, 1000, "PG 1000."},
      {Mode::Uninstall, kEnglish, false, 2201, "EU1 2201"},
      {Mode::Uninstall, kPolish, true, 2000, "PUG 2000"},
      {Mode::Uninstall, kEnglish, true, 2302, "EUG 2302"},
  };
  for (const auto& c : cases) {
    h.launcher->SetMode(c.mode);
    h.launcher->SetLanguage(c.language);
    h.admin = c.admin;
    EXPECT_EQ(h.launcher->ErrorText(c.number), c.expected) << c.number;
  }
  h.launcher->SetMode(Mode::Start);
  h.launcher->SetLanguage(kEnglish);
  h.admin = false;
  // The title, id 57344, has not been loaded at this point, and a missing text appears as its id
  // in brackets.
  h.launcher->ReportError(1202);
  // Loading adds to the table: message 13 from the first catalogue is still found afterwards, now
  // under a proper title.
  Strings().LoadCatalogue("57344\tTarvex 3.0\n");
  h.launcher->ReportError(1203);
  EXPECT_THAT(h.ui.errors, ElementsAre("[Id=57344]|EO 1202", "Tarvex 3.0|E3 1203"));
}

// The mode gives the thousands, 1 for start and 2 for uninstall, the class the hundreds and the
// step the rest, so step 13 of class 1 becomes 1113. Without a class the step is dropped as well,
// leaving 2000.
TEST(ErrorNumber, ModeClassAndStep) {
  EXPECT_EQ(ErrorNumber(Mode::Start, 2, 6), 1206);
  EXPECT_EQ(ErrorNumber(Mode::Uninstall, 3, 9), 2309);
  EXPECT_EQ(ErrorNumber(Mode::Start, 1, 13), 1113);
  EXPECT_EQ(ErrorNumber(Mode::Uninstall, std::nullopt, 4), 2000);
}

// Surrounding blanks and line ends are ignored and case does not matter, but the whole word must
// match, so "yess" is refused. An empty answer, as left by end of input, means no.
TEST(TerminalPrompt, OnlyAnExplicitYesInEitherLanguage) {
  for (const char* yes : {"y", "Y", "yes", " YES ", "t", "Tak", "tak\n"}) {
    EXPECT_TRUE(TerminalStarterUi::IsYes(yes)) << yes;
  }
  for (const char* no : {"", "n", "no", "nie", "yess", "ok", "1"}) {
    EXPECT_FALSE(TerminalStarterUi::IsYes(no)) << no;
  }
}

}  // namespace
}  // namespace trvx::starter
