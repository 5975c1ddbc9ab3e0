#pragma once

#include <QIcon>
#include <QPixmap>

namespace trvx::ui {

// The program icon (128) and the twelve tray pictures (130 to 141), drawn rather than
// shipped: a coloured tile per state with a white sign. The simulated states (138 to 141)
// carry a dashed frame and an "S" badge, so a test set-up is never taken for a real UPS.
QPixmap ServerPixmap(int id, int size = 64);
QIcon ServerIcon(int id);

}  // namespace trvx::ui
