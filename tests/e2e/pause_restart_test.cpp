// The real programs with a simulated Q1 UPS and a shutdown command that only records itself:
// a client paused (SIGSTOP) in the countdown decides on what the UPS says after the pause,
// and a client killed and started again during a spell on battery, once or in a loop faster
// than the delay, keeps the shutdown time the spell set.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace trvx::e2e {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class PauseRestartTest : public EndToEndTest {
 protected:
  void TearDown() override {
    // A client left stopped by a failed assertion could not end.
    if (install.Client().Running()) ::kill(install.Client().Pid(), SIGCONT);
    EndToEndTest::TearDown();
  }
  // The mains fail; returns when the client has logged it.
  void MainsFail(Clock::time_point& loggedAt) {
    ASSERT_NO_FATAL_FAILURE(Ups("mains fail"));
    ASSERT_TRUE(install.WaitForEvent(1, 1, Deadline(seconds(15)))) << "no \"Mains failure\"";
    loggedAt = Clock::now();
  }
  void Signal(int sig) { ASSERT_EQ(::kill(install.Client().Pid(), sig), 0); }
  void Kill() {
    ASSERT_NO_FATAL_FAILURE(Signal(SIGKILL));
    ASSERT_TRUE(install.Client().WaitExit(Deadline(seconds(10))));
  }
  // The killed client's port is free again at once; anything else on it is no client of ours.
  void StartAgain() {
    ASSERT_TRUE(WaitFor([] { return PortsInUse().find("8882") == std::string::npos; },
                        Deadline(seconds(10))))
        << PortsInUse();
    ASSERT_TRUE(install.StartClient()) << "cannot start " << TrvxCPath();
  }

  // Client and server up with a shutdown delay of `delay` s and no switch-off, and the mains
  // failed at `failedAt`.
  void StartAndFailMains(ClientSettings& settings, int delay, Clock::time_point& failedAt) {
    settings.shutdownDelay = delay;
    settings.switchOff = false;
    ASSERT_NO_FATAL_FAILURE(StartAll(settings));
    ASSERT_NO_FATAL_FAILURE(MainsFail(failedAt));
  }
};

// Paused past its 10 s delay while the mains come back: on SIGCONT the client asks the UPS
// first, hears "mains present", and nothing shuts down.
TEST_F(PauseRestartTest, APauseThroughTheMainsReturnShutsNothingDown) {
  ClientSettings settings;
  Clock::time_point failedAt;
  ASSERT_NO_FATAL_FAILURE(StartAndFailMains(settings, 10, failedAt));
  ASSERT_NO_FATAL_FAILURE(Signal(SIGSTOP));
  std::this_thread::sleep_until(failedAt + seconds(settings.shutdownDelay + 2));
  ASSERT_NO_FATAL_FAILURE(Ups("mains return"));
  std::this_thread::sleep_for(seconds(3));  // the server's next polls of the UPS
  ASSERT_NO_FATAL_FAILURE(Signal(SIGCONT));
  ASSERT_TRUE(install.WaitForEvent(0, 1, Deadline(seconds(15)))) << "no \"Mains present\"";
  // A shutdown would follow the resumed passes within a few seconds.
  std::this_thread::sleep_for(seconds(6));
  EXPECT_TRUE(install.ShutdownCalls().empty()) << "a shutdown after the mains came back";
  EXPECT_TRUE(install.Client().Running());
  EXPECT_EQ(install.EventCodes(), (std::vector<int>{5, 1, 0}));
}

// Paused past its delay with the mains still gone: the shutdown follows the first answer
// after the pause.
TEST_F(PauseRestartTest, APauseThroughTheDelayShutsDownOnTheFirstAnswerAfterIt) {
  ClientSettings settings;
  Clock::time_point failedAt;
  ASSERT_NO_FATAL_FAILURE(StartAndFailMains(settings, 10, failedAt));
  ASSERT_NO_FATAL_FAILURE(Signal(SIGSTOP));
  std::this_thread::sleep_until(failedAt + seconds(settings.shutdownDelay + 5));
  EXPECT_TRUE(install.ShutdownCalls().empty());
  const Clock::time_point resumedAt = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Signal(SIGCONT));
  ASSERT_TRUE(WaitFor([&] { return !install.ShutdownCalls().empty(); }, Deadline(seconds(15))))
      << "no shutdown after the pause";
  std::printf("shutdown %lld ms after the client went on\n", MsSince(resumedAt));
  ASSERT_TRUE(install.Client().WaitExit(Deadline(seconds(30))));
  EXPECT_EQ(install.ShutdownCalls(), (std::vector<std::string>{"shutdown --forced"}));
  EXPECT_EQ(install.EventCodes(), (std::vector<int>{5, 1, 3, 6}));
}

// Killed 10 s into a 30 s delay and started again 5 s later: the shutdown comes 30 s after
// the failure, not a whole delay after the new start's first poll (some 54 s).
TEST_F(PauseRestartTest, AClientKilledAndStartedAgainKeepsTheShutdownTime) {
  ClientSettings settings;
  Clock::time_point failedAt;
  ASSERT_NO_FATAL_FAILURE(StartAndFailMains(settings, 30, failedAt));
  std::this_thread::sleep_until(failedAt + seconds(10));
  ASSERT_NO_FATAL_FAILURE(Kill());
  std::this_thread::sleep_until(failedAt + seconds(15));
  ASSERT_NO_FATAL_FAILURE(StartAgain());
  ASSERT_TRUE(WaitFor([&] { return !install.ShutdownCalls().empty(); }, Deadline(seconds(90))))
      << "no shutdown";
  const long long after = MsSince(failedAt);
  std::printf("shutdown %lld ms after the mains failure was logged\n", after);
  EXPECT_GE(after, 28'000);
  EXPECT_LE(after, 40'000) << "the restart counted the delay anew";
  EXPECT_NE(install.Client().Errors().find("the spell on battery that began"), std::string::npos);
  ASSERT_TRUE(install.Client().WaitExit(Deadline(seconds(30))));
  EXPECT_EQ(install.EventCodes(), (std::vector<int>{5, 1, 5, 1, 3, 6}));
}

// A client that dies every 12 s, sooner than its 30 s delay could ever run out after a
// start: the spell outlives each of them, and one of them shuts down.
TEST_F(PauseRestartTest, ACrashLoopFasterThanTheDelayStillShutsDown) {
  ClientSettings settings;
  Clock::time_point failedAt;
  ASSERT_NO_FATAL_FAILURE(StartAndFailMains(settings, 30, failedAt));
  int starts = 1;
  while (install.ShutdownCalls().empty() && MsSince(failedAt) < 120'000) {
    if (WaitFor([&] { return !install.ShutdownCalls().empty(); }, seconds(12))) break;
    ASSERT_NO_FATAL_FAILURE(Kill());
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    ++starts;
  }
  ASSERT_FALSE(install.ShutdownCalls().empty()) << "no shutdown in " << starts << " starts";
  std::printf("shutdown %lld ms after the mains failure, in start %d\n", MsSince(failedAt), starts);
  EXPECT_GE(starts, 2);
  EXPECT_LE(MsSince(failedAt), 60'000);
  ASSERT_TRUE(install.Client().WaitExit(Deadline(seconds(30))));
  EXPECT_EQ(install.ShutdownCalls(), (std::vector<std::string>{"shutdown --forced"}));
}

}  // namespace
}  // namespace trvx::e2e
