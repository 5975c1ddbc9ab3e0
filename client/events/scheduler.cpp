/*
 * Picks the switch-off task that comes due first and, when its time arrives, arms a request on the
 * local UPS entries. ScheduleNextTask stores the choice in the host's SchedulerState, and
 * CheckTaskDue compares it with local time, fills in the request data and begins the task. The
 * request ends in SwitchOffRequestTick when it stays unanswered or in OnSwitchOffReply when it is
 * answered, and both then choose the next task. SchedulerEdit keeps the dialog's changes apart
 * from the task list until Apply, which does not choose a task itself.
 */
#include "client/events/scheduler.h"

#include <algorithm>

#include "client/events/client_host.h"
#include "client/events/event_log.h"
#include "client/events/shutdown_sequence.h"
#include "client/model/ups_config.h"
#include "common/datagram_messages.h"
#include "common/string_table.h"
#include "platform/clock.h"

namespace trvx {

namespace {

TaskDateTime LocalNow(ClientHost& host) { return TaskDateTime::FromTm(host.Clock().LocalTime()); }

// Fills the conversions of a loaded text ("%s", "%02ld", "%d", ...) in order with ready
// texts. The text comes from a catalogue file, so it is never used as a printf format.
std::string FillText(const std::string& text, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // Skips flags, width and length letters up to the conversion letter: "%02ld h" with "01" gives
    // "01 h". A conversion cut off by the end of the text ends the output, and one without an
    // argument left adds nothing.
    size_t j = i + 1;
    while (j < text.size() &&
           std::string_view("0123456789-+ #.lh").find(text[j]) != std::string_view::npos) {
      ++j;
    }
    if (j >= text.size()) break;
    if (next < args.size()) out += args[next];
    ++next;
    i = j;
  }
  return out;
}

std::string TwoDigits(long v) { return Format("%02ld", v); }

}  // namespace

std::optional<TaskDateTime> NextDue(const CTaskConfig& task, const TaskDateTime& now) {
  if (task.nRepeat == 0) {
    if (task.tWhen < now) return std::nullopt;
    return task.tWhen;
  }
  // A repeating task does not start before its own first date, so until then that date is the
  // answer.
  if (!(task.tWhen < now)) return task.tWhen;
  TaskDateTime candidate{now.year, now.month, now.day, task.tWhen.hour, task.tWhen.minute, 0};
  if (task.nRepeat == 1) {
    if (candidate < now) candidate = candidate.AddDays(1);
    return candidate;
  }
  // The shift lies between -6 and 6 days, so one added week always brings a past candidate
  // forward. On a Friday (6) a Monday task (2) shifts by -4 to the past Monday, and adding 7 gives
  // the coming one.
  candidate = candidate.AddDays(task.tWhen.DayOfWeek() - now.DayOfWeek());
  if (candidate < now) candidate = candidate.AddDays(7);
  return candidate;
}

void ScheduleNextTask(ClientHost& host) {
  const SchedulerState& s = host.Scheduler();
  if (s.taskInProgress) return;
  TaskList& tasks = host.Tasks();
  host.ClearSchedule();
  if (!s.localUpsListed || tasks.empty()) return;
  const TaskDateTime now = LocalNow(host);
  for (const auto& task : tasks) {
    const std::optional<TaskDateTime> due = NextDue(*task, now);
    if (!due) continue;
    // An action of 0 means nothing is chosen yet; after that s.nextDue holds the best time so far,
    // as ScheduleTask stored it.
    if (s.nextAction == 0 || *due < s.nextDue) {
      host.ScheduleTask(task->nAction, *due, task->nRestartDelay);
    }
  }
}

void CheckTaskDue(ClientHost& host) {
  const SchedulerState& s = host.Scheduler();
  if (s.taskInProgress || s.nextAction == 0) return;
  if (LocalNow(host) < s.nextDue) return;
  UpsList& entries = host.Entries();
  uint8_t afterShutdown = 0;
  // The flag comes from the last local entry in the list, and the loop below gives it to the other
  // local entries too.
  for (size_t i = entries.size(); i-- > 0;) {
    if (entries[i]->bLocal) {
      afterShutdown = entries[i]->aEvents[EVENT_SCHEDULED_SWITCH_OFF].bShutdown ? 1 : 0;
      break;
    }
  }
  const uint32_t delay = static_cast<uint32_t>(s.nextRestartDelay);
  for (auto& entry : entries) {
    if (!entry->bLocal) continue;
    // The delay goes out in four bytes, highest first: 5400 seconds is 0x1518 and becomes 0, 0,
    // 0x15, 0x18.
    entry->aSwitchOffData = {s.nextAction,
                             afterShutdown,
                             static_cast<uint8_t>(delay >> 24),
                             static_cast<uint8_t>(delay >> 16),
                             static_cast<uint8_t>(delay >> 8),
                             static_cast<uint8_t>(delay)};
    entry->nSwitchOffReq = MSG_SWITCH_OFF;
    entry->nSwitchOffTries = 0;
  }
  host.BeginTask();
}

bool ClientHost::NoteLocalUps(bool listed) {
  const bool changed = scheduler_.localUpsListed != listed;
  scheduler_.localUpsListed = listed;
  return changed;
}

void ClientHost::ScheduleTask(uint8_t action, const TaskDateTime& due, int32_t restartDelay) {
  scheduler_.nextDue = due;
  scheduler_.nextAction = action;
  if (action == 2) scheduler_.nextRestartDelay = restartDelay;
}

bool LocalUpsListed(const UpsList& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e->bLocal != 0; });
}

void UpdateLocalUps(ClientHost& host, bool force, bool dropTasks) {
  // The tests below read the noted state back from the host, so it must be stored first. Tasks are
  // then dropped before the choice, so a deleted one cannot be scheduled.
  const bool changed = host.NoteLocalUps(LocalUpsListed(host.Entries()));
  if (!host.Scheduler().localUpsListed && dropTasks) host.Tasks().clear();
  if (force || changed) {
    ScheduleNextTask(host);
    host.UpdateMenus();
  }
}

bool SwitchOffRequestTick(ClientHost& host, CUPSConfig& entry, int index) {
  if (entry.nSwitchOffReq == 0) return false;
  // Ticks 1 to 3 return true and the fourth gives up, so the last send still has one tick to be
  // answered.
  entry.nSwitchOffTries += 1;
  if (entry.nSwitchOffTries > kSwitchOffSends) {
    entry.nSwitchOffReq = 0;
    host.WriteEvent(entry, index, STATE_NONE, LOG_TASK_ERROR);
    // EndTask must come first, because ScheduleNextTask returns at once while a task is in
    // progress.
    host.EndTask();
    ScheduleNextTask(host);
    return false;
  }
  return true;
}

void OnSwitchOffReply(ClientHost& host, CUPSConfig& entry) {
  host.EndTask();
  ScheduleNextTask(host);
  entry.nSwitchOffReq = 0;
}

std::string TaskText(const CTaskConfig& task) {
  std::string first;
  if (task.nAction == 1) {
    first = LoadStr(57411);
  } else if (task.nAction == 2) {
    const long hours = task.nRestartDelay / 3600;
    // 5400 seconds gives 1 hour, then 1800 / 60 = 30 minutes; leftover seconds are dropped.
    const long minutes = (task.nRestartDelay - 3600 * hours) / 60;
    first = FillText(LoadStr(57412), {TwoDigits(hours), TwoDigits(minutes)});
  }
  const std::string date = CEventLog::FormatDate(task.tWhen.ToTm());
  const std::string time = TwoDigits(task.tWhen.hour) + ":" + TwoDigits(task.tWhen.minute);
  std::string second;
  if (task.nRepeat == 0) {
    second = FillText(LoadStr(57413), {date, time});
  } else if (task.nRepeat == 1) {
    second = FillText(LoadStr(57414), {time, date});
  } else {
    const int weekday = task.tWhen.DayOfWeek();  // 1 Sunday .. 7 Saturday
    // The weekday texts have consecutive numbers: Sunday (1) takes 57415 and Saturday (7) takes
    // 57421.
    second = FillText(LoadStr(57415 + static_cast<uint32_t>(weekday - 1)), {time, date});
  }
  return first + second;
}

std::optional<CTaskConfig> MakeTask(int year, int month, int day, int hour, int minute,
                                    uint8_t repeat, bool restart, int hours, int minutes) {
  CTaskConfig task;
  task.tWhen = TaskDateTime{year, month, day, hour, minute, 0};
  task.nRepeat = repeat;
  if (!restart) {
    task.nAction = 1;
    task.nRestartDelay = -1;
  } else {
    task.nAction = 2;
    task.nRestartDelay = hours * 3600 + minutes * 60;
    if (task.nRestartDelay == 0) return std::nullopt;
  }
  return task;
}

SchedulerEdit::SchedulerEdit(const TaskList& tasks) {
  for (size_t i = 0; i < tasks.size(); ++i) {
    lines_.push_back({TaskText(*tasks[i]), static_cast<int>(i)});
  }
}

void SchedulerEdit::Add(std::unique_ptr<CTaskConfig> task) {
  if (!task) return;
  // The size is read before the push, so the first new task gets -1 and the second -2, while
  // existing tasks use 0 and up.
  lines_.push_back({TaskText(*task), -static_cast<int>(added_.size() + 1)});
  added_.push_back(std::move(task));
}

bool SchedulerEdit::Remove(size_t line) {
  if (line >= lines_.size()) return false;
  const int data = lines_[line].data;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(line));
  if (data < 0) {
    const size_t index = static_cast<size_t>(-data - 1);
    added_.erase(added_.begin() + static_cast<std::ptrdiff_t>(index));
    for (Line& l : lines_) {
      // With -1, -2 and -3 listed, removing -2 erases added_[1] and turns -3 into -2, which again
      // matches its index 1.
      if (l.data < data) ++l.data;  // later new tasks move up by one
    }
  }
  return true;
}

// The list must be the one the constructor saw, in the same order, since lines refer to it by
// index. Apply once only: the lines are gone afterwards, so a second call would drop every task.
void SchedulerEdit::Apply(TaskList& tasks) {
  TaskList kept;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const bool listed = std::any_of(lines_.begin(), lines_.end(),
                                    [i](const Line& l) { return l.data == static_cast<int>(i); });
    if (listed) kept.push_back(std::move(tasks[i]));
  }
  for (auto& task : added_) kept.push_back(std::move(task));
  added_.clear();
  tasks = std::move(kept);
  lines_.clear();
}

}  // namespace trvx
