#pragma once

class QWidget;

namespace trvx::ui {

// Gives a widget whose colours carry meaning (status, states of the event lines, readouts,
// panels) a light background and black text of its own, whatever the desktop's theme: the
// fixed colours of the states then read the same on a dark desktop as on a light one.
void KeepLightBackground(QWidget* widget);

}  // namespace trvx::ui
