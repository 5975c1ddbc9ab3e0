/*
 * Edits a private copy of the device list and shows it row by row. Each change goes to the
 * UpsDevicesEdit first and to the list widget only if it was accepted, because Remove uses a row
 * number as the index into the edit's items. The address field drives the buttons: its textChanged
 * signal leads to UpdateButtons, whether the text was typed or set by LocalUps, Browse or Add. The
 * list the dialog was built from is not touched here; accept() offers the whole edit to the apply
 * function.
 */
#include "client/core/ui/ups_devices_dlg.h"

#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "client/core/ui/ui_text.h"

namespace trvx::ui {

CUpsDevicesDlg::CUpsDevicesDlg(const UpsList& ups, QWidget* parent) : QDialog(parent), edit_(ups) {
  setObjectName("upsDevicesDialog");
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(MainText(144));

  auto* listGroup = new QGroupBox(MainText(14401).trimmed(), this);
  list_ = new QListWidget(listGroup);
  list_->setObjectName("devicesListWidget");
  remove_ = new QPushButton(MainText(1033), listGroup);
  remove_->setObjectName("removeButton");
  auto* listLayout = new QHBoxLayout(listGroup);
  listLayout->addWidget(list_, 1);
  auto* removeColumn = new QVBoxLayout;
  removeColumn->addWidget(remove_);
  removeColumn->addStretch();
  listLayout->addLayout(removeColumn);

  auto* addGroup = new QGroupBox(MainText(14402).trimmed(), this);
  address_ = new QLineEdit(addGroup);
  address_->setObjectName("addressEdit");
  // The same limit at which UpsDevicesEdit::Add cuts an address.
  address_->setMaxLength(static_cast<int>(UpsDevicesEdit::kMaxAddress));
  auto* label = new QLabel(MainText(14403), addGroup);
  label->setBuddy(address_);
  local_ = new QPushButton(MainText(1100), addGroup);
  local_->setObjectName("localUpsButton");
  browse_ = new QPushButton(MainText(1035), addGroup);
  browse_->setObjectName("browseButton");
  add_ = new QPushButton(MainText(1036), addGroup);
  add_->setObjectName("addButton");
  auto* addLayout = new QGridLayout(addGroup);
  addLayout->addWidget(label, 0, 0);
  addLayout->addWidget(address_, 0, 1, 1, 3);
  addLayout->addWidget(local_, 1, 1);
  addLayout->addWidget(browse_, 1, 2);
  addLayout->addWidget(add_, 1, 3);
  addLayout->setColumnStretch(1, 1);

  applyButton_ = new QPushButton(MainText(1), this);
  applyButton_->setObjectName("applyButton");
  auto* cancel = new QPushButton(MainText(2), this);
  cancel->setObjectName("cancelButton");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(applyButton_);
  buttons->addWidget(cancel);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(listGroup, 1);
  layout->addWidget(addGroup);
  layout->addLayout(buttons);
  resize(560, 300);

  // Only "Add" may be the default button, and only while there is something to add.
  for (QPushButton* b : {remove_, local_, browse_, add_, applyButton_, cancel})
    b->setAutoDefault(false);
  connect(remove_, &QPushButton::clicked, this, &CUpsDevicesDlg::Remove);
  connect(local_, &QPushButton::clicked, this, &CUpsDevicesDlg::LocalUps);
  connect(browse_, &QPushButton::clicked, this, &CUpsDevicesDlg::Browse);
  connect(add_, &QPushButton::clicked, this, &CUpsDevicesDlg::Add);
  connect(applyButton_, &QPushButton::clicked, this, &CUpsDevicesDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(address_, &QLineEdit::textChanged, this, [this] { UpdateButtons(true); });
  // No focus change here: moving it to the address edit would interrupt someone walking through
  // the list with the arrow keys.
  connect(list_, &QListWidget::currentRowChanged, this, [this] { UpdateButtons(false); });
  // Enter in the address edit reaches "Add" as the default button; that is the only way,
  // or one Enter would add (or refuse) twice.

  Fill();
  // The address is still empty and no row is current, so the dialog opens with "Add" and "Remove"
  // disabled.
  UpdateButtons(true);
}

void CUpsDevicesDlg::accept() {
  if (apply_ && !apply_(edit_)) return;
  QDialog::accept();
}

// Adds the rows in the order of Items(), so that row n stands for item n.
void CUpsDevicesDlg::Fill() {
  list_->clear();
  for (const auto& item : edit_.Items()) list_->addItem(QtFrom1250(item.text));
  list_->setCurrentRow(-1);
}

void CUpsDevicesDlg::UpdateButtons(bool focusAddress) {
  // Trimmed as Add trims it, so a field holding only spaces counts as empty and "Add" stays
  // disabled.
  const bool text = !UpsDevicesEdit::Trim(To1250(address_->text())).empty();
  add_->setEnabled(text);
  // With no text there is no default button at all, so Enter in an empty field does not apply and
  // close the dialog.
  add_->setDefault(text);
  // A row can be current without being selected, so both are asked.
  remove_->setEnabled(list_->currentRow() >= 0 && list_->currentItem() != nullptr &&
                      list_->currentItem()->isSelected());
  if (focusAddress) address_->setFocus();
}

void CUpsDevicesDlg::Add() {
  // The comparison ignores case and outer spaces: with "[localhost]" listed, " LOCALHOST " is
  // trimmed, becomes the key "[LOCALHOST]" and comes back as kDuplicate.
  const UpsDevicesEdit::AddResult result = edit_.Add(To1250(address_->text()));
  switch (result) {
    case UpsDevicesEdit::AddResult::kEmpty:
      break;
    case UpsDevicesEdit::AddResult::kDuplicate:
    case UpsDevicesEdit::AddResult::kNotOneLine:
      MainMessage(this, MainText(result == UpsDevicesEdit::AddResult::kDuplicate ? 57346 : 57620),
                  QMessageBox::Critical, QMessageBox::Ok);
      // The refused text stays in the field, ready to be corrected.
      UpdateButtons(true);
      break;
    case UpsDevicesEdit::AddResult::kAdded:
      // Add appends at the end, so one new last row keeps rows and items in step.
      list_->addItem(QtFrom1250(edit_.Items().back().text));
      // Clearing fires textChanged, which disables "Add" and puts the focus back for the next
      // address.
      address_->clear();
      break;
  }
}

void CUpsDevicesDlg::Remove() {
  const int row = list_->currentRow();
  if (row < 0 || !edit_.Remove(static_cast<size_t>(row))) return;
  // takeItem only detaches the row and passes its ownership to the caller, hence the delete.
  delete list_->takeItem(row);
  // Qt makes a neighbouring row current after a removal; without this reset, another click on
  // "Remove" would take that one too.
  list_->setCurrentRow(-1);
  UpdateButtons(true);
}

void CUpsDevicesDlg::LocalUps() {
  address_->setText("localhost");
  // If the field already says "localhost", setText emits no signal, and this call is what returns
  // the focus to it.
  UpdateButtons(true);
}

void CUpsDevicesDlg::Browse() {
  const QStringList names = KnownComputers();
  if (names.isEmpty()) return;
  bool ok = false;
  QInputDialog chooser(this);
  chooser.setObjectName("computerChooser");
  chooser.setWindowModality(Qt::WindowModal);
  chooser.setWindowTitle(MainText(57344));
  chooser.setLabelText(MainText(57362));
  chooser.setComboBoxItems(names);
  chooser.setComboBoxEditable(false);
  ok = chooser.exec() == QDialog::Accepted;
  // Only fills the field; the device joins the list when "Add" is pressed.
  if (ok) address_->setText(chooser.textValue());
}

QStringList KnownComputers(const QString& hostsFile) {
  QStringList names;
  QFile file(hostsFile);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return names;
  static const QRegularExpression kSpace("\\s+");
  while (!file.atEnd()) {
    QString line = QString::fromUtf8(file.readLine());
    // Without a '#', indexOf gives -1, and left(-1) returns the whole line.
    line = line.left(line.indexOf('#')).trimmed();
    const QStringList words = line.split(kSpace, Qt::SkipEmptyParts);
    // The protocol speaks IPv4 only: a name without an IPv4 address would never answer.
    if (words.isEmpty() || QHostAddress(words[0]).protocol() != QAbstractSocket::IPv4Protocol) {
      continue;
    }
    for (qsizetype i = 1; i < words.size(); ++i) {
      // Host names ignore case, so a name found on several lines appears once, in its first
      // spelling.
      if (!names.contains(words[i], Qt::CaseInsensitive)) names.push_back(words[i]);
    }
  }
  return names;
}

}  // namespace trvx::ui
