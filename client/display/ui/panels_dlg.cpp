/*
 * Lets the user pick one measurement for each panel from lists placed side by side, all filled
 * from the same default rows. The constructor copies the stored choices and selects the matching
 * rows; after that the lists alone hold the user's picks, until accept() reads them back into
 * choices_. Cancelling therefore leaves Choices() with the values that were passed in.
 */
#include "client/display/ui/panels_dlg.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/display/ui/ui_text.h"

namespace trvx::ui {

namespace {
constexpr uint32_t kCaption = 142;
// Frame titles have consecutive ids, one per panel: index 2 gives 14203, just below kApply.
constexpr uint32_t kFirstFrame = 14201;
constexpr uint32_t kApply = 14204;
constexpr uint32_t kCancel = 14205;
}  // namespace

CPanelsDlg::CPanelsDlg(const std::array<uint8_t, kPanelCount>& choices, QWidget* parent)
    : QDialog(parent), choices_(choices) {
  setObjectName(QStringLiteral("panelsDialog"));
  setWindowModality(Qt::WindowModal);  // never the warnings
  setWindowTitle(UiText(kCaption));
  const PanelRows rows = MakePanelDefaults();
  auto* layout = new QVBoxLayout(this);
  auto* frames = new QHBoxLayout;
  for (int i = 0; i < kPanelCount; ++i) {
    auto* frame = new QGroupBox(UiText(kFirstFrame + static_cast<uint32_t>(i)), this);
    frame->setObjectName(QStringLiteral("panelGroupBox%1").arg(i + 1));
    auto* frameLayout = new QVBoxLayout(frame);
    auto* list = new QListWidget(frame);
    list->setObjectName(QStringLiteral("panelListWidget%1").arg(i + 1));
    for (const PanelDef& row : rows) list->addItem(ToQt(row.name));
    // The row number is the kind, so the order of the rows matters. choices_ keeps the stored
    // value until Apply.
    const int kind = std::min<int>(choices_[static_cast<size_t>(i)], kPanelOff);
    list->setCurrentRow(kind);
    // All seven rows show without scrolling, and no more.
    list->setFixedHeight(list->sizeHintForRow(0) * kPanelKinds + 2 * list->frameWidth() + 4);
    list->setMinimumWidth(list->sizeHintForColumn(0) + 2 * list->frameWidth() + 8);
    frameLayout->addWidget(list);
    frames->addWidget(frame);
    lists_[static_cast<size_t>(i)] = list;
  }
  layout->addLayout(frames);

  layout->addWidget(ApplyCancelButtons(this, kApply, kCancel));
}

void CPanelsDlg::accept() {
  for (size_t i = 0; i < lists_.size(); ++i) {
    const int row = lists_[i]->currentRow();
    // currentRow() is -1 when a list has no current row; that panel then keeps its earlier choice.
    if (row >= 0 && row < kPanelKinds) choices_[i] = static_cast<uint8_t>(row);
  }
  QDialog::accept();
}

}  // namespace trvx::ui
