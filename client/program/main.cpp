// TrvxC: the client monitor. Run by the service manager; "TrvxC -install", "-uninstall",
// "-start" and "-stop" manage its service, and "TrvxC -foreground" runs the same service
// body in a terminal or a desktop session (stop it with Ctrl-C or "Exit"). Any other
// "-word" prints the usage and ends with status 2.
//
// With a display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set, and TRVX_HEADLESS not 1)
// the client shows its main window: behind a tray icon where the desktop has a tray, else
// as a window that closing only minimises. Without one it runs headless and its messages
// and warnings go to standard error. "-foreground" with a display first looks for the
// service on its session socket: when one answers, this run is only its front-end.
#include <malloc.h>

#include <QCoreApplication>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/client_service.h"
#include "client/core/monitor_view.h"
#include "client/core/service_view.h"
#include "client/core/session_rights.h"
#include "client/core/status_snapshot.h"
#include "client/core/ui/frontend_window.h"
#include "client/core/ui/windowed_view.h"
#include "common/datagram_frame.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/journal.h"
#include "platform/registry_store.h"
#include "platform/service_manager.h"
#include "platform/shutdown.h"
#include "platform/terminal_message.h"
#include "resources/catalogues.h"

int main(int argc, char** argv) {
  // "-foreground -autostart": started by the desktop session's autostart entry, not by a
  // person. Taken off here; the rest of the program sees "-foreground".
  bool autostarted = false;
  if (argc > 2 && std::string_view(argv[2]) == "-autostart") {
    autostarted = true;
    for (int i = 2; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    argv[--argc] = nullptr;
  }
  const trvx::ClientVerb verb = trvx::ParseClientVerb(argc > 1 ? argv[1] : nullptr);
  const bool run = verb == trvx::ClientVerb::kRunService || verb == trvx::ClientVerb::kForeground;
  if (run) {
    // Before any thread exists, so only the control thread ever takes these signals.
    trvx::BlockControlSignals();
    // Large buffers (a session's image, megabytes) are mapped on their own and go back to
    // the system when freed, rather than raising the heap's threshold for good.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  }
  // Socket activation: the service's socket unit holds port 8882 between starts. Taken
  // before Qt starts any thread, since it clears variables of the environment.
  int passedSocket = -1;
  if (run) {
    std::string passError;
    passedSocket = trvx::platform::TakePassedDatagramSocket(trvx::kClientPort, &passError);
    if (!passError.empty()) trvx::platform::JournalF("TrvxC: %s\n", passError.c_str());
  }
  bool trayAvailable = false;
  std::unique_ptr<QCoreApplication> app;
  if (run) app = trvx::ui::CreateClientApplication(argc, argv, trayAvailable);
  const bool windowed = app != nullptr;
  if (!app) app = std::make_unique<QCoreApplication>(argc, argv);
  if (!trvx::Strings().LoadCatalogue(trvx::res::TrvxCPolish())) {
    trvx::platform::JournalLine("MFC error");
    return 1;
  }
  trvx::platform::RegistryStore registry;
  trvx::platform::ReportUnreadableLines(registry, "TrvxC");
  if (windowed && verb == trvx::ClientVerb::kForeground) {
    // A desktop session of a computer the service protects shows that service.
    if (const std::optional<int> code = trvx::ui::RunFrontEnd(trayAvailable, registry, autostarted))
      return *code;
  }
  trvx::platform::CommandShutdown shutdown;
  // The service's warnings reach the terminals when no desktop window shows them; a client
  // run by hand in a terminal keeps them to itself.
  trvx::platform::LoginTerminals terminals;
  trvx::ServiceView headless(verb == trvx::ClientVerb::kRunService ? &terminals : nullptr);
  std::unique_ptr<trvx::ui::WindowedView> desktop;
  if (windowed) desktop = std::make_unique<trvx::ui::WindowedView>(trayAvailable);
  trvx::MonitorView& view = desktop ? static_cast<trvx::MonitorView&>(*desktop) : headless;
  trvx::ClientEnvironment env{registry,
                              std::cout,
                              std::cerr,
                              [] { return trvx::platform::CreateSystemServiceManager(); },
                              shutdown,
                              view,
                              trvx::platform::DefaultClock(),
                              {},
                              {},
                              {},
                              {}};
  env.settings.passedSocket = passedSocket;
  env.settings.statusSocket = trvx::DefaultStatusSocketPath();
  env.settings.sessionSocket = trvx::DefaultSessionSocketPath();
  if (desktop) {
    env.openWindow = [&desktop](trvx::CMonitorController& controller) {
      return desktop->OpenWindow(controller);
    };
  } else {
    env.openWindow = [&headless](trvx::CMonitorController& c) { return headless.Watch(c); };
  }
  const int rc = trvx::ClientMain(argc, argv, env);
  // A message box that says why the client ends ("port in use") stays until it is read.
  if (desktop) desktop->WaitForFinalMessages();
  return rc;
}
