#pragma once

#include <QDialog>
#include <functional>

#include "client/core/ups_devices_edit.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace trvx::ui {

// "UPS Devices - Settings" (144): the list of monitored devices, removing and adding
// addresses. "Apply" hands Edit() to the caller's apply function before the dialog closes.
class CUpsDevicesDlg : public QDialog {
  Q_OBJECT

 public:
  CUpsDevicesDlg(const UpsList& ups, QWidget* parent = nullptr);

  const UpsDevicesEdit& Edit() const { return edit_; }
  // Where "Apply" hands the edit: false keeps the dialog open with every edit (the host has
  // said why it was not applied).
  void SetApply(std::function<bool(const UpsDevicesEdit&)> apply) { apply_ = std::move(apply); }
  void accept() override;

  void Add();
  void Remove();
  void LocalUps();
  void Browse();

 private:
  void Fill();
  void UpdateButtons(bool focusAddress);

  UpsDevicesEdit edit_;
  std::function<bool(const UpsDevicesEdit&)> apply_;
  QListWidget* list_;
  QPushButton* remove_;
  QLineEdit* address_;
  QPushButton* local_;
  QPushButton* browse_;
  QPushButton* add_;
  QPushButton* applyButton_;
};

// The computers this one knows by name, for "Browse": the names the hosts file gives an IPv4
// address (the protocol speaks IPv4 only). A Linux
// desktop has no network neighbourhood to browse.
QStringList KnownComputers(const QString& hostsFile = "/etc/hosts");

}  // namespace trvx::ui
