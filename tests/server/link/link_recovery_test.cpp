// A line that carries more than the answer to the request just sent, and a device that goes
// away under the server. Each data driver over a pseudo-terminal the test plays itself: late
// answers waiting on the line are never taken for the answer, and an answer whose shape does
// not fit the request is no answer. The polling thread over upsim killed and started again
// behind the same path, and over a signal-line double whose device is pulled and plugged in
// again: the port is opened again and the UPS identified again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>

#include "server/link/polling_thread.h"
#include "server/link/ups_caret_driver.h"
#include "server/link/ups_esc_driver.h"
#include "server/link/ups_q1_driver.h"
#include "tests/server/link/link_test_support.h"
#include "tools/upsim/upsim_process.h"

namespace trvx {
namespace {

using namespace std::chrono_literals;
using test::FakeLines;
using test::FakeSerialDevice;
using test::ScriptedLine;
using test::StateRecorder;
using test::WaitUntil;

enum class Kind { kCaret, kQ1, kEsc };

std::string CaretData(const std::string& data) {
  char head[8];
  std::snprintf(head, sizeof head, "^D%03zu", data.size());
  return head + data;
}

std::string EscStatus(char bits) { return std::string("\x1bS6000") + bits + "010\r"; }

std::string EscMeasures(int input) {
  char cols[64];
  std::snprintf(cols, sizeof cols, "%4d%4d%4d%4d%4d%4d%4d%4d", input, 230, 27, 27, 31, 0, 45, 120);
  std::string c = cols;
  c.resize(43, ' ');
  return "\x1bV" + c + "\r";
}

const std::string kQ1Normal = "(230.4 229.9 231.0 045 50.0 2.27 25.0 00000000\r";
const std::string kQ1OnBattery = "(000.0 229.9 231.0 045 50.0 2.27 25.0 10000000\r";

// Answers of a UPS on mains: identification, then every query of a poll.
void AnswerNormally(ScriptedLine& line, Kind kind) {
  switch (kind) {
    case Kind::kCaret:
      line.Answer("^P003AP1", CaretData("19,22,24,51"));
      line.Answer("^P003AP2", CaretData("65,69,73,76,77"));
      line.Answer("^P003ST1", CaretData("0,0,0,0,0,0,2720"));
      line.Answer("^P003ST2", CaretData("0,0,0,2304"));
      line.Answer("^P003ST3", CaretData("0,0,0,2310,31,720,45"));
      break;
    case Kind::kQ1:
      line.Answer("I\r", "#Kyd             PV4R2_530  UPSIM 1.00\r");
      line.Answer("Q1\r", kQ1Normal);
      break;
    case Kind::kEsc:
      line.Answer("\x1bS\r", EscStatus('1'));
      line.Answer("\x1bW\r", "\x1bWUPSIM ESC 1.00  \r");
      line.Answer("\x1bV00\r", EscMeasures(230));
      break;
  }
}

std::unique_ptr<CUPSDriver> MakeDriver(Kind kind, CUPSShared& shared, const LinkOptions& o) {
  switch (kind) {
    case Kind::kCaret:
      return std::make_unique<CUPSCaretDriver>(shared, o);
    case Kind::kQ1:
      return std::make_unique<CUPSQ1Driver>(shared, o);
    case Kind::kEsc:
      return std::make_unique<CUPSEscDriver>(shared, o);
  }
  return nullptr;
}

class ScriptedDriverTest : public ::testing::Test {
 protected:
  // The driver open and identified on a UPS that answers as one on mains.
  void Identify(Kind kind) {
    ASSERT_TRUE(line_.Ok());
    ASSERT_TRUE(registry_.MapPort(5, line_.Path()));
    shared_.nPort = 5;
    options_.timeoutPercent = 25;  // a transaction that is not answered fails sooner
    AnswerNormally(line_, kind);
    driver_ = MakeDriver(kind, shared_, options_);
    ASSERT_TRUE(driver_->Open());
    ASSERT_TRUE(driver_->Identify());
  }
  UPSStatusRecord Record() { return shared_.Snapshot(); }

  test::ScopedRegistry registry_;
  ScriptedLine line_;
  CUPSShared shared_;
  LinkOptions options_;
  std::unique_ptr<CUPSDriver> driver_;
};

// Late answers on the line before a poll: well-formed answers to the poll's own queries, but
// from before the mains failed or returned. The poll must read what the UPS says now.
struct Stale {
  const char* name;
  Kind kind;
  std::string late;  // waiting on the line when the poll begins
};

void PrintTo(const Stale& c, std::ostream* os) { *os << c.name; }

class StaleAnswers : public ScriptedDriverTest, public ::testing::WithParamInterface<Stale> {};

TEST_P(StaleAnswers, AreDiscardedBeforeEachRequest) {
  const Stale& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Identify(c.kind));
  line_.Put(c.late);
  std::this_thread::sleep_for(50ms);  // on the line before the poll starts
  ASSERT_TRUE(driver_->Poll());
  const UPSStatusRecord r = Record();
  EXPECT_EQ(driver_->nStatus, kStatusNormal);
  EXPECT_EQ(driver_->nBatteryLow, 0);
  EXPECT_GE(r.wInputVoltage, 2300);  // the answer of now, not the late one
  // And the next poll is as current: nothing late is left for it either.
  ASSERT_TRUE(driver_->Poll());
  EXPECT_EQ(driver_->nStatus, kStatusNormal);
  EXPECT_GE(Record().wInputVoltage, 2300);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, StaleAnswers,
    ::testing::Values(
        // Battery low, no input: the answers of a whole earlier poll, in order.
        Stale{"Caret", Kind::kCaret,
              CaretData("0,1,0,0,0,0,2200") + CaretData("0,0,0,0") +
                  CaretData("1,0,0,2310,31,720,45")},
        // A backlog of status lines from while the mains were off.
        Stale{"Q1", Kind::kQ1, kQ1OnBattery + kQ1OnBattery + kQ1OnBattery},
        Stale{"Esc", Kind::kEsc, EscMeasures(0) + EscStatus('2')}),
    [](const ::testing::TestParamInfo<Stale>& info) { return std::string(info.param.name); });

// A frame of the right kind whose shape does not fit the request: no answer. When the fitting
// answer follows it, that one is read; when none follows, the request fails and the record
// keeps what it had.
struct Misfit {
  const char* name;
  Kind kind;
  std::string request;
  std::string misfit;
  std::string fit;
};

void PrintTo(const Misfit& c, std::ostream* os) { *os << c.name; }

class MisfitAnswers : public ScriptedDriverTest, public ::testing::WithParamInterface<Misfit> {};

TEST_P(MisfitAnswers, AreNoAnswer) {
  const Misfit& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Identify(c.kind));
  ASSERT_TRUE(driver_->Poll());
  const UPSStatusRecord before = Record();

  line_.Answer(c.request, c.misfit + c.fit);
  ASSERT_TRUE(driver_->Poll()) << "the fitting answer after the misfit was not read";
  EXPECT_EQ(driver_->nStatus, kStatusNormal);
  EXPECT_EQ(driver_->nBatteryLow, 0);
  EXPECT_EQ(Record().wInputVoltage, before.wInputVoltage);

  line_.Answer(c.request, c.misfit);
  EXPECT_FALSE(driver_->Poll()) << "a misfit was taken for the answer";
  const UPSStatusRecord after = Record();
  EXPECT_EQ(after.wInputVoltage, before.wInputVoltage);
  EXPECT_EQ(after.nStatus, before.nStatus);
  EXPECT_EQ(after.nBatteryLow, before.nBatteryLow);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, MisfitAnswers,
    ::testing::Values(
        // The seven fields of status group 1 or 3 for the four of group 2.
        Misfit{"CaretLongerGroup", Kind::kCaret, "^P003ST2", CaretData("0,1,0,0,0,0,2720"),
               CaretData("0,0,0,2304")},
        // A text (the late answer to a text query) for numbers.
        Misfit{"CaretText", Kind::kCaret, "^P003ST3", CaretData("UPSIM Power"),
               CaretData("0,0,0,2310,31,720,45")},
        // A status line whose status characters were damaged on the line.
        Misfit{"Q1DamagedStatus", Kind::kQ1, "Q1\r",
               "(230.4 229.9 231.0 045 50.0 2.27 25.0 1?000000\r", kQ1Normal},
        // A status line cut short.
        Misfit{"Q1Short", Kind::kQ1, "Q1\r", "(230.4 229.9 231.0 045 50.0 2.27 25.0 0000\r",
               kQ1Normal},
        // The right letter with the wrong length.
        Misfit{"EscShortStatus", Kind::kEsc, "\x1bS\r", "\x1bS6001\r", EscStatus('1')},
        Misfit{"EscShortMeasures", Kind::kEsc, "\x1bV00\r", "\x1bV 230 230\r", EscMeasures(230)}),
    [](const ::testing::TestParamInfo<Misfit>& info) { return std::string(info.param.name); });

// upsim behind a path that stays when it is killed and started again, as a replugged USB
// adapter comes back under the same name.
TEST(DeviceGone, UpsimKilledAndStartedAgainIsOpenedAndIdentifiedAgain) {
  test::ScopedRegistry registry;
  test::TempDir dir;
  const std::string path = dir.File("ttyUPS");
  upsim::UpsimProcess ups;
  std::string error;
  ASSERT_TRUE(ups.Start({"--protocol", "q1", "--link", path}, &error)) << error;
  ASSERT_EQ(ups.PtyPath(), path);
  ASSERT_TRUE(registry.MapPort(5, path));

  std::atomic<int> opens{0};
  LinkOptions options;
  options.timeoutPercent = 25;
  options.reopenPause = 500ms;
  options.opener = [&](uint32_t port) {
    ++opens;
    return OpenMappedSerialPort(port, registry.Path());
  };
  CUPSShared shared;
  StateRecorder states;
  CPollingThread thread(options);
  ASSERT_TRUE(thread.Start(shared, &states, 5, 0));
  ASSERT_TRUE(states.WaitForState(kStateNormal, 60s));

  ups.Kill();
  ASSERT_TRUE(states.WaitForState(kStateNoComm, 10s));
  EXPECT_EQ(shared.Snapshot().bCommOK, 0u);
  EXPECT_EQ(thread.Submit(kCmdSwitchOff, 0), 0u);
  // While the device is missing it is looked for at a pace, not in a tight loop.
  const int before = opens;
  std::this_thread::sleep_for(2s);
  EXPECT_GT(opens - before, 0);
  EXPECT_LE(opens - before, 4 * (2000 / 500 + 2));

  ASSERT_TRUE(ups.Restart(&error)) << error;
  ASSERT_TRUE(states.WaitForState(kStateNormal, 30s)) << ups.Log();
  EXPECT_EQ(shared.Snapshot().bCommOK, 1u);
  EXPECT_TRUE(ups.WaitForLog("> I\\r", 1s)) << "not identified again: " << ups.Log();
  ASSERT_EQ(ups.Send("mains fail"), "ok mains fail");
  ASSERT_TRUE(states.WaitForState(kStateOnBattery, 10s));
  thread.Stop();
}

// The signal-line interface, whose device handle dies with the adapter.
TEST(DeviceGone, SignalLineDeviceUnpluggedAndPluggedInAgain) {
  auto lines = std::make_shared<FakeLines>();
  std::atomic<int> opens{0};
  LinkOptions options;
  options.timeoutPercent = 5;
  options.reopenPause = 300ms;
  options.opener = [&](uint32_t) -> std::unique_ptr<platform::SerialDevice> {
    ++opens;
    {
      std::lock_guard<std::mutex> lock(lines->mutex);
      if (lines->gone) return nullptr;  // no device behind the path
    }
    return std::make_unique<FakeSerialDevice>(lines);
  };
  CUPSShared shared;
  StateRecorder states;
  CPollingThread thread(options);
  ASSERT_TRUE(thread.Start(shared, &states, 3, 0));
  ASSERT_TRUE(states.WaitForState(kStateNormal, 30s));

  {
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->gone = true;
  }
  ASSERT_TRUE(states.WaitForState(kStateNoComm, 10s));
  const int before = opens;
  {
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->gone = false;
    ++lines->generation;  // a new device: the old handle stays dead
    lines->cts = false;   // and the mains have failed meanwhile
  }
  ASSERT_TRUE(states.WaitForState(kStateOnBattery, 30s));
  EXPECT_GT(opens, before);
  EXPECT_EQ(shared.Snapshot().bCommOK, 1u);
  thread.Stop();
}

}  // namespace
}  // namespace trvx
