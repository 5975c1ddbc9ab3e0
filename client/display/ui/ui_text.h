#pragma once

#include <QColor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QString>
#include <cstdint>
#include <string>

#include "client/display/display_colors.h"

namespace trvx::ui {

// Texts are code page 1250 in the core; widgets show UTF-8.
QString ToQt(const std::string& cp1250);
std::string FromQt(const QString& text);
// The text `id` of the running program's string table.
QString UiText(uint32_t id);

QColor ToQColor(Rgb rgb);

// Apply (the default button) and Cancel, texts `applyId` and `cancelId`, wired to the
// dialog's accept and reject; named "applyPushButton" and "cancelPushButton".
QDialogButtonBox* ApplyCancelButtons(QDialog* dialog, uint32_t applyId, uint32_t cancelId);

}  // namespace trvx::ui
