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

// Texts of the windows of a desktop session beside the service.
inline constexpr uint32_t kNotMemberText = 57640;    // "You are not a member of group tarvex..."
inline constexpr uint32_t kCloseWindowText = 57641;  // the exit question of such a window
inline constexpr uint32_t kUnprotectedText = 57642;  // said while the service is lost
inline constexpr uint32_t kRefusedText = 57643;      // a refusal whose code this window lacks
inline constexpr uint32_t kFirstReplyText = 57643;   // + reply code 1..11 (57644..57654)

// Qt's own texts (the standard buttons, Yes/No/Cancel) in the window's language: Polish
// from Qt's translations (Debian's qt6-translations-l10n), English is Qt's own. Loaded once
// for the application; false when the Polish file is missing.
bool LoadQtTranslation(int language);

// Message box with the program's caption (57344), run modally; returns the button pressed.
int MainMessage(QWidget* parent, const QString& text, int icon, int buttons);

}  // namespace trvx::ui
