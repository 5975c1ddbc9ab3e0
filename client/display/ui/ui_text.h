#pragma once

#include <QColor>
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

}  // namespace trvx::ui
