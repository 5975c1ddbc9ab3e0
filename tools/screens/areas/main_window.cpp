// The client's main window (both panes, with the "Monitoring" pane hidden, and as the
// front-end of a service that cannot be reached), the UPS devices, options and password
// dialogs, their message boxes and the tray pictures.
#include <QMenu>
#include <QMessageBox>
#include <QTabBar>

#include "client/core/frontend.h"
#include "client/core/monitor_controller.h"
#include "client/core/ui/client_icons.h"
#include "client/core/ui/main_dlg.h"
#include "client/core/ui/options_dlg.h"
#include "client/core/ui/password_dlg.h"
#include "client/core/ui/ups_devices_dlg.h"
#include "client/core/window_host.h"
#include "platform/registry_store.h"
#include "platform/shutdown.h"
#include "tools/screens/fixture.h"
#include "tools/screens/message_box.h"
#include "tools/screens/screens.h"

namespace trvx::screens {
namespace {

// The window is only looked at: nothing is monitored, nothing shuts down.
class NoShutdown final : public platform::SystemShutdown {
 public:
  bool Shutdown(bool) override { return false; }
};

// A controller over the fixture's entries, owned by the window it serves, not started.
std::unique_ptr<QWidget> MainWindow(Fixture& f, int page, bool hideMonitoring) {
  static HeadlessView view;
  static NoShutdown shutdown;
  static platform::RegistryStore registry(f.folder->path().toStdString() + "/registry");
  MonitorSettings settings;
  settings.folder = f.folder->path().toStdString();
  settings.changeDirectory = false;
  settings.timer = false;
  auto* controller = new CMonitorController(view, f.clock, shutdown, registry, settings);
  ClientConfig& cfg = controller->Config();
  cfg.aUps.swap(f.ups);
  cfg.options = f.config;
  cfg.options.bHideMonitoring = hideMonitoring ? 1 : 0;
  auto* host = new ControllerWindowHost(*controller);
  auto window = std::make_unique<ui::CMainDlg>(*host, false);
  controller->setParent(window.get());
  QObject::connect(window.get(), &QObject::destroyed, [host] { delete host; });
  const CUPSConfig* monitored = controller->Monitored();
  window->InitDisplays(monitored, hideMonitoring);
  window->RefreshReadoutValues(monitored);
  window->UpdatePanelValues(monitored);
  for (size_t i = 0; i < cfg.aUps.size(); ++i) {
    window->SetListState(static_cast<int>(i), cfg.aUps[i]->nLastStatus);
  }
  window->UpdateMenus(false, hideMonitoring, true);
  window->UpdateTrayIcon(true, true);
  if (page == 1 && !hideMonitoring) window->Tabs()->setCurrentIndex(1);
  return window;
}

// The window of a desktop session whose service went away: the last image it had, the
// line that says the service cannot be reached, the configuration greyed, the alarm picture.
// A window's host beside the service, over the fixture's entries (not attached).
FrontEnd* FixtureFrontEnd(Fixture& f) {
  static HeadlessView view;
  auto* frontEnd = new FrontEnd(view, f.clock, FrontEndSettings{});
  ClientConfig& cfg = frontEnd->Config();
  cfg.aUps.swap(f.ups);
  cfg.options = f.config;
  return frontEnd;
}

std::unique_ptr<QWidget> LostServiceWindow(Fixture& f) {
  FrontEnd* frontEnd = FixtureFrontEnd(f);
  ClientConfig& cfg = frontEnd->Config();
  ForgetLiveState(cfg.aUps);  // as the window shows them once the service has gone
  auto window = std::make_unique<ui::CMainDlg>(*frontEnd, false);
  frontEnd->setParent(window.get());
  const CUPSConfig* monitored = frontEnd->Monitored();
  window->InitDisplays(monitored, false);
  window->RefreshReadoutValues(monitored);
  window->UpdatePanelValues(monitored);
  for (size_t i = 0; i < cfg.aUps.size(); ++i) {
    window->SetListState(static_cast<int>(i), cfg.aUps[i]->nLastStatus);
  }
  window->SetCommandRights(CommandRights{false, false, false});
  window->UpdateMenus(true, false, true);
  window->SetServiceLost(true);
  window->UpdateTrayIcon(true, true);
  return window;
}

// The tray's right-click menu of a window beside the service, one UPS on battery counting
// down to the shutdown.
std::unique_ptr<QWidget> TrayMenu(Fixture& f) {
  FrontEnd* frontEnd = FixtureFrontEnd(f);
  auto* window = new ui::CMainDlg(*frontEnd, true);
  frontEnd->setParent(window);
  auto menu = std::make_unique<QMenu>();
  window->FillTrayMenu(menu.get());
  QObject::connect(menu.get(), &QObject::destroyed, [window] { delete window; });
  return menu;
}

}  // namespace

TRVX_SCREENS_AREA(main_window) {
  using namespace trvx::ui;
  screens.AddWidget(
      "client_main_window", Program::kClient, [](Fixture& f) { return MainWindow(f, 0, false); },
      QSize(860, 520));
  screens.AddWidget(
      "client_main_window_devices", Program::kClient,
      [](Fixture& f) { return MainWindow(f, 1, false); }, QSize(860, 520));
  screens.AddWidget(
      "client_main_window_hidden_monitoring", Program::kClient,
      [](Fixture& f) { return MainWindow(f, 1, true); }, QSize(860, 520));
  screens.AddWidget("client_main_window_service_lost", Program::kClient, LostServiceWindow,
                    QSize(860, 520));
  screens.AddWidget("client_tray_menu", Program::kClient, TrayMenu);
  screens.AddWidget("client_ups_devices_dialog", Program::kClient,
                    [](Fixture& f) { return std::make_unique<CUpsDevicesDlg>(f.ups); });
  screens.AddWidget("client_options_dialog", Program::kClient, [](Fixture& f) {
    CTrvxConfig options = f.config;
    options.SetPassword("secret");
    return std::make_unique<COptionsDlg>(options, options.HasPassword());
  });
  screens.AddWidget("client_password_dialog", Program::kClient,
                    [](Fixture&) { return std::make_unique<CPasswordDlg>(); });
  const struct {
    const char* name;
    uint32_t text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
  } boxes[] = {
      {"client_message_list_empty", 57356, QMessageBox::Information, QMessageBox::Ok},
      {"client_message_exit", 57361, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No},
      {"client_message_incorrect_password", 57351, QMessageBox::Critical, QMessageBox::Ok},
      {"client_message_duplicate_ups", 57346, QMessageBox::Critical, QMessageBox::Ok},
      {"client_message_passwords_differ", 57357, QMessageBox::Warning, QMessageBox::Ok},
      {"client_message_bad_port", 57591, QMessageBox::Warning, QMessageBox::Ok},
  };
  for (const auto& b : boxes) {
    screens.AddWidget(b.name, Program::kClient,
                      [b](Fixture&) { return MessageBoxScreen(57344, b.text, b.icon, b.buttons); });
  }
  for (int id : {kClientIcon, kTrayNormal, kTrayAlarm}) {
    screens.AddPicture("client_icon_" + std::to_string(id), Program::kClient,
                       [id](Fixture&) { return ClientPixmap(id, 64); });
  }
}

}  // namespace trvx::screens
