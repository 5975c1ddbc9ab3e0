// The action executor: states to events, delays on a manual clock, each action's outcome.
#include "client/events/action_executor.h"

#include <sys/stat.h>

#include <fstream>

#include "client/events/warning_text.h"
#include "platform/process.h"
#include "tests/client/core/engine_test_util.h"
#include "tests/platform/fake_systemd_run.h"
#include "tests/platform/temp_dir.h"

namespace trvx {
namespace {

using test::LogCodes;
using test::ReadLog;

// Drives an entry through status changes and timed passes on a manual clock, then checks what the
// host recorded: warnings, shutdown calls, mails and log lines. A test sets nLastStatus first,
// because OnStatusChange picks the event from the old and the new state together. It then calls
// RunActions once for second 0, and RunFor for the seconds after. Delays not set in a test are the
// defaults of AddEntry, such as 600 s from mains failure to shutdown.
class ExecutorTest : public ::testing::Test {
 protected:
  // The expected warning messages are compared as English text, so the texts must be loaded before
  // each test.
  void SetUp() override { test::LoadEnglishTexts(); }

  // One pass a second for `seconds` seconds.
  void RunFor(CUPSConfig& e, int seconds) {
    // The clock moves before the pass, so the first pass here sees second 1. Second 0 is left to
    // the caller, otherwise actions with delay 0 would run a second late.
    for (int i = 0; i < seconds; ++i) {
      host.clock.AdvanceSeconds(1);
      RunActions(host, e, 0);
    }
  }
  std::string LogPath() const { return host.log.LogPath(); }

  // Must stay declared before host: members are built in this order and destroyed in reverse, so
  // the folder exists for as long as the host uses its path.
  test::ModelTempDir dir;
  test::TestHost host{dir.Path()};
};

struct StatusCase {
  uint8_t before;
  uint8_t after;
  // Expected return value of OnStatusChange: false when the state is the same as before.
  bool changed;
  int event;  // nEvent afterwards
};

// The same new state can give different events. Lost communication is EVENT_COMM_LOSS after
// STATE_NORMAL but EVENT_COMM_LOSS_ON_BATTERY after STATE_ON_BATTERY or STATE_BATTERY_LOW, and
// STATE_NORMAL reports the mains as present when it follows STATE_ON_BATTERY, not STATE_NONE or
// STATE_OFF.
TEST_F(ExecutorTest, StatusChangeStartsTheMatchingEvent) {
  const StatusCase cases[] = {
      {STATE_NONE, STATE_NORMAL, true, EVENT_NONE},  // first status: no "mains present"
      {STATE_OFF, STATE_NORMAL, true, EVENT_NONE},
      {STATE_ON_BATTERY, STATE_NORMAL, true, EVENT_MAINS_PRESENT},
      {STATE_NORMAL, STATE_ON_BATTERY, true, EVENT_MAINS_FAILURE},
      {STATE_NORMAL, STATE_BATTERY_LOW, true, EVENT_BATTERY_DISCHARGED},
      {STATE_NORMAL, STATE_REDUCING, true, EVENT_AVR_MODE},
      {STATE_NORMAL, STATE_BOOSTING, true, EVENT_AVR_MODE},
      {STATE_NORMAL, STATE_SWITCHING_OFF, true, EVENT_SCHEDULED_SWITCH_OFF},
      {STATE_NORMAL, STATE_ON_BYPASS, true, EVENT_BYPASS_MODE},
      {STATE_NORMAL, STATE_NO_COMMUNICATION, true, EVENT_COMM_LOSS},
      {STATE_NONE, STATE_NO_COMMUNICATION, true, EVENT_COMM_LOSS},
      {STATE_ON_BATTERY, STATE_NO_COMMUNICATION, true, EVENT_COMM_LOSS_ON_BATTERY},
      {STATE_BATTERY_LOW, STATE_NO_COMMUNICATION, true, EVENT_COMM_LOSS_ON_BATTERY},
      {STATE_ON_BATTERY, STATE_OFF, true, EVENT_NONE},
      {STATE_ON_BATTERY, STATE_ON_BATTERY, false, EVENT_MAINS_FAILURE},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.before) << " -> " << int(c.after));
    CUPSConfig e;
    e.nLastStatus = c.before;
    // The row with an unchanged state starts with a running event, so the check can tell that the
    // event was kept. Starting from EVENT_NONE would show nothing.
    e.nEvent = c.before == c.after ? EVENT_MAINS_FAILURE : EVENT_NONE;
    EXPECT_EQ(OnStatusChange(host, e, c.after), c.changed);
    EXPECT_EQ(e.nEvent, c.event);
    EXPECT_EQ(e.nLastStatus, c.after);
  }
}

// Follows one mains failure through second 100. Warnings come at 10 s and 70 s, and their text
// counts down from 600: 590, then 530.
TEST_F(ExecutorTest, MainsReturningWithinTheDelayCancelsTheShutdown) {
  CUPSConfig& e = host.AddEntry("192.0.2.10", false);
  e.nLastStatus = STATE_NORMAL;
  ASSERT_TRUE(OnStatusChange(host, e, STATE_ON_BATTERY));
  RunActions(host, e, 0);
  EXPECT_EQ(e.nShutdownLeft, 600);
  EXPECT_EQ(host.warnings, 0);  // the first warning comes after 10 s

  RunFor(e, 10);
  EXPECT_EQ(host.warnings, 1);
  std::string shown = WarningMessage(e, host.clock);
  EXPECT_EQ(shown, "Mains failure. System will be shut down in: 590 sec.");
  RunFor(e, 60);
  EXPECT_EQ(host.warnings, 2);  // repeated after 60 s on the same window
  EXPECT_EQ(WarningMessage(e, host.clock), "Mains failure. System will be shut down in: 530 sec.");

  RunFor(e, 30);  // 100 s after the failure
  ASSERT_TRUE(OnStatusChange(host, e, STATE_NORMAL));
  EXPECT_EQ(host.warningCloses, 1);
  EXPECT_EQ(e.nEvent, EVENT_MAINS_PRESENT);
  // Runs well past second 600, when the shutdown would have been due, to prove that it was
  // cancelled and not just postponed.
  RunFor(e, 700);
  EXPECT_TRUE(host.shutdown.calls.empty());
  EXPECT_EQ(e.nControlReq, 0);
  EXPECT_EQ(e.nEvent, EVENT_NONE);
  // One line for the failure and one for the return: the hundreds of passes between and after them
  // add nothing to the log.
  EXPECT_EQ(LogCodes(LogPath()), (std::vector<int>{1, 0}));
}

TEST_F(ExecutorTest, MainsFailureShutsARemoteComputerDownAfterTheDelay) {
  CUPSConfig& e = host.AddEntry("192.0.2.10", false);
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_ON_BATTERY);
  RunActions(host, e, 0);
  // Stops one second short of the 600 s delay, so the next pass pins the exact second of the
  // shutdown.
  RunFor(e, 599);
  EXPECT_TRUE(host.shutdown.calls.empty());
  EXPECT_EQ(e.nShutdownLeft, 1);
  RunFor(e, 1);
  // Comparing the whole vector also proves that the shutdown was asked for exactly once.
  EXPECT_EQ(host.shutdown.calls, (std::vector<bool>{true}));
  EXPECT_EQ(host.closeCount, 1);
  EXPECT_EQ(host.endCode, kIdCancel);
}

// With no delay, a single pass logs the event, shows the warning and starts the shutdown. The
// event's own line must come before the one the shutdown sequence writes.
TEST_F(ExecutorTest, DelayZeroActsInTheSamePassAsTheLogLine) {
  CUPSConfig& remote = host.AddEntry("192.0.2.10", false);
  remote.nLastStatus = STATE_ON_BATTERY;
  OnStatusChange(host, remote, STATE_BATTERY_LOW);
  RunActions(host, remote, 0);
  // Its warning window, shown again by "System is shutting down." of the sequence.
  EXPECT_EQ(host.warnings, 2);
  EXPECT_EQ(host.shutdown.calls, (std::vector<bool>{true}));
  // The shutdown sequence logged "System shutdown" with the host name after event 2.
  const auto lines = ReadLog(LogPath());
  // Fatal on purpose: the checks below index the first two lines and would read past the end of a
  // shorter log.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].code, EVENT_BATTERY_DISCHARGED);
  EXPECT_EQ(lines[0].state, STATE_BATTERY_LOW);
  EXPECT_EQ(lines[1].code, EVENT_SYSTEM_SHUTDOWN);
  EXPECT_EQ(lines[1].state, 9);
  EXPECT_EQ(lines[1].param, "guardian");
}

// When a local entry has the switch-off option set, its shutdown action leaves a control request
// in the entry and makes no shutdown call itself.
TEST_F(ExecutorTest, LocalEntryArmsTheSwitchOffRequestInsteadOfShuttingDown) {
  CUPSConfig& local = host.AddEntry("127.0.0.1", true);
  local.aEvents[EVENT_BATTERY_DISCHARGED].bAutoStart = 1;
  local.aEvents[EVENT_BATTERY_DISCHARGED].bSwitchOff = 1;
  local.nLastStatus = STATE_ON_BATTERY;
  OnStatusChange(host, local, STATE_BATTERY_LOW);
  RunActions(host, local, 0);
  EXPECT_TRUE(host.shutdown.calls.empty());
  EXPECT_EQ(local.nControlReq, MSG_CONTROL);
  EXPECT_EQ(local.nControlTries, 0u);
  EXPECT_EQ(local.aControlData, (std::array<uint8_t, 2>{1, 1}));
  EXPECT_EQ(local.bControlForced, 1);
  EXPECT_EQ(local.bSwitchOffRequested, 1);

  // A scheduled switch-off of the local UPS shuts down at once: the server is already
  // switching the UPS off.
  CUPSConfig& other = host.AddEntry("127.0.0.1", true);
  other.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, other, STATE_SWITCHING_OFF);
  RunActions(host, other, 1);
  EXPECT_EQ(other.nControlReq, 0);
  // The host is shared by both entries. The first one added no call, so the single call counted
  // here belongs to the second.
  EXPECT_EQ(host.shutdown.calls.size(), 1u);
}

TEST_F(ExecutorTest, CommunicationLossOnBatteryShutsDownLikeAMainsFailure) {
  CUPSConfig& e = host.AddEntry("192.0.2.10", false);
  e.nLastStatus = STATE_ON_BATTERY;
  OnStatusChange(host, e, STATE_NO_COMMUNICATION);
  EXPECT_EQ(e.nEvent, EVENT_COMM_LOSS_ON_BATTERY);
  RunActions(host, e, 0);
  // Communication loss on battery has the same default delay as a mains failure, so 600 passes
  // reach the shutdown.
  RunFor(e, 600);
  EXPECT_EQ(host.shutdown.calls.size(), 1u);
  EXPECT_EQ(ReadLog(LogPath())[0].code, EVENT_COMM_LOSS_ON_BATTERY);
  // The log keeps the state that was entered, not the battery state that came before it.
  EXPECT_EQ(ReadLog(LogPath())[0].state, STATE_NO_COMMUNICATION);
}

TEST_F(ExecutorTest, StatusOffStopsEverythingSilently) {
  CUPSConfig& e = host.AddEntry("192.0.2.10", false);
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_ON_BATTERY);
  RunActions(host, e, 0);
  // Long enough for the warning at 10 s and too short for the repeat at 70 s, so exactly one
  // window is open when the state changes.
  RunFor(e, 20);
  ASSERT_EQ(host.warnings, 1);
  OnStatusChange(host, e, STATE_OFF);
  EXPECT_EQ(host.warningCloses, 1);
  // The countdown is withdrawn at the status change itself, without waiting for a pass.
  EXPECT_EQ(e.nShutdownLeft, kValueNotApplicable);
  RunFor(e, 700);
  EXPECT_TRUE(host.shutdown.calls.empty());
  EXPECT_EQ(LogCodes(LogPath()), (std::vector<int>{1}));
}

TEST_F(ExecutorTest, WarningRepeatsByItsSettings) {
  CUPSConfig& e = host.AddEntry("192.0.2.10", false);
  CUPSEventCfg& ev = e.aEvents[EVENT_AVR_MODE];
  ev.bWarn = 1;
  ev.nFirstWarn = 0;
  ev.bRepeatWarn = 0;
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_REDUCING);
  RunActions(host, e, 0);
  RunFor(e, 5);
  EXPECT_EQ(host.warnings, 1);  // once without repeat
  // With no repeat pending and no other action left to wait for, the event ends by itself although
  // the state is still STATE_REDUCING.
  EXPECT_EQ(e.nEvent, EVENT_NONE);

  // ev refers to the settings inside the entry, so the next event picks up these changes.
  ev.bRepeatWarn = 1;
  ev.nWarnPeriod = 0;
  OnStatusChange(host, e, STATE_NORMAL);
  OnStatusChange(host, e, STATE_BOOSTING);
  // Taken after both status changes, so the difference below counts the warnings of the passes
  // alone.
  const int before = host.warnings;
  RunActions(host, e, 0);
  RunFor(e, 4);
  // One pass at second 0 and four from RunFor make five warnings.
  EXPECT_EQ(host.warnings - before, 5);  // period 0: every pass
}

TEST_F(ExecutorTest, EventWithoutActionsEndsOnTheFirstPass) {
  CUPSConfig& e = host.AddEntry("192.0.2.10", false);
  // Logging is the action this event would otherwise have. Without it the event still starts on
  // the status change, but the first pass finds nothing to do and ends it.
  e.aEvents[EVENT_BYPASS_MODE].bLog = 0;
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_ON_BYPASS);
  EXPECT_EQ(e.nEvent, EVENT_BYPASS_MODE);
  RunActions(host, e, 0);
  EXPECT_EQ(e.nEvent, EVENT_NONE);
  EXPECT_TRUE(LogCodes(LogPath()).empty());
}

TEST_F(ExecutorTest, RunActionStartsTheProgramInItsFolderAndLogsFailures) {
  const std::string folder = dir.File("tools");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string script = folder + "/on-event.sh";
  {
    std::ofstream out(script);
    // The output name is relative, so both the place of the file and the folder written in it
    // prove where the program ran.
    out << "#!/bin/sh\npwd > ran-in.txt\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  CUPSConfig& e = host.AddEntry("192.0.2.10", false);
  CUPSEventCfg& ev = e.aEvents[EVENT_AVR_MODE];
  ev.bRun = 1;
  ev.sProgram = script;
  ev.nRunDelay = 3;
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_REDUCING);
  RunActions(host, e, 0);
  // With a delay of 3 s, the passes at seconds 0, 1 and 2 must not start the program; the one at
  // second 3 does.
  RunFor(e, 2);
  EXPECT_FALSE(platform::FileExists(folder + "/ran-in.txt"));
  RunFor(e, 1);
  // The program runs as a separate process, so its output has to be waited for. The shell creates
  // the file before pwd writes to it, hence the wait for content and not for existence.
  ASSERT_TRUE(test::WaitFor([&] { return !test::ReadAll(folder + "/ran-in.txt").empty(); }));
  EXPECT_EQ(test::ReadAll(folder + "/ran-in.txt"), folder + "\n");

  // A program that cannot start: code 11 with the quoted command line; none: code 12.
  ev.sProgram = folder + "/missing program";
  ev.nRunDelay = 0;
  // Going back to STATE_NORMAL first makes the next change a new event, which runs the action
  // again with the new settings.
  OnStatusChange(host, e, STATE_NORMAL);
  OnStatusChange(host, e, STATE_BOOSTING);
  RunActions(host, e, 0);
  ev.sProgram.clear();
  OnStatusChange(host, e, STATE_NORMAL);
  OnStatusChange(host, e, STATE_REDUCING);
  RunActions(host, e, 0);

  std::vector<test::LogLine> errors;
  // The log also holds a line for each status event, so the two run errors are picked out by code.
  for (const auto& l : ReadLog(LogPath())) {
    if (l.code == LOG_RUN_ERROR || l.code == LOG_RUN_NO_PROGRAM) errors.push_back(l);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, LOG_RUN_ERROR);
  EXPECT_EQ(errors[0].state, 9);
  // The quotes show where the path begins and ends although it contains a blank.
  EXPECT_EQ(errors[0].param, "\"" + folder + "/missing program\"");
  EXPECT_EQ(errors[1].code, LOG_RUN_NO_PROGRAM);
  platform::ReapChildren();
}

// Under systemd a "Run" program is a transient unit of its own: it keeps all of root's rights
// outside the client's sandbox, in its own folder.
TEST_F(ExecutorTest, UnderSystemdARunProgramIsStartedAsATransientUnit) {
  platform::test::TempDir tools;
  platform::test::FakeSystemdRun fake(tools.Path());
  platform::test::ScopedEnv starter("TRVX_SYSTEMD_RUN", fake.Program());
  const std::string program = tools.File("notify");
  ASSERT_TRUE(platform::WriteFileAtomic(program, "#!/bin/sh\nexit 0\n", 0755));
  ASSERT_TRUE(RunProgram(program));
  const auto calls = fake.CallsOnce("systemd-run", 1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 6u);
  EXPECT_EQ(calls[0][2].rfind("--unit=tarvex-run-", 0), 0u) << calls[0][2];
  EXPECT_EQ(calls[0][3], "--working-directory=" + tools.Path());
  EXPECT_EQ(calls[0][4], "--");
  EXPECT_EQ(calls[0][5], program);
  // One that cannot start is still the client's to log.
  EXPECT_FALSE(RunProgram(tools.File("missing program")));
  EXPECT_EQ(fake.Calls("systemd-run").size(), 1u);
  platform::ReapChildren();
}

TEST_F(ExecutorTest, ProgramFolderIsThePartBeforeTheLastSlash) {
  EXPECT_EQ(ProgramFolder("/opt/ups/notify"), "/opt/ups");
  // A name without a slash has no folder part, and the result is empty.
  EXPECT_EQ(ProgramFolder("notify"), "");
  EXPECT_EQ(QuotedCommandLine("/opt/a b"), "\"/opt/a b\"");
}

TEST_F(ExecutorTest, MailGoesToTheSenderOnlyWithAllAddresses) {
  CUPSConfig& e = host.AddEntry("192.0.2.10", false);
  CUPSEventCfg& ev = e.aEvents[EVENT_AVR_MODE];
  ev.bMail = 1;
  ev.nMailDelay = 2;
  ev.sMailTo = "admin@example.org";
  ev.sSmtpServer = "mail.example.org";
  e.nLastStatus = STATE_NORMAL;
  // The missing sender is found when the mail falls due, 2 s later: no mail is handed over and the
  // log gets an entry instead.
  OnStatusChange(host, e, STATE_REDUCING);  // no sender name yet
  RunActions(host, e, 0);
  RunFor(e, 2);
  EXPECT_TRUE(host.mails.empty());
  EXPECT_EQ(LogCodes(LogPath()).back(), LOG_MAIL_NOT_SENT);

  ev.sMailFrom = "ups";
  OnStatusChange(host, e, STATE_NORMAL);
  OnStatusChange(host, e, STATE_BOOSTING);
  RunActions(host, e, 0);
  RunFor(e, 1);
  EXPECT_TRUE(host.mails.empty());
  RunFor(e, 1);
  // The host notes the entry's dwId for a mail, so this proves both that one was sent and whose it
  // was.
  EXPECT_EQ(host.mails, (std::vector<uint32_t>{e.dwId}));
}

TEST_F(ExecutorTest, TwoEntriesRunTheirEventsIndependently) {
  CUPSConfig& a = host.AddEntry("192.0.2.10", false);
  // a is still used after this call, so AddEntry must keep references to earlier entries valid.
  CUPSConfig& b = host.AddEntry("192.0.2.11", false);
  a.nLastStatus = b.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, a, STATE_ON_BATTERY);
  // No pass runs in these 30 s, yet they count for a: the time left comes from the clock, not from
  // the number of passes. After ten more seconds a has 600 - 40 = 560 left and b has 590.
  host.clock.AdvanceSeconds(30);
  OnStatusChange(host, b, STATE_ON_BATTERY);
  for (int i = 0; i < 10; ++i) {
    host.clock.AdvanceSeconds(1);
    RunActions(host, a, 0);
    RunActions(host, b, 1);
  }
  // Each has its own window; the mains returning at one closes only that one.
  ASSERT_NE(a.pWarnWnd, nullptr);
  ASSERT_NE(b.pWarnWnd, nullptr);
  EXPECT_NE(a.pWarnWnd, b.pWarnWnd);
  EXPECT_EQ(a.nShutdownLeft, 560);
  EXPECT_EQ(b.nShutdownLeft, 590);
  OnStatusChange(host, a, STATE_NORMAL);
  EXPECT_EQ(a.pWarnWnd, nullptr);
  EXPECT_NE(b.pWarnWnd, nullptr);
  EXPECT_EQ(b.nEvent, EVENT_MAINS_FAILURE);
}

// A spell on battery keeps the shutdown time its first event set, whatever the link does;
// the mains coming back ends the spell.
struct BatterySpellCase {
  const char* name;
  uint32_t mainsFailureDelay;
  uint32_t commLossOnBatteryDelay;
  // Several changes may fall in one case; the test applies each before the regular pass of its
  // second.
  std::vector<std::pair<int, uint8_t>> changes;  // second, new state
  int shutdownAt;                                // second of the first pass that shuts down
};

// While the spell lasts, a later event can bring the shutdown forward but not push it back. With
// delays of 600 and 30 and the link lost at second 100, the shutdown comes at min(600, 100 + 30) =
// 130. With 300 in place of 30, the loss would be due at 400, but the link is back at 110, so that
// time lapses and 600 holds.
TEST_F(ExecutorTest, ShutdownOnBatteryIsDueWhenTheFirstFailureSetIt) {
  const BatterySpellCase cases[] = {
      // The link pauses 7 s every 20 s while the UPS stays on battery.
      {"flapping link",
       30,
       30,
       {{0, STATE_ON_BATTERY},
        {13, STATE_NO_COMMUNICATION},
        {20, STATE_ON_BATTERY},
        {33, STATE_NO_COMMUNICATION},
        {40, STATE_ON_BATTERY},
        {53, STATE_NO_COMMUNICATION},
        {60, STATE_ON_BATTERY}},
       30},
      // The server restarted 8 s into a 20 s countdown.
      {"server restart",
       20,
       20,
       {{0, STATE_ON_BATTERY}, {8, STATE_NO_COMMUNICATION}, {12, STATE_ON_BATTERY}},
       20},
      // A shorter delay of a later event still counts: never later, but sooner is kept.
      {"shorter later delay", 600, 30, {{0, STATE_ON_BATTERY}, {100, STATE_NO_COMMUNICATION}}, 130},
      // Back on battery after the short one: the spell's first time (600) holds, not 700.
      {"back after shorter",
       600,
       300,
       {{0, STATE_ON_BATTERY}, {100, STATE_NO_COMMUNICATION}, {110, STATE_ON_BATTERY}},
       600},
      // The mains came back in between: a new spell, a new countdown.
      {"mains returned",
       30,
       30,
       {{0, STATE_ON_BATTERY}, {10, STATE_NORMAL}, {15, STATE_ON_BATTERY}},
       45},
      // A link lost before the failure is not battery time.
      {"lost on mains first",
       30,
       30,
       {{0, STATE_NO_COMMUNICATION},
        {10, STATE_ON_BATTERY},
        {20, STATE_NO_COMMUNICATION},
        {25, STATE_ON_BATTERY}},
       40},
  };
  for (const BatterySpellCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A host for each case gives a clock at its start and an empty list of shutdown calls.
    test::TestHost h{dir.Path()};
    CUPSConfig& e = h.AddEntry("192.0.2.10", false);
    e.aEvents[EVENT_MAINS_FAILURE].nShutdownDelay = c.mainsFailureDelay;
    e.aEvents[EVENT_COMM_LOSS_ON_BATTERY].nShutdownDelay = c.commLossOnBatteryDelay;
    e.nLastStatus = STATE_NORMAL;
    int shutdownAt = -1;
    // The limit lies beyond the latest expected second, 600. If no shutdown comes, shutdownAt
    // stays -1 and the comparison fails instead of the loop running on.
    for (int t = 0; t <= 1000 && shutdownAt < 0; ++t) {
      for (const auto& [at, state] : c.changes) {
        // A change gets a pass at once, and the regular pass follows at the same clock time, so
        // two passes in one second must not upset the countdown.
        if (at == t && OnStatusChange(h, e, state)) RunActions(h, e, 0);
      }
      RunActions(h, e, 0);
      if (!h.shutdown.calls.empty()) shutdownAt = t;
      // Advancing last keeps t equal to the seconds passed on this host's clock.
      h.clock.AdvanceSeconds(1);
    }
    EXPECT_EQ(shutdownAt, c.shutdownAt);
  }
}

TEST_F(ExecutorTest, CountdownOnBatteryShowsTheFirstFailuresTime) {
  CUPSConfig& e = host.AddEntry("192.0.2.10", false);
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_ON_BATTERY);
  RunActions(host, e, 0);
  RunFor(e, 100);
  OnStatusChange(host, e, STATE_NO_COMMUNICATION);
  RunActions(host, e, 0);
  RunFor(e, 20);
  OnStatusChange(host, e, STATE_ON_BATTERY);
  RunActions(host, e, 0);
  // Second 120 since the first failure: 600 - 120 = 480, although the present event has only just
  // begun.
  EXPECT_EQ(e.nShutdownLeft, 480);
  RunFor(e, 10);
  ASSERT_NE(e.pWarnWnd, nullptr);
  EXPECT_EQ(WarningMessage(e, host.clock), "Mains failure. System will be shut down in: 470 sec.");
  // tEventStart belongs to the latest event, which began 120 s into the spell. Taking those
  // 120,000 ms off gives the first failure, from which the 600 s still run.
  EXPECT_EQ(ShutdownDueMs(e), e.tEventStart - 120'000 + 600'000);
}

// A percent sign takes the next character with it: t gives the value, a second percent sign gives
// one percent sign, and another character stays while the sign is dropped. Pairs are read from the
// left, so in the last case the t is plain text.
TEST(WarningText, PercentSequences) {
  const std::pair<const char*, const char*> cases[] = {
      {"left: %t s", "left: 42 s"},
      {"100%% sure", "100% sure"},
      {"a % b", "a  b"},
      {"end %", "end "},
      {"%x", "x"},
      {"%%t", "%t"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ExpandWarningText(in, "42"), out) << in;
}

// EVENT_COMM_LOSS has no shutdown pending here, so there is no number of seconds to put in place
// of %t.
TEST_F(ExecutorTest, WarningWithoutShutdownShowsADash) {
  CUPSConfig& e = host.AddEntry("192.0.2.10", false);
  e.aEvents[EVENT_COMM_LOSS].sWarnText = "Lost %t";
  e.nLastStatus = STATE_NORMAL;
  OnStatusChange(host, e, STATE_NO_COMMUNICATION);
  EXPECT_EQ(WarningMessage(e, host.clock), "Lost -");
}

}  // namespace
}  // namespace trvx
