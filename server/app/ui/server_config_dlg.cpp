/*
 * Lets the user edit the UPS port, the location and the language, and holds the result for the
 * caller to read. The constructor fills the widgets from the values passed in; accept() copies the
 * widgets back into the members only once the location has passed LocationRefusal, so after a
 * cancel the getters still give the starting values. Texts are code page 1250 outside the widgets
 * and Unicode inside them, so they are converted at each crossing.
 */
#include "server/app/ui/server_config_dlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/codepage.h"
#include "common/datagram_messages.h"
#include "common/string_table.h"
#include "platform/serial_port_map.h"

namespace trvx::ui {
namespace {

QString Text(uint32_t id) { return QString::fromStdString(Cp1250ToUtf8(LoadStr(id))); }

}  // namespace

std::vector<std::string> DialogSerialPorts(const std::string& registryPath) {
  platform::RegistryStore store(registryPath);
  return platform::SerialPortNames(store);
}

CServerConfigDlg::CServerConfigDlg(uint32_t port, const std::string& location, uint32_t language,
                                   std::vector<std::string> ports, QWidget* parent)
    : QDialog(parent), port_(port), location_(location), language_(language) {
  setObjectName("serverConfigDialog");
  setWindowTitle(Text(143));
  // Kept as a member because accept() needs the same list to turn the chosen row back into a port;
  // the combo box is filled in the order of list_.items so that the row numbers agree.
  list_ = BuildPortList(LoadStr(57378), std::move(ports), port);

  portCombo_ = new QComboBox(this);
  portCombo_->setObjectName("portComboBox");
  for (const std::string& item : list_.items) {
    portCombo_->addItem(QString::fromStdString(Cp1250ToUtf8(item)));
  }
  portCombo_->setCurrentIndex(list_.selected);

  locationEdit_ = new QLineEdit(this);
  locationEdit_->setObjectName("locationLineEdit");
  locationEdit_->setMaxLength(static_cast<int>(kLocationSize));
  // Cut before the conversion: in code page 1250 one byte is one character, while a cut in UTF-8
  // could split a character.
  locationEdit_->setText(QString::fromStdString(Cp1250ToUtf8(location.substr(0, kLocationSize))));

  languageCombo_ = new QComboBox(this);
  languageCombo_->setObjectName("languageComboBox");
  languageCombo_->addItem(Text(57360));
  languageCombo_->addItem(Text(57361));
  // A language above 1 shows the first entry, and accept() then stores 0 unless the user picks the
  // other.
  languageCombo_->setCurrentIndex(language > 1 ? 0 : static_cast<int>(language));

  auto* form = new QFormLayout;
  auto label = [this](uint32_t id, QWidget* buddy) {
    auto* l = new QLabel(Text(id), this);
    l->setBuddy(buddy);
    return l;
  };
  form->addRow(label(1009, portCombo_), portCombo_);
  form->addRow(label(1010, locationEdit_), locationEdit_);
  form->addRow(label(1011, languageCombo_), languageCombo_);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* apply = buttons->addButton(Text(1), QDialogButtonBox::AcceptRole);
  apply->setObjectName("applyPushButton");
  apply->setDefault(true);
  QPushButton* cancel = buttons->addButton(Text(2), QDialogButtonBox::RejectRole);
  cancel->setObjectName("cancelPushButton");
  connect(buttons, &QDialogButtonBox::accepted, this, &CServerConfigDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CServerConfigDlg::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

void CServerConfigDlg::accept() {
  const std::string location = Utf8ToCp1250(locationEdit_->text().toStdString());
  // The check runs on the converted text, the form that is stored. A non-zero result is the id of
  // the message to show; the early return leaves the dialog open and the members unchanged.
  if (const uint32_t refused = LocationRefusal(location); refused != 0) {
    QMessageBox box(QMessageBox::Warning, Text(57344), Text(refused), QMessageBox::Ok, this);
    box.setObjectName("messageBox");
    box.setTextFormat(Qt::PlainText);
    box.exec();
    locationEdit_->setFocus();
    return;
  }
  port_ = PortFromSelection(list_, portCombo_->currentIndex(), port_);
  location_ = location;
  // currentIndex() is -1 when nothing is selected; without the lower bound the cast would turn
  // that into 4294967295.
  language_ = static_cast<uint32_t>(std::max(0, languageCombo_->currentIndex()));
  QDialog::accept();
}

}  // namespace trvx::ui
