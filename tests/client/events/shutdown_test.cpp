// The shutdown sequence and the switch-off request's retries; the operating-system
// shutdown is a recording double.
#include "client/events/shutdown_sequence.h"

#include <algorithm>

#include "client/events/action_executor.h"
#include "tests/client/core/engine_test_util.h"

namespace trvx {
namespace {

using test::ReadLog;

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override { test::LoadEnglishTexts(); }
  test::ModelTempDir dir;
  test::TestHost host{dir.Path()};
};

TEST_F(ShutdownTest, SequenceRunsOnceForEveryEntry) {
  host.AddEntry("192.0.2.1", false);
  host.AddEntry("192.0.2.2", false);
  ShutdownSystem(host, false);
  ShutdownSystem(host, true);  // a second shutdown action coming due: nothing more
  EXPECT_EQ(host.shutdown.calls, (std::vector<bool>{false}));
  EXPECT_EQ(host.closeCount, 1);
  EXPECT_EQ(host.endCode, kIdCancel);
  const auto lines = ReadLog(host.log.LogPath());
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i].id, i + 1);
    EXPECT_EQ(lines[i].code, EVENT_SYSTEM_SHUTDOWN);
    EXPECT_EQ(lines[i].param, "guardian");
  }
  EXPECT_EQ(host.warnings, 2);  // "System is shutting down." on every entry
}

TEST_F(ShutdownTest, HostNameFallsBackToLocalhost) {
  host.hostName.clear();
  host.AddEntry("192.0.2.1", false);
  ShutdownSystem(host, true);
  EXPECT_EQ(ReadLog(host.log.LogPath())[0].param, "localhost");
}

TEST_F(ShutdownTest, ImmediateShutdownActionOfEventThreeStartsNoSecondSequence) {
  CUPSConfig& e = host.AddEntry("192.0.2.1", false);
  e.aEvents[EVENT_SYSTEM_SHUTDOWN].bShutdown = 1;
  e.aEvents[EVENT_SYSTEM_SHUTDOWN].nShutdownDelay = 0;
  e.aEvents[EVENT_SYSTEM_SHUTDOWN].bForced = 1;
  ShutdownSystem(host, false);
  EXPECT_EQ(host.shutdown.calls, (std::vector<bool>{false}));
}

TEST_F(ShutdownTest, UnansweredControlRequestGivesUpOnTheFourthTick) {
  CUPSConfig& e = host.AddEntry("127.0.0.1", true);
  e.nControlReq = MSG_CONTROL;
  e.bControlForced = 1;
  std::vector<bool> sends;
  for (int tick = 0; tick < 4; ++tick) sends.push_back(ControlRequestTick(host, e, 0));
  EXPECT_EQ(sends, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(e.nControlReq, 0);
  EXPECT_EQ(host.shutdown.calls, (std::vector<bool>{true}));
  const auto lines = ReadLog(host.log.LogPath());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].code, LOG_SWITCH_OFF_ERROR);
  EXPECT_EQ(lines[0].state, 9);
}

TEST_F(ShutdownTest, AnswerStartsTheShutdownAtOnce) {
  CUPSConfig& e = host.AddEntry("127.0.0.1", true);
  e.nControlReq = MSG_CONTROL;
  e.bControlForced = 0;
  EXPECT_TRUE(ControlRequestTick(host, e, 0));
  OnControlReply(host, e);
  EXPECT_EQ(e.nControlReq, 0);
  EXPECT_EQ(host.shutdown.calls, (std::vector<bool>{false}));
}

TEST(ExitWindowsNow, AsksOnceInEitherMode) {
  test::RecordingShutdown refusing;
  refusing.accept = false;
  EXPECT_FALSE(ExitWindowsNow(refusing, 1));
  EXPECT_FALSE(ExitWindowsNow(refusing, 2));
  EXPECT_EQ(refusing.calls, (std::vector<bool>{false, true}));
  test::RecordingShutdown accepting;
  EXPECT_TRUE(ExitWindowsNow(accepting, 2));
  EXPECT_EQ(accepting.calls.size(), 1u);
}

// The operating system refuses the shutdown (the command fails): the client must not end,
// or the computer runs on unwatched until the UPS switches it off.
TEST_F(ShutdownTest, RefusedShutdownKeepsTheClientAndIsForcedAgainAtAPace) {
  host.AddEntry("192.0.2.1", false);
  host.shutdown.accept = false;
  testing::internal::CaptureStderr();
  ShutdownSystem(host, false);
  EXPECT_EQ(host.closeCount, 0);
  EXPECT_EQ(host.endCode, 0);
  EXPECT_TRUE(host.PendingShutdown().pending);
  ShutdownSystem(host, true);  // another shutdown action: the sequence does not start again
  EXPECT_EQ(host.shutdown.calls, (std::vector<bool>{false}));

  // Two minutes and a half of refusals, a tick a second: forced every 10 s, reported at
  // most once a minute.
  for (int second = 1; second <= 150; ++second) {
    host.clock.AdvanceSeconds(1);
    ShutdownRetryTick(host);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(host.shutdown.calls.size(), 16u);  // the first and one every 10 s
  EXPECT_EQ(std::count(host.shutdown.calls.begin() + 1, host.shutdown.calls.end(), true), 15);
  size_t reports = 0;
  for (size_t at = err.find("shutdown failed"); at != std::string::npos;
       at = err.find("shutdown failed", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 3u) << err;  // at 0, 60 and 120 s
  EXPECT_EQ(host.closeCount, 0);
  EXPECT_EQ(host.endCode, 0);

  host.shutdown.accept = true;
  for (int second = 1; second <= 10; ++second) {
    host.clock.AdvanceSeconds(1);
    ShutdownRetryTick(host);
  }
  EXPECT_EQ(host.shutdown.calls.size(), 17u);
  EXPECT_EQ(host.closeCount, 1);
  EXPECT_EQ(host.endCode, kIdCancel);
  EXPECT_FALSE(host.PendingShutdown().pending);
  // Event 3 was logged once, for the one sequence.
  const auto lines = ReadLog(host.log.LogPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, EVENT_SYSTEM_SHUTDOWN);
}

// A shutdown command that takes its time (an inhibitor, a slow D-Bus): the client keeps
// its passes going and ends once the command has been taken on; refused, the pace of the
// forced retries counts from the command's end.
TEST_F(ShutdownTest, SlowShutdownCommandIsWaitedForOnThePasses) {
  host.AddEntry("192.0.2.1", false);
  host.shutdown.slow = true;
  host.shutdown.accept = false;
  testing::internal::CaptureStderr();
  ShutdownSystem(host, false);
  EXPECT_TRUE(host.PendingShutdown().running);
  EXPECT_EQ(host.closeCount, 0);
  for (int second = 1; second <= 20; ++second) {
    host.clock.AdvanceSeconds(1);
    ShutdownRetryTick(host);
  }
  EXPECT_EQ(host.shutdown.calls, (std::vector<bool>{false}));  // no second command meanwhile
  EXPECT_EQ(host.shutdown.polls, 20);
  EXPECT_EQ(host.closeCount, 0);

  host.shutdown.finished = true;  // refused after 20 s
  host.clock.AdvanceSeconds(1);
  ShutdownRetryTick(host);
  EXPECT_FALSE(host.PendingShutdown().running);
  EXPECT_TRUE(host.PendingShutdown().pending);
  for (int second = 1; second <= 9; ++second) {
    host.clock.AdvanceSeconds(1);
    ShutdownRetryTick(host);
  }
  EXPECT_EQ(host.shutdown.calls.size(), 1u);  // 10 s after the refusal, not after the start
  host.shutdown.accept = true;
  host.clock.AdvanceSeconds(1);
  ShutdownRetryTick(host);
  EXPECT_EQ(host.shutdown.calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(host.closeCount, 0);
  host.shutdown.finished = true;
  host.clock.AdvanceSeconds(1);
  ShutdownRetryTick(host);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(host.closeCount, 1);
  EXPECT_EQ(host.endCode, kIdCancel);
}

}  // namespace
}  // namespace trvx
