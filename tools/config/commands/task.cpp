// trvx-config client task list, add and remove: the scheduler dialog's rules.
#include <cstdio>
#include <ctime>
#include <optional>

#include "client/events/scheduler.h"
#include "tools/config/tool_base.h"

namespace trvx::config_tool {

// --- tasks

const char* const kRepeatNames[3] = {"once", "daily", "weekly"};

int TaskList(Environment& env, const ClientFiles& files) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  for (size_t i = 0; i < cfg.aTasks.size(); ++i) {
    env.out << i + 1 << "  " << Shown(TaskText(*cfg.aTasks[i])) << "\n";
  }
  return kOk;
}

int TaskAdd(Environment& env, const ClientFiles& files, const std::vector<std::string>& words) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  if (!LocalUpsListed(cfg.aUps)) {
    throw Refusal{
        "scheduled tasks switch the local UPS off: add it first "
        "(trvx-config client ups add localhost)"};
  }
  if (words.size() < 2) throw Refusal{"task add needs DATE (YYYY-MM-DD) and TIME (HH:MM)"};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  char tail = 0;
  if (std::sscanf(words[0].c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) != 3 || y < 1900 ||
      mo < 1 || mo > 12 || d < 1 || d > 31) {
    throw Refusal{"date: \"" + words[0] + "\" is not YYYY-MM-DD"};
  }
  if (std::sscanf(words[1].c_str(), "%2d:%2d%c", &h, &mi, &tail) != 2 || h < 0 || h > 23 ||
      mi < 0 || mi > 59) {
    throw Refusal{"time: \"" + words[1] + "\" is not HH:MM"};
  }
  const TaskDateTime when{y, mo, d, h, mi, 0};
  if (TaskDateTime::FromTimeT(when.ToTimeT()).day != d) {
    throw Refusal{"date: " + words[0] + " does not exist"};
  }
  uint8_t repeat = 0;
  bool restart = false;
  int rh = 0, rm = 0;
  for (const auto& [key, value] : words.size() > 2
                                      ? KeyValues({words.begin() + 2, words.end()})
                                      : std::vector<std::pair<std::string, std::string>>{}) {
    if (key == "repeat") {
      const std::string l = Lower(value);
      if (l == "once") {
        repeat = 0;
      } else if (l == "daily" || l == "everyday") {
        repeat = 1;
      } else if (l == "weekly") {
        repeat = 2;
      } else {
        throw Refusal{"repeat: \"" + value + "\" is not once, daily or weekly"};
      }
    } else if (key == "restart-after") {
      // Hours and minutes, each 0 to 59, as the dialog's picker allows.
      if (std::sscanf(value.c_str(), "%2d:%2d%c", &rh, &rm, &tail) != 2 || rh < 0 || rh > 59 ||
          rm < 0 || rm > 59) {
        throw Refusal{"restart-after: \"" + value + "\" is not HH:MM (each 0 to 59)"};
      }
      restart = true;
    } else {
      throw Refusal{key + ": not a task setting (repeat, restart-after)"};
    }
  }
  std::optional<CTaskConfig> task = MakeTask(y, mo, d, h, mi, repeat, restart, rh, rm);
  if (!task) throw Refusal{"UPS device restart time can not be equal to 0."};
  // The scheduler dialog's edit: "Add", then OK.
  SchedulerEdit edit(cfg.aTasks);
  edit.Add(std::make_unique<CTaskConfig>(*task));
  edit.Apply(cfg.aTasks);
  if (const int saved = SaveClient(env, files, cfg); saved != kOk) return saved;
  env.out << "added task " << cfg.aTasks.size() << ": " << Shown(TaskText(*task)) << "\n";
  if (repeat == 0 && when.ToTimeT() < std::time(nullptr)) {
    env.out << "note: that time has passed, so this once-only task will never run\n";
  }
  return kOk;
}

int TaskRemove(Environment& env, const ClientFiles& files, const std::string& which) {
  ClientConfig cfg;
  LoadClient(files, env, cfg);
  if (cfg.aTasks.empty()) throw Refusal{"there is no scheduled task"};
  const long n = Take(ParseNumber("task", which, 1, static_cast<long>(cfg.aTasks.size())));
  // The scheduler dialog's edit: the line removed, then OK.
  SchedulerEdit edit(cfg.aTasks);
  edit.Remove(static_cast<size_t>(n - 1));
  edit.Apply(cfg.aTasks);
  if (const int saved = SaveClient(env, files, cfg); saved != kOk) return saved;
  return kOk;
}

}  // namespace trvx::config_tool
