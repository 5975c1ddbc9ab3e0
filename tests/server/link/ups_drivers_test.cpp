// The three data-protocol drivers against upsim on a pseudo-terminal behind "COM5".
#include <gtest/gtest.h>

#include <chrono>
#include <future>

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

// ---- caret -------------------------------------------------------------------------------

TEST_F(DriverTest, CaretIdentifiesAndPolls) {
  StartUps({"--protocol", "caret"});
  CUPSCaretDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());
  UPSStatusRecord r = Record();
  EXPECT_EQ(r.bCanAutoRestart, 1);
  EXPECT_EQ(r.bCanSwitchOff, 1);
  EXPECT_EQ(r.bHasManufacturer, 1);
  EXPECT_EQ(r.bHasModel, 1);
  EXPECT_EQ(r.bHasVersion, 1);
  EXPECT_EQ(FieldText(r.szManufacturer), "UPSIM Power" + std::string(21, ' '));
  EXPECT_EQ(FieldText(r.szModel), "UPSIM Caret 1000" + std::string(48, ' '));
  EXPECT_EQ(FieldText(r.szVersion), "2.10" + std::string(28, ' '));
  EXPECT_EQ(Last(5), (Requests{"^P003AP1", "^P003AP2", "^P003MAN", "^P003MOD", "^P003VER"}));

  ASSERT_TRUE(d.Poll());
  r = Record();
  EXPECT_EQ(r.nBatteryCondition, 0);
  EXPECT_EQ(r.nBatteryLow, 0);
  EXPECT_EQ(r.wBatteryVoltage, 2720);
  EXPECT_EQ(r.wInputVoltage, 2304);
  EXPECT_EQ(r.nStatus, 0);
  EXPECT_EQ(r.wOutputVoltage, 2310);
  EXPECT_EQ(r.wOutputCurrent, 31);
  EXPECT_EQ(r.dwOutputPower, 720);
  EXPECT_EQ(r.wLoad, 45);
  EXPECT_EQ(r.dwAutonomy, -1);
  EXPECT_EQ(r.wDiagnostic, 0xFFFF);
  EXPECT_EQ(Last(3), (Requests{"^P003ST1", "^P003ST2", "^P003ST3"}));

  // Power events show in the next poll.
  for (const char* event : {"mains fail", "battery low"})
    ASSERT_EQ(ups_.Send(event), std::string("ok ") + event);
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.nStatus, 1);
  EXPECT_EQ(d.nBatteryLow, 1);
  EXPECT_EQ(Record().wInputVoltage, 0);
  EXPECT_EQ(DeriveState(d.nStatus, d.nBatteryLow, true), kStateBatteryLow);
  ASSERT_EQ(ups_.Send("mains return"), "ok mains return");
  ASSERT_EQ(ups_.Send("reducing"), "ok reducing");
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.nStatus, kStatusReducing);
  d.Close();
}

TEST_F(DriverTest, CaretSwitchOffCommands) {
  StartUps({"--protocol", "caret", "--time-factor", "60"});
  CUPSCaretDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());

  ASSERT_TRUE(d.SetAutoRestart(true));
  EXPECT_EQ(Last(1), Requests{"^S004ATR1"});

  shared_.lCommandArg = 3600;
  ASSERT_TRUE(d.SwitchOffAndRestart());
  EXPECT_EQ(Last(4), (Requests{"^S004ATR2", "^S004SDA1", "^S005PSD60", "^S007STD3660"}));
  // Restart delays beyond 999,999 s are framed with more digits.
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
  // nine digits at most, so it refuses the setting); a negative delay sends nothing.
  shared_.lCommandArg = INT32_MAX;
  d.SwitchOffAndRestart();
  EXPECT_EQ(Last(1), Requests{"^S013STD2147483707"});
  const size_t sent = ups_.Requests().size();
  shared_.lCommandArg = -1;
  EXPECT_FALSE(d.SwitchOffAndRestart());
  EXPECT_EQ(ups_.Requests().size(), sent);

  ASSERT_TRUE(d.SwitchOff(false));
  EXPECT_EQ(Last(3), (Requests{"^S004ATR2", "^S004SDA2", "^S005PSD60"}));
  // A minute at 60 times the speed: the UPS switches its output off and reports status 5.
  ASSERT_TRUE(ups_.WaitForLog("event: output off", 20s));
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.nStatus, kStatusOff);
  EXPECT_EQ(Record().wOutputVoltage, 0);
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
  EXPECT_EQ(FieldText(r.szModel), model.substr(0, 64));
  EXPECT_EQ(FieldText(r.szVersion), "2.10" + std::string(28, ' '));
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
  ASSERT_TRUE(d.SwitchOff(false));
  EXPECT_EQ(Last(1), Requests{"^S005PSD60"});
  // No start delay: the restart variant fails after the switch-off delay was set.
  shared_.lCommandArg = 600;
  EXPECT_FALSE(d.SwitchOffAndRestart());
  EXPECT_EQ(Last(1), Requests{"^S005PSD60"});
}

TEST_F(DriverTest, CaretSilentUpsTimesOutAfterTwoAttempts) {
  StartUps({"--protocol", "caret"});
  ASSERT_EQ(ups_.Send("silent on"), "ok silent on");
  CUPSCaretDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  bool ok = true;
  auto took = Time([&] { ok = d.Identify(); });
  EXPECT_FALSE(ok);
  EXPECT_GE(took, 3900ms);  // two attempts of 2000 ms
  EXPECT_LT(took, 8000ms);
  EXPECT_EQ(ups_.Requests(), (Requests{"^P003AP1", "^P003AP1"}));

  // A command posted to the mailbox cuts the wait short.
  took = TimeWithCommandPosted([&] { ok = d.Identify(); }, 200ms);
  EXPECT_FALSE(ok);
  EXPECT_LT(took, 1500ms);
}

// ---- Q1 ----------------------------------------------------------------------------------

TEST_F(DriverTest, Q1IdentifiesAndPollsTheSampleValues) {
  StartUps({"--protocol", "q1"});
  CUPSQ1Driver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());
  UPSStatusRecord r = Record();
  EXPECT_EQ(r.bCanAutoRestart, 0);
  EXPECT_EQ(r.bCanSwitchOff, 1);
  EXPECT_EQ(r.bHasManufacturer, 1);
  EXPECT_EQ(r.bHasModel, 1);
  EXPECT_EQ(r.bHasVersion, 1);
  EXPECT_EQ(FieldText(r.szManufacturer), "Kyd" + std::string(29, ' '));
  EXPECT_EQ(FieldText(r.szModel), "PV4R2_530" + std::string(55, ' '));
  EXPECT_EQ(FieldText(r.szVersion), "UPSIM 1.00" + std::string(22, ' '));

  ASSERT_TRUE(d.Poll());
  r = Record();
  EXPECT_EQ(r.wInputVoltage, 2304);
  EXPECT_EQ(r.wOutputVoltage, 2310);
  EXPECT_EQ(r.wLoad, 45);
  EXPECT_EQ(r.wBatteryVoltage, 544);
  EXPECT_EQ(r.wOutputCurrent, 31);
  EXPECT_EQ(r.dwOutputPower, 720);
  EXPECT_EQ(r.nStatus, 0);
  EXPECT_EQ(r.nBatteryLow, 0);
  EXPECT_EQ(r.nBatteryCondition, -1);
  EXPECT_EQ(r.dwAutonomy, -1);
  EXPECT_EQ(r.wDiagnostic, 0xFFFF);
  EXPECT_EQ(ups_.Requests(), (Requests{"I\r", "Q1\r"}));

  ASSERT_EQ(ups_.Send("bypass on"), "ok bypass on");
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.nStatus, kStatusBypass);
  EXPECT_EQ(DeriveState(d.nStatus, d.nBatteryLow, true), kStateBypass);
}

TEST_F(DriverTest, Q1ModelOutsideTheTable) {
  StartUps({"--protocol", "q1", "--manufacturer", "Other", "--model", "X1"});
  CUPSQ1Driver d(shared_, options_);
  ASSERT_TRUE(d.Open());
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

TEST_F(DriverTest, Q1UpsThatOnlyEchoesFails) {
  StartUps({"--protocol", "q1"});
  CUPSQ1Driver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());
  // Answers stop but the echo goes on: nothing but the echo is not an answer.
  ASSERT_EQ(ups_.Send("echo on"), "ok echo on");
  ASSERT_EQ(ups_.Send("silent on"), "ok silent on");
  bool ok = true;
  auto took = Time([&] { ok = d.Poll(); });
  EXPECT_FALSE(ok);
  EXPECT_GE(took, 1900ms);  // two attempts of 1000 ms
  EXPECT_LT(took, 6000ms);
}

TEST_F(DriverTest, Q1SwitchOffCommands) {
  StartUps({"--protocol", "q1", "--time-factor", "60"});
  CUPSQ1Driver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());
  EXPECT_FALSE(d.SetAutoRestart(true));
  EXPECT_TRUE(d.SetAutoRestart(false));
  EXPECT_FALSE(d.SwitchOff(true));

  shared_.lCommandArg = 7200;
  ASSERT_TRUE(d.SwitchOffAndRestart());
  ASSERT_TRUE(ups_.WaitForLog("S01R0120"));
  EXPECT_EQ(Last(1), Requests{"S01R0120\r"});

  shared_.lCommandArg = 59;  // less than a minute
  size_t before = ups_.Requests().size();
  EXPECT_FALSE(d.SwitchOffAndRestart());

  ASSERT_EQ(ups_.Send("switch on"), "ok switch on");
  ASSERT_TRUE(d.SwitchOff(false));
  ASSERT_TRUE(test::WaitUntil([&] { return ups_.Requests().size() >= before + 3; }, 5s));
  EXPECT_EQ(Last(3), (Requests{"S01\r", "S01\r", "S01\r"}));
  ASSERT_TRUE(ups_.WaitForLog("event: output off", 20s));
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.nStatus, kStatusOff);
}

// ---- ESC ---------------------------------------------------------------------------------

TEST_F(DriverTest, EscIdentifiesAndPolls) {
  StartUps({"--protocol", "esc", "--family", "2", "--rating", "1"});
  CUPSEscDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());
  UPSStatusRecord r = Record();
  EXPECT_EQ(r.bCanSwitchOff, 1);
  EXPECT_EQ(r.bHasManufacturer, 0);
  EXPECT_EQ(r.bHasModel, 1);
  EXPECT_EQ(r.bHasVersion, 1);
  EXPECT_EQ(FieldText(r.szModel), "Verin Lo 1.5 kVA");  // ends in a NUL
  EXPECT_EQ(FieldText(r.szVersion), "UPSIM ESC 1.00" + std::string(18, ' '));
  EXPECT_EQ(FieldText(r.szManufacturer), std::string(32, ' '));

  ASSERT_TRUE(d.Poll());
  r = Record();
  EXPECT_EQ(r.wInputVoltage, 2300);
  EXPECT_EQ(r.wOutputVoltage, 2300);
  EXPECT_EQ(r.wBatteryVoltage, 540);
  EXPECT_EQ(r.wOutputCurrent, 31);
  EXPECT_EQ(r.dwOutputPower, 45 * 15);
  EXPECT_EQ(r.dwAutonomy, 50);
  EXPECT_EQ(r.wLoad, -1);
  EXPECT_EQ(r.nStatus, 0);
  EXPECT_EQ(r.nBatteryLow, 0);
  EXPECT_EQ(r.nBatteryCondition, 0);
  EXPECT_EQ(r.wDiagnostic, 0);
  EXPECT_EQ(ups_.Requests(), (Requests{"\x1bS\r", "\x1bW\r", "\x1bV00\r", "\x1bS\r"}));

  ASSERT_EQ(ups_.Send("mains fail"), "ok mains fail");
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.nStatus, kStatusOnBattery);
  EXPECT_EQ(Record().wInputVoltage, 0);
}

TEST_F(DriverTest, EscFamilyOutsideTheTableIsNotIdentified) {
  StartUps({"--protocol", "esc", "--family", "7"});
  CUPSEscDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  EXPECT_FALSE(d.Identify());
}

TEST_F(DriverTest, EscSwitchOffCommands) {
  StartUps({"--protocol", "esc", "--time-factor", "60"});
  CUPSEscDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());

  shared_.lCommandArg = 30;  // below one minute: nothing is sent
  size_t before = ups_.Requests().size();
  EXPECT_FALSE(d.SwitchOffAndRestart());
  EXPECT_EQ(ups_.Requests().size(), before);

  shared_.lCommandArg = 3600;
  ASSERT_TRUE(d.SwitchOffAndRestart());
  EXPECT_EQ(Last(2), (Requests{"\x1bO0060\r", "\x1bP01\r"}));
  ASSERT_EQ(ups_.Send("switch on"), "ok switch on");

  EXPECT_FALSE(d.SwitchOff(true));
  ASSERT_TRUE(d.SwitchOff(false));
  EXPECT_EQ(Last(1), Requests{"\x1bX01\r"});
  ASSERT_TRUE(ups_.WaitForLog("event: output off", 20s));
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.nStatus, kStatusOff);
}

TEST_F(DriverTest, EscSilentUpsFailsThePollAndKeepsTheRecord) {
  StartUps({"--protocol", "esc"});
  CUPSEscDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  ASSERT_TRUE(d.Identify());
  ASSERT_TRUE(d.Poll());
  ASSERT_EQ(ups_.Send("mains fail"), "ok mains fail");
  ASSERT_EQ(ups_.Send("silent on"), "ok silent on");
  bool ok = true;
  auto took = Time([&] { ok = d.Poll(); });
  EXPECT_FALSE(ok);
  EXPECT_GE(took, 1900ms);
  EXPECT_EQ(Record().nStatus, 0);  // left as it was
  EXPECT_EQ(Record().wInputVoltage, 2300);
}

}  // namespace
}  // namespace trvx
