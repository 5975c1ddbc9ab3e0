#pragma once

#include <cstdint>

#include "client/display/ui/manual.h"

class QWidget;

namespace trvx {
class DashboardProbe;
}

namespace trvx::ui {

// "History": opens this computer's dashboard in the browser with `opener` (default: the
// desktop's browser) once `probe` has found trvx-web listening; otherwise a message says how
// to enable it. Returns at once: the answer comes later, and the message is not modal to the
// application, so monitoring on this thread goes on meanwhile.
void OpenDashboard(QWidget* parent, uint32_t language, DashboardProbe& probe,
                   const UrlOpener& opener = {});

}  // namespace trvx::ui
