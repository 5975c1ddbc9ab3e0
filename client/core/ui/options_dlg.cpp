/*
 * Turns an OptionsEdit into widgets and hands what they hold back to it for checking. The
 * constructor fills the fields and records whether anyone has typed in a password field. On Apply,
 * accept() passes the texts, both check states and that flag to OptionsEdit::Read, reports a
 * refusal in a message box, and otherwise offers the values to the apply function. Apply closes
 * the dialog only when both agree, so a refused attempt leaves every edit in place.
 */
#include "client/core/ui/options_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <memory>

#include "client/core/ui/ui_text.h"

namespace trvx::ui {

namespace {

// The buddy gets the focus when the label's mnemonic, the letter after "&" in its text, is
// pressed.
QLabel* Buddy(uint32_t id, QWidget* buddy, QWidget* parent) {
  auto* label = new QLabel(MainText(id), parent);
  label->setBuddy(buddy);
  return label;
}

}  // namespace

COptionsDlg::COptionsDlg(const CTrvxConfig& options, bool passwordSet, QWidget* parent)
    : QDialog(parent), edit_(options, passwordSet) {
  setObjectName("optionsDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(MainText(146));

  auto* comm = new QGroupBox(MainText(14601).trimmed(), this);
  port_ = new QLineEdit(QString::fromStdString(edit_.PortText()), comm);
  port_->setObjectName("portEdit");
  // Keeps out everything but digits, yet lets the field be empty. Whether the number is acceptable
  // is decided by Read, which answers kBadPort.
  port_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), port_));
  port_->setMaxLength(10);
  auto* commLayout = new QFormLayout(comm);
  commLayout->addRow(Buddy(14602, port_, comm), port_);

  auto* settings = new QGroupBox(MainText(14605).trimmed(), this);
  allow_ = new QCheckBox(MainText(1039), settings);
  allow_->setObjectName("allowChangesCheckBox");
  allow_->setChecked(edit_.AllowChanges());
  hide_ = new QCheckBox(MainText(1040), settings);
  hide_->setObjectName("hideMonitoringCheckBox");
  hide_->setChecked(edit_.HideMonitoring());
  password_ = new QLineEdit(settings);
  password_->setObjectName("passwordEdit");
  repeat_ = new QLineEdit(settings);
  repeat_->setObjectName("repeatPasswordEdit");
  // The stored password only exists as a hash: when there is one, both fields stand for it
  // with a placeholder, which the first edit of a field replaces by what was typed.
  for (QLineEdit* e : {password_, repeat_}) {
    e->setEchoMode(QLineEdit::Password);
    const bool placeholder = edit_.ShowsPlaceholder();
    if (placeholder) e->setText(QtFrom1250(OptionsEdit::Placeholder()));
    // One flag per field, kept alive by the connection's lambda: typing in one field leaves the
    // other field's placeholder standing.
    auto holds = std::make_shared<bool>(placeholder);
    // textEdited reports only a person's edits, not setText. So neither filling in the placeholder
    // above nor replacing it below marks the password as edited or calls this lambda again.
    connect(e, &QLineEdit::textEdited, this, [this, e, holds](const QString& text) {
      passwordEdited_ = true;
      if (!*holds) return;
      *holds = false;
      e->setText(QtFrom1250(OptionsEdit::TypedOverPlaceholder(To1250(text))));
    });
  }
  auto* settingsLayout = new QFormLayout(settings);
  settingsLayout->addRow(allow_);
  settingsLayout->addRow(hide_);
  settingsLayout->addRow(Buddy(14603, password_, settings), password_);
  settingsLayout->addRow(Buddy(14604, repeat_, settings), repeat_);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* apply = buttons->addButton(MainText(1), QDialogButtonBox::AcceptRole);
  apply->setObjectName("applyButton");
  apply->setDefault(true);
  QPushButton* cancel = buttons->addButton(MainText(2), QDialogButtonBox::RejectRole);
  cancel->setObjectName("cancelButton");
  // Apply runs the checks in accept() below, while Cancel goes straight to QDialog::reject and
  // skips them.
  connect(buttons, &QDialogButtonBox::accepted, this, &COptionsDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(comm);
  layout->addWidget(settings);
  layout->addWidget(buttons);
  setMinimumWidth(300);
}

void COptionsDlg::accept() {
  OptionsValues values;
  // passwordEdited_ goes along because the texts alone do not tell Read whether the fields still
  // show the untouched placeholder.
  const OptionsEdit::Error error =
      edit_.Read(port_->text().toStdString(), allow_->isChecked(), hide_->isChecked(),
                 passwordEdited_, To1250(password_->text()), To1250(repeat_->text()), values);
  if (error == OptionsEdit::Error::kPasswordsDiffer ||
      error == OptionsEdit::Error::kPasswordNotOneLine) {
    MainMessage(this, MainText(error == OptionsEdit::Error::kPasswordsDiffer ? 57357 : 57620),
                QMessageBox::Warning, QMessageBox::Ok);
    password_->setFocus();
    return;
  }
  if (error == OptionsEdit::Error::kBadPort) {
    MainMessage(this, MainText(57591), QMessageBox::Warning, QMessageBox::Ok);
    port_->setFocus();
    port_->selectAll();
    return;
  }
  // Stored before apply_ runs, so after a refusal Values() holds the refused choice. It counts as
  // the result only once the dialog has been accepted.
  values_ = values;
  if (apply_ && !apply_(values)) return;
  QDialog::accept();
}

}  // namespace trvx::ui
