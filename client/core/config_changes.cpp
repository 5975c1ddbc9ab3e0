#include "client/core/config_changes.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "client/core/monitor_controller.h"
#include "client/core/options_edit.h"
#include "client/core/ups_devices_edit.h"
#include "client/events/events_actions_edit.h"
#include "common/codepage.h"
#include "common/single_line.h"

namespace trvx {

namespace {

// The settings of each action as one comparable value. Every field counts, whether the
// action's box is ticked or not: a setting slipped in under a cleared box takes effect the
// moment somebody ticks it.
auto WarnFields(const CUPSEventCfg& e) {
  // std::tie builds a tuple of references, so comparing two of them copies no strings; the tuples
  // must not outlive the configurations they refer to.
  return std::tie(e.bWarn, e.sWarnText, e.nFirstWarn, e.bRepeatWarn, e.nWarnPeriod);
}
// sProgram is left out on purpose: CompareEvents reports it as a change kind of its own.
auto RunFields(const CUPSEventCfg& e) { return std::tie(e.bRun, e.nRunDelay); }
auto MailFields(const CUPSEventCfg& e) {
  return std::tie(e.bMail, e.nMailDelay, e.sMailTo, e.sSmtpServer, e.sMailFrom, e.sSubject,
                  e.sMailText);
}
auto ShutdownFields(const CUPSEventCfg& e) {
  return std::tie(e.bShutdown, e.nShutdownDelay, e.bForced, e.bAutoStart, e.bSwitchOff);
}

}  // namespace

std::string ConfigChanges::AddressKey(const std::string& address) {
  // Spellings that differ only in case or in trimmed surroundings share one key, so "ups1" and
  // "UPS1" are the same device.
  return ToUpper1250(UpsDevicesEdit::Trim(address));
}

bool ConfigChanges::ValidTask(const CTaskConfig& t) {
  const TaskDateTime& w = t.tWhen;
  if (w.year < 1900 || w.year > 9999 || w.month < 1 || w.month > 12 || w.day < 1 || w.day > 31 ||
      w.hour < 0 || w.hour > 23 || w.minute < 0 || w.minute > 59 || t.nRepeat > 2) {
    return false;
  }
  // A plain switch-off carries no delay (the dialog stores -1); a restart needs one.
  if (t.nAction == 1) return true;
  // A restart delay runs from 1 to kMaxRestartDelay inclusive, and an action other than 1 or 2 is
  // refused.
  return t.nAction == 2 && t.nRestartDelay > 0 && t.nRestartDelay <= kMaxRestartDelay;
}

bool ConfigChanges::Has(ChangeKind kind) const {
  return std::any_of(changes_.begin(), changes_.end(),
                     [kind](const Change& c) { return c.kind == kind; });
}

void ConfigChanges::Fail(Problem error, std::string reason) {
  // The first problem wins; a later call changes neither the error nor its reason.
  if (error_ != Problem::kNone) return;
  error_ = error;
  reason_ = std::move(reason);
  // Changes gathered before the problem was found are dropped, since a refused proposal has none
  // to apply.
  changes_.clear();
  added_.clear();
}

void ConfigChanges::CompareEvents(uint32_t id, const CUPSConfig& before, const CUPSConfig& next) {
  // `id` only labels the changes. For a new entry the caller passes 0 and the default
  // configuration as `before`, so each setting that departs from the defaults is reported.
  for (int ev = 0; ev < kEventCount; ++ev) {
    const CUPSEventCfg& a = before.aEvents[static_cast<size_t>(ev)];
    const CUPSEventCfg& b = next.aEvents[static_cast<size_t>(ev)];
    // The single-line settings follow the dialogs' rule; a value stored before the rule
    // existed does not block other changes while it stays as it is.
    const std::pair<const std::string*, const std::string*> texts[] = {
        {&b.sProgram, &a.sProgram},
        {&b.sMailTo, &a.sMailTo},
        {&b.sSmtpServer, &a.sSmtpServer},
        {&b.sMailFrom, &a.sMailFrom},
        {&b.sSubject, &a.sSubject}};
    for (const auto& [typed, stored] : texts) {
      // A stored text with a line break passes while it is unchanged, but editing it to another
      // text with a line break is refused. The return leaves the whole function, so later events
      // are not compared.
      if (*typed != *stored && !IsSingleLine(*typed)) {
        return Fail(Problem::kBadImage,
                    "a control character (a line break, an escape) in a single-line setting");
      }
    }
    auto action = [&](int which) { changes_.push_back({ChangeKind::kEventAction, id, ev, which}); };
    // Compared as on or off, so going from 1 to another nonzero value is no change.
    if ((a.bLog != 0) != (b.bLog != 0)) action(ACTION_LOG);
    if (WarnFields(a) != WarnFields(b)) action(ACTION_WARN);
    if (RunFields(a) != RunFields(b)) action(ACTION_RUN);
    if (MailFields(a) != MailFields(b)) action(ACTION_MAIL);
    if (ShutdownFields(a) != ShutdownFields(b)) action(ACTION_SHUTDOWN);
    // Compared whether "Run" is on or not: root's service runs whatever stands here the
    // moment anybody ticks the box.
    if (a.sProgram != b.sProgram) {
      // Comes in addition to the run action's own change: a new program with a new delay gives two
      // changes, a new program alone only this one.
      changes_.push_back({ChangeKind::kRunProgram, id, ev, ACTION_RUN});
    }
  }
}

void ConfigChanges::CompareEntry(const CUPSConfig& now, const CUPSConfig& next) {
  CompareEvents(now.dwId, now, next);
  // However many of these display settings differ, one change stands for them all; -1 marks that
  // no event or action applies.
  if (now.aReadout != next.aReadout || now.aPanel != next.aPanel ||
      now.ptWarnPosX != next.ptWarnPosX || now.ptWarnPosY != next.ptWarnPosY) {
    changes_.push_back({ChangeKind::kDisplay, now.dwId, -1, -1});
  }
}

ConfigChanges::ConfigChanges(const ClientConfig& current, const ClientConfig& proposed) {
  Compare(current, proposed);
}

void ConfigChanges::Compare(const ClientConfig& current, const ClientConfig& proposed) {
  if (proposed.aUps.size() > kMaxEntries) {
    Fail(Problem::kTooManyEntries, "more than " + std::to_string(kMaxEntries) + " UPS devices");
  } else if (proposed.aTasks.size() > kMaxTasks) {
    Fail(Problem::kTooManyEntries, "more than " + std::to_string(kMaxTasks) + " scheduled tasks");
  }
  if (error_ != Problem::kNone) return;

  std::unordered_map<uint32_t, const CUPSConfig*> now;
  now.reserve(current.aUps.size());
  for (const auto& e : current.aUps) now.emplace(e->dwId, e.get());
  std::unordered_set<std::string> keys;
  std::unordered_set<uint32_t> kept;
  keys.reserve(proposed.aUps.size());
  const CUPSConfig defaults;
  for (const auto& e : proposed.aUps) {
    const std::string address = UpsDevicesEdit::Trim(e->sAddress);
    if (address.empty()) return Fail(Problem::kBadImage, "a UPS without an address");
    if (address.size() > UpsDevicesEdit::kMaxAddress) {
      return Fail(
          Problem::kBadImage,
          "an address longer than " + std::to_string(UpsDevicesEdit::kMaxAddress) + " characters");
    }
    if (!IsSingleLine(address))
      return Fail(Problem::kBadImage, "an address with a control character");
    if (!keys.insert(AddressKey(address)).second) {
      return Fail(Problem::kBadImage, "UPS with this address is already in list.");
    }
    const auto found = now.find(e->dwId);
    if (found == now.end()) {
      added_.push_back(e.get());
      changes_.push_back({ChangeKind::kEntryAdded, 0, -1, -1});
      // A new entry starts from the defaults: whatever else it brings is a change as well.
      CompareEvents(0, defaults, *e);
      if (e->aReadout != defaults.aReadout || e->aPanel != defaults.aPanel || e->ptWarnPosX != 0 ||
          e->ptWarnPosY != 0) {
        changes_.push_back({ChangeKind::kDisplay, 0, -1, -1});
      }
      if (error_ != Problem::kNone) return;
      continue;
    }
    if (!kept.insert(e->dwId).second) {
      return Fail(Problem::kBadImage, "UPS " + std::to_string(e->dwId) + " is listed twice");
    }
    if (AddressKey(found->second->sAddress) != AddressKey(address)) {
      return Fail(Problem::kBadImage, "the address of UPS " + std::to_string(e->dwId) +
                                          " cannot change: remove it and add the new address");
    }
    CompareEntry(*found->second, *e);
    if (error_ != Problem::kNone) return;
  }
  for (const auto& e : current.aUps) {
    if (kept.count(e->dwId) == 0) changes_.push_back({ChangeKind::kEntryRemoved, e->dwId, -1, -1});
  }

  for (const auto& t : proposed.aTasks) {
    if (!ValidTask(*t)) return Fail(Problem::kBadTask, "a scheduled task that is not valid");
  }
  bool tasksDiffer = current.aTasks.size() != proposed.aTasks.size();
  for (size_t i = 0; !tasksDiffer && i < proposed.aTasks.size(); ++i) {
    const CTaskConfig& a = *current.aTasks[i];
    const CTaskConfig& b = *proposed.aTasks[i];
    tasksDiffer = a.nAction != b.nAction || a.nRestartDelay != b.nRestartDelay ||
                  a.tWhen != b.tWhen || a.nRepeat != b.nRepeat;
  }
  if (tasksDiffer) changes_.push_back({ChangeKind::kTasks, 0, -1, -1});

  const CTrvxConfig& o = current.options;
  const CTrvxConfig& p = proposed.options;
  if (p.nPort > OptionsEdit::kMaxPort) return Fail(Problem::kBadImage, "a port above 65535");
  if (o.nPort != p.nPort || (o.bLocked != 0) != (p.bLocked != 0) ||
      (o.bHideMonitoring != 0) != (p.bHideMonitoring != 0)) {
    changes_.push_back({ChangeKind::kOptions, 0, -1, -1});
  }
  if (current.nLanguage != proposed.nLanguage) {
    if (proposed.nLanguage > 1) return Fail(Problem::kBadImage, "a language other than pl or en");
    changes_.push_back({ChangeKind::kLanguage, 0, -1, -1});
  }
}

void ApplyConfigChanges(CMonitorController& controller, const ConfigChanges& changes,
                        ClientConfig& in) {
  ClientConfig& cfg = controller.Config();
  // The UPS list, as the UPS devices dialog applies it. New entries are told by not being
  // one of the kept ones: the service numbers them, and may give one the number of an
  // entry just removed.
  std::unordered_set<const CUPSConfig*> keptEntries;
  if (changes.Has(ChangeKind::kEntryAdded) || changes.Has(ChangeKind::kEntryRemoved)) {
    std::unordered_set<uint32_t> removed;
    for (const Change& c : changes.List()) {
      if (c.kind == ChangeKind::kEntryRemoved) removed.insert(c.id);
    }
    UpsDevicesEdit edit(cfg.aUps);
    for (size_t i = edit.Items().size(); i-- > 0;) {
      if (removed.count(edit.Items()[i].data) != 0) edit.Remove(i);
    }
    for (const CUPSConfig* e : changes.Added()) edit.Add(e->sAddress);
    for (const auto& now : cfg.aUps) {
      if (removed.count(now->dwId) == 0) keptEntries.insert(now.get());
    }
    controller.ApplyDevices(edit);
  } else {
    for (const auto& now : cfg.aUps) keptEntries.insert(now.get());
  }

  // The settings of every entry, as the events and actions, readouts and panels dialogs
  // leave them.
  if (changes.Has(ChangeKind::kEventAction) || changes.Has(ChangeKind::kRunProgram) ||
      changes.Has(ChangeKind::kDisplay) || changes.Has(ChangeKind::kEntryAdded)) {
    std::unordered_map<uint32_t, CUPSConfig*> byId;
    std::unordered_map<std::string, CUPSConfig*> added;
    for (const auto& now : cfg.aUps) {
      if (keptEntries.count(now.get()) != 0) {
        byId.emplace(now->dwId, now.get());
      } else {
        added.emplace(ConfigChanges::AddressKey(now->sAddress), now.get());
      }
    }
    std::unordered_set<const CUPSConfig*> isNew(changes.Added().begin(), changes.Added().end());
    for (const auto& e : in.aUps) {
      CUPSConfig* target = nullptr;
      if (isNew.count(e.get()) == 0) {
        const auto found = byId.find(e->dwId);
        if (found != byId.end()) target = found->second;
      } else if (auto found = added.find(ConfigChanges::AddressKey(e->sAddress));
                 found != added.end()) {
        target = found->second;
      }
      if (target == nullptr) continue;
      target->aReadout = e->aReadout;
      target->aPanel = e->aPanel;
      target->aEvents = e->aEvents;
      target->ptWarnPosX = e->ptWarnPosX;
      target->ptWarnPosY = e->ptWarnPosY;
    }
    controller.EntrySettingsChanged();
  }

  // Options (the password stays), language, tasks.
  if (changes.Has(ChangeKind::kOptions)) {
    OptionsValues values;
    values.nPort = in.options.nPort;
    values.allowChanges = in.options.bLocked == 0;
    values.hideMonitoring = in.options.bHideMonitoring != 0;
    controller.ApplyOptions(values);
  }
  if (changes.Has(ChangeKind::kLanguage)) controller.SetLanguage(in.nLanguage);
  // An image that removed the last local UPS leaves no tasks, as the client keeps none then.
  if (changes.Has(ChangeKind::kTasks) && controller.Scheduler().localUpsListed) {
    cfg.aTasks = std::move(in.aTasks);
    controller.TasksChanged();
  }
}

}  // namespace trvx
