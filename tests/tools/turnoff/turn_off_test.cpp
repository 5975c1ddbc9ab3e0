// The switch-off program that runs at the end of a poweroff: on the modem-line double for the
// signal itself, and as the real program on a pseudo-terminal behind a mapped port.
#include "tools/turnoff/turn_off.h"

#include <functional>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

#include "platform/boot_id.h"
#include "platform/process.h"
#include "tests/server/link/link_test_support.h"

namespace trvx::turnoff {
namespace {

using test::FakeLines;
using test::FakeSerialDevice;
using Levels = std::pair<bool, bool>;  // (rts, dtr)

// The fixture's current start. Records carrying kEarlierBoot, or no identifier at all, must not
// match it.
constexpr const char* kThisBoot = "0f3c2a1e-5b7d-4e8f-9a6b-1c2d3e4f5a6b";
constexpr const char* kEarlierBoot = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Replaces the whole file, so a shorter text leaves nothing of an earlier one behind. Binary mode
// keeps line ends as given.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs RunTurnOff inside the test process with the port, the clock, the wait and the log replaced.
// Each test places files in dir_ with Flag, runs a stage, then reads the outcome, the recorded
// line changes and log_.
class TurnOffTest : public ::testing::Test {
 protected:
  TurnOffTest() {
    options_.folder = dir_.Path();
    options_.bootId = kThisBoot;
    // The time now, in seconds since the start. Records are judged against it: 9990 is ten seconds
    // old, 8200 is 1800 seconds old, and 10001 lies in the future.
    options_.sinceBoot = 10000;
    // The test's own user, so files it writes are accepted whether or not it runs as root.
    options_.trustedOwner = ::geteuid();
    // Counts the attempt before it may refuse, so Opens() includes refused opens. Each device it
    // makes works on the same lines_, which lets a test read the levels after the device is gone.
    options_.opener = [this](uint32_t port) -> std::unique_ptr<platform::SerialDevice> {
      std::lock_guard<std::mutex> lock(lines_->mutex);
      ++lines_->opens;
      openedPort_ = port;
      if (refuseOpen_) return nullptr;
      return std::make_unique<FakeSerialDevice>(lines_);
    };
    // Stands in for the wait: it adds up the time asked for and notes the line levels at that
    // moment, so a ten second hold costs the test nothing.
    options_.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(lines_->mutex);
      held_ += d;
      levelsWhileHeld_ = {lines_->rts, lines_->dtr};
    };
    options_.log = &log_;
  }
  // What the server leaves when asked to switch off after the shutdown.
  // Ten seconds ago in this start.
  void Flag(const std::string& content,
            const std::string& boot = std::string(kThisBoot) + "\n9990\n") {
    WriteText(dir_.File("TurnOff.flg"), content);
    // An empty boot writes no record but does not remove one already there. A test that needs the
    // record missing has to delete it first.
    if (!boot.empty()) WriteText(dir_.File("TurnOff.boot"), boot);
  }
  int Opens() {
    std::lock_guard<std::mutex> lock(lines_->mutex);
    return lines_->opens;
  }

  test::TempDir dir_;
  std::shared_ptr<FakeLines> lines_ = std::make_shared<FakeLines>();
  TurnOffOptions options_;
  std::ostringstream log_;
  bool refuseOpen_ = false;
  uint32_t openedPort_ = 0;
  std::chrono::milliseconds held_{0};
  Levels levelsWhileHeld_{false, false};
};

// The last digit of a flag is the language and the digits before it are the port, so 121 means
// COM12 with language 1, English.
TEST_F(TurnOffTest, PoweroffHoldsTheSignalThenRestoresTheLines) {
  Flag("121");
  EXPECT_EQ(RunTurnOff(Stage::kPowerOff, options_), Outcome::kSignalGiven);
  EXPECT_EQ(openedPort_, 12u);
  EXPECT_EQ(lines_->bauds, std::vector<uint32_t>{1200});
  // RTS on with DTR off for the whole hold, then the normal levels again.
  EXPECT_EQ(levelsWhileHeld_, Levels(true, false));
  EXPECT_EQ(held_, kSignalHold);
  // Exactly two changes in this order: the signal, then the normal levels. A further change, or a
  // missing restore, fails here even if the levels during the hold were right.
  EXPECT_EQ(lines_->sets, (std::vector<Levels>{{true, false}, {false, true}}));
  EXPECT_NE(log_.str().find("switching the UPS off: switch-off signal on COM12 for 10 s"),
            std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find("the UPS is still on after 10 s"), std::string::npos);
}

TEST_F(TurnOffTest, OnlyPoweroffAndHaltSwitchOff) {
  struct Case {
    const char* verb;
    bool switches;
  };
  // The verb must match exactly: a different case or an empty verb counts as not asked.
  const Case cases[] = {
      {"poweroff", true}, {"halt", true},      {"reboot", false},
      {"kexec", false},   {"PowerOff", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    // The recorded changes pile up across the loop, so they are cleared to judge each verb alone.
    // The count of opens is left to run on for the total below.
    lines_->sets.clear();
    Flag("30");
    const Outcome outcome = RunTurnOff(ParseStage(c.verb), options_);
    EXPECT_EQ(outcome, c.switches ? Outcome::kSignalGiven : Outcome::kNotAsked);
    // A verb that does not switch off is no failure, so both outcomes end with 0.
    EXPECT_EQ(ExitCode(outcome), 0);
    EXPECT_EQ(lines_->sets.empty(), !c.switches);
  }
  EXPECT_EQ(Opens(), 2);  // a reboot does not even open the port
}

TEST_F(TurnOffTest, FlagOfAnotherStartIsNeverObeyed) {
  struct Case {
    const char* name;
    std::string record;  // empty: no record beside the flag
    std::optional<std::string> thisBoot;
  };
  const std::string thisBoot = kThisBoot;
  // Each row spoils one thing about an otherwise good flag. With the time now at 10000, a record
  // of 8199 is 1801 seconds old, one second past the 30 minutes allowed.
  const Case cases[] = {
      {"record of an earlier start", std::string(kEarlierBoot) + "\n9990\n", kThisBoot},
      {"no record", "", kThisBoot},
      {"record without its time (a flag of an older server)", thisBoot + "\n", kThisBoot},
      {"empty record", "\n", kThisBoot},
      {"a refused shutdown of over 30 minutes ago", thisBoot + "\n8199\n", kThisBoot},
      {"a record from later in this start", thisBoot + "\n10001\n", kThisBoot},
      {"a damaged time", thisBoot + "\n99x\n", kThisBoot},
      {"this start cannot be identified", thisBoot + "\n9990\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir_.File("TurnOff.boot").c_str());
    // The old record has just been deleted, because for the row without a record Flag would leave
    // the previous one in place.
    Flag("11", c.record);
    options_.bootId = c.thisBoot;
    log_.str("");
    const Outcome outcome = RunTurnOff(Stage::kPowerOff, options_);
    EXPECT_EQ(outcome, Outcome::kStaleFlag);
    // A stale flag is not an error of the program: it says in the log that the UPS stays on and
    // still ends with 0.
    EXPECT_EQ(ExitCode(outcome), 0);
    EXPECT_NE(log_.str().find("the UPS is not switched off"), std::string::npos) << log_.str();
  }
  // Checked once for all rows: no stale flag gets as far as opening the port.
  EXPECT_EQ(Opens(), 0);
  EXPECT_TRUE(lines_->sets.empty());
}

TEST_F(TurnOffTest, AFlagThirtyMinutesOldStillCounts) {
  // 10000 minus 8200 is exactly 1800 seconds, so the limit itself is still accepted. Together with
  // the 8199 row above this pins the boundary to the second.
  Flag("11", std::string(kThisBoot) + "\n8200\n");
  EXPECT_EQ(RunTurnOff(Stage::kPowerOff, options_), Outcome::kSignalGiven);
}

// Anyone can read the boot identifier; a flag that a user other than root could have
// written, or swapped for a link, is no order to cut the power.
TEST_F(TurnOffTest, AFlagThatAnotherUserCouldHavePlacedIsNeverObeyed) {
  // Only root can give files to another user with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  options_.trustedOwner = 0;
  options_.fallbackLanguage = 1;
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::string flag = dir_.File("TurnOff.flg");
  const std::string boot = dir_.File("TurnOff.boot");
  // Each plant spoils one property of the flag, its record or their folder, after Flag has written
  // a good pair. The link row points at a file that root owns, so it is the link itself that must
  // be refused.
  const Case cases[] = {
      {"flag of another user", [&] { ASSERT_EQ(::chown(flag.c_str(), 65534, 65534), 0); }},
      {"record of another user", [&] { ASSERT_EQ(::chown(boot.c_str(), 65534, 65534), 0); }},
      {"flag others may write", [&] { ASSERT_EQ(::chmod(flag.c_str(), 0666), 0); }},
      {"flag as a link to root's own",
       [&] {
         ASSERT_EQ(::rename(flag.c_str(), (flag + ".real").c_str()), 0);
         ASSERT_EQ(::symlink((flag + ".real").c_str(), flag.c_str()), 0);
       }},
      {"folder others may write", [&] { ASSERT_EQ(::chmod(dir_.Path().c_str(), 01777), 0); }},
      {"folder of another user", [&] { ASSERT_EQ(::chown(dir_.Path().c_str(), 65534, 65534), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows may have changed the folder's owner, its mode or the files in it. All are put
    // back first, so a refusal can come only from this row's change.
    ASSERT_EQ(::chown(dir_.Path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    ::unlink(flag.c_str());
    ::unlink((flag + ".real").c_str());
    ::unlink(boot.c_str());
    Flag("11");
    ::chmod(flag.c_str(), 0644);
    c.plant();
    log_.str("");
    const Outcome outcome = RunTurnOff(Stage::kPowerOff, options_);
    EXPECT_EQ(outcome, Outcome::kUntrusted);
    // Unlike a stale flag, an untrusted one is reported as a failure.
    EXPECT_EQ(ExitCode(outcome), 1);
    EXPECT_NE(log_.str().find("could have been written by a user other than root"),
              std::string::npos)
        << log_.str();
  }
  EXPECT_EQ(Opens(), 0);
  ASSERT_EQ(::chown(dir_.Path().c_str(), 0, 0), 0);
}

// Without a flag nothing was ordered: no port is opened and nothing is logged.
TEST_F(TurnOffTest, NoFlagIsAnOrdinaryPoweroff) {
  EXPECT_EQ(RunTurnOff(Stage::kPowerOff, options_), Outcome::kNotAsked);
  EXPECT_EQ(Opens(), 0);
  EXPECT_EQ(log_.str(), "");  // every poweroff runs the hook; silence is the normal case
}

TEST_F(TurnOffTest, FlagContentsAreCheckedDigitByDigit) {
  struct Case {
    const char* content;
    std::optional<std::pair<uint32_t, uint32_t>> parsed;  // port, language
  };
  // The last digit must be 0 or 1 and the rest must be a port above 0. So 2560 reads as port 256
  // with language 0, while 12 fails because its last digit is 2.
  const Case cases[] = {
      {"11", std::make_pair(1u, 1u)},
      {"30", std::make_pair(3u, 0u)},
      {"121", std::make_pair(12u, 1u)},
      {"2560", std::make_pair(256u, 0u)},
      {"41\n", std::make_pair(4u, 1u)},  // a line end typed by hand is forgiven
      {"", std::nullopt},
      {"1", std::nullopt},            // a language without a port
      {"01", std::nullopt},           // port 0 is the simulation: no line to switch
      {"12", std::nullopt},           // no language 2
      {"-11", std::nullopt},          // the server never writes a sign
      {"1 1", std::nullopt},          // nor blanks
      {"1x", std::nullopt},           // nor letters
      {"12345678901", std::nullopt},  // longer than any port number
  };
  for (const Case& c : cases) {
    // The quotes make the empty text and blanks visible in a failure message.
    SCOPED_TRACE(std::string("\"") + c.content + "\"");
    const std::optional<TurnOffFlag> flag = ParseTurnOffFlag(c.content);
    // Fatal on purpose: the fields below are compared only when both sides hold a value.
    ASSERT_EQ(flag.has_value(), c.parsed.has_value());
    if (flag) {
      EXPECT_EQ(flag->port, c.parsed->first);
      EXPECT_EQ(flag->language, c.parsed->second);
    }
  }
}

TEST_F(TurnOffTest, DamagedOrUnreadableFlagFailsWithoutTouchingTheLines) {
  // One digit leaves no port before the language, so the flag cannot be read. Its language is not
  // taken from it either, and the message comes in Polish, as this fixture sets no fallback
  // language.
  Flag("9");
  EXPECT_EQ(RunTurnOff(Stage::kPowerOff, options_), Outcome::kBadFlag);
  EXPECT_NE(log_.str().find("TurnOff.flg jest uszkodzony"), std::string::npos) << log_.str();

  ::unlink(dir_.File("TurnOff.flg").c_str());
  // A folder with the flag's name exists but cannot be read as a file. The record from the first
  // half is still there, so only the flag is at fault.
  ASSERT_EQ(::mkdir(dir_.File("TurnOff.flg").c_str(), 0755), 0);
  const Outcome outcome = RunTurnOff(Stage::kHalt, options_);
  EXPECT_EQ(outcome, Outcome::kBadFlag);
  EXPECT_EQ(ExitCode(outcome), 1);
  EXPECT_EQ(Opens(), 0);
}

TEST_F(TurnOffTest, PortAndLineFailuresAreReportedInTheFlagsLanguage) {
  // Port 5 with language 0. The flag itself parses, so its own language decides the wording of the
  // error.
  Flag("50");  // Polish
  refuseOpen_ = true;
  Outcome outcome = RunTurnOff(Stage::kPowerOff, options_);
  EXPECT_EQ(outcome, Outcome::kNoPort);
  EXPECT_EQ(ExitCode(outcome), 1);
  EXPECT_NE(log_.str().find("nie można otworzyć COM5"), std::string::npos) << log_.str();

  Flag("51");  // English
  refuseOpen_ = false;
  // The port opens this time, but the double refuses to set the lines.
  lines_->failSet = true;
  log_.str("");
  outcome = RunTurnOff(Stage::kPowerOff, options_);
  EXPECT_EQ(outcome, Outcome::kSignalFailed);
  EXPECT_EQ(ExitCode(outcome), 1);
  // The wait must come only after the signal was really set. Otherwise a failed signal would hold
  // up the poweroff for ten seconds.
  EXPECT_EQ(held_.count(), 0);  // no signal, no wait
  EXPECT_NE(log_.str().find("the switch-off signal cannot be given on COM5"), std::string::npos)
      << log_.str();
}

// The real program, as systemd runs it, with its port mapped to a pseudo-terminal.
class TurnOffProgramTest : public ::testing::Test {
 protected:
  // Prepares the pseudo-terminal, the mapping of COM7 to it and the server folder in a registry of
  // the test's own. The skip for users other than root comes last, so a broken setup is still
  // reported there.
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    ASSERT_TRUE(registry_.MapPort(7, ::ptsname(master_)));
    ASSERT_TRUE(registry_.Store().SetString(platform::kProductKey, "sUpsServerPath", dir_.Path()));
    const std::optional<std::string> boot = platform::CurrentBootId();
    ASSERT_TRUE(boot);
    thisBoot_ = *boot;
    if (::geteuid() != 0) GTEST_SKIP() << "the program trusts only root's flags";
  }
  // A record written just now.
  std::string Record() const {
    // Reads the clock at each call, so the record is fresh when the program compares it with its
    // own time.
    return thisBoot_ + "\n" + std::to_string(*platform::SecondsSinceBoot()) + "\n";
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed SetUp, so master_ may still be -1.
    if (master_ >= 0) ::close(master_);
  }
  // Starts the built program as a separate process with the verb as its only argument, and returns
  // its exit code.
  int Run(const std::string& verb, std::string& output) {
    return platform::RunProcess(TRVX_TURNOFF_PATH, {verb}, &output);
  }

  int master_ = -1;
  test::TempDir dir_;
  test::ScopedRegistry registry_;
  std::string thisBoot_;
};

TEST_F(TurnOffProgramTest, OpensTheMappedPortOnlyForAFlagOfThisStart) {
  // COM7 with language 1, so the messages below are expected in English.
  WriteText(dir_.File("TurnOff.flg"), "71");
  std::string output;

  // Only the identifier is wrong here. The refusal ends with 0, as it does for RunTurnOff.
  WriteText(dir_.File("TurnOff.boot"), std::string(kEarlierBoot) + "\n5\n");
  EXPECT_EQ(Run("poweroff", output), 0);
  EXPECT_NE(output.find("TurnOff.flg is left from an earlier start"), std::string::npos) << output;

  WriteText(dir_.File("TurnOff.boot"), Record());
  // Flag and record are both good now, so the verb alone stops the program, and it does so without
  // a word.
  EXPECT_EQ(Run("reboot", output), 0);
  EXPECT_EQ(output, "");

  // The port opens, but a pseudo-terminal has no modem-control lines to give the signal on.
  EXPECT_EQ(Run("poweroff", output), 1);
  // This message proves that the program got past the flag, the record and the open, since each of
  // those fails with a different text.
  EXPECT_NE(output.find("the switch-off signal cannot be given on COM7"), std::string::npos)
      << output;

  // The same flag behind a port that is not mapped: the open itself fails.
  WriteText(dir_.File("TurnOff.flg"), "2351");
  // 2351 means COM235 with language 1. The record is still the fresh one, so the port is the only
  // thing that changed, and halt takes the same path as poweroff.
  EXPECT_EQ(Run("halt", output), 1);
  EXPECT_NE(output.find("COM235 cannot be opened"), std::string::npos) << output;
}

// A call without a verb ends with 2, which keeps a wrong call apart from a failed switch-off,
// which ends with 1.
TEST_F(TurnOffProgramTest, WrongCallIsAUsageError) {
  std::string output;
  EXPECT_EQ(platform::RunProcess(TRVX_TURNOFF_PATH, {}, &output), 2);
  EXPECT_NE(output.find("usage: trvx-turnoff"), std::string::npos);
}

}  // namespace
}  // namespace trvx::turnoff
