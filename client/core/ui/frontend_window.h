#pragma once

#include <optional>

namespace trvx {
namespace platform {
class RegistryStore;
}

namespace ui {

// Runs this program as a front-end of the protecting service: the main window, tray and
// warnings show the service, and the service applies every change. While the installed
// service does not answer the window shows it lost and calls it again; a user outside group
// tarvex is told so (started by the session's autostart: a journal line only). nullopt only
// when no service is installed on this computer and a person started the program: it then
// monitors the UPS devices itself.
//
// TRVX_FRONTEND_STATE=<file> makes the front-end write what its windows show into that file
// whenever it changes (for tests of the whole program; never set in an installation).
std::optional<int> RunFrontEnd(bool trayAvailable, const platform::RegistryStore& registry,
                               bool autostarted);

}  // namespace ui
}  // namespace trvx
