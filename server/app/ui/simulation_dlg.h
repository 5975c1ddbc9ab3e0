#pragma once

#include <QDialog>

class QCheckBox;
class QGroupBox;
class QPushButton;
class QRadioButton;

namespace trvx {
class CServerDlg;
}

namespace trvx::ui {

// "Tarvex Server 3.0 - Simulation mode": the state of the simulated UPS. Apply hands it to
// the server and leaves the dialog open; during a simulated switch-off the controls are
// disabled.
class CSimulationDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CSimulationDlg(CServerDlg& server, QWidget* parent = nullptr);
  void SetControlsEnabled(bool enabled);

 private:
  void Apply();

  CServerDlg& server_;
  QGroupBox* frame_;
  QRadioButton* mainsPresent_;
  QRadioButton* mainsFailure_;
  QCheckBox* batteryDischarged_;
  QCheckBox* noCommunication_;
  QPushButton* apply_;
};

}  // namespace trvx::ui
