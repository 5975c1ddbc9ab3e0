// trvx-config client show, set and password: the client's options as a whole.
#include <QJsonArray>
#include <algorithm>
#include <cstdio>

#include "client/events/scheduler.h"
#include "tools/config/setting_keys.h"
#include "tools/config/tool_base.h"

namespace trvx::config_tool {

// Shows the client's options, changes single ones and sets its password. Each command first loads
// the configuration into a local ClientConfig through LoadClient() and returns its refusal
// unchanged. Showing prints that copy as JSON or text; setting edits it and hands it to
// SaveClient() at the end, so a refusal on the way saves nothing. The password differs: with a
// live session it goes to the running client as a request of its own, and only otherwise through
// the configuration.
Outcome ClientShow(Environment& env, const ClientFiles& files, bool json) {
  ClientConfig cfg;
  const Result<bool> loaded = LoadClient(files, env, cfg);
  if (!loaded) return loaded.Refused();
  // A false result is no failure: the file is missing and the configuration holds the defaults,
  // which are shown as such.
  const bool exists = *loaded;
  const bool live = files.store != nullptr && files.store->Live();
  // A live session proves that the client runs. Without one the callback is asked, if there is
  // one; a client found that way may hold newer values than the saved ones shown here.
  const bool running = live || (env.clientRunning && env.clientRunning());
  if (json) {
    QJsonObject o;
    o["file"] = Q(files.path);
    o["fileExists"] = exists;
    o["clientRunning"] = running;
    for (const ClientSettingKey& k : ClientSettingKeys()) o[k.json] = k.shownJson(cfg);
    QJsonArray ups;
    for (const auto& e : cfg.aUps) {
      QJsonObject u;
      u["id"] = static_cast<qint64>(e->dwId);
      u["address"] = Q(Shown(e->sAddress));
      u["location"] = Q(Shown(e->sLocation));
      u["local"] = e->bLocal != 0;
      QJsonObject events;
      for (int i = 0; i < kEventCount; ++i) {
        events[kEventKeys[i]] = EventJson(e->aEvents[static_cast<size_t>(i)]);
      }
      u["events"] = events;
      ups.append(u);
    }
    o["ups"] = ups;
    QJsonArray tasks;
    for (const auto& t : cfg.aTasks) {
      QJsonObject j;
      j["action"] = t->nAction == 2 ? "switch-off-and-restart" : "switch-off";
      if (t->nAction == 2) j["restartAfter"] = t->nRestartDelay;
      char when[32];
      std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", t->tWhen.year, t->tWhen.month,
                    t->tWhen.day, t->tWhen.hour, t->tWhen.minute);
      j["when"] = when;
      // Values above 2 take the name at index 2.
      j["repeat"] = kRepeatNames[std::min<int>(t->nRepeat, 2)];
      j["text"] = Q(Shown(TaskText(*t)));
      tasks.append(j);
    }
    o["tasks"] = tasks;
    // This must come before PrintJson(), as it is handed the object that is about to be printed.
    ShowStoreProblems(env, true, &o);
    PrintJson(env.out, o);
    return kOk;
  }
  env.out << "TrvxC settings: " << files.path << (exists ? "" : " (missing: the defaults)") << "\n";
  if (live) {
    env.out << "  (live from the running TrvxC, revision "
            << files.store->Session().Image().revision << ")\n";
  } else if (running) {
    env.out << "  (TrvxC is running: this is what it last saved)\n";
  }
  for (const ClientSettingKey& k : ClientSettingKeys()) {
    env.out << "  " << Label(k.label, 17) << k.shown(cfg) << "\n";
  }
  env.out << "  UPS devices:" << (cfg.aUps.empty() ? " none" : "") << "\n";
  for (const auto& e : cfg.aUps) {
    env.out << "    " << e->dwId << "  " << EntryName(*e) << (e->bLocal ? "  local" : "") << "\n";
    for (int i = 0; i < kEventCount; ++i) {
      env.out << "        " << kEventKeys[i] << ": "
              << EventSummary(e->aEvents[static_cast<size_t>(i)]) << "\n";
    }
  }
  env.out << "  scheduled tasks:" << (cfg.aTasks.empty() ? " none" : "") << "\n";
  for (size_t i = 0; i < cfg.aTasks.size(); ++i) {
    env.out << "    " << i + 1 << "  " << Shown(TaskText(*cfg.aTasks[i])) << "\n";
  }
  ShowStoreProblems(env, true, nullptr);
  return kOk;
}

Outcome ClientSet(Environment& env, const ClientFiles& files,
                  const std::vector<std::string>& words) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  const Result<KeyValueList> given = KeyValues(words);
  if (!given) return given.Refused();
  // As the options dialog: it opens on the options, and "OK" writes what it holds.
  ClientChange change{cfg, OptionsEdit(cfg.options, false).Values()};
  // Pairs are taken in the order given, and the first bad one ends the command. With one good and
  // one bad key nothing is saved, not even the good one.
  for (const auto& [key, value] : *given) {
    const ClientSettingKey* k = Find(ClientSettingKeys(), key);
    if (k == nullptr) {
      return Refusal{key + ": not a client setting (" + KeyList(ClientSettingKeys()) + ")"};
    }
    // A key without a setter is known and can be shown, but not set by this command; notHere says
    // why.
    if (k->set == nullptr) return Refusal{key + ": " + k->notHere};
    if (std::string refused = k->set(change, key, value); !refused.empty()) {
      return Refusal{std::move(refused)};
    }
  }
  // The setters worked on the edited values in `change`; without this step those would never reach
  // the configuration that is saved.
  change.options.ApplyTo(cfg.options);
  return SaveClient(env, files, cfg);
}

Outcome ClientPassword(Environment& env, const ClientFiles& files) {
  ClientConfig cfg;
  if (const Result<bool> loaded = LoadClient(files, env, cfg); !loaded) return loaded.Refused();
  std::string first, second;
  // The second line is read only if the first was. An empty line is a valid answer, and two of
  // them remove the password.
  if (!env.readSecret || !env.readSecret(first) || !env.readSecret(second)) {
    return Refusal{"password: give it twice on standard input, one line each (empty removes it)"};
  }
  if (first != second) return Refusal{"Both passwords has to be the same."};
  const Result<std::string> stored = ToStored("password", first);
  if (!stored) return stored.Refused();
  if (files.store != nullptr && files.store->Live()) {
    SessionClient& session = files.store->Session();
    const uint32_t request = session.NextRequest();
    session::Reply reply;
    std::string error;
    // The request names the revision of the image this tool holds, and the same request number
    // goes to Call().
    const std::string frame =
        session::Encode(session::SetPassword{request, session.Image().revision, *stored});
    if (!session.Call(frame, request, reply, kSessionTimeoutMs, error)) {
      return Refusal{"TrvxC: " + error};
    }
    // A completed call only means that a reply came. The reply itself may be a refusal or another
    // outcome than kOk, and then no success is printed.
    if (const Outcome answer = Answered(env, reply); !answer || *answer != kOk) return answer;
    env.out << "applied by the running TrvxC\n";
  } else {
    // This changes only the copy in memory, so returning before SaveClient() leaves the saved
    // password as it was.
    if (!cfg.options.SetPassword(*stored)) {
      return Refusal{"password: hashing failed; nothing changed"};
    }
    if (const Outcome saved = SaveClient(env, files, cfg); !saved || *saved != kOk) return saved;
  }
  env.out << (first.empty() ? "password removed\n" : "password set\n");
  return kOk;
}

}  // namespace trvx::config_tool
