#pragma once

#include <optional>

namespace trvx {
namespace platform {
class RegistryStore;
}

namespace ui {

// Runs this program as a front-end of the protecting service when one answers on its
// session socket: the main window, tray and warnings show the service, and the service
// applies every change. nullopt when no service answers; the program then monitors the
// UPS devices itself, as without a service.
//
// TRVX_FRONTEND_STATE=<file> makes the front-end write what its windows show into that file
// whenever it changes (for tests of the whole program; never set in an installation).
std::optional<int> RunFrontEnd(bool trayAvailable, const platform::RegistryStore& registry);

}  // namespace ui
}  // namespace trvx
