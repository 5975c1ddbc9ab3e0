// TrvxS, the UPS server: a tray icon on a desktop, a quiet background process elsewhere.
//
//   TrvxS          starts the server
//   TrvxS /exit    asks the running server of this user to end
//
// TRVX_HEADLESS=1 runs without a tray even on a desktop; messages then go to standard
// error. TRVX_REGISTRY names the registry store (sUpsServerPath, dwServerLanguage, the
// serial port map). "/exit" reaches the server through a local endpoint in a folder that
// follows from the user id (/run/tarvex for root, /tmp/tarvex-<uid> otherwise);
// TRVX_RUNTIME_DIR names another folder, for tests that must not meet a real server.
// Under systemd the UDP socket comes from the service's socket unit ($LISTEN_FDS); without
// one the server binds port 8881 itself.
#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/journal.h"
#include "platform/service_manager.h"
#include "server/app/server_app.h"
#include "server/app/server_dlg.h"
#include "server/app/server_view.h"
#include "server/app/signal_watcher.h"
#include "server/app/ui/tray_server_view.h"

int main(int argc, char** argv) {
  using namespace trvx;
  if (IsExitCommand(argc, argv)) {
    QCoreApplication app(argc, argv);
    SendExit();
    return 0;
  }

  // Socket activation: the service's socket unit holds the port between starts. Taken
  // before Qt starts any thread, since it clears variables of the environment.
  std::string passError;
  const int passedSocket = platform::TakePassedDatagramSocket(kServerPort, &passError);
  if (!passError.empty()) trvx::platform::JournalF("TrvxS: %s\n", passError.c_str());

  bool trayAvailable = false;
  std::unique_ptr<QCoreApplication> app = ui::CreateDesktopApplication(argc, argv, trayAvailable);
  if (!app) app = std::make_unique<QCoreApplication>(argc, argv);
  std::unique_ptr<ui::TrayServerView> tray;
  std::unique_ptr<HeadlessServerView> headless;
  ServerView* view = nullptr;
  if (trayAvailable) {
    tray = std::make_unique<ui::TrayServerView>();
    view = tray.get();
  } else {
    headless = std::make_unique<HeadlessServerView>();
    view = headless.get();
  }

  StartupOptions startup;
  uint32_t language = SelectLanguage(*view, startup);
  if (!CheckPlatform(*view)) return 1;

  ServerOptions options;
  options.passedSocket = passedSocket;
  options.exitEndpoint = ExitEndpoint(ServerTitle(language));
  if (!PrepareExitFolder(options.exitEndpoint)) {
    trvx::platform::JournalF(
        "TrvxS: %s is not a private folder of this user; \"/exit\" cannot reach "
        "this server\n",
        options.exitEndpoint.substr(0, options.exitEndpoint.rfind('/')).c_str());
    options.exitEndpoint.clear();
  }
  CServerDlg server(*view, language, options);
  if (!server.Init()) return 1;
  if (tray) tray->Attach(&server);

  SignalWatcher watcher;
  QObject::connect(&watcher, &SignalWatcher::Terminate, &server, &CServerDlg::End);
  QObject::connect(&server, &CServerDlg::Ended, app.get(), &QCoreApplication::quit,
                   Qt::QueuedConnection);
  // Installed by the starter as a notify-type service: tell systemd when the server is up
  // and when it is going down. Outside systemd these are no-ops.
  platform::ServiceNotifier::Notify("READY=1");
  QObject::connect(&server, &CServerDlg::Ended,
                   [] { platform::ServiceNotifier::Notify("STOPPING=1"); });
  return app->exec();
}
