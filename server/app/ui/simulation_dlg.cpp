/*
 * Shows the simulated UPS state as two radio buttons and two check boxes and passes the user's
 * choice to the server. The constructor reads the state once from SimulationState(); later changes
 * in the server do not move the buttons, and only Apply() sends values back. The dialog holds a
 * plain reference to the server, which must outlive it.
 */
#include "server/app/ui/simulation_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "common/codepage.h"
#include "common/string_table.h"
#include "server/app/server_dlg.h"

namespace trvx::ui {
namespace {

QString Text(uint32_t id) { return QString::fromStdString(Cp1250ToUtf8(LoadStr(id))); }

}  // namespace

CSimulationDlg::CSimulationDlg(CServerDlg& server, QWidget* parent)
    : QDialog(parent), server_(server) {
  setObjectName("simulationDialog");
  setWindowTitle(Text(144));

  frame_ = new QGroupBox(Text(1008), this);
  frame_->setObjectName("stateGroupBox");
  // Radio buttons with the same parent exclude each other by default, so sharing frame_ is enough
  // and no button group is needed.
  mainsPresent_ = new QRadioButton(Text(1004), frame_);
  mainsPresent_->setObjectName("mainsPresentRadioButton");
  mainsFailure_ = new QRadioButton(Text(1005), frame_);
  mainsFailure_->setObjectName("mainsFailureRadioButton");
  batteryDischarged_ = new QCheckBox(Text(1006), frame_);
  batteryDischarged_->setObjectName("batteryDischargedCheckBox");
  noCommunication_ = new QCheckBox(Text(1007), frame_);
  noCommunication_->setObjectName("noCommunicationCheckBox");
  auto* inner = new QVBoxLayout(frame_);
  inner->addWidget(mainsPresent_);
  inner->addWidget(mainsFailure_);
  inner->addWidget(batteryDischarged_);
  inner->addWidget(noCommunication_);

  auto* buttons = new QDialogButtonBox(this);
  // A button with ApplyRole does not emit accepted(), so its click is connected directly, and the
  // dialog stays open after Apply.
  apply_ = buttons->addButton(Text(1), QDialogButtonBox::ApplyRole);
  apply_->setObjectName("applyPushButton");
  apply_->setDefault(true);
  QPushButton* cancel = buttons->addButton(Text(2), QDialogButtonBox::RejectRole);
  cancel->setObjectName("cancelPushButton");
  connect(apply_, &QPushButton::clicked, this, &CSimulationDlg::Apply);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSimulationDlg::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(frame_);
  layout->addWidget(buttons);

  CServerDlg::SimulationView state = server_.SimulationState();
  (state.mainsFailure ? mainsFailure_ : mainsPresent_)->setChecked(true);
  batteryDischarged_->setChecked(state.batteryLow);
  noCommunication_->setChecked(state.noCommunication);
  // A dialog opened during a simulated switch-off starts locked.
  SetControlsEnabled(state.controlsEnabled);
}

void CSimulationDlg::SetControlsEnabled(bool enabled) {
  // Cancel is left out, so the dialog can still be closed while the rest is locked.
  for (QWidget* w : std::initializer_list<QWidget*>{mainsPresent_, mainsFailure_,
                                                    batteryDischarged_, noCommunication_, apply_}) {
    w->setEnabled(enabled);
  }
}

void CSimulationDlg::Apply() {
  // All three arguments are bool, so a swapped order would still compile: communication comes
  // first, then mains, then battery.
  server_.ApplySimulation(noCommunication_->isChecked(), mainsFailure_->isChecked(),
                          batteryDischarged_->isChecked());
}

}  // namespace trvx::ui
