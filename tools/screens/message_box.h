#pragma once

#include <QMessageBox>
#include <memory>

#include "common/codepage.h"
#include "common/string_table.h"

namespace trvx::screens {

// A message box of the program whose table is loaded: caption `captionId`, text `textId`.
inline std::unique_ptr<QWidget> MessageBoxScreen(uint32_t captionId, uint32_t textId,
                                                 QMessageBox::Icon icon,
                                                 QMessageBox::StandardButtons buttons) {
  auto text = [](uint32_t id) { return QString::fromStdString(Cp1250ToUtf8(LoadStr(id))); };
  return std::make_unique<QMessageBox>(icon, text(captionId), text(textId), buttons);
}

}  // namespace trvx::screens
