#pragma once

#include <QStringList>
#include <QTreeWidget>
#include <cstdint>

#include "client/model/config_file.h"

class QComboBox;

namespace trvx::ui {

// The report list of all monitored UPS devices: location, address and the monitor state in
// its colour. Row i is entry i of the UPS list; it is never sorted, and it shows no
// selection: it is a display.
class CUpsListCtrl : public QTreeWidget {
  Q_OBJECT
  Q_PROPERTY(QStringList texts READ Texts)

 public:
  static constexpr int kStateRole = Qt::UserRole + 1;

  explicit CUpsListCtrl(QWidget* parent = nullptr);

  // The list the rows stand for; set before the first Fill.
  void SetUpsList(const UpsList* list) { list_ = list; }
  // The three columns, each a third of the width.
  void SetupColumns();
  // Rebuilds every row from the UPS list.
  void Fill();
  // Shows `state` in row `row`; without `force` an unchanged state does nothing.
  void SetState(int row, uint8_t state, bool force);

  int RowCount() const { return topLevelItemCount(); }
  QString CellText(int row, int column) const;
  uint8_t RowState(int row) const;
  // The colour the state column of `row` is drawn in.
  QColor StateColor(int row) const;
  QStringList Texts() const;

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  const UpsList* list_ = nullptr;
  bool columnsSet_ = false;
};

// Rebuilds the "Monitored UPS device" list: "location [address]" for each entry in order,
// then selects `selected` when it is 0 or more (else nothing). The box emits no signal while
// it is refilled, so a window that follows its currentIndexChanged sees only user choices.
void FillMonitoredUpsBox(QComboBox* box, const UpsList& list, int selected);

}  // namespace trvx::ui
