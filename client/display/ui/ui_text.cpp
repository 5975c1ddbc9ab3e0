/*
 * Converts texts and colours between the core's types and Qt's, with UTF-8 as the step between,
 * and builds the button row for dialogs.
 */
#include "client/display/ui/ui_text.h"

#include <QPushButton>
#include <QWidget>

#include "common/codepage.h"
#include "common/string_table.h"

namespace trvx::ui {

QString ToQt(const std::string& cp1250) { return QString::fromStdString(Cp1250ToUtf8(cp1250)); }

// Code page 1250 has far fewer characters than a QString can hold, so not every text survives the
// way there and back.
std::string FromQt(const QString& text) { return Utf8ToCp1250(text.toStdString()); }

QString UiText(uint32_t id) { return ToQt(LoadStr(id)); }

QColor ToQColor(Rgb rgb) { return QColor(rgb.r, rgb.g, rgb.b); }

QDialogButtonBox* ApplyCancelButtons(QDialog* dialog, uint32_t applyId, uint32_t cancelId) {
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* apply = buttons->addButton(UiText(applyId), QDialogButtonBox::AcceptRole);
  apply->setObjectName(QStringLiteral("applyPushButton"));
  apply->setDefault(true);
  QPushButton* cancel = buttons->addButton(UiText(cancelId), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancelPushButton"));
  // accept is virtual, so a dialog that overrides it gets its own version called.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

}  // namespace trvx::ui
