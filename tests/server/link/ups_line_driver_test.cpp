// The signal-line driver on a line double: a pseudo-terminal has no modem-control lines.
#include "server/link/ups_line_driver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>

#include "platform/boot_id.h"
#include "tests/server/link/link_test_support.h"

namespace trvx {
namespace {

using test::FakeLines;
using test::FakeSerialDevice;
using Levels = std::pair<bool, bool>;  // (rts, dtr)

// The driver gets its device from the opener in options_, and every device works on the same
// FakeLines. The test holds its own reference to them, so the recorded line changes can still be
// read after the driver has closed its device.
class LineDriverTest : public ::testing::Test {
 protected:
  LineDriverTest() {
    // The port number is ignored. Tests that need other options change options_ before they
    // construct the driver.
    options_.opener = [this](uint32_t) -> std::unique_ptr<platform::SerialDevice> {
      std::lock_guard<std::mutex> lock(lines_->mutex);
      ++lines_->opens;
      return std::make_unique<FakeSerialDevice>(lines_);
    };
    options_.flagDir = dir_.Path();
    shared_.nPort = 2;
    shared_.dwLanguage = 1;
  }
  void SetInputs(bool cts, bool dcd) {
    std::lock_guard<std::mutex> lock(lines_->mutex);
    // From here on DCD no longer answers to DTR, so an Identify after this call fails. Tests that
    // need a recognised interface call Start first.
    lines_->dcdFollowsDtr = false;
    lines_->cts = cts;
    lines_->dcd = dcd;
  }
  bool Command(CUPSLineDriver& d, uint8_t code, int32_t argument) {
    shared_.lCommandArg = argument;
    // Every code other than kCmdSwitchOff becomes the variant with restart. The argument travels
    // through the mailbox, as it does for a real command.
    return code == kCmdSwitchOff ? d.SwitchOff(false) : d.SwitchOff(true);
  }
  // Open, identify and one poll, as the polling thread starts a run.
  void Start(CUPSLineDriver& d) {
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.Identify());
    ASSERT_TRUE(d.Poll());
    // The driver does not set bComm itself in these steps, so the helper sets it in place of the
    // polling thread.
    d.bComm = 1;
  }

  std::shared_ptr<FakeLines> lines_ = std::make_shared<FakeLines>();
  test::TempDir dir_;
  CUPSShared shared_;
  LinkOptions options_;
};

TEST_F(LineDriverTest, RecognisedWhenDcdFollowsDtr) {
  CUPSLineDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  EXPECT_TRUE(lines_->sets.empty());  // opening changes no line
  ASSERT_TRUE(d.Identify());
  // Both lines are raised and DCD must be on, then DTR is dropped and DCD must go off with it. The
  // last pair, RTS off and DTR on, is the resting state that Close also leaves behind.
  EXPECT_EQ(lines_->sets, (std::vector<Levels>{{true, true}, {true, false}, {false, true}}));
  UPSStatusRecord r = shared_.Snapshot();
  EXPECT_EQ(r.bCanSwitchOff, 1);
  EXPECT_EQ(r.bCanAutoRestart, 0);
  EXPECT_EQ(r.bHasModel, 0);
  EXPECT_EQ(static_cast<uint8_t>(r.szModel[0]), 0xFF);

  ASSERT_TRUE(d.Poll());
  r = shared_.Snapshot();
  EXPECT_EQ(r.nStatus, 0);
  EXPECT_EQ(r.nBatteryLow, 0);
  EXPECT_EQ(r.wDiagnostic, 0x80);
  EXPECT_EQ(r.wInputVoltage, -1);
  d.Close();
  EXPECT_EQ(lines_->sets.back(), Levels(false, true));
}

TEST_F(LineDriverTest, NotRecognisedWhenDcdStaysOn) {
  SetInputs(true, true);
  CUPSLineDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  EXPECT_FALSE(d.Identify());
  // DCD stayed on when DTR was dropped, so the check fails at its second step and the lines remain
  // as that step set them.
  EXPECT_EQ(lines_->sets.back(), Levels(true, false));  // left until the close
  d.Close();
  EXPECT_EQ(lines_->sets.back(), Levels(false, true));
}

TEST_F(LineDriverTest, NotRecognisedWithoutDcd) {
  SetInputs(true, false);
  CUPSLineDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  EXPECT_FALSE(d.Identify());
  // Here the first step already fails, because DCD is off while DTR is on, and the resting state
  // is put back without waiting for the close.
  EXPECT_EQ(lines_->sets.back(), Levels(false, true));  // restored at once
}

TEST_F(LineDriverTest, InputsGiveStatusAndBatteryLow) {
  CUPSLineDriver d(shared_, options_);
  Start(d);
  // The order of the steps matters, since a poll is judged against the one before it. Both inputs
  // off means battery low when CTS was already off, as in steps two and three, but a failed poll
  // when both were on just before, as in the last step. The state of that failed step is not
  // looked at.
  struct Step {
    bool cts, dcd;
    bool ok;
    uint8_t state;
  } steps[] = {
      {false, true, true, kStateOnBattery},
      {false, false, true, kStateBatteryLow},
      {false, false, true, kStateBatteryLow},
      {true, true, true, kStateNormal},
      {false, false, false, 0},  // both dropped at once: the interface has gone
  };
  for (const Step& s : steps) {
    SetInputs(s.cts, s.dcd);
    ASSERT_EQ(d.Poll(), s.ok) << s.cts << s.dcd;
    if (s.ok) {
      EXPECT_EQ(DeriveState(d.nStatus, d.nBatteryLow, true), s.state) << s.cts << s.dcd;
    }
  }
}

TEST_F(LineDriverTest, SwitchOffSequence) {
  CUPSLineDriver d(shared_, options_);
  Start(d);
  size_t sets = lines_->sets.size();

  // The argument would be valid for a plain switch-off, so the refusal is due to the restart
  // variant alone.
  EXPECT_FALSE(Command(d, kCmdSwitchOffRestart, kSwitchOffFlagFile));
  EXPECT_EQ(lines_->sets.size(), sets);  // no line touched
  EXPECT_FALSE(Command(d, kCmdSwitchOff, 2));
  EXPECT_FALSE(d.SwitchOffAndRestart());

  // The timer variant marks a switch-off as pending, and the mark lasts until the release below
  // clears it.
  ASSERT_TRUE(Command(d, kCmdSwitchOff, kSwitchOffByTimer));
  EXPECT_TRUE(shared_.SwitchOffPending());

  ASSERT_TRUE(Command(d, kCmdSwitchOff, kSwitchOffSignal));
  // These are the same levels as the second step of Identify, now held until the release.
  EXPECT_EQ(lines_->sets.back(), Levels(true, false));
  EXPECT_TRUE(d.SignalActive());
  // With the signal active the poll reports the output as off, even though DCD follows DTR in the
  // double and has dropped with it.
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(shared_.Snapshot().nStatus, kStatusOff);
  EXPECT_EQ(DeriveState(d.nStatus, d.nBatteryLow, true), kStateOff);

  ASSERT_TRUE(Command(d, kCmdSwitchOff, kSwitchOffRelease));
  EXPECT_EQ(lines_->sets.back(), Levels(false, true));
  EXPECT_FALSE(d.SignalActive());
  EXPECT_FALSE(shared_.SwitchOffPending());
  ASSERT_TRUE(d.Poll());
  EXPECT_EQ(d.nStatus, kStatusNormal);
}

TEST_F(LineDriverTest, FlagFileForTheProgramAfterShutdown) {
  CUPSLineDriver d(shared_, options_);
  Start(d);
  ASSERT_TRUE(Command(d, kCmdSwitchOff, kSwitchOffFlagFile));
  std::ifstream in(dir_.File("TurnOff.flg"), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // Two characters: the second depends on the language, 1 for English and 0 for Polish. The second
  // write below replaces the file rather than adding to it.
  EXPECT_EQ(content, "21");

  shared_.dwLanguage = 7;  // anything above English is written as Polish
  ASSERT_TRUE(Command(d, kCmdSwitchOff, kSwitchOffFlagFile));
  std::ifstream again(dir_.File("TurnOff.flg"), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "20");

  // The start that wrote it is recorded beside it.
  std::ifstream boot(dir_.File("TurnOff.boot"), std::ios::binary);
  const std::optional<std::string> id = platform::CurrentBootId();
  ASSERT_TRUE(id);
  const std::string record((std::istreambuf_iterator<char>(boot)), {});
  // Only the identifier and its line feed are compared literally. The rest is left to
  // BootRecordIsFresh, which is given the current time since boot.
  EXPECT_EQ(record.substr(0, id->size() + 1), *id + "\n");
  EXPECT_TRUE(platform::BootRecordIsFresh(record, *id, *platform::SecondsSinceBoot(), 60))
      << record;

  // An empty folder means the current directory, and a final slash is not doubled.
  EXPECT_EQ(TurnOffFlagPath(""), "./TurnOff.flg");
  EXPECT_EQ(TurnOffFlagPath("/srv/tarvex/"), "/srv/tarvex/TurnOff.flg");
  EXPECT_EQ(TurnOffFlagPath("/srv/tarvex"), "/srv/tarvex/TurnOff.flg");
}

TEST_F(LineDriverTest, UnwritableFolderFailsTheSwitchOff) {
  // Neither folder level exists, and the driver does not create them, so the flag file cannot be
  // written.
  options_.flagDir = dir_.File("missing/folder");
  CUPSLineDriver d(shared_, options_);
  Start(d);
  EXPECT_FALSE(Command(d, kCmdSwitchOff, kSwitchOffFlagFile));
}

TEST_F(LineDriverTest, FlagWithoutItsBootRecordFailsTheSwitchOff) {
  // A flag the switch-off program would ignore must not be reported as arranged.
  ASSERT_EQ(mkdir(dir_.File("TurnOff.boot").c_str(), 0755), 0);
  CUPSLineDriver d(shared_, options_);
  Start(d);
  EXPECT_FALSE(Command(d, kCmdSwitchOff, kSwitchOffFlagFile));
}

TEST_F(LineDriverTest, FlagFolderComesFromTheProductKey) {
  test::ScopedRegistry registry;
  // An empty flagDir makes the driver take the folder from the registry value instead.
  options_.flagDir.clear();
  ASSERT_TRUE(registry.Store().SetString(platform::kProductKey, "sUpsServerPath", dir_.Path()));
  EXPECT_EQ(TurnOffFlagDir(), dir_.Path());
  CUPSLineDriver d(shared_, options_);
  Start(d);
  ASSERT_TRUE(Command(d, kCmdSwitchOff, kSwitchOffFlagFile));
  struct stat st {};
  EXPECT_EQ(stat(dir_.File("TurnOff.flg").c_str(), &st), 0);
}

TEST_F(LineDriverTest, LineFailuresFailIdentifyAndPoll) {
  CUPSLineDriver d(shared_, options_);
  ASSERT_TRUE(d.Open());
  lines_->failGet = true;
  EXPECT_FALSE(d.Identify());
  lines_->failGet = false;
  // A failed identification does not spoil the driver: it can be opened and identified again. Only
  // then does the read failure hit the poll.
  Start(d);
  lines_->failGet = true;
  EXPECT_FALSE(d.Poll());
}

}  // namespace
}  // namespace trvx
