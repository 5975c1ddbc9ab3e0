#pragma once

#include <QString>
#include <cstdint>
#include <functional>

class QWidget;

namespace trvx::ui {

// Opens an address in the desktop's browser; false when no browser could take it.
using UrlOpener = std::function<bool(const QString& address)>;

// The user manual in the language given (0 Polish, 1 English), installed beside the
// programs: <program folder>/manual/tarvex.<pl|en>.html.
QString ManualPath(uint32_t language);

// Opens the manual with `opener` (default: the desktop's browser). When no browser can be
// started, a message tells where the manual is, so it can still be read.
bool OpenManual(QWidget* parent, uint32_t language, const UrlOpener& opener = {});

}  // namespace trvx::ui
