#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "client/core/monitor_view.h"

namespace trvx {

namespace platform {
class TerminalMessenger;
}
class CMonitorController;

// The view of the protecting service without a display. Messages and warnings go to the
// journal (standard error) as in any headless run; a warning that no window of a desktop
// session shows is also put on the terminals of the users logged in, once per showing (at
// its first time and at every repetition), in the client's language.
class ServiceView final : public HeadlessView {
 public:
  // `terminals` nullptr: the journal only.
  explicit ServiceView(platform::TerminalMessenger* terminals) : terminals_(terminals) {}

  // Whether a window of user `uid` attached to the service shows the warnings itself; that
  // user's terminals are spared them. Unset: no window does.
  void SetWindowsAttached(std::function<bool(uid_t)> attached) { attached_ = std::move(attached); }
  // Follows the sessions of `controller` for as long as the returned handle lives.
  std::shared_ptr<void> Watch(CMonitorController& controller);

  WarnWindow* CreateWarning(CUPSConfig& entry, const platform::Clock& clock) override;
  void Notice(const std::string& text) override;

  // What a terminal is sent for the entry's warning now (UTF-8).
  static std::string TerminalText(const CUPSConfig& entry, const platform::Clock& clock);

 private:
  platform::TerminalMessenger* terminals_;
  std::function<bool(uid_t)> attached_;
};

}  // namespace trvx
