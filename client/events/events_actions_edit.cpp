/*
 * Holds the logic behind a dialog that edits per-event actions, working on copies of the UPS
 * entries until Apply writes them back. With a single device shown, edits go straight to its copy.
 * With all devices shown, they go to a shared template: Load fills it from the settings the copies
 * agree on and marks the rest as mixed, and Spread later writes the actions that are not mixed to
 * every copy. Both work on the current event only, so Spread has to run before the selection
 * moves. The smaller settings classes each take values out of one event, and their Apply puts them
 * back, for run and mail only after a check.
 */
#include "client/events/events_actions_edit.h"

#include "common/single_line.h"

#include <algorithm>

#include "client/model/event_log_row.h"
#include "common/codepage.h"
#include "common/string_table.h"

namespace trvx {

namespace {

constexpr uint32_t kAllDevicesId = 57440;
constexpr uint32_t kEmptyFieldId = 57360;
constexpr uint32_t kNationalCharsId = 57359;
constexpr uint32_t kControlCharsId = 57620;
constexpr uint32_t kFileNameId = 57358;

// The action flags in check-box order.
constexpr uint8_t CUPSEventCfg::*kFlags[kActionCount] = {&CUPSEventCfg::bLog, &CUPSEventCfg::bWarn,
                                                         &CUPSEventCfg::bRun, &CUPSEventCfg::bMail,
                                                         &CUPSEventCfg::bShutdown};

// Compares one action of two events through the model's own comparison for it. ACTION_SHUTDOWN has
// no case of its own and is handled by the default branch.
bool Differs(const CUPSEventCfg& a, const CUPSEventCfg& b, int action) {
  switch (action) {
    case ACTION_LOG:
      return a.LogDiffers(b);
    case ACTION_WARN:
      return a.WarnDiffers(b);
    case ACTION_RUN:
      return a.RunDiffers(b);
    case ACTION_MAIL:
      return a.MailDiffers(b);
    default:
      return a.ShutdownDiffers(b);
  }
}

// The flag of one action and, when the copied flag is set, its settings.
void CopyAction(CUPSEventCfg& to, const CUPSEventCfg& from, int action) {
  to.*kFlags[action] = from.*kFlags[action];
  // With the flag off, the target keeps its own settings and only the flag changes. Switching an
  // action off for all devices therefore does not overwrite each copy's texts and delays.
  if (!(to.*kFlags[action])) return;
  switch (action) {
    case ACTION_WARN:
      to.sWarnText = from.sWarnText;
      to.nFirstWarn = from.nFirstWarn;
      to.bRepeatWarn = from.bRepeatWarn;
      to.nWarnPeriod = from.nWarnPeriod;
      break;
    case ACTION_RUN:
      to.sProgram = from.sProgram;
      to.nRunDelay = from.nRunDelay;
      break;
    case ACTION_MAIL:
      to.nMailDelay = from.nMailDelay;
      to.sMailTo = from.sMailTo;
      to.sSmtpServer = from.sSmtpServer;
      to.sMailFrom = from.sMailFrom;
      to.sSubject = from.sSubject;
      to.sMailText = from.sMailText;
      break;
    case ACTION_SHUTDOWN:
      to.nShutdownDelay = from.nShutdownDelay;
      to.bForced = from.bForced;
      to.bAutoStart = from.bAutoStart;
      to.bSwitchOff = from.bSwitchOff;
      break;
    // ACTION_LOG ends here: nothing beyond its flag is copied.
    default:
      break;
  }
}

}  // namespace

// Only the ends are cut: "\t a b " gives "a b". Line breaks are not blanks here, so a trailing one
// survives for the IsSingleLine checks to see.
std::string TrimBlanks(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

EventsActionsEdit::EventsActionsEdit(const UpsList& entries, int shownIndex) {
  for (const auto& entry : entries) {
    auto copy = std::make_unique<CUPSConfig>();
    copy->sAddress = entry->sAddress;
    copy->sLocation = entry->sLocation;
    // The identifier is what Apply later finds the entry by; the local flag and the two abilities
    // are what ShutdownSettingsEdit reads when it is given a copy.
    copy->dwId = entry->dwId;
    copy->bLocal = entry->bLocal;
    copy->bCanAutoRestart = entry->bCanAutoRestart;
    copy->bCanSwitchOff = entry->bCanSwitchOff;
    // A disabled action of a copy shows the default settings, not the stored ones.
    copy->CopyActions(*entry);
    copies_.push_back(std::move(copy));
  }
  const int lines = static_cast<int>(copies_.size()) + 1;
  deviceLine_ = std::clamp(shownIndex + 1, 0, lines - 1);
  event_ = 0;
  Load();
}

std::vector<std::string> EventsActionsEdit::DeviceLines() const {
  std::vector<std::string> lines{LoadStr(kAllDevicesId)};
  for (const auto& copy : copies_) lines.push_back(UpsName(*copy));
  return lines;
}

std::vector<std::string> EventsActionsEdit::EventNames() {
  std::vector<std::string> names;
  for (int code = 0; code < kEventCount; ++code) {
    names.push_back(LoadStr(kEventNameId + static_cast<uint32_t>(code)));
  }
  return names;
}

CUPSConfig& EventsActionsEdit::Source() {
  return AllDevices() ? template_ : *copies_[static_cast<size_t>(deviceLine_ - 1)];
}

const CUPSConfig& EventsActionsEdit::Source() const {
  return AllDevices() ? template_ : *copies_[static_cast<size_t>(deviceLine_ - 1)];
}

// Recomputes the mixed marks for the current event. For a single device, or with no copies at all,
// it only clears them and leaves the template as it is.
void EventsActionsEdit::Load() {
  mixed_.fill(false);
  if (!AllDevices() || copies_.empty()) return;
  const size_t ev = static_cast<size_t>(event_);
  const CUPSEventCfg& first = copies_.front()->aEvents[ev];
  for (int action = 0; action < kActionCount; ++action) {
    // Comparing each copy with the first one is enough to find a disagreement. With one copy the
    // range is empty and all_of is true, so nothing is mixed.
    const bool agree = std::all_of(copies_.begin() + 1, copies_.end(), [&](const auto& copy) {
      return !Differs(first, copy->aEvents[ev], action);
    });
    if (agree) {
      CopyAction(template_.aEvents[ev], first, action);
    } else {
      mixed_[static_cast<size_t>(action)] = true;
    }
  }
}

void EventsActionsEdit::Spread() {
  const size_t ev = static_cast<size_t>(event_);
  for (int action = 0; action < kActionCount; ++action) {
    // A mixed action was neither loaded into the template nor clicked since, so spreading it would
    // replace the devices' differing settings with unrelated ones.
    if (mixed_[static_cast<size_t>(action)]) continue;
    for (auto& copy : copies_) CopyAction(copy->aEvents[ev], template_.aEvents[ev], action);
  }
}

void EventsActionsEdit::Select(int deviceLine, int event) {
  const int lines = static_cast<int>(copies_.size()) + 1;
  if (deviceLine < 0 || deviceLine >= lines || event < 0 || event >= kEventCount) return;
  // Must come before event_ changes, because Spread writes to the event that event_ names;
  // afterwards the edits would be lost to the wrong event.
  if (AllDevices()) Spread();
  deviceLine_ = deviceLine;
  event_ = event;
  Load();
}

ActionCheck EventsActionsEdit::Check(int action) const {
  if (action < 0 || action >= kActionCount) return ActionCheck::kOff;
  // Tested before the flag: Load does not update the template's flag for a mixed action, so its
  // value says nothing about the devices.
  if (mixed_[static_cast<size_t>(action)]) return ActionCheck::kMixed;
  const CUPSEventCfg& ev = Source().aEvents[static_cast<size_t>(event_)];
  return ev.*kFlags[action] ? ActionCheck::kOn : ActionCheck::kOff;
}

void EventsActionsEdit::Click(int action) {
  if (action < 0 || action >= kActionCount) return;
  const bool on = Check(action) != ActionCheck::kOn;
  // Clearing the mark settles the disagreement: the next Spread takes this action to every copy.
  mixed_[static_cast<size_t>(action)] = false;
  SourceEvent().*kFlags[action] = on ? 1 : 0;
}

void EventsActionsEdit::SetDefaults() {
  if (AllDevices()) {
    template_.SetDefaultActions();
    for (auto& copy : copies_) copy->SetDefaultActions();
  } else {
    Source().SetDefaultActions();
  }
  // Mixed marks from before the reset no longer match the copies and are worked out again.
  Load();
}

void EventsActionsEdit::Apply(UpsList& entries) {
  if (AllDevices()) Spread();
  // By identifier: a refused apply puts back the service's list, which may have gained or
  // lost entries since the dialog opened, and the next Apply must not shift onto them.
  for (const auto& copy : copies_) {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const auto& e) { return e->dwId == copy->dwId; });
    // Copies whose entry is gone are skipped, and entries without a copy stay untouched.
    if (it != entries.end()) (*it)->CopyActions(*copy);
  }
}

WarningSettingsEdit::WarningSettingsEdit(const CUPSEventCfg& ev)
    : text(ev.sWarnText),
      firstWarn(ev.nFirstWarn),
      repeat(ev.bRepeatWarn != 0),
      period(ev.nWarnPeriod) {}

void WarningSettingsEdit::Apply(CUPSEventCfg& ev) const {
  ev.sWarnText = text;
  ev.nFirstWarn = firstWarn;
  ev.bRepeatWarn = repeat ? 1 : 0;
  ev.nWarnPeriod = period;
}

RunSettingsEdit::RunSettingsEdit(const CUPSEventCfg& ev)
    : program(ev.sProgram), delay(ev.nRunDelay) {}

// Checks the trimmed path, the same text Apply stores, so a path of blanks alone counts as empty.
uint32_t RunSettingsEdit::Refusal() const {
  const std::string path = TrimBlanks(program);
  if (path.empty()) return kFileNameId;
  if (!IsSingleLine(path)) return kControlCharsId;
  return 0;
}

bool RunSettingsEdit::Apply(CUPSEventCfg& ev) const {
  if (Refusal() != 0) return false;
  ev.sProgram = TrimBlanks(program);
  ev.nRunDelay = delay;
  return true;
}

MailSettingsEdit::MailSettingsEdit(const CUPSEventCfg& ev)
    : delay(ev.nMailDelay),
      to(ev.sMailTo),
      smtp(ev.sSmtpServer),
      from(ev.sMailFrom),
      subject(ev.sSubject),
      text(ev.sMailText) {}

std::optional<MailSettingsEdit::Refusal> MailSettingsEdit::Check() const {
  // The order must match the Field values kTo, kSmtp and kFrom, which index this array.
  const std::string* fields[] = {&to, &smtp, &from};
  for (int f = kTo; f <= kFrom; ++f) {
    const std::string value = TrimBlanks(*fields[f]);
    if (value.empty()) return Refusal{static_cast<Field>(f), kEmptyFieldId};
    if (HasNationalChars(value)) return Refusal{static_cast<Field>(f), kNationalCharsId};
    if (!IsSingleLine(value)) return Refusal{static_cast<Field>(f), kControlCharsId};
  }
  // The subject is checked untrimmed because it is stored as typed; the message text is not
  // checked.
  if (!IsSingleLine(subject)) return Refusal{kSubject, kControlCharsId};
  return std::nullopt;
}

std::optional<MailSettingsEdit::Refusal> MailSettingsEdit::Apply(CUPSEventCfg& ev) const {
  // Returning before the first assignment leaves the event unchanged on a refusal.
  if (auto refusal = Check()) return refusal;
  ev.nMailDelay = delay;
  ev.sMailTo = TrimBlanks(to);
  ev.sSmtpServer = TrimBlanks(smtp);
  ev.sMailFrom = TrimBlanks(from);
  ev.sSubject = subject;
  ev.sMailText = text;
  return std::nullopt;
}

ShutdownSettingsEdit::ShutdownSettingsEdit(const CUPSConfig& source, int event) {
  const CUPSEventCfg& ev = source.aEvents[static_cast<size_t>(event)];
  // Integer division drops the remainder: a delay of 150 shows as 2, and Apply then stores 120.
  minutes = ev.nShutdownDelay / 60;
  forced = ev.bForced != 0;
  // The scheduled switch-off event switches the UPS off by itself: both abilities count
  // as absent there.
  const bool local = source.bLocal != 0 && event != EVENT_SCHEDULED_SWITCH_OFF;
  switchOffEnabled = local && source.bCanSwitchOff != 0;
  autoStartEnabled = local && source.bCanAutoRestart != 0;
  switchOff = switchOffEnabled && ev.bSwitchOff != 0;
  autoStart = autoStartEnabled && ev.bAutoStart != 0;
}

void ShutdownSettingsEdit::Apply(CUPSEventCfg& ev) const {
  ev.nShutdownDelay = minutes * 60;
  ev.bForced = forced ? 1 : 0;
  // A disabled box was forced to false on construction, so writing it back would erase the stored
  // flag; it is left alone instead.
  if (switchOffEnabled) ev.bSwitchOff = switchOff ? 1 : 0;
  if (autoStartEnabled) ev.bAutoStart = autoStart ? 1 : 0;
}

}  // namespace trvx
