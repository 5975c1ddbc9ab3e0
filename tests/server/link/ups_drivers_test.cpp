// The three data-protocol drivers against upsim on a pseudo-terminal behind "COM5": the cases
// every protocol shares run over one table of protocols, each protocol's own cases follow it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>

#include "server/link/ups_caret_driver.h"
#include "server/link/ups_esc_driver.h"
#include "server/link/ups_q1_driver.h"
#include "tests/server/link/link_test_support.h"
#include "tools/upsim/upsim_process.h"

namespace trvx {
namespace {

using namespace std::chrono_literals;
using Requests = std::vector<std::string>;

class DriverTest : public ::testing::Test {
 protected:
  void StartUps(std::vector<std::string> args) {
    std::string error;
    ASSERT_TRUE(ups_.Start(args, &error)) << error;
    ASSERT_TRUE(registry_.MapPort(5, ups_.PtyPath()));
    shared_.nPort = 5;
  }
  UPSStatusRecord Record() { return shared_.Snapshot(); }
  // The last `n` requests upsim received.
  Requests Last(size_t n) {
    Requests all = ups_.Requests();
    if (all.size() < n) return all;
    return Requests(all.end() - static_cast<long>(n), all.end());
  }
  // Runs `op` with a command posted to the mailbox after `after`; returns how long it took.
  template <class Op>
  std::chrono::milliseconds TimeWithCommandPosted(Op op, std::chrono::milliseconds after) {
    auto start = std::chrono::steady_clock::now();
    std::thread poster([&] {
      std::this_thread::sleep_for(after);
      std::lock_guard<std::mutex> lock(shared_.mutex);
      shared_.SetCommandLocked(kCmdAutoRestartOff);
    });
    op();
    poster.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  template <class Op>
  std::chrono::milliseconds Time(Op op) {
    auto start = std::chrono::steady_clock::now();
    op();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  test::ScopedRegistry registry_;
  upsim::UpsimProcess ups_;
  CUPSShared shared_;
  LinkOptions options_;
};

// ---- the cases every protocol shares ------------------------------------------------------

// Identity texts and capability flags after Identify.
struct Identity {
  int canAutoRestart, canSwitchOff, hasManufacturer, hasModel, hasVersion;
  std::string manufacturer, model, version;
};

// The record after the first poll of the simulator's defaults.
struct FirstPoll {
  int batteryCondition, batteryLow, batteryVoltage, inputVoltage, status, outputVoltage,
      outputCurrent, outputPower, load, autonomy, diagnostic;
};

// Power events sent to upsim and what the next poll shows of them.
struct PowerStep {
  std::vector<std::string> events;
  int status;
  std::optional<int> batteryLow;
  std::optional<int> inputVoltage;
  std::optional<uint8_t> state;  // DeriveState of the driver's copies
};

struct SwitchOffCase {
  // The requests SetAutoRestart(true) sends; none: only "off" is accepted.
  std::optional<Requests> autoRestartOn;
  int32_t tooShortDelay;  // refused with nothing sent
  int32_t restartDelay;
  Requests restartRequests;
  bool refusesSwitchOffWithRestart;
  Requests switchOffRequests;
};

// A UPS that stops answering: during Identify, or at a poll after `eventsBefore`.
struct SilentCase {
  bool duringIdentify;
  std::vector<std::string> eventsBefore;
  std::chrono::milliseconds atLeast, below;  // the attempts the failing exchange makes
  std::optional<Requests> requests;          // all upsim received, when told
};

struct Protocol {
  std::string name;  // upsim's --protocol
  std::function<std::unique_ptr<CUPSDriver>(CUPSShared&, const LinkOptions&)> make;
  std::vector<std::string> upsimArgs;  // besides the protocol, for the identify-and-poll case
  Identity identity;
  Requests identifyRequests;
  FirstPoll poll;
  Requests pollRequests;
  std::vector<PowerStep> powerSteps;
  SwitchOffCase switchOff;
  SilentCase silent;
};

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

template <class Driver>
std::unique_ptr<CUPSDriver> Make(CUPSShared& shared, const LinkOptions& options) {
  return std::make_unique<Driver>(shared, options);
}

const std::vector<Protocol>& Protocols() {
  static const std::vector<Protocol> table = {
      {.name = "caret",
       .make = Make<CUPSCaretDriver>,
       .upsimArgs = {},
       .identity = {1, 1, 1, 1, 1, "UPSIM Power" + std::string(21, ' '),
                    "UPSIM Caret 1000" + std::string(48, ' '), "2.10" + std::string(28, ' ')},
       .identifyRequests = {"^P003AP1", "^P003AP2", "^P003MAN", "^P003MOD", "^P003VER"},
       .poll = {0, 0, 2720, 2304, 0, 2310, 31, 720, 45, -1, 0xFFFF},
       .pollRequests = {"^P003ST1", "^P003ST2", "^P003ST3"},
       .powerSteps = {{{"mains fail", "battery low"}, 1, 1, 0, kStateBatteryLow},
                      {{"mains return", "reducing"}, kStatusReducing, {}, {}, {}}},
       .switchOff = {.autoRestartOn = Requests{"^S004ATR1"},
                     .tooShortDelay = -1,
                     .restartDelay = 3600,
                     .restartRequests = {"^S004ATR2", "^S004SDA1", "^S005PSD60", "^S007STD3660"},
                     .refusesSwitchOffWithRestart = false,
                     .switchOffRequests = {"^S004ATR2", "^S004SDA2", "^S005PSD60"}},
       .silent = {.duringIdentify = true,
                  .eventsBefore = {},
                  .atLeast = 3900ms,  // two attempts of 2000 ms
                  .below = 8000ms,
                  .requests = Requests{"^P003AP1", "^P003AP1"}}},
      {.name = "q1",
       .make = Make<CUPSQ1Driver>,
       .upsimArgs = {},
       .identity = {0, 1, 1, 1, 1, "Kyd" + std::string(29, ' '), "PV4R2_530" + std::string(55, ' '),
                    "UPSIM 1.00" + std::string(22, ' ')},
       .identifyRequests = {"I\r"},
       .poll = {-1, 0, 544, 2304, 0, 2310, 31, 720, 45, -1, 0xFFFF},
       .pollRequests = {"Q1\r"},
       .powerSteps = {{{"bypass on"}, kStatusBypass, {}, {}, kStateBypass}},
       .switchOff = {.autoRestartOn = std::nullopt,
                     .tooShortDelay = 59,  // less than a minute
                     .restartDelay = 7200,
                     .restartRequests = {"S01R0120\r"},
                     .refusesSwitchOffWithRestart = true,
                     .switchOffRequests = {"S01\r", "S01\r", "S01\r"}},
       // Answers stop but the echo goes on: nothing but the echo is not an answer.
       .silent = {.duringIdentify = false,
                  .eventsBefore = {"echo on"},
                  .atLeast = 1900ms,  // two attempts of 1000 ms
                  .below = 6000ms,
                  .requests = std::nullopt}},
      {.name = "esc",
       .make = Make<CUPSEscDriver>,
       .upsimArgs = {"--family", "2", "--rating", "1"},
       .identity = {0, 1, 0, 1, 1, std::string(32, ' '),
                    "Verin Lo 1.5 kVA",  // ends in a NUL
                    "UPSIM ESC 1.00" + std::string(18, ' ')},
       .identifyRequests = {"\x1bS\r", "\x1bW\r"},
       .poll = {0, 0, 540, 2300, 0, 2300, 31, 45 * 15, -1, 50, 0},
       .pollRequests = {"\x1bV00\r", "\x1bS\r"},
       .powerSteps = {{{"mains fail"}, kStatusOnBattery, {}, 0, {}}},
       .switchOff = {.autoRestartOn = std::nullopt,
                     .tooShortDelay = 30,  // below one minute
                     .restartDelay = 3600,
                     .restartRequests = {"\x1bO0060\r", "\x1bP01\r"},
                     .refusesSwitchOffWithRestart = true,
                     .switchOffRequests = {"\x1bX01\r"}},
       .silent = {.duringIdentify = false,
                  .eventsBefore = {"mains fail"},
                  .atLeast = 1900ms,
                  .below = 6000ms,
                  .requests = std::nullopt}},
  };
  return table;
}

class ProtocolTest : public DriverTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  std::unique_ptr<CUPSDriver> OpenDriver() {
    std::unique_ptr<CUPSDriver> d = GetParam().make(shared_, options_);
    EXPECT_TRUE(d->Open());
    return d;
  }
  // The last `n` requests once upsim has logged them all (it logs after it answers).
  Requests LastSince(size_t before, size_t n) {
    EXPECT_TRUE(test::WaitUntil([&] { return ups_.Requests().size() >= before + n; }, 5s));
    return Last(n);
  }
};

TEST_P(ProtocolTest, IdentifiesAndPolls) {
  const Protocol& p = GetParam();
  std::vector<std::string> args = {"--protocol", p.name};
  args.insert(args.end(), p.upsimArgs.begin(), p.upsimArgs.end());
  StartUps(args);
  std::unique_ptr<CUPSDriver> d = OpenDriver();
  ASSERT_TRUE(d->Identify());
  UPSStatusRecord r = Record();
  EXPECT_EQ(r.bCanAutoRestart, p.identity.canAutoRestart);
  EXPECT_EQ(r.bCanSwitchOff, p.identity.canSwitchOff);
  EXPECT_EQ(r.bHasManufacturer, p.identity.hasManufacturer);
  EXPECT_EQ(r.bHasModel, p.identity.hasModel);
  EXPECT_EQ(r.bHasVersion, p.identity.hasVersion);
  EXPECT_EQ(FieldText(r.szManufacturer), p.identity.manufacturer);
  EXPECT_EQ(FieldText(r.szModel), p.identity.model);
  EXPECT_EQ(FieldText(r.szVersion), p.identity.version);
  EXPECT_EQ(ups_.Requests(), p.identifyRequests);

  ASSERT_TRUE(d->Poll());
  r = Record();
  EXPECT_EQ(r.nBatteryCondition, p.poll.batteryCondition);
  EXPECT_EQ(r.nBatteryLow, p.poll.batteryLow);
  EXPECT_EQ(r.wBatteryVoltage, p.poll.batteryVoltage);
  EXPECT_EQ(r.wInputVoltage, p.poll.inputVoltage);
  EXPECT_EQ(r.nStatus, p.poll.status);
  EXPECT_EQ(r.wOutputVoltage, p.poll.outputVoltage);
  EXPECT_EQ(r.wOutputCurrent, p.poll.outputCurrent);
  EXPECT_EQ(r.dwOutputPower, p.poll.outputPower);
  EXPECT_EQ(r.wLoad, p.poll.load);
  EXPECT_EQ(r.dwAutonomy, p.poll.autonomy);
  EXPECT_EQ(r.wDiagnostic, p.poll.diagnostic);
  Requests asked = p.identifyRequests;
  asked.insert(asked.end(), p.pollRequests.begin(), p.pollRequests.end());
  EXPECT_EQ(ups_.Requests(), asked);

  // Power events show in the next poll.
  for (const PowerStep& step : p.powerSteps) {
    for (const std::string& event : step.events) ASSERT_EQ(ups_.Send(event), "ok " + event);
    ASSERT_TRUE(d->Poll());
    EXPECT_EQ(d->nStatus, step.status);
    if (step.batteryLow) {
      EXPECT_EQ(d->nBatteryLow, *step.batteryLow);
    }
    if (step.inputVoltage) {
      EXPECT_EQ(Record().wInputVoltage, *step.inputVoltage);
    }
    if (step.state) {
      EXPECT_EQ(DeriveState(d->nStatus, d->nBatteryLow, true), *step.state);
    }
  }
  d->Close();
}

TEST_P(ProtocolTest, SwitchOffCommands) {
  const SwitchOffCase& c = GetParam().switchOff;
  StartUps({"--protocol", GetParam().name, "--time-factor", "60"});
  std::unique_ptr<CUPSDriver> d = OpenDriver();
  ASSERT_TRUE(d->Identify());

  if (c.autoRestartOn) {
    const size_t before = ups_.Requests().size();
    ASSERT_TRUE(d->SetAutoRestart(true));
    EXPECT_EQ(LastSince(before, c.autoRestartOn->size()), *c.autoRestartOn);
  } else {
    EXPECT_FALSE(d->SetAutoRestart(true));
    EXPECT_TRUE(d->SetAutoRestart(false));
  }

  size_t before = ups_.Requests().size();
  shared_.lCommandArg = c.tooShortDelay;
  EXPECT_FALSE(d->SwitchOffAndRestart());
  EXPECT_EQ(ups_.Requests().size(), before);

  shared_.lCommandArg = c.restartDelay;
  ASSERT_TRUE(d->SwitchOffAndRestart());
  EXPECT_EQ(LastSince(before, c.restartRequests.size()), c.restartRequests);
  ASSERT_EQ(ups_.Send("switch on"), "ok switch on");

  if (c.refusesSwitchOffWithRestart) {
    EXPECT_FALSE(d->SwitchOff(true));
  }
  before = ups_.Requests().size();
  ASSERT_TRUE(d->SwitchOff(false));
  EXPECT_EQ(LastSince(before, c.switchOffRequests.size()), c.switchOffRequests);
  // A minute at 60 times the speed: the UPS switches its output off and reports it.
  ASSERT_TRUE(ups_.WaitForLog("event: output off", 20s));
  ASSERT_TRUE(d->Poll());
  EXPECT_EQ(d->nStatus, kStatusOff);
  EXPECT_EQ(Record().wOutputVoltage, 0);
}

TEST_P(ProtocolTest, SilentUpsFailsAndKeepsTheRecord) {
  const SilentCase& c = GetParam().silent;
  StartUps({"--protocol", GetParam().name});
  std::unique_ptr<CUPSDriver> d = OpenDriver();
  if (!c.duringIdentify) {
    ASSERT_TRUE(d->Identify());
    ASSERT_TRUE(d->Poll());
  }
  for (const std::string& event : c.eventsBefore) ASSERT_EQ(ups_.Send(event), "ok " + event);
  ASSERT_EQ(ups_.Send("silent on"), "ok silent on");
  const UPSStatusRecord kept = Record();
  auto failing = [&] { return c.duringIdentify ? d->Identify() : d->Poll(); };
  bool ok = true;
  auto took = Time([&] { ok = failing(); });
  EXPECT_FALSE(ok);
  EXPECT_GE(took, c.atLeast);
  EXPECT_LT(took, c.below);
  if (c.requests) {
    EXPECT_EQ(ups_.Requests(), *c.requests);
  }
  // Left as it was.
  EXPECT_EQ(Record().nStatus, kept.nStatus);
  EXPECT_EQ(Record().wInputVoltage, kept.wInputVoltage);

  // A command posted to the mailbox cuts the wait short.
  took = TimeWithCommandPosted([&] { ok = failing(); }, 200ms);
  EXPECT_FALSE(ok);
  EXPECT_LT(took, 1500ms);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ProtocolTest, ::testing::ValuesIn(Protocols()),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                           return info.param.name;
                         });

// ---- caret -------------------------------------------------------------------------------

TEST_F(DriverTest, CaretRestartDelaysBeyondSixDigitsTakeMoreDigits) {
  StartUps({"--protocol", "caret", "--time-factor", "60"});
  CUPSCaretDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());
  struct Case {
    int32_t delay;
    const char* startDelay;
  } cases[] = {{1000000, "^S010STD1000060"}, {999999939, "^S012STD999999999"}};
  for (const Case& c : cases) {
    shared_.lCommandArg = c.delay;
    ASSERT_TRUE(d.SwitchOffAndRestart()) << c.delay;
    EXPECT_EQ(Last(1), Requests{c.startDelay});
  }
  // Up to the largest the mailbox carries, without overflow (this simulated UPS itself takes
  // nine digits at most, so it refuses the setting).
  shared_.lCommandArg = INT32_MAX;
  d.SwitchOffAndRestart();
  EXPECT_EQ(Last(1), Requests{"^S013STD2147483707"});
}

TEST_F(DriverTest, CaretLongModelTextFillsOnlyItsField) {
  const std::string model =
      "Model text of seventy characters, longer than the field can ever hold!";
  ASSERT_EQ(model.size(), 70u);
  StartUps({"--protocol", "caret", "--model", model, "--manufacturer", "Tab\there"});
  CUPSCaretDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());
  UPSStatusRecord r = Record();
  // The model field takes 64 of the 70 characters. The version is checked as well, to show that
  // the surplus six did not run into another field.
  EXPECT_EQ(FieldText(r.szModel), model.substr(0, 64));
  EXPECT_EQ(FieldText(r.szVersion), "2.10" + std::string(28, ' '));
  // The tab sent by the UPS reads as a space in the record, and padding then fills the field: 8 +
  // 24 = 32.
  EXPECT_EQ(FieldText(r.szManufacturer), "Tab here" + std::string(24, ' '));
}

TEST_F(DriverTest, CaretAsksOnlyForDeclaredItems) {
  // Switch-off delay only: no texts, no status groups, no restart setting.
  StartUps({"--protocol", "caret", "--items", "/83"});
  CUPSCaretDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());
  UPSStatusRecord r = Record();
  EXPECT_EQ(r.bCanSwitchOff, 1);
  EXPECT_EQ(r.bCanAutoRestart, 0);
  EXPECT_EQ(r.bHasModel, 0);
  // A text that was not asked for stays filled with 0xFF up to its last character, unlike a
  // received text, which is padded with spaces.
  EXPECT_EQ(static_cast<uint8_t>(r.szModel[63]), 0xFF);
  EXPECT_EQ(ups_.Requests(), (Requests{"^P003AP1", "^P003AP2"}));

  // A poll without status items sends nothing and leaves every value at its marker.
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(ups_.Requests().size(), 2u);
  r = Record();
  EXPECT_EQ(r.nStatus, 0xFF);
  EXPECT_EQ(r.wInputVoltage, -1);
  EXPECT_EQ(DeriveState(d.nStatus, d.nBatteryLow, true), kStateNoComm);

  // Without the restart setting the plain switch-off still goes out; one that asks for the
  // restart cannot be honoured.
  EXPECT_FALSE(d.SwitchOff(true));
  EXPECT_EQ(ups_.Requests().size(), 2u);
  // Without declared ATR and SDA settings those two requests are left out, and PSD60 alone counts
  // as success.
  ASSERT_TRUE(d.SwitchOff(false));
  EXPECT_EQ(Last(1), Requests{"^S005PSD60"});
  // No start delay: the restart variant fails after the switch-off delay was set.
  shared_.lCommandArg = 600;
  EXPECT_FALSE(d.SwitchOffAndRestart());
  EXPECT_EQ(Last(1), Requests{"^S005PSD60"});
}

// ---- Q1 ----------------------------------------------------------------------------------

TEST_F(DriverTest, Q1ModelOutsideTheTable) {
  StartUps({"--protocol", "q1", "--manufacturer", "Other", "--model", "X1"});
  CUPSQ1Driver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  // An unknown model is still identified and polled. Values that need the table stay at -1, while
  // the load comes through as 45.
  ASSERT_TRUE(d.Identify());
  ASSERT_TRUE(d.Poll());
  UPSStatusRecord r = Record();
  EXPECT_EQ(FieldText(r.szManufacturer), "Other" + std::string(27, ' '));
  EXPECT_EQ(r.wBatteryVoltage, -1);
  EXPECT_EQ(r.wOutputCurrent, -1);
  EXPECT_EQ(r.dwOutputPower, -1);
  EXPECT_EQ(r.wLoad, 45);
}

TEST_F(DriverTest, Q1EchoingUpsIsReadPastTheEcho) {
  StartUps({"--protocol", "q1"});
  ASSERT_EQ(ups_.Send("echo on"), "ok echo on");
  CUPSQ1Driver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(Record().wInputVoltage, 2304);
  // Each query went out once: the echo was not taken for a missing answer.
  EXPECT_EQ(ups_.Requests(), (Requests{"I\r", "Q1\r"}));
}

// ---- ESC ---------------------------------------------------------------------------------

TEST_F(DriverTest, EscFamilyOutsideTheTableIsNotIdentified) {
  StartUps({"--protocol", "esc", "--family", "7"});
  CUPSEscDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  // Unlike the Q1 driver with an unknown model, this one fails the identification when the family
  // is not in its table.
  EXPECT_FALSE(d.Identify());
}

}  // namespace
}  // namespace trvx
