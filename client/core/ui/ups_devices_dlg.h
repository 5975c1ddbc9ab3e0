#pragma once

#include <QDialog>

#include "client/core/ups_devices_edit.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace trvx::ui {

// "UPS Devices - Settings" (144): the list of monitored devices, removing and adding
// addresses. Everything is applied by the caller from Edit() after the dialog ended with OK.
class CUpsDevicesDlg : public QDialog {
  Q_OBJECT

 public:
  CUpsDevicesDlg(const UpsList& ups, QWidget* parent = nullptr);

  const UpsDevicesEdit& Edit() const { return edit_; }

  void Add();
  void Remove();
  void LocalUps();
  void Browse();

 private:
  void Fill();
  void UpdateButtons(bool focusAddress);

  UpsDevicesEdit edit_;
  QListWidget* list_;
  QPushButton* remove_;
  QLineEdit* address_;
  QPushButton* local_;
  QPushButton* browse_;
  QPushButton* add_;
  QPushButton* apply_;
};

// The computers this one knows by name, for "Browse": the names the hosts file gives an IPv4
// address (the protocol speaks IPv4 only). A Linux
// desktop has no network neighbourhood to browse.
QStringList KnownComputers(const QString& hostsFile = "/etc/hosts");

}  // namespace trvx::ui
