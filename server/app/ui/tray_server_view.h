#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>
#include <string>

#include "server/app/server_view.h"
#include "server/app/ui/server_config_dlg.h"
#include "server/app/ui/simulation_dlg.h"

class QAction;
class QCoreApplication;

namespace trvx {
class CServerDlg;
}

namespace trvx::ui {

// The server on a desktop: its tray icon with the popup menu (simulation mode, change
// configuration, stop), message boxes and the two dialogs.
class TrayServerView : public QObject, public ServerView {
  Q_OBJECT

 public:
  TrayServerView();
  ~TrayServerView() override;

  // Connects the menu to the server; call once the server has read its configuration.
  void Attach(CServerDlg* server);

  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override;
  bool AddTray(int icon, const std::string& tip) override;
  bool ModifyTray(int icon, const std::string& tip) override;
  void RemoveTray() override;
  void SetSimulationControlsEnabled(bool enabled) override;
  void CloseSimulationDialog() override;

  // The menu commands.
  void OpenSimulation();
  void OpenConfiguration();
  void AskStop();

  QMenu* Menu() { return &menu_; }
  QSystemTrayIcon* Tray() { return &tray_; }
  CSimulationDlg* SimulationDialog() const { return simulation_; }
  CServerConfigDlg* ConfigurationDialog() const { return configuration_; }
  // The serial ports the configuration dialog offers come from this registry store.
  void SetRegistryPath(const std::string& path) { registryPath_ = path; }

 private:
  QSystemTrayIcon tray_;
  QMenu menu_;
  QAction* simulationAction_ = nullptr;
  CServerDlg* server_ = nullptr;
  QPointer<CSimulationDlg> simulation_;
  QPointer<CServerConfigDlg> configuration_;
  std::string registryPath_;
};

// A QApplication for the tray when a desktop is there and TRVX_HEADLESS is not 1; else
// nullptr. `trayAvailable` tells whether it offers a notification area.
std::unique_ptr<QCoreApplication> CreateDesktopApplication(int& argc, char** argv,
                                                           bool& trayAvailable);

}  // namespace trvx::ui
