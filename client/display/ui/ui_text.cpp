#include "client/display/ui/ui_text.h"

#include "common/codepage.h"
#include "common/string_table.h"

namespace trvx::ui {

QString ToQt(const std::string& cp1250) { return QString::fromStdString(Cp1250ToUtf8(cp1250)); }

std::string FromQt(const QString& text) { return Utf8ToCp1250(text.toStdString()); }

QString UiText(uint32_t id) { return ToQt(LoadStr(id)); }

QColor ToQColor(Rgb rgb) { return QColor(rgb.r, rgb.g, rgb.b); }

}  // namespace trvx::ui
