/*
 * Shows the server on a desktop: a tray icon with a menu, message boxes and two dialogs. The
 * server calls the ServerView methods to change the icon, the tip and the simulation dialog; the
 * menu leads back to the server through server_, which Attach sets. Messages and the icon work
 * before Attach, while the menu is still empty. CreateDesktopApplication has to come first, since
 * the widgets need the QApplication it returns.
 */
#include "server/app/ui/tray_server_view.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <cstring>

#include "common/codepage.h"
#include "common/string_table.h"
#include "common/ui/text_room.h"
#include "server/app/server_dlg.h"
#include "server/app/tray_state.h"
#include "server/app/ui/server_config_dlg.h"
#include "server/app/ui/server_icons.h"
#include "server/app/ui/simulation_dlg.h"

namespace trvx::ui {
namespace {

QString Qs(const std::string& cp1250) { return QString::fromStdString(Cp1250ToUtf8(cp1250)); }
QString Text(uint32_t id) { return Qs(LoadStr(id)); }

}  // namespace

TrayServerView::TrayServerView() {
  menu_.setObjectName("trayMenu");
  // The item follows the mode the server runs in, whenever the menu opens.
  connect(&menu_, &QMenu::aboutToShow, this, [this] {
    if (server_ != nullptr && simulationAction_ != nullptr) {
      simulationAction_->setEnabled(server_->SimulationMode());
    }
  });
  tray_.setIcon(ServerIcon(kAppIcon));
  tray_.setContextMenu(&menu_);
}

TrayServerView::~TrayServerView() {
  // The dialogs are created without a parent, so one that is still open has to be deleted here.
  if (simulation_) delete simulation_;
  if (configuration_) delete configuration_;
  tray_.setContextMenu(nullptr);
}

void TrayServerView::Attach(CServerDlg* server) {
  server_ = server;
  menu_.clear();
  simulationAction_ = menu_.addAction(Text(32776), this, &TrayServerView::OpenSimulation);
  simulationAction_->setObjectName("simulationAction");
  simulationAction_->setEnabled(server->SimulationMode());
  QAction* config = menu_.addAction(Text(32773), this, &TrayServerView::OpenConfiguration);
  config->setObjectName("configurationAction");
  menu_.addSeparator();
  QAction* stop = menu_.addAction(Text(32775), this, &TrayServerView::AskStop);
  stop->setObjectName("stopAction");
}

void TrayServerView::ShowMessage(const std::string& text, const std::string& caption,
                                 MessageIcon icon) {
  QMessageBox::Icon qicon = QMessageBox::Information;
  switch (icon) {
    case MessageIcon::kError:
      qicon = QMessageBox::Critical;
      break;
    case MessageIcon::kWarning:
      qicon = QMessageBox::Warning;
      break;
    case MessageIcon::kQuestion:
      qicon = QMessageBox::Question;
      break;
    case MessageIcon::kInformation:
      qicon = QMessageBox::Information;
      break;
  }
  QMessageBox box(qicon, Qs(caption), Qs(text), QMessageBox::Ok);
  box.setObjectName("serverMessageBox");
  // exec() runs its own event loop until the box is closed: the caller waits, but timers and
  // sockets of this thread are still served, so server code can run meanwhile.
  box.exec();
}

bool TrayServerView::AddTray(int icon, const std::string& tip) {
  tray_.setIcon(ServerIcon(icon));
  tray_.setToolTip(Qs(tip));
  tray_.show();
  // Without a notification area the call reports success; false means that there is an area but
  // the icon is not visible.
  return QSystemTrayIcon::isSystemTrayAvailable() ? tray_.isVisible() : true;
}

bool TrayServerView::ModifyTray(int icon, const std::string& tip) {
  tray_.setIcon(ServerIcon(icon));
  tray_.setToolTip(Qs(tip));
  return true;
}

void TrayServerView::RemoveTray() { tray_.hide(); }

void TrayServerView::SetSimulationControlsEnabled(bool enabled) {
  if (simulation_) simulation_->SetControlsEnabled(enabled);
}

void TrayServerView::CloseSimulationDialog() {
  if (simulation_) simulation_->reject();
}

void TrayServerView::OpenSimulation() {
  if (server_ == nullptr || !server_->SimulationMode()) return;
  if (simulation_) {
    simulation_->raise();
    simulation_->activateWindow();
    return;
  }
  simulation_ = new CSimulationDlg(*server_);
  // The dialog deletes itself when closed, so simulation_ has to read as null afterwards for the
  // tests in this class to hold.
  simulation_->setAttribute(Qt::WA_DeleteOnClose);
  simulation_->setWindowIcon(ServerIcon(kAppIcon));
  // Modal with show() rather than exec(): other windows get no input, yet the call returns at once
  // and no nested event loop runs.
  simulation_->setModal(true);
  simulation_->show();
}

void TrayServerView::OpenConfiguration() {
  if (server_ == nullptr) return;
  if (configuration_) {
    configuration_->raise();
    configuration_->activateWindow();
    return;
  }
  const ServerConfig& c = server_->Config();
  configuration_ =
      new CServerConfigDlg(c.nPort, c.sLocation, c.dwLanguage, DialogSerialPorts(registryPath_));
  configuration_->setAttribute(Qt::WA_DeleteOnClose);
  configuration_->setWindowIcon(ServerIcon(kAppIcon));
  configuration_->setModal(true);
  CServerConfigDlg* dlg = configuration_;
  // Qt defers the deletion asked for by WA_DeleteOnClose, so the dialog's values can still be read
  // when this signal arrives.
  connect(dlg, &QDialog::accepted, this, [this, dlg] {
    if (server_ != nullptr) {
      server_->ApplyConfiguration(dlg->PortNumber(), dlg->Location(), dlg->Language());
    }
  });
  configuration_->show();
}

void TrayServerView::AskStop() {
  if (server_ == nullptr) return;
  QMessageBox box(QMessageBox::Question, Text(57344), Text(57349),
                  QMessageBox::Yes | QMessageBox::No);
  box.setObjectName("stopMessageBox");
  if (box.exec() == QMessageBox::Yes) server_->End();
}

// Returns null for a headless run, and main then makes a plain QCoreApplication. QApplication
// keeps referring to argc, so the caller's variable must outlive the application.
std::unique_ptr<QCoreApplication> CreateDesktopApplication(int& argc, char** argv,
                                                           bool& trayAvailable) {
  trayAvailable = false;
  const char* headless = std::getenv("TRVX_HEADLESS");
  if (headless != nullptr && std::strcmp(headless, "1") == 0) return nullptr;
  // Without a display Qt would give up the whole process; such a run is headless.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) return nullptr;
  // A display that cannot be reached (a stale DISPLAY in a remote shell) must not end the
  // server: Qt then falls back to the offscreen platform, which has no tray.
  if (!set("QT_QPA_PLATFORM")) {
    // Has to be set before the QApplication is constructed, which is when Qt picks its platform,
    // trying the list from the left. With only DISPLAY set that is xcb, then offscreen.
    qputenv("QT_QPA_PLATFORM", set("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen");
  }
  auto app = std::make_unique<QApplication>(argc, argv);
  // Closing a dialog must never end the server.
  app->setQuitOnLastWindowClosed(false);
  UseRoomForTexts(*app);
  // Can be false although an application is returned, as on the offscreen platform; main then uses
  // the headless view.
  trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  return app;
}

}  // namespace trvx::ui
