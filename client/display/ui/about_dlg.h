#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QLabel;

namespace trvx::ui {

class CColorLabel;

// "About": the logo, the maker's web address (a click opens it in the browser), the
// program's name and version, and the release.
class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  // Opens an address; false when no browser could take it.
  using UrlOpener = std::function<bool(const QString& address)>;

  // `opener` defaults to the desktop's browser; `version` to the version compiled in.
  explicit CAboutDlg(QWidget* parent = nullptr, UrlOpener opener = {},
                     const QString& version = QStringLiteral(TRVX_VERSION));

  QString ReleaseText() const { return release_; }
  CColorLabel* WebAddressLabel() const { return address_; }

 private:
  void OpenWebAddress();

  UrlOpener opener_;
  QString release_;
  CColorLabel* address_;
};

// The program's logo as the About dialog shows it.
QPixmap ClientLogo(int size);

}  // namespace trvx::ui
