#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/model/config_file.h"
#include "client/model/ups_config.h"

namespace trvx {

// The five actions of an event, in the order of their check boxes.
enum EventAction : int {
  ACTION_LOG = 0,
  ACTION_WARN = 1,
  ACTION_RUN = 2,
  ACTION_MAIL = 3,
  ACTION_SHUTDOWN = 4,
};
inline constexpr int kActionCount = 5;

// The limits of the settings dialogs' fields: a number's up-down arrows (0 to this), and the
// characters the mail dialog's one-line fields hold.
inline constexpr uint32_t kSettingsNumberMax = 32767;
inline constexpr size_t kMailFieldMax = 256;

// A check box of the "Events and Actions" dialog: ticked, not ticked, or mixed when the
// UPS devices shown together disagree on the action.
enum class ActionCheck { kOff, kOn, kMixed };

// The editing state of the "Events and Actions" dialog. It works on copies of the UPS
// entries and on a template entry for "Setting for all UPS devices"; nothing reaches the
// entries before Apply. Dropping the object discards every change.
class EventsActionsEdit {
 public:
  // `shownIndex` is the UPS shown in the main window (its line is selected; -1: none).
  EventsActionsEdit(const UpsList& entries, int shownIndex);

  // Combo lines: 57440 "Setting for all UPS devices", then "%s [%s]" of every entry.
  std::vector<std::string> DeviceLines() const;
  // The eleven event names.
  static std::vector<std::string> EventNames();

  int DeviceLine() const { return deviceLine_; }
  int Event() const { return event_; }
  bool AllDevices() const { return deviceLine_ == 0; }

  // Shows another device line and/or event. When all devices were shown, the template is
  // first spread to every copy for the event shown until now.
  void Select(int deviceLine, int event);

  ActionCheck Check(int action) const;
  // A "Settings" button is usable when its action is ticked (never when mixed).
  bool SettingsEnabled(int action) const { return Check(action) == ActionCheck::kOn; }
  // A click on a check box: mixed and off become on, on becomes off; the state is stored
  // as the action flag of the source.
  void Click(int action);

  // What the dialog shows and the settings dialogs edit: the selected copy, or the
  // template for all devices.
  CUPSConfig& Source();
  const CUPSConfig& Source() const;
  CUPSEventCfg& SourceEvent() { return Source().aEvents[static_cast<size_t>(event_)]; }

  // "Set default actions for all events": the template and every copy, or the selected
  // copy only; then the check boxes are loaded again.
  void SetDefaults();

  // Writes every copy into its entry (action flags, and the settings of enabled actions
  // only). `entries` must be the list the object was built from.
  void Apply(UpsList& entries);

  const CUPSConfig& Copy(size_t i) const { return *copies_[i]; }
  const CUPSConfig& Template() const { return template_; }

 private:
  void Load();
  void Spread();

  std::vector<std::unique_ptr<CUPSConfig>> copies_;
  CUPSConfig template_;
  int deviceLine_ = 0;
  int event_ = 0;
  std::array<bool, kActionCount> mixed_{};
};

// "Show Warning" settings. Numbers are what the fields hold.
struct WarningSettingsEdit {
  explicit WarningSettingsEdit(const CUPSEventCfg& ev);
  void Apply(CUPSEventCfg& ev) const;

  std::string text;
  uint32_t firstWarn = 0;
  bool repeat = false;
  uint32_t period = 0;
};

// "Run ..." settings: the program path (with its parameters) is stored without surrounding
// blanks; blanks only are refused (57358 "Enter the file name."), and so is a path that is
// not one line (57620): the service runs it as root and writes it to the events log.
struct RunSettingsEdit {
  explicit RunSettingsEdit(const CUPSEventCfg& ev);
  // The text to show for a refused path (57358 or 57620), 0 when it passes.
  uint32_t Refusal() const;
  // False when the path is refused; nothing is written then.
  bool Apply(CUPSEventCfg& ev) const;

  std::string program;
  uint32_t delay = 0;
};

// "Send e-mail / SMS" settings. Recipient, server and sender are checked in that order, then
// the subject, which like them must be one line (IsSingleLine).
struct MailSettingsEdit {
  enum Field { kNone = -1, kTo = 0, kSmtp = 1, kFrom = 2, kSubject = 3 };
  struct Refusal {
    Field field = kNone;
    // 57360 empty, 57359 national letters, 57620 a control character (line break, escape)
    uint32_t messageId = 0;
  };

  explicit MailSettingsEdit(const CUPSEventCfg& ev);
  // The first field that fails, or nothing when all pass.
  std::optional<Refusal> Check() const;
  // Checks, then writes (the three addresses trimmed; subject and text as typed).
  std::optional<Refusal> Apply(CUPSEventCfg& ev) const;

  uint32_t delay = 0;
  std::string to;
  std::string smtp;
  std::string from;
  std::string subject;
  std::string text;
};

// "Operating System Shutdown" settings. The delay is shown in whole minutes. The two
// switch-off check boxes are usable only for a local entry whose UPS reported the ability,
// never for the scheduled switch-off event (9), and never for the template (not local).
struct ShutdownSettingsEdit {
  ShutdownSettingsEdit(const CUPSConfig& source, int event);
  void Apply(CUPSEventCfg& ev) const;

  uint32_t minutes = 0;
  bool forced = false;
  bool switchOffEnabled = false;
  bool switchOff = false;
  bool autoStartEnabled = false;
  bool autoStart = false;
};

// Leading and trailing blanks (spaces and tabs) removed.
std::string TrimBlanks(const std::string& s);

}  // namespace trvx
