// The polling thread: probing, the one-second loop, the mailbox and the communication rule,
// with upsim on a pseudo-terminal behind "COM5" and a line double where lines are needed.
#include "server/link/polling_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/server/link/link_test_support.h"
#include "tools/upsim/upsim_process.h"

namespace trvx {
namespace {

using namespace std::chrono_literals;
using test::FakeLines;
using test::FakeSerialDevice;
using test::StateRecorder;
using test::WaitUntil;

size_t CountOf(const std::vector<std::string>& v, const std::string& item) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), item));
}

TEST(PollingThread, SubmitWithoutThreadReturnsZeroAtOnce) {
  CPollingThread thread;
  EXPECT_FALSE(thread.Running());
  EXPECT_EQ(thread.Submit(kCmdSwitchOff, kSwitchOffFlagFile), 0u);
  thread.Stop();  // nothing to stop
}

// Nothing answers: every driver is tried in order, state 8 follows each full cycle.
TEST(PollingThread, NothingAttachedCyclesTheFourDrivers) {
  auto lines = std::make_shared<FakeLines>();
  lines->dcdFollowsDtr = false;  // no interface cable either
  LinkOptions options;
  options.timeoutPercent = 5;  // replies are not coming anyway
  options.opener = [lines](uint32_t port) -> std::unique_ptr<platform::SerialDevice> {
    EXPECT_EQ(port, 4u);
    return std::make_unique<FakeSerialDevice>(lines);
  };
  CUPSShared shared;
  StateRecorder states;
  CPollingThread thread(options);
  ASSERT_TRUE(thread.Start(shared, &states, 4, 0));
  EXPECT_TRUE(states.WaitFor([](const std::vector<uint8_t>& s) { return s.size() >= 2; }, 60s));
  thread.Stop();
  for (uint8_t s : states.States()) EXPECT_EQ(s, kStateNoComm);
  std::lock_guard<std::mutex> lock(lines->mutex);
  ASSERT_GE(lines->bauds.size(), 8u);
  // Caret 1200, Q1 2400, ESC 9600, signal lines 1200, and again from the start.
  EXPECT_EQ(std::vector<uint32_t>(lines->bauds.begin(), lines->bauds.begin() + 8),
            (std::vector<uint32_t>{1200, 2400, 9600, 1200, 1200, 2400, 9600, 1200}));
  EXPECT_EQ(shared.Snapshot().bCommOK, 0u);
}

TEST(PollingThread, NoDeviceBehindThePort) {
  test::ScopedRegistry registry;  // an empty map
  CUPSShared shared;
  StateRecorder states;
  CPollingThread thread;
  ASSERT_TRUE(thread.Start(shared, &states, 250, 0));
  EXPECT_TRUE(states.WaitForState(kStateNoComm, 30s));
  EXPECT_EQ(thread.Submit(kCmdSwitchOff, kSwitchOffFlagFile), 0u);
  thread.Stop();
  EXPECT_FALSE(thread.Running());
  EXPECT_EQ(shared.nThreadState, kThreadNotRunning);
}

class PollingWithUps : public ::testing::Test {
 protected:
  void StartUps(std::vector<std::string> args) {
    std::string error;
    ASSERT_TRUE(ups_.Start(args, &error)) << error;
    ASSERT_TRUE(registry_.MapPort(5, ups_.PtyPath()));
  }
  size_t Count(const std::string& request) { return CountOf(ups_.Requests(), request); }
  // Whether `request` was received after the first `before` requests (the next poll may
  // already follow it).
  bool SentSince(size_t before, const std::string& request) {
    std::vector<std::string> all = ups_.Requests();
    return all.size() > before &&
           std::find(all.begin() + static_cast<long>(before), all.end(), request) != all.end();
  }

  test::ScopedRegistry registry_;
  upsim::UpsimProcess ups_;
  CUPSShared shared_;
  StateRecorder states_;
};

TEST_F(PollingWithUps, StopWhileProbingEndsWithinOneReplyTimeOut) {
  StartUps({"--protocol", "caret"});
  ASSERT_EQ(ups_.Send("silent on"), "ok silent on");
  CPollingThread thread;
  ASSERT_TRUE(thread.Start(shared_, &states_, 5, 0));
  ASSERT_TRUE(ups_.WaitForLog("^P003AP1"));  // the caret driver is waiting for its answer
  // Silent: Submit is refused without reaching the mailbox.
  EXPECT_EQ(thread.Submit(kCmdSwitchOff, kSwitchOffFlagFile), 0u);
  EXPECT_EQ(shared_.nCommand, kCmdNone);
  auto start = std::chrono::steady_clock::now();
  thread.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_EQ(shared_.nThreadState, kThreadNotRunning);
  EXPECT_TRUE(states_.States().empty());  // the first cycle never finished
}

// Another program holds the line: no communication and not one byte sent, until the line is
// free; then the UPS is found as usual.
TEST_F(PollingWithUps, AHeldLineIsNoCommunicationUntilItIsFree) {
  StartUps({"--protocol", "q1", "--time-factor", "60"});
  int error = 0;
  std::unique_ptr<platform::SerialDevice> holder =
      platform::OpenTermiosDevice(ups_.PtyPath(), &error);
  ASSERT_NE(holder, nullptr) << std::strerror(error);
  LinkOptions options;
  options.reopenPause = 200ms;
  CPollingThread thread(options);
  ASSERT_TRUE(thread.Start(shared_, &states_, 5, 0));
  ASSERT_TRUE(states_.WaitForState(kStateNoComm, 30s));
  std::this_thread::sleep_for(500ms);  // a few more attempts
  EXPECT_TRUE(ups_.Requests().empty());
  EXPECT_EQ(shared_.Snapshot().bCommOK, 0u);

  holder.reset();
  ASSERT_TRUE(states_.WaitForState(kStateNormal, 60s));
  EXPECT_EQ(shared_.Snapshot().bCommOK, 1u);
  thread.Stop();
}

// One protocol end to end: found by probing, polled every second, a power event reported,
// a switch-off carried out by the UPS.
struct EndToEnd {
  const char* protocol;
  const char* pollRequest;             // the request every poll starts with
  std::vector<std::string> switchOff;  // what the UPS receives for SwitchOff(false)
};

class PollingEndToEnd : public PollingWithUps, public ::testing::WithParamInterface<EndToEnd> {};

TEST_P(PollingEndToEnd, IdentifiesPollsAndSwitchesOff) {
  const EndToEnd& p = GetParam();
  StartUps({"--protocol", p.protocol, "--time-factor", "60"});
  CPollingThread thread;
  ASSERT_TRUE(thread.Start(shared_, &states_, 5, 0));
  ASSERT_TRUE(states_.WaitForState(kStateNormal, 60s));
  UPSStatusRecord r = shared_.Snapshot();
  EXPECT_EQ(r.bCommOK, 1u);
  EXPECT_EQ(r.nStatus, kStatusNormal);
  EXPECT_EQ(r.bCanSwitchOff, 1);
  EXPECT_NE(r.wInputVoltage, -1);

  // Kept current every second.
  size_t polls = Count(p.pollRequest);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Count(p.pollRequest) >= polls + 3; }, 20s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1500ms);  // three polls are two periods apart at least

  ASSERT_EQ(ups_.Send("mains fail"), "ok mains fail");
  ASSERT_TRUE(states_.WaitForState(kStateOnBattery, 20s));
  EXPECT_EQ(shared_.Snapshot().nStatus, kStatusOnBattery);
  ASSERT_EQ(ups_.Send("battery low"), "ok battery low");
  ASSERT_TRUE(states_.WaitForState(kStateBatteryLow, 20s));

  const size_t before = ups_.Requests().size();
  EXPECT_EQ(thread.Submit(kCmdSwitchOff, kSwitchOffFlagFile), 1u);
  // The commands went out back to back (a poll may precede them, and follows at once); the
  // last of them may still be on its way to the UPS when Submit returns.
  auto sentInOrder = [&] {
    std::vector<std::string> requests = ups_.Requests();
    if (requests.size() < before) return false;
    std::vector<std::string> since(requests.begin() + static_cast<long>(before), requests.end());
    return std::search(since.begin(), since.end(), p.switchOff.begin(), p.switchOff.end()) !=
           since.end();
  };
  EXPECT_TRUE(WaitUntil(sentInOrder, 10s)) << ups_.Log();
  ASSERT_TRUE(ups_.WaitForLog("event: output off", 30s));
  ASSERT_TRUE(states_.WaitForState(kStateOff, 20s));
  thread.Stop();
  EXPECT_EQ(shared_.nThreadState, kThreadNotRunning);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, PollingEndToEnd,
    ::testing::Values(EndToEnd{"caret", "^P003ST1", {"^S004ATR2", "^S004SDA2", "^S005PSD60"}},
                      EndToEnd{"q1", "Q1\r", {"S01\r", "S01\r", "S01\r"}},
                      EndToEnd{"esc", "\x1bV00\r", {"\x1bX01\r"}}),
    [](const ::testing::TestParamInfo<EndToEnd>& info) {
      return std::string(info.param.protocol);
    });

TEST_F(PollingWithUps, PollCutShortByACommandKeepsCommunication) {
  StartUps({"--protocol", "q1"});
  CPollingThread thread;
  ASSERT_TRUE(thread.Start(shared_, &states_, 5, 0));
  ASSERT_TRUE(states_.WaitForState(kStateNormal, 60s));
  ASSERT_EQ(ups_.Send("silent on"), "ok silent on");
  // Wait until a poll is waiting for an answer that will not come.
  size_t polls = Count("Q1\r");
  ASSERT_TRUE(WaitUntil([&] { return Count("Q1\r") > polls; }, 10s));
  size_t before = ups_.Requests().size();
  EXPECT_EQ(thread.Submit(kCmdSwitchOffAndRestart, 7200), 1u);
  EXPECT_EQ(shared_.Snapshot().bCommOK, 1u);
  EXPECT_TRUE(WaitUntil([&] { return SentSince(before, "S01R0120\r"); }, 10s));
  EXPECT_EQ(states_.States().back(), kStateNormal);
  // Polls that fail on their own do end the communication.
  ASSERT_TRUE(states_.WaitForState(kStateNoComm, 20s));
  EXPECT_EQ(shared_.Snapshot().bCommOK, 0u);
  EXPECT_EQ(thread.Submit(kCmdSwitchOff, kSwitchOffFlagFile), 0u);
  // The same driver keeps polling; an answer brings the communication back.
  ASSERT_EQ(ups_.Send("silent off"), "ok silent off");
  ASSERT_TRUE(states_.WaitForState(kStateNormal, 20s));
  EXPECT_EQ(shared_.Snapshot().bCommOK, 1u);
  EXPECT_EQ(Count("I\r"), 1u);  // never identified again
  thread.Stop();
}

TEST_F(PollingWithUps, SettingsCommandsReturnTheDriversResult) {
  StartUps({"--protocol", "caret"});
  CPollingThread thread;
  ASSERT_TRUE(thread.Start(shared_, &states_, 5, 0));
  ASSERT_TRUE(states_.WaitForState(kStateNormal, 60s));
  size_t before = ups_.Requests().size();
  EXPECT_EQ(thread.Submit(kCmdAutoRestartOn, -1), 1u);
  EXPECT_TRUE(SentSince(before, "^S004ATR1"));
  before = ups_.Requests().size();
  EXPECT_EQ(thread.Submit(kCmdSwitchOffAndRestart, 3600), 1u);
  EXPECT_TRUE(SentSince(before, "^S007STD3660"));
  EXPECT_EQ(thread.Submit(42, 0), 0u);  // no such command
  thread.Stop();
}

// The signal-line interface found by probing, with the main window's switch-off sequence.
TEST(PollingThread, SignalLineInterfaceEndToEnd) {
  auto lines = std::make_shared<FakeLines>();
  test::TempDir dir;
  LinkOptions options;
  options.timeoutPercent = 5;
  options.flagDir = dir.Path();
  options.opener = [lines](uint32_t) -> std::unique_ptr<platform::SerialDevice> {
    return std::make_unique<FakeSerialDevice>(lines);
  };
  CUPSShared shared;
  StateRecorder states;
  CPollingThread thread(options);
  ASSERT_TRUE(thread.Start(shared, &states, 3, 1));
  ASSERT_TRUE(states.WaitForState(kStateNormal, 30s));
  {
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->cts = false;
  }
  ASSERT_TRUE(states.WaitForState(kStateOnBattery, 20s));

  EXPECT_EQ(thread.Submit(kCmdSwitchOffRestart, kSwitchOffFlagFile), 0u);
  EXPECT_EQ(thread.Submit(kCmdSwitchOff, kSwitchOffByTimer), 1u);
  EXPECT_TRUE(shared.SwitchOffPending());
  EXPECT_EQ(thread.Submit(kCmdSwitchOff, kSwitchOffSignal), 1u);
  ASSERT_TRUE(states.WaitForState(kStateOff, 20s));
  {
    std::lock_guard<std::mutex> lock(lines->mutex);
    EXPECT_EQ(lines->sets.back(), std::make_pair(true, false));
  }
  EXPECT_EQ(thread.Submit(kCmdSwitchOff, kSwitchOffRelease), 1u);
  EXPECT_FALSE(shared.SwitchOffPending());
  ASSERT_TRUE(states.WaitForState(kStateOnBattery, 20s));
  EXPECT_EQ(thread.Submit(kCmdSwitchOff, kSwitchOffFlagFile), 1u);
  std::ifstream in(dir.File("TurnOff.flg"));
  std::string content;
  in >> content;
  EXPECT_EQ(content, "31");
  thread.Stop();
  std::lock_guard<std::mutex> lock(lines->mutex);
  EXPECT_EQ(lines->sets.back(), std::make_pair(false, true));  // normal levels at the end
}

}  // namespace
}  // namespace trvx
