#pragma once

#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

#include "server/app/server_config.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace trvx::ui {

// "Tarvex Server 3.0 - Configuration": the UPS port ("Simulation mode" first, then the
// serial ports of the port map), the location (at most 32 characters) and the language.
// Apply closes the dialog with the three edited values; Cancel stores nothing.
class CServerConfigDlg : public QDialog {
  Q_OBJECT

 public:
  // `ports` are the names of the serial port map ("COM1", ...); empty offers COM1 and COM2.
  CServerConfigDlg(uint32_t port, const std::string& location, uint32_t language,
                   std::vector<std::string> ports, QWidget* parent = nullptr);

  uint32_t PortNumber() const { return port_; }
  std::string Location() const { return location_; }  // code page 1250
  uint32_t Language() const { return language_; }

  void accept() override;

 private:
  PortList list_;
  uint32_t port_;
  std::string location_;
  uint32_t language_;
  QComboBox* portCombo_;
  QLineEdit* locationEdit_;
  QComboBox* languageCombo_;
};

// The port names the dialog offers: the serial port map of the registry store, refreshed
// from the devices present.
std::vector<std::string> DialogSerialPorts(const std::string& registryPath = {});

}  // namespace trvx::ui
