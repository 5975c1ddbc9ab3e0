#include "starter/core/run_starter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/file_util.h"
#include "tests/starter/starter_harness.h"

namespace trvx::starter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::StarterHarness;

// Records which sequence ran with which class and returns a chosen step code.
class FakeSequences : public StarterSequences {
 public:
  // The step code both sequences return: 0 counts as success, another value ends up in the error
  // number.
  int result = 0;
  std::vector<std::string> runs;
  int StartSequence(int cls) override {
    runs.push_back("start " + std::to_string(cls));
    return result;
  }
  int UninstallSequence(int cls) override {
    runs.push_back("uninstall " + std::to_string(cls));
    return result;
  }
};

StarterProfile Profile() {
  StarterProfile p;
  p.pathValue = "sUpsTestPath";
  p.languageValue = "dwTestLanguage";
  // The path is relative while the tests write the file into the harness folder, so it is found
  // only when that folder is the current one. The harness restores the old current folder at its
  // end.
  p.configFile = "./Test.cfg";
  p.questionPolish = 57345;
  p.questionEnglish = 57346;
  // Each row lists step codes and then the message numbers for them. In English, step 6 without
  // administrator rights selects 101, and the row with the empty list serves codes no other row
  // names, as with 102 for an unknown platform.
  p.startMessages = {{{6}, 100, 101, 110, 111}, {{}, 102, 102, 112, 112}};
  p.uninstallMessages = {{{9}, 200, 201, 210, 211}, {{}, 202, 202, 212, 212}};
  return p;
}

class RunStarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One entry a line: number, tab, text. Numbers from Profile that are absent here, such as 110,
    // belong to messages no test in this group expects.
    Strings().LoadCatalogue(
        "57344\tTarvex 3.0\n57345\tPytanie?\n57346\tQuestion?\n100\tinstall %d\n"
        "101\tinstall %d, not admin\n102\tgeneric %d\n200\tremove %d\n202\tgeneric u %d\n"
        "57402\tUżycie\n57403\tUsage\n57404\tpotrzebny root: %s\n57405\tneeds root: %s\n");
    StarterHarness::SetClass(2);
  }
  // Comparing the whole file also reveals added keys and values, which a look at single settings
  // would miss.
  std::string RegistryBytes() {
    std::string bytes;
    platform::ReadFile(h.registryPath, bytes);
    return bytes;
  }
  StarterHarness h{Profile()};
  FakeSequences seq;
};

TEST_F(RunStarterTest, AnythingButAnExactSwitchChangesNothingAndShowsTheUsage) {
  const std::string before = RegistryBytes();
  // Near misses of the real switches: wrong letter case, a trailing space, an extra argument, a
  // different or missing first character, a lost letter and no argument at all.
  const std::vector<std::vector<std::string>> lines{{"/Install"},      {"/start "},     {},
                                                    {"/start", "now"}, {"/uninstall "}, {"-start"},
                                                    {"/instal"},       {"install"}};
  for (const auto& args : lines) {
    const RunResult r = RunStarter(args, *h.launcher, seq);
    EXPECT_EQ(r.outcome, RunResult::Ignored);
    EXPECT_EQ(ExitStatus(r), 2);
  }
  // One usage text is expected for each of the eight lines. No Test.cfg exists yet, so the text is
  // the Polish one, and it reaches the UI in code page 1250, not in UTF-8.
  EXPECT_EQ(h.ui.usages, std::vector<std::string>(lines.size(), Utf8ToCp1250("Użycie")));
  // In the program's language, like every other text of the starter.
  std::ofstream(h.folder + "Test.cfg", std::ios::binary) << std::string("\x01\x00\x00\x00", 4);
  h.ui.usages.clear();
  RunStarter({"/instal"}, *h.launcher, seq);
  EXPECT_THAT(h.ui.usages, ElementsAre("Usage"));
  EXPECT_THAT(seq.runs, IsEmpty());
  EXPECT_THAT(h.ui.questions, IsEmpty());
  EXPECT_THAT(h.ui.errors, IsEmpty());
  EXPECT_THAT(h.services.Calls(), IsEmpty());
  EXPECT_THAT(h.started, IsEmpty());
  EXPECT_EQ(RegistryBytes(), before);
}

TEST_F(RunStarterTest, InstallAnsweredNoChangesNothing) {
  h.ui.answer = false;
  const std::string before = RegistryBytes();
  EXPECT_EQ(RunStarter({"/install"}, *h.launcher, seq).outcome, RunResult::Declined);
  // Without Test.cfg the question is the Polish one. The recording UI joins caption and question
  // with a bar.
  EXPECT_THAT(h.ui.questions, ElementsAre("Tarvex 3.0|Pytanie?"));
  EXPECT_THAT(seq.runs, IsEmpty());
  EXPECT_THAT(h.ui.errors, IsEmpty());
  EXPECT_THAT(h.services.Calls(), IsEmpty());
  EXPECT_EQ(RegistryBytes(), before);
}

TEST_F(RunStarterTest, InstallAsksInTheProgramsLanguageThenStarts) {
  // The length of 4 is needed because a string built from the literal alone would end at the first
  // zero byte. With this file in place the texts come in English.
  std::ofstream(h.folder + "Test.cfg", std::ios::binary) << std::string("\x01\x00\x00\x00", 4);
  auto r = RunStarter({"/install"}, *h.launcher, seq);
  EXPECT_EQ(r.outcome, RunResult::Succeeded);
  EXPECT_THAT(h.ui.questions, ElementsAre("Tarvex 3.0|Question?"));
  EXPECT_THAT(seq.runs, ElementsAre("start 2"));
  EXPECT_THAT(h.ui.errors, IsEmpty());
}

// The class changes between two runs of the same launcher, so the platform has to be looked up at
// each run and not remembered from construction.
TEST_F(RunStarterTest, StartAndUninstallDoNotAsk) {
  StarterHarness::SetClass(3);
  EXPECT_EQ(RunStarter({"/start"}, *h.launcher, seq).outcome, RunResult::Succeeded);
  StarterHarness::SetClass(1);
  EXPECT_EQ(RunStarter({"/uninstall"}, *h.launcher, seq).outcome, RunResult::Succeeded);
  EXPECT_THAT(seq.runs, ElementsAre("start 3", "uninstall 1"));
  EXPECT_THAT(h.ui.questions, IsEmpty());
}

TEST_F(RunStarterTest, AFailingStepShowsOneMessageWithItsNumber) {
  seq.result = 6;
  h.admin = false;
  std::ofstream(h.folder + "Test.cfg", std::ios::binary) << std::string("\x01\x00\x00\x00", 4);
  auto r = RunStarter({"/start"}, *h.launcher, seq);
  EXPECT_EQ(r.outcome, RunResult::Failed);
  // The number is built from command, class and step: 1000 for a start, 200 for class 2 and 6 for
  // the step.
  EXPECT_EQ(r.errorNumber, 1206);
  EXPECT_THAT(h.ui.errors, ElementsAre("Tarvex 3.0|install 1206, not admin"));

  StarterHarness::SetClass(3);
  seq.result = 9;
  h.admin = true;
  // The UI keeps adding to its list, so the first message is dropped before the second failure is
  // checked.
  h.ui.errors.clear();
  r = RunStarter({"/uninstall"}, *h.launcher, seq);
  // An uninstall counts from 2000: with 300 for class 3 and step 9 this gives 2309.
  EXPECT_EQ(r.errorNumber, 2309);
  EXPECT_THAT(h.ui.errors, ElementsAre("Tarvex 3.0|remove 2309"));
}

TEST_F(RunStarterTest, WithoutRootInstallAndUninstallSayRootIsNeededBeforeAnything) {
  // Both conditions are needed for the refusal. The last part of the test leaves the user without
  // root but makes the manager available, and the uninstall then succeeds.
  h.rootUser = false;
  h.services.SetAvailable(false);
  const std::string before = RegistryBytes();
  RunResult r = RunStarter({"/install"}, *h.launcher, seq);
  EXPECT_EQ(r.outcome, RunResult::NeedsRoot);
  // A refusal for missing rights exits with 1, which keeps it apart from the 2 of a mistyped
  // command line.
  EXPECT_EQ(ExitStatus(r), 1);
  std::ofstream(h.folder + "Test.cfg", std::ios::binary) << std::string("\x01\x00\x00\x00", 4);
  r = RunStarter({"/uninstall"}, *h.launcher, seq);
  EXPECT_EQ(r.outcome, RunResult::NeedsRoot);
  EXPECT_THAT(h.ui.errors, ElementsAre("Tarvex 3.0|potrzebny root: /install",
                                       "Tarvex 3.0|needs root: /uninstall"));
  EXPECT_THAT(h.ui.questions, IsEmpty());  // nobody is asked to start what cannot start
  EXPECT_THAT(seq.runs, IsEmpty());
  EXPECT_EQ(h.Pauses(Launcher::kRetryPause), 0);  // no retries before the message
  EXPECT_EQ(RegistryBytes(), before);

  // A manager that lets this user write its units (a staged unit folder) is enough.
  h.services.SetAvailable(true);
  h.ui.errors.clear();
  EXPECT_EQ(RunStarter({"/uninstall"}, *h.launcher, seq).outcome, RunResult::Succeeded);
  EXPECT_THAT(h.ui.errors, IsEmpty());
}

TEST_F(RunStarterTest, AnUnknownPlatformReportsTheBareModeNumber) {
  StarterHarness::SetClass(0);
  std::ofstream(h.folder + "Test.cfg", std::ios::binary) << std::string("\x01\x00\x00\x00", 4);
  auto r = RunStarter({"/start"}, *h.launcher, seq);
  // Class 0 and no step add nothing to the base, so the number stays 1000 for a start and 2000 for
  // an uninstall, and neither sequence is entered.
  EXPECT_EQ(r.errorNumber, 1000);
  r = RunStarter({"/uninstall"}, *h.launcher, seq);
  EXPECT_EQ(r.errorNumber, 2000);
  EXPECT_THAT(seq.runs, IsEmpty());
  EXPECT_THAT(h.ui.errors, ElementsAre("Tarvex 3.0|generic 1000", "Tarvex 3.0|generic u 2000"));
}

}  // namespace
}  // namespace trvx::starter
