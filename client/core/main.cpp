// TrvxC: the client monitor. Run by the service manager; "TrvxC -install", "-uninstall",
// "-start" and "-stop" manage its service, and "TrvxC -foreground" runs the same service
// body in a terminal (stop it with Ctrl-C).
#include <QCoreApplication>
#include <cstdio>
#include <iostream>

#include "client/core/client_service.h"
#include "client/core/monitor_view.h"
#include "client/core/status_snapshot.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/registry_store.h"
#include "platform/service_manager.h"
#include "platform/shutdown.h"
#include "resources/catalogues.h"

int main(int argc, char** argv) {
  const trvx::ClientVerb verb = trvx::ParseClientVerb(argc > 1 ? argv[1] : nullptr);
  if (verb == trvx::ClientVerb::kRunService || verb == trvx::ClientVerb::kForeground) {
    // Before any thread exists, so only the control thread ever takes these signals.
    trvx::BlockControlSignals();
  }
  QCoreApplication app(argc, argv);
  if (!trvx::Strings().LoadCatalogue(trvx::res::TrvxCPolish())) {
    std::fputs("MFC error\n", stderr);
    return 1;
  }
  trvx::platform::RegistryStore registry;
  trvx::platform::CommandShutdown shutdown;
  trvx::HeadlessView view;
  trvx::ClientEnvironment env{
      registry, std::cout, [] { return trvx::platform::CreateSystemServiceManager(); },
      shutdown, view,      trvx::platform::DefaultClock(),
      {},       {},        {}};
  env.settings.statusSocket = trvx::DefaultStatusSocketPath();
  return trvx::ClientMain(argc, argv, env);
}
