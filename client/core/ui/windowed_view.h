#pragma once

#include <QPointer>
#include <memory>
#include <vector>

#include "client/core/monitor_view.h"

class QCoreApplication;
class QMessageBox;

namespace trvx {
class CMonitorController;
class WindowHost;
}  // namespace trvx

namespace trvx::ui {

class CMainDlg;

// The client's view on a desktop. The main window is built only when the run starts, after
// the language module is loaded; until then (the language notice) and after it has gone,
// messages are shown as non-blocking message boxes and written to standard error.
class WindowedView : public MonitorView {
 public:
  explicit WindowedView(bool trayAvailable);
  ~WindowedView() override;

  // Builds the main window over the controller; it lives until the returned handle goes.
  std::shared_ptr<void> OpenWindow(CMonitorController& controller);
  // The same window over another host (a front-end of the service).
  std::shared_ptr<void> OpenWindow(WindowHost& host);
  CMainDlg* Window() const { return window_; }

  void MessageBox(const std::string& text, Icon icon) override;
  WarnWindow* CreateWarning(CUPSConfig& entry, const platform::Clock& clock) override;
  WarnWindow* CreateRemoteWarning(CUPSConfig& entry, const platform::Clock& clock,
                                  std::function<std::string()> text,
                                  std::function<void()> dontShowAgain) override;
  EventList* MonitoredEventList() override;
  void EntryChanged(const CUPSConfig& entry, int index, EntryChange what) override;
  void AlarmChanged(bool alarm, bool force) override;
  void ListChanged() override;
  void RemoveTrayIcon() override;
  void UpdateMenus(bool locked, bool hideMonitoring, bool localUps) override;
  void SetCommandRights(const CommandRights& rights) override;
  void InitDisplays(const CUPSConfig* monitored, bool hideMonitoring) override;
  void ShowMonitored(const CUPSConfig* entry) override;
  void SetMonitoringShown(bool shown) override;
  void EndRun() override;
  void SetServiceLost(bool lost) override;

  // After the run: keeps the program until every message that told why it ended (and any
  // message shown when no window was there) has been closed by the person reading it. A
  // stop signal still ends the program at once.
  void WaitForFinalMessages();
  // The messages WaitForFinalMessages would wait for.
  std::vector<QMessageBox*> FinalMessages() const;

 private:
  bool trayAvailable_;
  CMainDlg* window_ = nullptr;
  HeadlessView headless_;
  std::vector<QPointer<QMessageBox>> boxes_;
  std::vector<QPointer<QMessageBox>> final_;
};

// Whether this run has a desktop to show windows on: a display (DISPLAY, WAYLAND_DISPLAY) or
// a Qt platform named in QT_QPA_PLATFORM, unless TRVX_HEADLESS=1.
bool DesktopRequested();

// A QApplication when the run is to show windows, else nullptr. `trayAvailable` tells
// whether the desktop offers a notification area.
std::unique_ptr<QCoreApplication> CreateClientApplication(int& argc, char** argv,
                                                          bool& trayAvailable);

}  // namespace trvx::ui
