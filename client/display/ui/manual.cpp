/*
 * Builds the path of the installed manual and tries to open it, through the caller's opener or the
 * desktop. If that fails, a message box with the path blocks until it is closed, and the caller
 * gets false.
 */
#include "client/display/ui/manual.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

#include "client/display/ui/ui_text.h"

namespace trvx::ui {

namespace {
constexpr uint32_t kCaption = 57344;
constexpr uint32_t kNoBrowser = 57593;
}  // namespace

QString ManualPath(uint32_t language) {
  // Any language other than 1 selects the Polish file. The file's existence is not checked here.
  return QCoreApplication::applicationDirPath() + QStringLiteral("/manual/tarvex.") +
         (language == 1 ? QStringLiteral("en") : QStringLiteral("pl")) + QStringLiteral(".html");
}

bool OpenManual(QWidget* parent, uint32_t language, const UrlOpener& opener) {
  const QString path = ManualPath(language);
  // The opener receives a file URL as text, while the message further down shows the plain path.
  const QString url = QUrl::fromLocalFile(path).toString();
  const bool opened =
      opener ? opener(url) : QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  if (opened) return true;
  // The text is a template of the string table: "%s" stands for the path.
  QString text = UiText(kNoBrowser);
  text.replace(QStringLiteral("%s"), path);
  QMessageBox box(QMessageBox::Information, UiText(kCaption), text, QMessageBox::Ok, parent);
  box.setObjectName(QStringLiteral("manualMessageBox"));
  // Keeps characters in the path from being read as markup.
  box.setTextFormat(Qt::PlainText);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.setWindowModality(Qt::WindowModal);
  box.exec();
  return false;
}

}  // namespace trvx::ui
