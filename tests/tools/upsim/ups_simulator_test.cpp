// upsim's UPS model driven with byte strings and a millisecond clock of our own, and the
// program itself through its helper.
#include "tools/upsim/ups_simulator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "tools/upsim/upsim_process.h"

namespace trvx::upsim {
namespace {

// Bundles a simulator with its captured log and a clock that stands still. No test changes `now`;
// they pass offsets such as s.now + 999 instead, so each expected delay reads directly in
// milliseconds.
struct Sim {
  explicit Sim(UpsSimulator::Options o) : sim(o) {
    // The callback holds this object's address, so a copied or moved Sim would go on logging into
    // the old one. The tests construct it in place.
    sim.log = [this](const std::string& line) { log.push_back(line); };
  }
  std::string Ack(const std::string& command) {
    std::string ack;
    sim.Command(command, now, ack);
    return ack;
  }
  UpsSimulator sim;
  std::vector<std::string> log;
  uint64_t now = 1000;
};

UpsSimulator::Options With(Protocol p, double timeFactor = 1.0) {
  UpsSimulator::Options o;
  o.protocol = p;
  o.timeFactor = timeFactor;
  return o;
}

TEST(UpsSimulator, ConsoleCommandsAreAcknowledged) {
  Sim s(With(Protocol::Q1));
  for (const char* c : {"mains fail", "mains return", "battery low", "battery ok", "bypass on",
                        "bypass off", "reducing", "boosting", "normal", "switch off", "silent on",
                        "silent off", "echo on", "echo off"})
    EXPECT_EQ(s.Ack(c), std::string("ok ") + c);
  // Outer blanks are dropped and inner runs shrink to one before the command is matched, and the
  // acknowledgement quotes the tidied form.
  EXPECT_EQ(s.Ack("  mains   fail "), "ok mains fail");
  EXPECT_EQ(s.Ack("explode"), "error unknown command: explode");
  // rfind with position 0 is a "starts with" test. mains=0 comes from the "mains fail" just
  // repeated above.
  EXPECT_EQ(s.Ack("state").rfind("state mains=0 ", 0), 0u);
  EXPECT_FALSE(s.sim.QuitRequested());
  EXPECT_EQ(s.Ack("quit"), "ok quit");
  EXPECT_TRUE(s.sim.QuitRequested());
}

TEST(UpsSimulator, Q1AnswersFollowThePowerEvents) {
  Sim s(With(Protocol::Q1));
  EXPECT_EQ(s.sim.Receive("Q1\r", s.now), "(230.4 229.9 231.0 045 50.0 2.27 25.0 00000000\r");
  s.Ack("mains fail");
  s.Ack("battery low");
  // The mains failure zeroes the first field and sets the first flag; the low battery takes 2.27
  // down to 1.95 and sets the second.
  EXPECT_EQ(s.sim.Receive("Q1\r", s.now), "(000.0 229.9 231.0 045 50.0 1.95 25.0 11000000\r");
  EXPECT_EQ(s.sim.Receive("I\r", s.now), "#Kyd             PV4R2_530  UPSIM 1.00\r");
  s.Ack("echo on");
  s.Ack("silent on");
  EXPECT_EQ(s.sim.Receive("Q1\r", s.now), "Q1\r");  // the echo alone
  // The log writes the carriage return as a backslash and an r, so an entry stays on one line.
  EXPECT_EQ(s.log.back(), "> Q1\\r");
}

TEST(UpsSimulator, SwitchOffTakesEffectAfterItsDelay) {
  Sim s(With(Protocol::Q1, 60));  // a minute lasts one second
  // The 01 is the minutes until the switch-off and 0002 the minutes from there to the restart. At
  // factor 60 that is 1000 ms and then 2000 ms, hence the restart at 3000. The command itself gets
  // no answer.
  EXPECT_EQ(s.sim.Receive("S01R0002\r", s.now), "");
  EXPECT_EQ(s.sim.NextEventIn(s.now), 1000);
  // One millisecond early must change nothing, while a tick exactly at the due time acts.
  s.sim.Tick(s.now + 999);
  EXPECT_NE(s.sim.StateText().find("output=on"), std::string::npos);
  // The switch-off is announced in the status bits before it happens.
  EXPECT_EQ(s.sim.Receive("Q1\r", s.now).substr(38, 8), "00000010");
  s.sim.Tick(s.now + 1000);
  EXPECT_NE(s.sim.StateText().find("output=off"), std::string::npos);
  EXPECT_EQ(s.log.back(), "event: output off");
  // Restart two minutes after the switch-off.
  s.sim.Tick(s.now + 2999);
  EXPECT_NE(s.sim.StateText().find("output=off"), std::string::npos);
  s.sim.Tick(s.now + 3000);
  EXPECT_NE(s.sim.StateText().find("output=on"), std::string::npos);
}

TEST(UpsSimulator, CaretRequestsAreFramedByTheirLength) {
  Sim s(With(Protocol::Caret));
  // Split across reads, with noise before the caret.
  EXPECT_EQ(s.sim.Receive("xx^P0", s.now), "");
  // The two reads join to ^P003ST3. 003 counts the characters ST3, so the answer comes with the
  // last of them and no terminator is awaited.
  EXPECT_EQ(s.sim.Receive("03ST3", s.now), "^D0200,0,0,2310,31,720,45");
  // A well-formed request has three outcomes besides data: ^1 for an accepted setting, ^0 for a
  // refused one and ^* for an unknown query.
  EXPECT_EQ(s.sim.Receive("^S007STD3660", s.now), "^1");
  EXPECT_EQ(s.sim.Receive("^S004XYZ1", s.now), "^0");
  EXPECT_EQ(s.sim.Receive("^P003FOO", s.now), "^*");
  // With x among the length digits the request has no usable length, so it is logged and dropped
  // without an answer.
  EXPECT_EQ(s.sim.Receive("^Px03", s.now), "");
  EXPECT_EQ(s.log.back(), "> ^Px03 (malformed)");
  // A length beyond anything the protocol sends is dropped, not buffered without end.
  EXPECT_EQ(s.sim.Receive("^S999" + std::string(300, 'A'), s.now), "");
  EXPECT_EQ(s.log.back().substr(s.log.back().size() - 10), "(too long)");
  // The dropped request leaves nothing behind that would spoil the next one.
  EXPECT_EQ(s.sim.Receive("^P003AP1", s.now), "^D02017,19,22,24,51,55,56");
}

TEST(UpsSimulator, EscAnswersCarryTheCommandLetter) {
  UpsSimulator::Options o = With(Protocol::Esc, 60);
  o.family = 0;
  o.rating = 2;
  Sim s(o);
  EXPECT_EQ(s.sim.Receive("\x1bS\r", s.now), "\x1bS40001020\r");
  EXPECT_EQ(s.sim.Receive("\x1bW\r", s.now).size(), 19u);
  EXPECT_EQ(s.sim.Receive("\x1bV00\r", s.now).size(), 46u);
  EXPECT_EQ(s.sim.Receive("\x1bQ\r", s.now), "\x1b|\r");
  // Two requests in one read get their two answers in order. 0060 is seconds, one second at factor
  // 60, so the output is off at 1000 ms. It must be on again by 61000, one simulated hour later.
  EXPECT_EQ(s.sim.Receive("\x1bO0060\r\x1bP01\r", s.now), "\x1bO\r\x1bP\r");
  s.sim.Tick(s.now + 1000);
  EXPECT_EQ(s.sim.Receive("\x1bS\r", s.now)[6], '0');  // off: no status bit set
  s.sim.Tick(s.now + 61000);
  EXPECT_EQ(s.sim.Receive("\x1bS\r", s.now)[6], '1');
}

// A UPS that hiccups: requests of the pause are answered when it ends, all at once, each with
// the state of that moment.
TEST(UpsSimulator, PauseAnswersTheBacklogLate) {
  Sim s(With(Protocol::Q1));
  EXPECT_EQ(s.Ack("pause 3"), "ok pause 3");
  EXPECT_EQ(s.sim.NextEventIn(s.now), 3000);
  EXPECT_EQ(s.sim.Receive("Q1\r", s.now + 100), "");
  EXPECT_EQ(s.sim.Receive("Q1", s.now + 1100), "");
  // This carriage return completes the "Q1" of the previous read, so partial requests are joined
  // during a pause too.
  EXPECT_EQ(s.sim.Receive("\rI\r", s.now + 1200), "");
  s.Ack("mains fail");
  EXPECT_EQ(s.sim.Resume(s.now + 2999), "");
  EXPECT_TRUE(s.sim.Paused());
  const std::string onBattery = "(000.0 229.9 231.0 045 50.0 2.27 25.0 10000000\r";
  // Both Q1 answers show the mains failure although it came after the requests, and the answers
  // keep the order of arrival.
  EXPECT_EQ(s.sim.Resume(s.now + 3000),
            onBattery + onBattery + "#Kyd             PV4R2_530  UPSIM 1.00\r");
  EXPECT_FALSE(s.sim.Paused());
  EXPECT_EQ(s.sim.Resume(s.now + 4000), "");
  EXPECT_EQ(s.sim.Receive("Q1\r", s.now + 4000), onBattery);  // answered at once again
  for (const char* bad : {"pause", "pause 0", "pause x", "pause 86401"})
    EXPECT_EQ(s.Ack(bad).rfind("error", 0), 0u) << bad;
}

TEST(UpsimProgram, StartedAgainBehindTheSameLink) {
  char tmpl[] = "/tmp/upsim-link-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string link = std::string(tmpl) + "/ttyUPS";
  UpsimProcess ups;
  std::string error;
  ASSERT_TRUE(ups.Start({"--protocol", "q1", "--link", link}, &error)) << error;
  EXPECT_EQ(ups.PtyPath(), link);
  // readlink writes no terminator; the zeroed buffer and the size less one leave it in place.
  char first[256] = {};
  ASSERT_GT(readlink(link.c_str(), first, sizeof first - 1), 0);
  ups.Kill();
  // Restart is given no arguments, yet it must come back under the same link and answer the
  // console again.
  ASSERT_TRUE(ups.Restart(&error)) << error;
  EXPECT_EQ(ups.PtyPath(), link);
  EXPECT_EQ(ups.Send("mains fail"), "ok mains fail");
  char second[256] = {};
  ASSERT_GT(readlink(link.c_str(), second, sizeof second - 1), 0);
  EXPECT_EQ(std::string(second).rfind("/dev/pts/", 0), 0u);
  ups.Stop();
  // A clean end takes its own link along.
  EXPECT_NE(access(link.c_str(), F_OK), 0);
  // rmdir removes only an empty directory, so a link left over by a failed check has to go first.
  unlink(link.c_str());
  rmdir(tmpl);
}

TEST(UpsimProgram, PrintsItsTerminalAndAnswersTheConsole) {
  UpsimProcess ups;
  std::string error;
  ASSERT_TRUE(ups.Start({"--protocol", "esc"}, &error)) << error;
  EXPECT_EQ(ups.PtyPath().rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(ups.Send("mains fail"), "ok mains fail");
  EXPECT_EQ(ups.Send("nonsense"), "error unknown command: nonsense");
  ups.Stop();
  EXPECT_EQ(ups.Pid(), -1);

  UpsimProcess bad;
  EXPECT_FALSE(bad.Start({"--protocol", "x25"}, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace trvx::upsim
