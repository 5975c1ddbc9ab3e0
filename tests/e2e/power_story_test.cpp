// The whole chain on the protocol's real ports: a simulated Q1 UPS behind COM5, TrvxS, and
// TrvxC -foreground with a shutdown command that only records itself. The mains fail and
// return (the countdown stops, nothing shuts down), fail again and the battery runs low: the
// client asks the server to switch the UPS off, shuts the computer down once, forced, and
// ends; the UPS switches its output off.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace trvx::e2e {
namespace {

constexpr const char* kCountdownWarning = "Mains failure. System will be shut down in:";

std::string HostName() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string("localhost");
}

using PowerStoryTest = EndToEndTest;

TEST_F(PowerStoryTest, MainsFailReturnFailAgainThenBatteryLowSwitchesTheUpsOffAndShutsDownOnce) {
  ClientSettings settings;
  settings.firstWarn = 2;
  settings.warnPeriod = 3;
  settings.shutdownDelay = 20;
  settings.switchOff = true;
  ASSERT_NO_FATAL_FAILURE(StartAll(settings));

  // Mains failure: logged, warned after 2 s and every 3 s, counting down.
  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  const auto failedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(install.WaitForEvent(1, 1, Deadline(seconds(15)))) << "no \"Mains failure\"";
  ASSERT_TRUE(WaitFor([&] { return install.ClientWarnings(kCountdownWarning).size() >= 2; },
                      Deadline(seconds(15))))
      << "no repeated countdown warning";
  {
    const auto warnings = install.ClientWarnings(kCountdownWarning);
    EXPECT_NE(warnings[0].find("Server room [127.0.0.1]: "), std::string::npos) << warnings[0];
    const int first = WarningSeconds(warnings[0]);
    const int second = WarningSeconds(warnings[1]);
    EXPECT_LE(first, settings.shutdownDelay - settings.firstWarn) << warnings[0];
    EXPECT_GT(first, second) << "the warnings do not count down";
    EXPECT_GE(second, 0);
  }

  // The mains return well before the 20 s run out: "Mains present" replaces the failure.
  ASSERT_NO_FATAL_FAILURE(Ups("mains return"));
  ASSERT_TRUE(install.WaitForEvent(0, 1, Deadline(seconds(15)))) << "no \"Mains present\"";
  const size_t warningsAtReturn = install.ClientWarnings(kCountdownWarning).size();
  // Nothing to wait for here but the absence of the shutdown: past the moment the cancelled
  // countdown would have ended, with a margin of several passes.
  std::this_thread::sleep_until(failedAt + seconds(settings.shutdownDelay + 5));
  EXPECT_TRUE(install.ShutdownCalls().empty()) << "the countdown went on after the mains returned";
  EXPECT_TRUE(install.Client().Running());
  EXPECT_EQ(install.ClientWarnings(kCountdownWarning).size(), warningsAtReturn)
      << "countdown warnings go on after the mains returned";
  EXPECT_EQ(install.EventCodes(), (std::vector<int>{5, 1, 0}));

  // Again, and now the battery runs low: the battery-discharged event shuts down at once,
  // through the server, since the UPS is local.
  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  ASSERT_TRUE(install.WaitForEvent(1, 2, Deadline(seconds(15))));
  ASSERT_NO_FATAL_FAILURE(Ups("battery low"));
  ASSERT_TRUE(install.WaitForEvent(2, 1, Deadline(seconds(15)))) << "no \"Battery discharged\"";
  ASSERT_TRUE(install.Client().WaitExit(Deadline(seconds(30)))) << "the client did not end";
  EXPECT_EQ(install.Client().ExitCode(), 0);

  // The switch-off reached the UPS: "S01\r" and nothing else. The driver repeats it three
  // times against lost bytes, which keeps the server busy for a few seconds; the client sends
  // its request again on each pass until the answer comes, so up to three requests may each
  // be carried out.
  const std::vector<std::string> requests = install.Ups().Requests();
  const auto switchOffs = std::count(requests.begin(), requests.end(), std::string("S01\r"));
  EXPECT_GE(switchOffs, 1) << "the UPS was never told to switch off";
  EXPECT_LE(switchOffs, 9);
  for (const std::string& r : requests) {
    if (!r.empty() && (r[0] == 'S' || r[0] == 'C')) {
      EXPECT_EQ(r, "S01\r");
    }
  }
  EXPECT_TRUE(install.Ups().WaitForLog("event: output off", Deadline(seconds(20))))
      << "the UPS did not switch its output off";

  // The operating system was shut down exactly once, the forced way.
  EXPECT_EQ(install.ShutdownCalls(), (std::vector<std::string>{"shutdown --forced"}));

  // The events log, line by line.
  bool wellFormed = false;
  std::string raw;
  const std::vector<LogLine> lines = ReadEventsLog(install.ClientLogPath(), &wellFormed, &raw);
  EXPECT_TRUE(wellFormed) << raw;
  ASSERT_EQ(Codes(lines), (std::vector<int>{5, 1, 0, 1, 2, 3, 6}));
  const int states[] = {9, 1, 0, 1, 2, 9, 9};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(lines[i].id, "00000001");
    EXPECT_EQ(lines[i].state, states[i]);
    EXPECT_FALSE(lines[i].date.empty());
    EXPECT_EQ(lines[i].param, lines[i].code == 3 ? HostName() : "");
    // The location arrives with the server's first answer, after the startup line.
    if (i > 0) {
      EXPECT_EQ(lines[i].name, "Server room [127.0.0.1]");
    }
  }
  EXPECT_EQ(lines[0].name, "[127.0.0.1]");

  // The server shows every client the switch-off countdown it started for the UPS.
  const Bytes status = install.WaitForServerStatus(Deadline(seconds(15)));
  ASSERT_EQ(status.size(), 27u) << "the server stopped answering after the switch-off";
  const int32_t countdown = ParseStatus(status).lSwitchOffCountdown;
  EXPECT_GE(countdown, 0);
  EXPECT_LE(countdown, 60);

  // The server itself keeps running and ends cleanly.
  EXPECT_TRUE(install.Server().Running());
  install.Server().Stop();
  EXPECT_EQ(install.Server().ExitCode(), 0);
}

// The UPS stays on battery while its link pauses 7 s at a time: the client sees mains
// failure and communication loss on battery in turn, and the shutdown still comes when the
// first failure set it.
TEST_F(PowerStoryTest, AFlakyLinkOnBatteryDoesNotPutTheShutdownOff) {
  ClientSettings settings;
  settings.shutdownDelay = 30;
  settings.switchOff = false;
  ASSERT_NO_FATAL_FAILURE(StartAll(settings));
  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  ASSERT_TRUE(install.WaitForEvent(1, 1, Deadline(seconds(15)))) << "no \"Mains failure\"";
  const auto failedAt = std::chrono::steady_clock::now();
  // Two pauses, each long enough for the loss to be seen and ended well before the 30 s.
  for (int pause = 1; pause <= 2; ++pause) {
    std::this_thread::sleep_for(seconds(3));
    ASSERT_NO_FATAL_FAILURE(Ups("pause 7"));
    ASSERT_TRUE(install.WaitForEvent(7, static_cast<size_t>(pause), Deadline(seconds(15))))
        << "no \"Communication loss on battery\" in pause " << pause;
    ASSERT_TRUE(install.WaitForEvent(1, static_cast<size_t>(pause) + 1, Deadline(seconds(15))))
        << "the link did not come back after pause " << pause;
  }
  ASSERT_TRUE(WaitFor([&] { return !install.ShutdownCalls().empty(); }, Deadline(seconds(60))))
      << "no shutdown";
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - failedAt);
  // Due 30 s after the failure was logged; then the local UPS's server is asked first (the
  // request leaves on the next pass), and the log is polled. Each flap that restarted the
  // count would have put it off by some 10 to 20 s.
  std::printf("shutdown %lld ms after the mains failure was logged\n",
              static_cast<long long>(after.count()));
  EXPECT_GE(after.count(), 28'000);
  EXPECT_LE(after.count(), 35'000) << "the flaps put the shutdown off";
  ASSERT_TRUE(install.Client().WaitExit(Deadline(seconds(30)))) << "the client did not end";
  const std::vector<int> codes = install.EventCodes();
  EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 5), (std::vector<int>{5, 1, 7, 1, 7}));
}

TEST_F(PowerStoryTest, AUpsThatCannotRestartByItselfRefusesTheSwitchOffAndTheShutdownFollows) {
  // Automatic restart asked of a Q1 UPS, which has none: the server refuses the request and
  // stays silent, the client gives up after three sends, logs the switch-off error and shuts
  // down all the same.
  ClientSettings settings;
  settings.switchOff = true;
  settings.autoStart = true;
  ASSERT_NO_FATAL_FAILURE(StartAll(settings));

  ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
  ASSERT_TRUE(install.WaitForEvent(1, 1, Deadline(seconds(15)))) << "no \"Mains failure\"";
  ASSERT_NO_FATAL_FAILURE(Ups("battery low"));
  ASSERT_TRUE(install.WaitForEvent(2, 1, Deadline(seconds(15)))) << "no \"Battery discharged\"";
  ASSERT_TRUE(install.Client().WaitExit(Deadline(seconds(30)))) << "the client did not end";
  EXPECT_EQ(install.Client().ExitCode(), 0);

  EXPECT_EQ(install.ShutdownCalls(), (std::vector<std::string>{"shutdown --forced"}));
  for (const std::string& r : install.Ups().Requests()) {
    EXPECT_NE(r[0], 'S') << "the UPS was told to switch off: " << r;
  }
  bool wellFormed = false;
  std::string raw;
  const std::vector<LogLine> lines = ReadEventsLog(install.ClientLogPath(), &wellFormed, &raw);
  EXPECT_TRUE(wellFormed) << raw;
  ASSERT_EQ(Codes(lines), (std::vector<int>{5, 1, 2, 16, 3, 6}));
  const int states[] = {9, 1, 2, 9, 9, 9};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(lines[i].state, states[i]);
  }
  EXPECT_EQ(lines[3].param, "");

  // No switch-off was armed, so the server shows no countdown.
  const Bytes status = install.WaitForServerStatus(Deadline(seconds(15)));
  ASSERT_EQ(status.size(), 27u);
  EXPECT_EQ(ParseStatus(status).lSwitchOffCountdown, -1);
  EXPECT_EQ(ParseStatus(status).nStatus, 1);
  EXPECT_EQ(ParseStatus(status).nBatteryLow, 1);
}

}  // namespace
}  // namespace trvx::e2e
