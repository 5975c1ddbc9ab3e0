#pragma once

#include <QString>
#include <cstdint>
#include <string>

class QWidget;

namespace trvx::ui {

// A text of the string table for a widget (the table holds code page 1250).
QString MainText(uint32_t id);
QString QtFrom1250(const std::string& text);
std::string To1250(const QString& text);

// Message box with the program's caption (57344), run modally; returns the button pressed.
int MainMessage(QWidget* parent, const QString& text, int icon, int buttons);

}  // namespace trvx::ui
