#pragma once

#include <QDialog>
#include <functional>

#include "client/core/options_edit.h"

class QCheckBox;
class QLineEdit;

namespace trvx::ui {

// "Options" (146): the client port, the lock, hiding the "Monitoring" pane and the password.
// The rules are OptionsEdit's; the dialog shows them and reports its refusals.
class COptionsDlg : public QDialog {
  Q_OBJECT

 public:
  COptionsDlg(const CTrvxConfig& options, bool passwordSet, QWidget* parent = nullptr);

  // After Apply: what the user chose.
  const OptionsValues& Values() const { return values_; }

  void accept() override;
  // Where "Apply" hands the values before the dialog closes: false keeps it open with every
  // edit (the change was refused and the person was told why). Unset: it just closes.
  void SetApply(std::function<bool(const OptionsValues&)> apply) { apply_ = std::move(apply); }

 private:
  OptionsEdit edit_;
  OptionsValues values_;
  std::function<bool(const OptionsValues&)> apply_;
  bool passwordEdited_ = false;
  QLineEdit* port_;
  QCheckBox* allow_;
  QCheckBox* hide_;
  QLineEdit* password_;
  QLineEdit* repeat_;
};

}  // namespace trvx::ui
