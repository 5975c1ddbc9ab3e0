// TrvxS: configuration and simulation dialogs, the tray menu, message boxes and the
// program and tray pictures.
#include <QMenu>

#include "server/app/server_dlg.h"
#include "server/app/server_view.h"
#include "server/app/ui/server_config_dlg.h"
#include "server/app/ui/server_icons.h"
#include "server/app/ui/simulation_dlg.h"
#include "server/app/ui/tray_server_view.h"
#include "tools/screens/fixture.h"
#include "tools/screens/message_box.h"
#include "tools/screens/screens.h"

namespace trvx::screens {
namespace {

// A server that is never started, for the windows that read its state; it lives as long
// as the window it is parented to.
class IdleServer : public QObject {
 public:
  IdleServer(QObject* parent, const Fixture& f)
      : QObject(parent), server(view, 0, Options(f), this) {}
  HeadlessServerView view;
  CServerDlg server;

 private:
  static ServerOptions Options(const Fixture& f) {
    ServerOptions o;
    o.configPath = f.folder->filePath(QStringLiteral("TrvxS.cfg")).toStdString();
    o.registryPath = f.folder->filePath(QStringLiteral("registry")).toStdString();
    o.sharedMemoryName = "/TrvxScreens";
    o.runTimer = false;
    return o;
  }
};

}  // namespace
}  // namespace trvx::screens

TRVX_SCREENS_AREA(server) {
  using namespace trvx;
  using namespace trvx::screens;
  using namespace trvx::ui;
  screens.AddWidget("server_configuration_dialog", Program::kServer, [](Fixture&) {
    return std::make_unique<CServerConfigDlg>(2, "Server room", 0,
                                              std::vector<std::string>{"COM1", "COM2", "COM3"});
  });
  screens.AddWidget("server_simulation_dialog", Program::kServer, [](Fixture& f) {
    auto* holder = new QObject;
    auto* idle = new IdleServer(holder, f);
    auto dlg = std::make_unique<CSimulationDlg>(idle->server);
    holder->setParent(dlg.get());
    return std::unique_ptr<QWidget>(std::move(dlg));
  });
  screens.AddWidget("server_tray_menu", Program::kServer, [](Fixture& f) {
    // A copy of the tray's menu as the server builds it.
    IdleServer idle(nullptr, f);
    TrayServerView view;
    view.Attach(&idle.server);
    auto menu = std::make_unique<QMenu>();
    for (QAction* a : view.Menu()->actions()) {
      if (a->isSeparator()) {
        menu->addSeparator();
      } else {
        menu->addAction(a->text())->setEnabled(a->isEnabled());
      }
    }
    return std::unique_ptr<QWidget>(std::move(menu));
  });
  screens.AddWidget("server_message_restart", Program::kServer, [](Fixture&) {
    return MessageBoxScreen(57344, 57348, QMessageBox::Information, QMessageBox::Ok);
  });
  screens.AddWidget("server_message_stop", Program::kServer, [](Fixture&) {
    return MessageBoxScreen(57344, 57349, QMessageBox::Question,
                            QMessageBox::Yes | QMessageBox::No);
  });
  for (int id : {128, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141}) {
    screens.AddPicture("server_icon_" + std::to_string(id), Program::kServer,
                       [id](Fixture&) { return ServerPixmap(id, 64); });
  }
}
