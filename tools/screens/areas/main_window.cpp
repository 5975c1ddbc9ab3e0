// The client's main window (both panes, and with the "Monitoring" pane hidden), the UPS
// devices, options and password dialogs, their message boxes and the tray pictures.
#include <QMessageBox>
#include <QTabBar>

#include "client/core/monitor_controller.h"
#include "client/core/ui/client_icons.h"
#include "client/core/ui/main_dlg.h"
#include "client/core/ui/options_dlg.h"
#include "client/core/ui/password_dlg.h"
#include "client/core/ui/ups_devices_dlg.h"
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
  auto window = std::make_unique<ui::CMainDlg>(*controller, false);
  controller->setParent(window.get());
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
  screens.AddWidget("client_ups_devices_dialog", Program::kClient,
                    [](Fixture& f) { return std::make_unique<CUpsDevicesDlg>(f.ups); });
  screens.AddWidget("client_options_dialog", Program::kClient, [](Fixture& f) {
    CTrvxConfig options = f.config;
    options.SetPassword("secret");
    return std::make_unique<COptionsDlg>(options);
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
