// Client: the starter of the client side ("/install", "/start" or "/uninstall").
#include <memory>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "platform/service_manager.h"
#include "resources/catalogues.h"
#include "starter/client/client_starter.h"
#include "starter/core/run_starter.h"
#include "starter/core/ui/message_box_starter_ui.h"

int main(int argc, char** argv) {
  using namespace trvx::starter;
  // The command line is taken before the UI toolkit may consume options from it.
  const std::vector<std::string> args(argv + 1, argv + argc);
  LoadStarterTexts(trvx::res::ClientPolish());
  auto ui = CreateStarterUi(argc, argv);
  trvx::platform::RegistryStore registry;
  trvx::platform::ReportUnreadableLines(registry, "Client");
  auto services = trvx::platform::CreateSystemServiceManager();
  Launcher launcher(ClientStarter::Profile(), registry, *services, *ui);
  ClientStarter starter(launcher);
  return ExitStatus(RunStarter(args, launcher, starter));
}
