#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>

#include "client/display/ui/manual.h"

class QLabel;

namespace trvx::ui {

class CColorLabel;

// "About": the logo, the place of the user manual (a click opens it in the browser), the
// program's name and version, and the release.
class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  using UrlOpener = ui::UrlOpener;

  // `opener` defaults to the desktop's browser; `version` to the version compiled in;
  // `language` (0 Polish, 1 English) chooses the manual.
  explicit CAboutDlg(QWidget* parent = nullptr, UrlOpener opener = {},
                     const QString& version = QStringLiteral(TRVX_VERSION), uint32_t language = 0);

  QString ReleaseText() const { return release_; }
  CColorLabel* WebAddressLabel() const { return address_; }

 private:
  void OpenWebAddress();

  UrlOpener opener_;
  uint32_t language_;
  QString release_;
  CColorLabel* address_;
};

// The program's logo as the About dialog shows it.
QPixmap ClientLogo(int size);

}  // namespace trvx::ui
