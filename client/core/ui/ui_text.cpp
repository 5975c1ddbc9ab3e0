#include "client/core/ui/ui_text.h"

#include <QMessageBox>

#include "common/codepage.h"
#include "common/string_table.h"

namespace trvx::ui {

QString QtFrom1250(const std::string& text) { return QString::fromStdString(Cp1250ToUtf8(text)); }

std::string To1250(const QString& text) { return Utf8ToCp1250(text.toStdString()); }

QString MainText(uint32_t id) { return QtFrom1250(LoadStr(id)); }

int MainMessage(QWidget* parent, const QString& text, int icon, int buttons) {
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), MainText(57344), text,
                  static_cast<QMessageBox::StandardButtons>(buttons), parent);
  box.setObjectName("messageBox");
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::WindowModal);  // never the warnings
  return box.exec();
}

}  // namespace trvx::ui
