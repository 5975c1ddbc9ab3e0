#pragma once

#include <QDialog>
#include <string>

class QLineEdit;

namespace trvx::ui {

// "Password" (145): asks for the options password when the settings are locked. Opens empty;
// the caller checks the text.
class CPasswordDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CPasswordDlg(QWidget* parent = nullptr);
  // The typed text, code page 1250.
  std::string Password() const;

 protected:
  // Asks the window manager for the keyboard: the prompt often opens over a main window
  // hidden behind its tray icon, which nobody has activated.
  void showEvent(QShowEvent* event) override;

 private:
  QLineEdit* edit_;
};

}  // namespace trvx::ui
