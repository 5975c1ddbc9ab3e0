// The scheduler: next due times, the choice of the next task, the switch-off request and
// its retries, task texts and the dialog's bookkeeping.
#include "client/events/scheduler.h"

#include "tests/client/core/engine_test_util.h"

namespace trvx {
namespace {

using test::LogCodes;

// The defaults, action 1 and delay -1, are the pair MakeTask gives a switch-off without a restart,
// so a test names them only when it needs a restart delay or another action.
CTaskConfig Task(uint8_t repeat, TaskDateTime when, uint8_t action = 1, int32_t delay = -1) {
  CTaskConfig t;
  t.nRepeat = repeat;
  t.tWhen = when;
  t.nAction = action;
  t.nRestartDelay = delay;
  return t;
}

// 2024-03-04 is a Monday, 2024-03-06 a Wednesday.
struct DueCase {
  // One row of the table: NextDue(task, now) must equal due, where std::nullopt means the task has
  // no due time left. The what text labels a failing row through SCOPED_TRACE.
  const char* what;
  CTaskConfig task;
  TaskDateTime now;
  std::optional<TaskDateTime> due;
};

TEST(SchedulerNextDue, CalendarRules) {
  // Only the weekday and time of day of this date count once it has passed. Seen on Wednesday 6
  // March the next Monday is 11 March; on Monday 4 March the answer is the same day at 08:15 but a
  // week later at 23:00.
  const TaskDateTime monday{2024, 2, 26, 22, 30, 0};  // a Monday, weeks back
  // The rows also fix two borders. A recurring task never comes due before its first date, so 1
  // April stands although earlier Mondays follow 6 March. A due time equal to now still counts,
  // while one a minute past gives nothing for a "once" task.
  const DueCase cases[] = {
      {"weekly Monday seen on a Wednesday",
       Task(2, monday),
       {2024, 3, 6, 12, 0, 0},
       TaskDateTime{2024, 3, 11, 22, 30, 0}},
      {"weekly Monday seen on a Monday morning",
       Task(2, monday),
       {2024, 3, 4, 8, 15, 0},
       TaskDateTime{2024, 3, 4, 22, 30, 0}},
      {"weekly Monday seen on a Monday evening",
       Task(2, monday),
       {2024, 3, 4, 23, 0, 0},
       TaskDateTime{2024, 3, 11, 22, 30, 0}},
      {"other repeat values count as weekly",
       Task(7, monday),
       {2024, 3, 6, 12, 0, 0},
       TaskDateTime{2024, 3, 11, 22, 30, 0}},
      {"everyday, time of day passed",
       Task(1, {2024, 1, 1, 7, 5, 0}),
       {2024, 3, 6, 12, 0, 0},
       TaskDateTime{2024, 3, 7, 7, 5, 0}},
      {"everyday, time of day still ahead",
       Task(1, {2024, 1, 1, 17, 5, 0}),
       {2024, 3, 6, 12, 0, 0},
       TaskDateTime{2024, 3, 6, 17, 5, 0}},
      {"everyday across the month end",
       Task(1, {2024, 1, 1, 7, 5, 0}),
       {2024, 2, 29, 8, 0, 0},
       TaskDateTime{2024, 3, 1, 7, 5, 0}},
      {"once in the past", Task(0, {2024, 3, 6, 11, 59, 0}), {2024, 3, 6, 12, 0, 0}, std::nullopt},
      {"once in the future",
       Task(0, {2024, 3, 8, 1, 0, 0}),
       {2024, 3, 6, 12, 0, 0},
       TaskDateTime{2024, 3, 8, 1, 0, 0}},
      {"recurring first date still ahead",
       Task(2, {2024, 4, 1, 9, 0, 0}),
       {2024, 3, 6, 12, 0, 0},
       TaskDateTime{2024, 4, 1, 9, 0, 0}},
      {"due this very minute",
       Task(0, {2024, 3, 6, 12, 0, 0}),
       {2024, 3, 6, 12, 0, 0},
       TaskDateTime{2024, 3, 6, 12, 0, 0}},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NextDue(c.task, c.now), c.due);
  }
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { test::LoadEnglishTexts(); }

  // Each task gets a heap object of its own, owned by the list, so a pointer to it stays valid
  // when the vector grows. The push alone chooses nothing: the tests call UpdateLocalUps
  // afterwards for that.
  void AddTask(CTaskConfig t) { host.tasks.push_back(std::make_unique<CTaskConfig>(t)); }
  void SetNow(const TaskDateTime& t) {
    host.clock.SetLocalTime(t.year, t.month, t.day, t.hour, t.minute, t.second);
  }

  // Must stay declared before host, which is built from dir.Path(); members are initialised in the
  // order of declaration.
  test::ModelTempDir dir;
  test::TestHost host{dir.Path()};
};

TEST_F(SchedulerTest, TwoTasksAtTheSameMinuteTheEarlierInTheListWins) {
  host.AddEntry("127.0.0.1", true);
  SetNow({2024, 3, 6, 21, 0, 0});
  // Both of the first two tasks fall on 22:00 on 6 March. Action 2 with its 3600 s delay tells the
  // winner from the everyday task, which has action 1.
  AddTask(Task(0, {2024, 3, 6, 22, 0, 0}, 2, 3600));
  AddTask(Task(1, {2024, 3, 1, 22, 0, 0}, 1));
  AddTask(Task(0, {2024, 3, 6, 23, 0, 0}, 1));
  UpdateLocalUps(host, true);
  // Held by reference, so the checks after the reply below read the state as it is then.
  const SchedulerState& s = host.Scheduler();
  EXPECT_TRUE(s.localUpsListed);
  EXPECT_EQ(s.nextAction, 2);
  EXPECT_EQ(s.nextRestartDelay, 3600);
  EXPECT_EQ(s.nextDue, (TaskDateTime{2024, 3, 6, 22, 0, 0}));

  // Due: the request goes to the local entry; once answered, the "once" task of the same
  // minute is past, the everyday one moves to tomorrow, and the 23:00 task comes first.
  SetNow({2024, 3, 6, 22, 0, 1});
  // The clock stands one second past 22:00 because a due time equal to now is still due: at
  // 22:00:00 sharp the "once" task could be chosen again after the reply.
  CheckTaskDue(host);
  ASSERT_TRUE(s.taskInProgress);
  OnSwitchOffReply(host, *host.entries[0]);
  EXPECT_FALSE(s.taskInProgress);
  EXPECT_EQ(s.nextAction, 1);
  EXPECT_EQ(s.nextDue, (TaskDateTime{2024, 3, 6, 23, 0, 0}));
  // nextRestartDelay is left as it was for an action-1 task.
  EXPECT_EQ(s.nextRestartDelay, 3600);
}

TEST_F(SchedulerTest, DueTaskArmsEveryLocalEntry) {
  CUPSConfig& local1 = host.AddEntry("127.0.0.1", true);
  CUPSConfig& remote = host.AddEntry("192.0.2.7", false);
  CUPSConfig& local2 = host.AddEntry("10.0.0.5", true);
  local1.aEvents[EVENT_SCHEDULED_SWITCH_OFF].bShutdown = 0;
  local2.aEvents[EVENT_SCHEDULED_SWITCH_OFF].bShutdown = 1;  // the last local entry decides
  SetNow({2024, 3, 6, 21, 59, 30});
  // Four different delay bytes make their order in the request visible.
  AddTask(Task(0, {2024, 3, 6, 22, 0, 0}, 2, 0x01020304));
  UpdateLocalUps(host, true);
  CheckTaskDue(host);
  EXPECT_FALSE(host.Scheduler().taskInProgress);  // not yet

  // 21:59:30 plus 30 s is exactly 22:00:00, so the task must fire on the due second itself, not
  // one later.
  host.clock.AdvanceSeconds(30);
  CheckTaskDue(host);
  ASSERT_TRUE(host.Scheduler().taskInProgress);
  // Action 2, then the shutdown flag 1 taken from local2, then the delay with its high byte first.
  // Both local entries carry the same bytes, although local1's own flag is 0.
  const std::array<uint8_t, 6> payload{2, 1, 1, 2, 3, 4};
  for (CUPSConfig* e : {&local1, &local2}) {
    EXPECT_EQ(e->nSwitchOffReq, MSG_SWITCH_OFF);
    EXPECT_EQ(e->nSwitchOffTries, 0u);
    EXPECT_EQ(e->aSwitchOffData, payload);
  }
  EXPECT_EQ(remote.nSwitchOffReq, 0);
  // While in progress nothing is armed again.
  local1.nSwitchOffReq = 0;
  // The request was cleared by hand just before; otherwise a second arming would look the same as
  // the first one left standing.
  CheckTaskDue(host);
  EXPECT_EQ(local1.nSwitchOffReq, 0);
}

TEST_F(SchedulerTest, ThreeUnansweredSendsLogCode17AndChooseTheNextTask) {
  CUPSConfig& local = host.AddEntry("127.0.0.1", true);
  SetNow({2024, 3, 6, 21, 59, 0});
  AddTask(Task(1, {2024, 3, 6, 22, 0, 0}));
  UpdateLocalUps(host, true);
  host.clock.AdvanceSeconds(60);
  CheckTaskDue(host);
  ASSERT_EQ(local.nSwitchOffReq, MSG_SWITCH_OFF);
  int sends = 0;
  for (int tick = 0; tick < 4; ++tick) {
    // The clock moves before each tick, so the next choice is made after 22:00:00 and the everyday
    // task goes on to 7 March instead of being found due again.
    host.clock.AdvanceSeconds(1);
    if (SwitchOffRequestTick(host, local, 0)) ++sends;
  }
  EXPECT_EQ(sends, 3);
  EXPECT_EQ(local.nSwitchOffReq, 0);
  EXPECT_FALSE(host.Scheduler().taskInProgress);
  // The whole list of codes is compared: three unanswered sends leave a single log line, not one
  // each.
  EXPECT_EQ(LogCodes(host.log.LogPath()), (std::vector<int>{LOG_TASK_ERROR}));
  EXPECT_EQ(test::ReadLog(host.log.LogPath())[0].state, 9);
  EXPECT_EQ(host.Scheduler().nextDue, (TaskDateTime{2024, 3, 7, 22, 0, 0}));
  EXPECT_FALSE(SwitchOffRequestTick(host, local, 0));  // nothing pending any more
}

TEST_F(SchedulerTest, WithoutALocalUpsTheTasksGo) {
  CUPSConfig& e = host.AddEntry("127.0.0.1", true);
  SetNow({2024, 3, 6, 12, 0, 0});
  AddTask(Task(1, {2024, 3, 6, 22, 0, 0}));
  UpdateLocalUps(host, true);
  EXPECT_EQ(host.menuUpdates, 1);
  UpdateLocalUps(host, false);  // nothing changed: no new choice, no menu update
  EXPECT_EQ(host.menuUpdates, 1);
  e.bLocal = 0;
  // Losing the last local entry counts as a change even without the forcing argument. The tasks
  // are deleted, not merely suspended, and next action 0 means none is chosen.
  UpdateLocalUps(host, false);
  EXPECT_TRUE(host.tasks.empty());
  EXPECT_FALSE(host.Scheduler().localUpsListed);
  EXPECT_EQ(host.Scheduler().nextAction, 0);
  EXPECT_EQ(host.menuUpdates, 2);
}

TEST_F(SchedulerTest, TaskTexts) {
  CTaskConfig once = Task(0, {2024, 3, 5, 7, 9, 0}, 2, 5400);
  // Formatted by the same function the log uses, so the test does not depend on how a date is
  // written.
  const std::string date = CEventLog::FormatDate(once.tWhen.ToTm());
  EXPECT_EQ(TaskText(once),
            "Switch off UPS device and turn it on after 01:30, " + date + " at 07:09");

  CTaskConfig everyday = Task(1, {2024, 3, 5, 22, 30, 0}, 2, 28800);
  EXPECT_EQ(TaskText(everyday),
            "Switch off UPS device and turn it on after 08:00, everyday at 22:30, starting "
            "from " +
                date);

  CTaskConfig weekly = Task(2, {2024, 3, 4, 6, 0, 0}, 1);  // a Monday
  EXPECT_EQ(TaskText(weekly), "Switch off UPS device, every Monday at 06:00, starting from " +
                                  CEventLog::FormatDate(weekly.tWhen.ToTm()));
  CTaskConfig sunday = Task(2, {2024, 3, 3, 6, 0, 0}, 3);  // unknown action: no first part
  // rfind from position 0 is a prefix test: the text must start with the weekday, with no stray
  // separator where the action would stand.
  EXPECT_EQ(TaskText(sunday).rfind("every Sunday at 06:00", 0), 0u);
}

TEST(SchedulerAddTask, RestartDelayInHoursAndMinutes) {
  // The last three arguments are the restart flag, hours and minutes: 1 h 30 min becomes 5400 s. A
  // restart after 0:00 is refused, yet the same zeros pass with the flag off, and the delay is
  // then -1.
  const auto t = MakeTask(2024, 3, 5, 7, 9, 1, true, 1, 30);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nAction, 2);
  EXPECT_EQ(t->nRestartDelay, 5400);
  EXPECT_EQ(t->tWhen, (TaskDateTime{2024, 3, 5, 7, 9, 0}));
  EXPECT_FALSE(MakeTask(2024, 3, 5, 7, 9, 1, true, 0, 0));  // 57354
  const auto off = MakeTask(2024, 3, 5, 7, 9, 0, false, 0, 0);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->nAction, 1);
  EXPECT_EQ(off->nRestartDelay, -1);
}

TEST_F(SchedulerTest, DialogBookkeepingWithNegativeItemData) {
  AddTask(Task(0, {2024, 3, 5, 7, 0, 0}));
  AddTask(Task(0, {2024, 3, 5, 8, 0, 0}));
  AddTask(Task(0, {2024, 3, 5, 9, 0, 0}));
  // Raw pointers taken before the edit show that Apply keeps the very same task objects rather
  // than copies.
  CTaskConfig* keep0 = host.tasks[0].get();
  CTaskConfig* keep2 = host.tasks[2].get();
  SchedulerEdit edit(host.tasks);
  edit.Add(std::make_unique<CTaskConfig>(Task(0, {2024, 3, 6, 1, 0, 0})));
  edit.Add(std::make_unique<CTaskConfig>(Task(0, {2024, 3, 6, 2, 0, 0})));
  edit.Add(std::make_unique<CTaskConfig>(Task(0, {2024, 3, 6, 3, 0, 0})));
  auto data = [&] {
    std::vector<int> d;
    for (const auto& l : edit.Lines()) d.push_back(l.data);
    return d;
  };
  // Existing tasks carry their index in the host's list, new ones count down from -1. Remove takes
  // the row, not this number, and the new tasks left are renumbered without a gap.
  EXPECT_EQ(data(), (std::vector<int>{0, 1, 2, -1, -2, -3}));
  ASSERT_TRUE(edit.Remove(4));  // the second new task: the third moves up
  EXPECT_EQ(data(), (std::vector<int>{0, 1, 2, -1, -2}));
  ASSERT_TRUE(edit.Remove(1));  // an existing task: only off the list until Apply
  EXPECT_EQ(host.tasks.size(), 3u);
  EXPECT_FALSE(edit.Remove(9));
  // Kept tasks come first in their old order, then the new ones: 3 - 1 + 2 = 4. The new task of
  // hour 2 is the one removed, so hours 1 and 3 remain.
  edit.Apply(host.tasks);
  ASSERT_EQ(host.tasks.size(), 4u);
  EXPECT_EQ(host.tasks[0].get(), keep0);
  EXPECT_EQ(host.tasks[1].get(), keep2);
  EXPECT_EQ(host.tasks[2]->tWhen.hour, 1);
  EXPECT_EQ(host.tasks[3]->tWhen.hour, 3);
}

}  // namespace
}  // namespace trvx
