// trvx-config client event show, set and defaults: the events dialog and its settings dialogs.
#include <QJsonArray>
#include <array>
#include <memory>

#include "tools/config/setting_keys.h"
#include "tools/config/tool_base.h"

namespace trvx::config_tool {

namespace {

// The key of an action's check box.
const char* BoxKey(int action) {
  for (const EventSettingKey& k : EventSettingKeys()) {
    if (k.box && k.action == action) return k.key;
  }
  return "";
}

// "OK" of an action's settings dialog. A ticked "Run" or "Send e-mail" needs fields the
// dialog accepts, also when no key of it was given.
Result<Done> ApplyDialog(const EventDialogs& d, int action, CUPSEventCfg& ev) {
  switch (action) {
    case ACTION_WARN:
      d.warn.Apply(ev);
      break;
    case ACTION_RUN:
      if (const uint32_t refused = d.run.Refusal(); refused != 0) {
        return Refusal{"program: " + RefusalText(refused)};
      }
      d.run.Apply(ev);
      break;
    case ACTION_MAIL:
      if (const auto refused = d.mail.Apply(ev)) {
        static const char* const kFields[] = {"mail-to", "smtp", "mail-from", "subject"};
        return Refusal{std::string(kFields[refused->field]) + ": " +
                       RefusalText(refused->messageId)};
      }
      break;
    case ACTION_SHUTDOWN:
      d.shutdown.Apply(ev);
      break;
  }
  return Done{};
}

// The event shown by `edit` set as the "Events and Actions" dialog and its settings dialogs
// would: the boxes clicked first, then each ticked action's settings through its dialog's edit.
Result<Done> SetEvent(EventsActionsEdit& edit, const KeyValueList& kv) {
  std::array<std::vector<std::pair<const EventSettingKey*, std::string>>, kActionCount> settings;
  for (const auto& [key, value] : kv) {
    const EventSettingKey* k = FindEventSetting(key);
    if (k == nullptr) {
      return Refusal{key + ": not an event setting (see: trvx-config client event show)"};
    }
    if (k->box) {
      const Result<bool> on = ParseFlag(key, value);
      if (!on) return on.Refused();
      const ActionCheck want = *on ? ActionCheck::kOn : ActionCheck::kOff;
      // A mixed box turns on at the first click, off at the second.
      while (edit.Check(k->action) != want) edit.Click(k->action);
      continue;
    }
    settings[static_cast<size_t>(k->action)].push_back({k, value});
  }
  for (int action = ACTION_WARN; action < kActionCount; ++action) {
    const auto& given = settings[static_cast<size_t>(action)];
    if (!given.empty() && !edit.SettingsEnabled(action)) {
      return Refusal{std::string(given.front().first->key) + ": needs " + BoxKey(action) +
                     "=on, as its settings are only open then"};
    }
  }
  // The dialogs open on the event as the clicks left it; each writes only its own fields.
  EventDialogs dialogs(edit);
  for (int action = ACTION_WARN; action < kActionCount; ++action) {
    if (!edit.SettingsEnabled(action)) continue;
    for (const auto& [k, value] : settings[static_cast<size_t>(action)]) {
      if (std::string refused = k->set(dialogs, k->key, value); !refused.empty()) {
        return Refusal{std::move(refused)};
      }
    }
    if (const Result<Done> ok = ApplyDialog(dialogs, action, edit.SourceEvent()); !ok) return ok;
  }
  return Done{};
}

}  // namespace

// The "Events and Actions" dialog's edit showing one event of the chosen entry, or of all of
// them ("Setting for all UPS devices").
Result<std::unique_ptr<EventsActionsEdit>> EditEvent(ClientConfig& cfg, const std::string& ups,
                                                     int event) {
  const Result<std::vector<size_t>> selected = SelectEntries(cfg, ups, true);
  if (!selected) return selected.Refused();
  const std::vector<size_t>& chosen = *selected;
  const bool all = chosen.size() > 1 || Lower(ups) == "all";
  // The abilities are what the UPS reports to a running client, which the tool never hears:
  // a local entry is taken as able, so its switch-off choices can be stored.
  for (auto& entry : cfg.aUps) entry->bCanSwitchOff = entry->bCanAutoRestart = 1;
  auto edit =
      std::make_unique<EventsActionsEdit>(cfg.aUps, all ? -1 : static_cast<int>(chosen.front()));
  edit->Select(edit->DeviceLine(), event);
  return edit;
}

// What each action looks like across the chosen entries: the common value, or "mixed".
Outcome EventShow(Environment& env, const ClientFiles& files, const std::string& eventWord,
                  const std::string& ups, bool json) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  const Result<std::vector<size_t>> selected = SelectEntries(cfg, ups, true);
  if (!selected) return selected.Refused();
  const std::vector<size_t>& chosen = *selected;
  std::vector<int> events;
  if (eventWord.empty()) {
    for (int i = 0; i < kEventCount; ++i) events.push_back(i);
  } else {
    const Result<int> event = ParseEvent(eventWord);
    if (!event) return event.Refused();
    events.push_back(*event);
  }
  QJsonArray jsonEvents;
  const Result<std::unique_ptr<EventsActionsEdit>> opened = EditEvent(cfg, ups, events.front());
  if (!opened) return opened.Refused();
  EventsActionsEdit* edit = opened->get();
  for (int ev : events) {
    const CUPSEventCfg& first = cfg.aUps[chosen.front()]->aEvents[static_cast<size_t>(ev)];
    edit->Select(edit->DeviceLine(), ev);
    QJsonObject o;
    if (!json) env.out << kEventKeys[ev] << " (" << kEventNames[ev] << "):\n";
    for (const EventSettingKey& k : EventSettingKeys()) {
      const bool m = edit->Check(k.action) == ActionCheck::kMixed;
      const std::string value = k.shown(first);
      if (json) {
        o[k.key] = m ? QJsonValue("mixed") : QJsonValue(Q(value));
      } else {
        env.out << "  " << k.key << "=" << (m ? "(mixed)" : value) << "\n";
      }
    }
    if (json) {
      o["event"] = Q(kEventKeys[ev]);
      jsonEvents.append(o);
    }
  }
  if (json) {
    QJsonObject root;
    root["events"] = jsonEvents;
    PrintJson(env.out, root);
  }
  return kOk;
}

Outcome EventSet(Environment& env, const ClientFiles& files, const std::string& eventWord,
                 const std::string& ups, const std::vector<std::string>& words) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  const Result<int> event = ParseEvent(eventWord);
  if (!event) return event.Refused();
  const Result<std::unique_ptr<EventsActionsEdit>> edit = EditEvent(cfg, ups, *event);
  if (!edit) return edit.Refused();
  const Result<KeyValueList> given = KeyValues(words);
  if (!given) return given.Refused();
  if (const Result<Done> set = SetEvent(**edit, *given); !set) return set.Refused();
  (*edit)->Apply(cfg.aUps);
  return SaveClient(env, files, cfg);
}

// "Set default actions for all events", for the chosen entry or all of them.
Outcome EventDefaults(Environment& env, const ClientFiles& files, const std::string& ups) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  const Result<std::unique_ptr<EventsActionsEdit>> edit = EditEvent(cfg, ups, 0);
  if (!edit) return edit.Refused();
  (*edit)->SetDefaults();
  (*edit)->Apply(cfg.aUps);
  return SaveClient(env, files, cfg);
}

QJsonObject EventJson(const CUPSEventCfg& e) {
  QJsonObject o;
  for (const EventSettingKey& k : EventSettingKeys()) o[k.key] = Q(k.shown(e));
  return o;
}

std::string EventSummary(const CUPSEventCfg& e) {
  std::string s;
  auto add = [&s](const std::string& part) { s += (s.empty() ? "" : "; ") + part; };
  if (e.bLog) add("log");
  if (e.bWarn) {
    add("warning after " + std::to_string(e.nFirstWarn) + " s" +
        (e.bRepeatWarn ? ", every " + std::to_string(e.nWarnPeriod) + " s" : ""));
  }
  if (e.bRun) add("run " + Shown(e.sProgram) + " after " + std::to_string(e.nRunDelay) + " s");
  if (e.bMail) add("mail to " + Shown(e.sMailTo) + " after " + std::to_string(e.nMailDelay) + " s");
  if (e.bShutdown) {
    add("shutdown after " + std::to_string(e.nShutdownDelay / 60) + " min" +
        (e.bForced ? ", forced" : "") + (e.bSwitchOff ? ", UPS switched off" : "") +
        (e.bAutoStart ? ", UPS restarts with the mains" : ""));
  }
  return s.empty() ? "nothing" : s;
}

}  // namespace trvx::config_tool
