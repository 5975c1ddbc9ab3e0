// Server: the starter of the server side ("/install", "/start" or "/uninstall").
#include <memory>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "platform/service_manager.h"
#include "resources/catalogues.h"
#include "starter/core/run_starter.h"
#include "starter/core/ui/message_box_starter_ui.h"
#include "starter/server/server_starter.h"

int main(int argc, char** argv) {
  using namespace trvx::starter;
  // The command line is taken before the UI toolkit may consume options from it.
  const std::vector<std::string> args(argv + 1, argv + argc);
  LoadStarterTexts(trvx::res::ServerPolish());
  auto ui = CreateStarterUi(argc, argv);
  trvx::platform::RegistryStore registry;
  trvx::platform::ReportUnreadableLines(registry, "Server");
  auto services = trvx::platform::CreateSystemServiceManager();
  Launcher launcher(ServerStarter::Profile(), registry, *services, *ui);
  ServerStarter starter(launcher);
  return ExitStatus(RunStarter(args, launcher, starter));
}
