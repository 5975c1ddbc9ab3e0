/*
 * Shows a small prompt with one masked field and an apply/cancel pair, and returns the typed text
 * in code page 1250. Both buttons end in QDialog's own accept and reject, so the caller learns the
 * choice from the dialog's result and then reads Password(), which returns the field's text after
 * a cancel too.
 */
#include "client/core/ui/password_dlg.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/core/ui/ui_text.h"

namespace trvx::ui {

CPasswordDlg::CPasswordDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("passwordDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(MainText(145));
  auto* group = new QGroupBox(MainText(14501).trimmed(), this);
  edit_ = new QLineEdit(group);
  edit_->setObjectName("passwordEdit");
  edit_->setEchoMode(QLineEdit::Password);
  edit_->setMinimumWidth(220);
  auto* inner = new QVBoxLayout(group);
  inner->addWidget(edit_);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* apply = buttons->addButton(MainText(1), QDialogButtonBox::AcceptRole);
  apply->setObjectName("applyButton");
  // Enter in the field presses this button.
  apply->setDefault(true);
  QPushButton* cancel = buttons->addButton(MainText(2), QDialogButtonBox::RejectRole);
  cancel->setObjectName("cancelButton");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(buttons);
  edit_->setFocus();
}

// Runs at every show, so a prompt shown a second time comes forward again.
void CPasswordDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  raise();
  activateWindow();
  edit_->setFocus(Qt::ActiveWindowFocusReason);
}

std::string CPasswordDlg::Password() const { return To1250(edit_->text()); }

}  // namespace trvx::ui
