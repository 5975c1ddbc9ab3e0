#pragma once

#include <QDialog>
#include <cstdint>

class QComboBox;

namespace trvx::ui {

// "Select Language": Polish (0) or English (1). "Apply" always tells that the change counts
// after a restart, also when the language stays the same.
class CLanguageDlg : public QDialog {
  Q_OBJECT

 public:
  // A language past English is shown as Polish.
  explicit CLanguageDlg(uint32_t language, QWidget* parent = nullptr);

  uint32_t Language() const { return language_; }

  void accept() override;

 private:
  uint32_t language_;
  QComboBox* languages_;
};

}  // namespace trvx::ui
