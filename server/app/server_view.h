#pragma once

#include <cstdint>
#include <string>

namespace trvx {

enum class MessageIcon { kError, kWarning, kQuestion, kInformation };

// What the server core shows to the user. The widgets implement it with the tray icon and
// message boxes; a run without a desktop implements it on standard error, so the core
// never needs a display. All texts are code page 1250.
class ServerView {
 public:
  virtual ~ServerView() = default;
  virtual void ShowMessage(const std::string& text, const std::string& caption,
                           MessageIcon icon) = 0;
  // Adds or changes the tray icon; false when the notification area refused it.
  virtual bool AddTray(int icon, const std::string& tip) = 0;
  virtual bool ModifyTray(int icon, const std::string& tip) = 0;
  virtual void RemoveTray() = 0;
  // The simulation dialog, when one is open: its state controls and Apply button follow a
  // simulated switch-off; stopping the server closes it as cancelled.
  virtual void SetSimulationControlsEnabled(bool enabled) { (void)enabled; }
  virtual void CloseSimulationDialog() {}
};

// The view of a run without a desktop: message boxes and tray tips become lines on
// standard error ("<caption>: <text>"), converted to UTF-8.
class HeadlessServerView : public ServerView {
 public:
  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override;
  bool AddTray(int icon, const std::string& tip) override;
  bool ModifyTray(int icon, const std::string& tip) override;
  void RemoveTray() override {}

 private:
  std::string lastTip_;
};

}  // namespace trvx
