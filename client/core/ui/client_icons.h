#pragma once

#include <QIcon>
#include <QPixmap>

namespace trvx::ui {

// The client's pictures, drawn rather than shipped: the program icon (128) and the two tray
// pictures, normal (132) and alarm (133). The same drawing is installed as the desktop icon.
inline constexpr int kClientIcon = 128;
inline constexpr int kTrayNormal = 132;
inline constexpr int kTrayAlarm = 133;

QPixmap ClientPixmap(int id, int size = 64);
QIcon ClientIcon(int id);

}  // namespace trvx::ui
