#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/events/warning_change.h"

namespace trvx {

namespace platform {
class Clock;
}
class CUPSConfig;
class EventList;
class WarnWindow;

// Which commands a window beside the service offers beyond the lock: what the session's
// rights let the service accept, and nothing that changes anything while it is lost. A
// client's own window offers everything (its lock is UpdateMenus' `locked`).
struct CommandRights {
  bool display = true;   // readouts and panels choices
  bool options = true;   // "Options" (the password is asked there where it may unlock)
  bool language = true;  // the language of the service
  bool operator==(const CommandRights&) const = default;
};

// What happened, as the monitor controller and a front-end of the service tell it: an entry
// changed and how, the alarm, the list, an entry's warning. The window hears it as a view;
// the session server of the service hears the same news of the warnings and the list, so
// nobody has to look at every entry to find out what changed.
class MonitorNews {
 public:
  virtual ~MonitorNews() = default;

  enum class EntryChange : uint8_t {
    kCountdown,  // the switch-off countdown moved: the readouts and panel values only
    kReadings,   // a reply came or communication was lost: the readings and the state
    kRatings,    // the same, and the rated values that scale the panels came or changed
  };
  virtual void EntryChanged(const CUPSConfig& /*entry*/, int /*index*/, EntryChange /*what*/) {}
  // Whether any entry is in a bad state. `force`: told again though unchanged (every pass, and
  // whenever the desktop may have lost the tray icon), so the window renews its picture.
  virtual void AlarmChanged(bool /*alarm*/, bool /*force*/) {}
  // Entries were added, removed or renamed: the list and the monitored-UPS choice.
  virtual void ListChanged() {}
  // The entry's warning window opened, showed again (or its event moved on), or closed.
  virtual void WarningChanged(const CUPSConfig& /*entry*/, WarningChange /*what*/) {}
};

// What the monitor controller and a front-end of the service tell their window: both tell
// the same news, and the window decides what it repaints. The main window implements it
// with widgets; a headless run writes messages and warnings to standard error and has no
// displays, so the display news defaults to doing nothing.
class MonitorView : public MonitorNews {
 public:
  enum class Icon { kStop, kInformation, kQuestion };

  // A message box with the program's caption (57344). Texts are code page 1250.
  virtual void MessageBox(const std::string& text, Icon icon) = 0;
  // Something wrong with the protection that every person at the computer must hear of at
  // every start: the message box here, and the journal line besides; the service puts it on
  // the login terminals as well.
  virtual void Notice(const std::string& text);
  // Opens the entry's warning window; it shows itself, refreshes on ShowWarning and
  // clears `pWarnWnd` when destroyed.
  virtual WarnWindow* CreateWarning(CUPSConfig& entry, const platform::Clock& clock) = 0;
  // A warning another process keeps (a front-end shows its service's): `text` gives the
  // message at every showing, and "Don't show again" also calls `dontShowAgain`. nullptr
  // where the view shows no such windows.
  virtual WarnWindow* CreateRemoteWarning(CUPSConfig& /*entry*/, const platform::Clock& /*clock*/,
                                          std::function<std::string()> /*text*/,
                                          std::function<void()> /*dontShowAgain*/) {
    return nullptr;
  }

  // The event list of the main window, or nullptr without one.
  virtual EventList* MonitoredEventList() { return nullptr; }
  virtual void RemoveTrayIcon() {}
  // Menu gates: configuration menus greyed when locked, "Scheduler" only with a local UPS.
  virtual void UpdateMenus(bool /*locked*/, bool /*hideMonitoring*/, bool /*localUps*/) {}
  // The rights UpdateMenus applies from now on besides the lock.
  virtual void SetCommandRights(const CommandRights& /*rights*/) {}
  // The displays after the configuration has been loaded (monitored entry or nullptr).
  virtual void InitDisplays(const CUPSConfig* /*monitored*/, bool /*hideMonitoring*/) {}
  // Another UPS is monitored (nullptr: none): readout names, panels, status box, event list.
  virtual void ShowMonitored(const CUPSConfig* /*entry*/) {}
  // The "Monitoring" pane was hidden or is shown again (the options changed); shown again,
  // it shows the monitored entry as it is now.
  virtual void SetMonitoringShown(bool /*shown*/) {}
  // The run is ending: every dialog and message box the view opened must close now, so
  // the exit sequence is not held up by a window waiting for a person.
  virtual void EndRun() {}
  // A front-end's service went away (true) or answers again (false): the window says so,
  // and the dialogs open on what the service had close without applying.
  virtual void SetServiceLost(bool /*lost*/) {}
};

// The view of a run without a display: message boxes and warnings become lines on
// standard error (UTF-8), prefixed with the program's caption.
class HeadlessView : public MonitorView {
 public:
  void MessageBox(const std::string& text, Icon icon) override;
  // The message box is the journal line already.
  void Notice(const std::string& text) override { MessageBox(text, Icon::kStop); }
  WarnWindow* CreateWarning(CUPSConfig& entry, const platform::Clock& clock) override;
};

}  // namespace trvx
