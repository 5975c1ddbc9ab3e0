/*
 * Opens the dashboard's address only after the probe reports that it is listening. The probe's
 * callback carries the address and the opener by value, since OpenDashboard may have returned by
 * then; it either opens the address or lets Tell show why not.
 */
#include "client/display/ui/dashboard.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

#include "client/display/dashboard_link.h"
#include "client/display/ui/ui_text.h"

namespace trvx::ui {

namespace {
constexpr uint32_t kCaption = 57344;
constexpr uint32_t kNotRunning = 57861;
constexpr uint32_t kNoBrowser = 57862;

void Tell(QWidget* parent, uint32_t id, const QString& address) {
  // The text is a template of the string table: "%s" stands for the address.
  QString text = UiText(id);
  text.replace(QStringLiteral("%s"), address);
  auto* box =
      new QMessageBox(QMessageBox::Information, UiText(kCaption), text, QMessageBox::Ok, parent);
  box->setObjectName(QStringLiteral("dashboardMessageBox"));
  box->setTextFormat(Qt::PlainText);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // open() does not wait for an answer, so the box lives on the heap and deletes itself when
  // closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->open();
}
}  // namespace

void OpenDashboard(QWidget* parent, uint32_t language, DashboardProbe& probe,
                   const UrlOpener& opener) {
  const QString address = DashboardAddress(language);
  // The window may be gone when the answer comes; the pointer is then null and the message simply
  // has no parent.
  QPointer<QWidget> owner(parent);
  probe.Check([owner, address, opener](bool listening) {
    if (!listening) {
      Tell(owner, kNotRunning, address);
      return;
    }
    const bool opened = opener ? opener(address) : QDesktopServices::openUrl(QUrl(address));
    if (!opened) Tell(owner, kNoBrowser, address);
  });
}

}  // namespace trvx::ui
