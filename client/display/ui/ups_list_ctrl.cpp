#include "client/display/ui/ups_list_ctrl.h"

#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyledItemDelegate>

#include "client/display/display_colors.h"
#include "client/display/ui/ui_text.h"
#include "client/display/ups_list_texts.h"
#include "client/model/ups_config.h"
#include "common/ui/light_background.h"

namespace trvx::ui {

namespace {

// Paints a cell as the list wants it: background, text kept off the edges by the margin,
// the state column in its colour; never a selection or focus mark.
class UpsRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const auto* view = static_cast<const CUpsListCtrl*>(parent());
    p->save();
    p->fillRect(option.rect, view->palette().color(QPalette::Base));
    QColor color = view->palette().color(QPalette::Text);
    if (index.column() == 2) {
      // The state's colour as a band, its text in the colour that reads on it.
      if (const std::optional<Rgb> band = StateBand(ListStateColor(view->RowState(index.row())))) {
        p->fillRect(option.rect, ToQColor(*band));
        color = ToQColor(TextOnBand(*band));
      }
    }
    p->setPen(color);
    p->setFont(option.font);
    const QRect r = option.rect.adjusted(kUpsListMargin, 0, -kUpsListMargin, 0);
    p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                index.data(Qt::DisplayRole).toString());
    p->restore();
  }
};

}  // namespace

CUpsListCtrl::CUpsListCtrl(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(kUpsListColumns);
  KeepLightBackground(this);
  QStringList titles;
  for (uint32_t id : kUpsListTitleIds) titles << UiText(id);
  setHeaderLabels(titles);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSortingEnabled(false);
  header()->setSortIndicatorShown(false);
  header()->setSectionsClickable(false);
  header()->setSectionsMovable(false);
  header()->setStretchLastSection(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setItemDelegate(new UpsRowDelegate(this));
}

void CUpsListCtrl::SetupColumns() {
  const int w = UpsListColumnWidth(viewport()->width());
  for (int c = 0; c < kUpsListColumns; ++c) setColumnWidth(c, std::max(w, 40));
  columnsSet_ = true;
}

void CUpsListCtrl::resizeEvent(QResizeEvent* event) {
  QTreeWidget::resizeEvent(event);
  if (columnsSet_) SetupColumns();
}

void CUpsListCtrl::Fill() {
  clear();
  if (list_ == nullptr) return;
  for (size_t i = 0; i < list_->size(); ++i) {
    const CUPSConfig& e = *(*list_)[i];
    auto* item = new QTreeWidgetItem(this);
    item->setText(0, ToQt(e.sLocation));
    item->setData(2, kStateRole, static_cast<int>(e.nLastStatus));
    item->setText(1, ToQt(e.sAddress));
    SetState(static_cast<int>(i), e.nLastStatus, true);
  }
}

void CUpsListCtrl::SetState(int row, uint8_t state, bool force) {
  QTreeWidgetItem* item = topLevelItem(row);
  if (item == nullptr) return;
  const uint8_t shown = static_cast<uint8_t>(item->data(2, kStateRole).toInt());
  if (shown == state && !force) return;
  // The state lives in its own cell, so a change touches nothing else of the row.
  item->setData(2, kStateRole, static_cast<int>(state));
  item->setText(2, ToQt(StateText(state)));
}

QString CUpsListCtrl::CellText(int row, int column) const {
  const QTreeWidgetItem* item = topLevelItem(row);
  return item != nullptr ? item->text(column) : QString();
}

uint8_t CUpsListCtrl::RowState(int row) const {
  const QTreeWidgetItem* item = topLevelItem(row);
  return item != nullptr ? static_cast<uint8_t>(item->data(2, kStateRole).toInt()) : 9;
}

QColor CUpsListCtrl::StateColor(int row) const {
  const trvx::StateColor c = ListStateColor(RowState(row));
  return c ? ToQColor(*c) : palette().color(QPalette::Text);
}

QStringList CUpsListCtrl::Texts() const {
  QStringList out;
  for (int r = 0; r < RowCount(); ++r) {
    for (int c = 0; c < kUpsListColumns; ++c) out << CellText(r, c);
  }
  return out;
}

void CUpsListCtrl::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    viewport()->update();
  }
  QTreeWidget::changeEvent(event);
}

void FillMonitoredUpsBox(QComboBox* box, const UpsList& list, int selected) {
  // Refilling is no choice of the user: it must not look like one to the window.
  const QSignalBlocker quiet(box);
  box->clear();
  for (const auto& e : list) box->addItem(ToQt(MonitoredUpsItemText(*e)));
  // A combo box selects its first item by itself; without a monitored UPS nothing is.
  box->setCurrentIndex(selected >= 0 && selected < box->count() ? selected : -1);
}

}  // namespace trvx::ui
