// trvx-config client task list, add and remove: the scheduler dialog's rules.
#include <cstdio>
#include <ctime>
#include <optional>

#include "client/events/scheduler.h"
#include "tools/config/tool_base.h"

namespace trvx::config_tool {

// --- tasks

const char* const kRepeatNames[3] = {"once", "daily", "weekly"};

// The number shown is the place in the list plus one, which is what TaskRemove takes. It is not a
// lasting identifier, so it holds only until the list changes.
Outcome TaskList(Environment& env, const ClientFiles& files) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  for (size_t i = 0; i < cfg.aTasks.size(); ++i) {
    env.out << i + 1 << "  " << Shown(TaskText(*cfg.aTasks[i])) << "\n";
  }
  return kOk;
}

Outcome TaskAdd(Environment& env, const ClientFiles& files, const std::vector<std::string>& words) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  if (!LocalUpsListed(cfg.aUps)) {
    return Refusal{
        "scheduled tasks switch the local UPS off: add it first "
        "(trvx-config client ups add localhost)"};
  }
  if (words.size() < 2) return Refusal{"task add needs DATE (YYYY-MM-DD) and TIME (HH:MM)"};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  char tail = 0;
  // The trailing %c catches leftover text: "2024-05-01" converts 3 fields, "2024-05-01x" converts
  // 4 and is refused. The widths are upper limits, so "2024-5-1" passes too.
  if (std::sscanf(words[0].c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) != 3 || y < 1900 ||
      mo < 1 || mo > 12 || d < 1 || d > 31) {
    return Refusal{"date: \"" + words[0] + "\" is not YYYY-MM-DD"};
  }
  // %2d also reads a sign, so "-1:30" gives h = -1; the lower bounds are there for that.
  if (std::sscanf(words[1].c_str(), "%2d:%2d%c", &h, &mi, &tail) != 2 || h < 0 || h > 23 ||
      mi < 0 || mi > 59) {
    return Refusal{"time: \"" + words[1] + "\" is not HH:MM"};
  }
  const TaskDateTime when{y, mo, d, h, mi, 0};
  // The range check lets day 31 through for every month. Converting to a time and back rolls a
  // missing day over: 2023-02-30 returns as 2 March, and 2 differs from 30.
  if (TaskDateTime::FromTimeT(when.ToTimeT()).day != d) {
    return Refusal{"date: " + words[0] + " does not exist"};
  }
  uint8_t repeat = 0;
  bool restart = false;
  int rh = 0, rm = 0;
  // Date and time are not KEY=VALUE words, so parsing starts at the third word; without one the
  // defaults stand: once, no restart.
  const Result<KeyValueList> given =
      words.size() > 2 ? KeyValues({words.begin() + 2, words.end()}) : KeyValueList{};
  if (!given) return given.Refused();
  for (const auto& [key, value] : *given) {
    if (key == "repeat") {
      const std::string l = Lower(value);
      if (l == "once") {
        repeat = 0;
      } else if (l == "daily" || l == "everyday") {
        repeat = 1;
      } else if (l == "weekly") {
        repeat = 2;
      } else {
        return Refusal{"repeat: \"" + value + "\" is not once, daily or weekly"};
      }
    } else if (key == "restart-after") {
      // Hours and minutes, each 0 to 59, as the dialog's picker allows.
      if (std::sscanf(value.c_str(), "%2d:%2d%c", &rh, &rm, &tail) != 2 || rh < 0 || rh > 59 ||
          rm < 0 || rm > 59) {
        return Refusal{"restart-after: \"" + value + "\" is not HH:MM (each 0 to 59)"};
      }
      // Keeps "00:00 was given" apart from "nothing was given", which rh and rm alone, both 0,
      // could not show.
      restart = true;
    } else {
      return Refusal{key + ": not a task setting (repeat, restart-after)"};
    }
  }
  std::optional<CTaskConfig> task = MakeTask(y, mo, d, h, mi, repeat, restart, rh, rm);
  if (!task) return Refusal{"UPS device restart time can not be equal to 0."};
  // The scheduler dialog's edit: "Add", then OK.
  SchedulerEdit edit(cfg.aTasks);
  // The edit gets a copy, so `task` can still be used in the message below.
  edit.Add(std::make_unique<CTaskConfig>(*task));
  edit.Apply(cfg.aTasks);
  // SaveClient may also answer that the running client's image is stale or the client busy.
  // Passing that on lets Changing run the whole command again from a fresh load, and "added" is
  // not printed for the failed attempt.
  if (const Outcome saved = SaveClient(env, files, cfg); !saved || *saved != kOk) return saved;
  env.out << "added task " << cfg.aTasks.size() << ": " << Shown(TaskText(*task)) << "\n";
  // Only a once-only task can be too late; a daily or weekly one comes round again. The task is
  // saved all the same.
  if (repeat == 0 && when.ToTimeT() < std::time(nullptr)) {
    env.out << "note: that time has passed, so this once-only task will never run\n";
  }
  return kOk;
}

Outcome TaskRemove(Environment& env, const ClientFiles& files, const std::string& which) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  // Checked first, since the range below would otherwise be 1 to 0.
  if (cfg.aTasks.empty()) return Refusal{"there is no scheduled task"};
  const Result<long> n = ParseNumber("task", which, 1, static_cast<long>(cfg.aTasks.size()));
  if (!n) return n.Refused();
  // The scheduler dialog's edit: the line removed, then OK.
  SchedulerEdit edit(cfg.aTasks);
  // Task 1 in the list is index 0 in the edit.
  edit.Remove(static_cast<size_t>(*n - 1));
  edit.Apply(cfg.aTasks);
  return SaveClient(env, files, cfg);
}

}  // namespace trvx::config_tool
