#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/model/config_file.h"
#include "client/model/task_config.h"

namespace trvx {

class ClientHost;
class CUPSConfig;

// When `task` comes due next, seen at local time `now`; nullopt when a "once" task lies in
// the past. Every-day tasks move to the next day, weekly ones (any repeat value but 0 and
// 1) to the next week.
std::optional<TaskDateTime> NextDue(const CTaskConfig& task, const TaskDateTime& now);

// Chooses the next task to come due (the earliest; on a tie the earlier in the list).
void ScheduleNextTask(ClientHost& host);
// Once per tick after all entries: when the chosen task is due, arms the switch-off
// request on every local entry.
void CheckTaskDue(ClientHost& host);
// Whether a local UPS is listed: tasks switch it off, and without one there are none.
bool LocalUpsListed(const UpsList& entries);
// Notes whether a local UPS is listed; without one every task is deleted when
// `dropTasks` (the user changed the list), else kept unscheduled until one is listed again
// (a lookup that has not ended, or ended wrong, must not cost the schedule). With `force`,
// or when that changed, chooses the next task and updates the menus.
void UpdateLocalUps(ClientHost& host, bool force, bool dropTasks = true);

// One tick of an armed scheduled switch-off request: counts it; after the third send it
// is given up (code 17) and the next task is chosen. True when the request is to be sent
// now (the caller writes the permit byte and sends when the address is known).
bool SwitchOffRequestTick(ClientHost& host, CUPSConfig& entry, int index);
// The server's answer: the task is done and the next one is chosen.
void OnSwitchOffReply(ClientHost& host, CUPSConfig& entry);

// The line that describes a task in the scheduler dialog.
std::string TaskText(const CTaskConfig& task);

// A task built from the values of the "Add New Task" dialog. With `restart` the UPS is
// started again after `hours`:`minutes`; a delay of 0 is refused (nullopt; the dialog shows
// message 57354).
std::optional<CTaskConfig> MakeTask(int year, int month, int day, int hour, int minute,
                                    uint8_t repeat, bool restart, int hours, int minutes);

// The editing state of the scheduler dialog: one line per task, each with its item data
// (the index of an existing task, or -(n + 1) for the n-th task added in this run).
// Existing tasks are deleted and new ones appended only by Apply; dropping the object
// drops the new tasks.
class SchedulerEdit {
 public:
  struct Line {
    std::string text;
    int data = 0;
  };

  explicit SchedulerEdit(const TaskList& tasks);

  const std::vector<Line>& Lines() const { return lines_; }
  size_t AddedCount() const { return added_.size(); }

  // Adds a new task at the end of the list.
  void Add(std::unique_ptr<CTaskConfig> task);
  // Removes a line; a new task goes with it and the later new tasks' item data move up.
  // False when there is no such line.
  bool Remove(size_t line);
  // Deletes the existing tasks no line refers to any more and appends the new ones.
  void Apply(TaskList& tasks);

 private:
  std::vector<Line> lines_;
  std::vector<std::unique_ptr<CTaskConfig>> added_;
};

}  // namespace trvx
