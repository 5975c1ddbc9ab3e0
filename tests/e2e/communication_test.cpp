// Communication lost and found again, seen by the client through the real chain: the server
// restarted, or the UPS falling silent so that the server stops answering. Before the
// loss, a mains failure (and, on mains, its return) shows that the client follows the UPS.
// After it the first status raises the event of the state it shows: "Mains present" after
// a loss on mains, "Mains failure" again after a loss on battery.
#include "tests/e2e/e2e_fixture.h"

namespace trvx::e2e {
namespace {

enum class Loss { kServerRestart, kSilentUps };

struct Case {
  const char* name;
  Loss loss;
  bool onBattery;          // the mains are off while communication is lost
  std::vector<int> codes;  // the whole events log, startup to program shutdown
  std::vector<int> states;
};

class CommunicationTest : public EndToEndTest, public ::testing::WithParamInterface<Case> {
 protected:
  void Lose(Loss loss) {
    if (loss == Loss::kServerRestart) {
      install.Server().Stop();
      ASSERT_FALSE(install.Server().Running());
      EXPECT_EQ(install.Server().ExitCode(), 0) << "the server did not end cleanly on SIGTERM";
    } else {
      ASSERT_NO_FATAL_FAILURE(Ups("silent on"));
    }
  }
  void Restore(Loss loss) {
    if (loss == Loss::kServerRestart) {
      ASSERT_TRUE(install.StartServer());
    } else {
      ASSERT_NO_FATAL_FAILURE(Ups("silent off"));
    }
  }
};

TEST_P(CommunicationTest, LossIsLoggedAndTheNextStatusRaisesItsEvent) {
  const Case& c = GetParam();
  ClientSettings settings;
  settings.shutdownDelay = 600;  // no shutdown may come due within the test
  settings.warnPeriod = 60;
  ASSERT_NO_FATAL_FAILURE(StartAll(settings));

  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  ASSERT_TRUE(install.WaitForEvent(1, 1, Deadline(seconds(15)))) << "no \"Mains failure\"";
  if (!c.onBattery) {
    ASSERT_NO_FATAL_FAILURE(Ups("mains return"));
    ASSERT_TRUE(install.WaitForEvent(0, 1, Deadline(seconds(15)))) << "no \"Mains present\"";
  }

  // The client declares the loss on its fourth pass without an answer.
  const int lossCode = c.onBattery ? 7 : 4;
  ASSERT_NO_FATAL_FAILURE(Lose(c.loss));
  ASSERT_TRUE(install.WaitForEvent(lossCode, 1, Deadline(seconds(20))))
      << "no communication loss logged";
  if (c.loss == Loss::kSilentUps) {
    // Only the UPS fell silent: the server is up, knows it has lost the UPS, and has stopped
    // answering, which is all the client can see.
    EXPECT_TRUE(install.Server().Running());
    EXPECT_TRUE(WaitFor(
        [&] {
          return install.Server().Errors().find("Tarvex Server 3.0 - No communication") !=
                 std::string::npos;
        },
        Deadline(seconds(5))));
  }

  // Communication returns: the status it brings raises its event.
  const int backCode = c.onBattery ? 1 : 0;
  ASSERT_NO_FATAL_FAILURE(Restore(c.loss));
  ASSERT_TRUE(install.WaitForEvent(backCode, 2, Deadline(seconds(60))))
      << "the return of communication raised no event";

  // The client ends on SIGTERM through its exit sequence.
  ASSERT_TRUE(install.Client().Running());
  install.Client().Stop();
  EXPECT_EQ(install.Client().ExitCode(), 0);
  EXPECT_TRUE(install.ShutdownCalls().empty());

  bool wellFormed = false;
  std::string raw;
  const std::vector<LogLine> lines = ReadEventsLog(install.ClientLogPath(), &wellFormed, &raw);
  EXPECT_TRUE(wellFormed) << raw;
  ASSERT_EQ(Codes(lines), c.codes);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(lines[i].id, "00000001");
    EXPECT_EQ(lines[i].state, c.states[i]);
    EXPECT_EQ(lines[i].param, "");
    // The location stays known through the loss; only the startup line comes before it.
    EXPECT_EQ(lines[i].name, i == 0 ? "[127.0.0.1]" : "Server room [127.0.0.1]");
  }
}

INSTANTIATE_TEST_SUITE_P(
    , CommunicationTest,
    ::testing::Values(
        Case{"ServerRestartOnMains",
             Loss::kServerRestart,
             false,
             {5, 1, 0, 4, 0, 6},
             {9, 1, 0, 8, 0, 9}},
        Case{
            "ServerRestartOnBattery", Loss::kServerRestart, true, {5, 1, 7, 1, 6}, {9, 1, 8, 1, 9}},
        Case{"SilentUpsOnMains", Loss::kSilentUps, false, {5, 1, 0, 4, 0, 6}, {9, 1, 0, 8, 0, 9}},
        Case{"SilentUpsOnBattery", Loss::kSilentUps, true, {5, 1, 7, 1, 6}, {9, 1, 8, 1, 9}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trvx::e2e
