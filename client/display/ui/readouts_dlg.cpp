/*
 * Edits the readout of every position through one combo box and one list, which shows the choice
 * of the selected position. The widgets hold just what is on screen; model_ holds the choices of
 * all positions. A change of position passes the visible row to the model before the list is
 * reloaded, and accept() passes on the last visible row, which no change of position has
 * delivered.
 */
#include "client/display/ui/readouts_dlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/display/ui/ui_text.h"

namespace trvx::ui {

namespace {
constexpr uint32_t kCaption = 143;
constexpr uint32_t kApply = 14301;
constexpr uint32_t kCancel = 14302;
constexpr uint32_t kFirstPosition = 57364;
}  // namespace

CReadoutsDlg::CReadoutsDlg(const ReadoutCatalogue& catalogue,
                           const std::array<uint8_t, kReadoutPositions>& choices, int position,
                           QWidget* parent)
    : QDialog(parent), model_(choices, position) {
  setObjectName(QStringLiteral("readoutsDialog"));
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(UiText(kCaption));
  auto* layout = new QVBoxLayout(this);

  positions_ = new QComboBox(this);
  positions_->setObjectName(QStringLiteral("positionComboBox"));
  for (int p = 0; p < kReadoutPositions; ++p) {
    positions_->addItem(UiText(kFirstPosition + static_cast<uint32_t>(p)));
  }
  positions_->setCurrentIndex(model_.Position());
  layout->addWidget(positions_);

  readouts_ = new QListWidget(this);
  readouts_->setObjectName(QStringLiteral("readoutListWidget"));
  // The row number is the choice itself, so the rows must stay in catalogue order; sorting would
  // make a stored choice point at another readout.
  readouts_->setSortingEnabled(false);
  for (const ReadoutDef& row : catalogue.Rows()) readouts_->addItem(ToQt(row.name));
  readouts_->setCurrentRow(model_.ShownChoice());
  // Every name shows without scrolling.
  const int rowHeight = readouts_->sizeHintForRow(0);
  readouts_->setFixedHeight(rowHeight * kReadoutCount + 2 * readouts_->frameWidth() + 4);
  readouts_->setMinimumWidth(readouts_->sizeHintForColumn(0) + 2 * readouts_->frameWidth() + 24);
  layout->addWidget(readouts_);

  layout->addWidget(ApplyCancelButtons(this, kApply, kCancel));

  // Connected after the first setCurrentIndex(), so building the dialog does not run
  // PositionChanged().
  connect(positions_, &QComboBox::currentIndexChanged, this, &CReadoutsDlg::PositionChanged);
  connect(readouts_, &QListWidget::itemDoubleClicked, this, [this] { accept(); });
}

void CReadoutsDlg::PositionChanged(int position) {
  // The combo box has already moved on, but the list still shows the row of the position just
  // left. That row must reach the model before the next line overwrites the selection.
  model_.ChangePosition(position, readouts_->currentRow());
  readouts_->setCurrentRow(model_.ShownChoice());
}

void CReadoutsDlg::accept() {
  model_.Apply(positions_->currentIndex(), readouts_->currentRow());
  QDialog::accept();
}

}  // namespace trvx::ui
