/*
 * Carries text between code page 1250 and Qt's strings, with UTF-8 as the step between, and builds
 * on that for table texts and message boxes. It also keeps the one Qt translator that may be
 * installed at a time.
 */
#include "client/core/ui/ui_text.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>

#include "common/codepage.h"
#include "common/string_table.h"

namespace trvx::ui {

QString QtFrom1250(const std::string& text) { return QString::fromStdString(Cp1250ToUtf8(text)); }

std::string To1250(const QString& text) { return Utf8ToCp1250(text.toStdString()); }

QString MainText(uint32_t id) { return QtFrom1250(LoadStr(id)); }

bool LoadQtTranslation(int language) {
  // Remembers the installed translator, so a repeated call replaces it instead of stacking a
  // second one.
  static QTranslator* loaded = nullptr;
  if (loaded != nullptr) {
    QCoreApplication::removeTranslator(loaded);
    delete loaded;
    loaded = nullptr;
  }
  // Only language 0 needs a translation file; for others, removing the old translator was enough.
  if (language != 0) return true;
  auto* translator = new QTranslator;
  if (!translator->load(QLocale(QLocale::Polish), "qtbase", "_",
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  loaded = translator;
  return true;
}

int MainMessage(QWidget* parent, const QString& text, int icon, int buttons) {
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), MainText(57344), text,
                  static_cast<QMessageBox::StandardButtons>(buttons), parent);
  box.setObjectName("messageBox");
  // Otherwise Qt would guess the format and could render text that looks like markup.
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::WindowModal);  // never the warnings
  return box.exec();
}

}  // namespace trvx::ui
