#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "client/core/monitor_view.h"
#include "client/display/dashboard_link.h"
#include "client/display/panels.h"
#include "client/display/readouts.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QMenuBar;
class QTimer;
class QMessageBox;
class QSystemTrayIcon;
class QTabBar;

namespace trvx {
class WindowHost;
}

namespace trvx::ui {

class CColorLabel;
class CColorListBox;
class CMeasurementPanel;
class CUpsListCtrl;
class ReadoutsView;

// The client's main window: the "Monitoring" and "UPS Devices" panes under their tabs, the
// menu that opens every dialog, and the tray icon that turns to the alarm picture when a UPS
// is in a bad state. It shows what the controller tells it and hands every command back to
// the controller; the controller owns the configuration and decides.
//
// With a tray the window starts hidden and only the tray icon brings it up (keep-hidden);
// without one it is shown at start and closing it only minimises it, so it can always be
// reached. Closing never ends the client: "Exit", a service stop or the shutdown do.
class CMainDlg : public QWidget, public MonitorView {
  Q_OBJECT

 public:
  CMainDlg(WindowHost& controller, bool trayAvailable, QWidget* parent = nullptr);
  ~CMainDlg() override;

  // --- MonitorView
  void MessageBox(const std::string& text, Icon icon) override;
  WarnWindow* CreateWarning(CUPSConfig& entry, const platform::Clock& clock) override;
  WarnWindow* CreateRemoteWarning(CUPSConfig& entry, const platform::Clock& clock,
                                  std::function<std::string()> text,
                                  std::function<void()> dontShowAgain) override;
  EventList* MonitoredEventList() override;
  void EntryChanged(const CUPSConfig& entry, int index, EntryChange what) override;
  void AlarmChanged(bool alarm, bool force) override { UpdateTrayIcon(alarm, force); }
  void ListChanged() override;
  void RemoveTrayIcon() override;
  void UpdateMenus(bool locked, bool hideMonitoring, bool localUps) override;
  void SetCommandRights(const CommandRights& rights) override;
  void InitDisplays(const CUPSConfig* monitored, bool hideMonitoring) override;
  void ShowMonitored(const CUPSConfig* entry) override;
  void SetMonitoringShown(bool shown) override;
  void EndRun() override;
  // The stop messages that told why the run ended (shown in the same turn as the end, such as
  // "port in use" at start): EndRun leaves them open, and whoever ends the program takes them
  // here to keep them until they are read.
  std::vector<QPointer<QMessageBox>> TakeFinalMessages();
  void SetServiceLost(bool lost) override;

  // The repaints the news above comes down to, each of one part of the window.
  void RefreshReadoutValues(const CUPSConfig* entry);
  void RefreshStatusBox(const CUPSConfig* entry);
  void SetPanelsUps(const CUPSConfig* entry);
  void UpdatePanelValues(const CUPSConfig* entry);
  void SetListState(int index, uint8_t state);
  void FillList();
  void FillMonitoredUpsBox();
  // Tray icon: normal or alarm picture; `force` renews it even when unchanged.
  void UpdateTrayIcon(bool alarm, bool force);

  // Shows pane 0 ("Monitoring") or 1 ("UPS Devices"); with the pane hidden always 1.
  void ShowPane(int page);
  // The tray icon's activation: shows a hidden window (for good) or hides a shown one.
  void ToggleFromTray();
  bool KeepHidden() const { return keepHidden_; }
  bool TrayAlarm() const { return trayAlarm_; }
  bool HasTray() const { return tray_ != nullptr; }
  QSystemTrayIcon* Tray() const { return tray_; }
  // A menu item by its command id (1 is "Exit").
  QAction* Action(int command) const;
  QTabBar* Tabs() const { return tabs_; }
  int PaneShown() const { return paneShown_; }
  // How often a pane was switched, for tests of the tab handling.
  int PaneSwitches() const { return paneSwitches_; }

  ReadoutsView* Readouts() const { return readouts_; }
  CColorLabel* StatusLabel() const { return status_; }
  CMeasurementPanel* Panel(int i) const { return panels_[static_cast<size_t>(i)]; }
  CColorListBox* Events() const { return events_; }
  CUpsListCtrl* UpsList() const { return upsList_; }
  QComboBox* MonitoredBox() const { return monitoredBox_; }
  // The line that says the service this window shows cannot be reached.
  QLabel* ServiceLostLabel() const { return serviceLost_; }
  // The tray's menu (nullptr without a tray), its tooltip as last set, and the text of the
  // last desktop notification.
  QMenu* TrayMenu() const { return trayMenu_; }
  const QString& TrayTip() const { return trayTip_; }
  const QString& LastNotification() const { return lastNotification_; }
  // Renews the tray menu's lines (done each time it opens); the second form fills `menu`.
  void FillTrayMenu();
  void FillTrayMenu(QMenu* menu);

  // --- menu commands
  void OnExit();
  void OnUpsDevices();
  void OnEventsActions();
  void OnScheduler();
  void OnReadouts(int position);
  void OnPanels();
  void OnLanguage();
  void OnOptions();
  void OnLogView();
  void OnLogClear();
  void OnHistory();
  void OnHelp();
  void OnAbout();
  // The user picked another UPS in the monitored-UPS box.
  void OnMonitoredUpsChanged(int index);

  void setVisible(bool visible) override;
  // How Help and About open the manual (default: the desktop's browser); tests replace it.
  void SetUrlOpener(std::function<bool(const QString&)> opener) { urlOpener_ = std::move(opener); }
  // Where History looks for the dashboard (default: trvx-web's port); tests give their own.
  void SetDashboardProbe(DashboardProbe* probe) { dashboard_ = probe; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The monitored entry's readouts, status box and panel values; `ratings`: the panels'
  // scales too.
  void RepaintMonitored(const CUPSConfig* entry, bool ratings);
  void BuildMenu(QMenuBar* bar);
  void CreateTray();
  void UpdateTrayTip();
  void Notify(const QString& body);
  QWidget* BuildMonitoringPane();
  QWidget* BuildDevicesPane();
  void SetTabs(bool hideMonitoring);
  void LoadEvents(const CUPSConfig* entry);
  void SetPanelKinds(const CUPSConfig* entry);
  // Whether a monitored UPS exists; says so (57356) when not.
  bool NeedsMonitored();
  // Hides the window, or minimises it where no tray can bring it back.
  void CloseToTray();
  // False when the run has ended while a dialog was open: the command must stop there.
  bool Running() const;

  WindowHost& controller_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QTimer* trayWatch_ = nullptr;
  QString trayTip_;
  QString lastNotification_;
  bool keepHidden_ = true;
  CommandRights rights_;
  bool trayAlarm_ = false;
  bool trayAdded_ = false;
  QElapsedTimer lastToggle_;

  QLabel* serviceLost_ = nullptr;
  QTabBar* tabs_ = nullptr;
  bool retabbing_ = false;
  int paneShown_ = -1;
  int paneSwitches_ = 0;
  QWidget* monitoringPane_ = nullptr;
  QWidget* devicesPane_ = nullptr;
  ReadoutCatalogue catalogue_;
  PanelScales scales_;
  ReadoutsView* readouts_ = nullptr;
  CColorLabel* status_ = nullptr;
  std::array<CMeasurementPanel*, kPanelCount> panels_{};
  QComboBox* monitoredBox_ = nullptr;
  CColorListBox* events_ = nullptr;
  // The UPS whose lines the event list shows (0xFFFFFFFF: none), once it has been filled.
  std::optional<uint32_t> eventsShownFor_;
  CUpsListCtrl* upsList_ = nullptr;
  std::map<int, QAction*> actions_;
  std::function<bool(const QString&)> urlOpener_;
  DashboardProbe* dashboard_ = nullptr;
  std::vector<QPointer<QMessageBox>> boxes_;
  // The stop message shown in this turn of the event loop, if any.
  QPointer<QMessageBox> freshStop_;
  std::vector<QPointer<QMessageBox>> final_;
};

}  // namespace trvx::ui
