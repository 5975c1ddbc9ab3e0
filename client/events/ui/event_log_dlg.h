#pragma once

#include <QAbstractScrollArea>
#include <QDialog>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "client/events/event_log_index.h"
#include "client/model/config_file.h"

class QComboBox;

namespace trvx {

class CEventLog;

namespace ui {

// The lines of the events log in their colours, newest first, painted straight from an
// index of line positions: only the rows in view are ever built, so a log of a million
// lines opens and scrolls as fast as a short one. Like the main window's events list it
// has no selection, a 5-pixel margin each side, and scrolls sideways as far as the widest
// line shown so far.
class CEventLogList final : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr int kMargin = 5;

  explicit CEventLogList(QWidget* parent = nullptr);

  // Reads the lines of UPS `id` (0: all) anew and shows the newest at once; the older
  // ones are indexed in slices from the event loop (Loaded() tells when all are in).
  void Load(const CEventLog& log, uint32_t id);
  bool Loaded() const { return index_.Done(); }
  // Indexes the rest now (for a caller that needs every row at once).
  void FinishLoading();

  int Count() const { return static_cast<int>(index_.Size()); }
  QString Text(int row) const;
  uint8_t Code(int row) const { return index_.State(static_cast<size_t>(row)); }
  QColor LineColor(int row) const;
  int RowHeight() const;
  int HorizontalExtent() const { return widest_; }
  // The first row in view.
  int TopRow() const;
  const EventLogIndex& Index() const { return index_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void UpdateScrollBars();
  void IndexSlice();

  EventLogIndex index_;
  uint64_t generation_ = 0;  // a slice scheduled for an earlier load does nothing
  int widest_ = 0;
};

// "Events Log": the lines of one UPS device or of all, refreshed on "Refresh" and when the
// range changes.
class CEventLogDlg final : public QDialog {
  Q_OBJECT

 public:
  CEventLogDlg(const UpsList& entries, int shownIndex, const CEventLog& log,
               QWidget* parent = nullptr);

  CEventLogList* List() const { return list_; }
  void Refresh();

 private:
  const CEventLog& log_;
  QComboBox* range_;
  CEventLogList* list_;
};

// "Clear Events Log": deletes the lines of one UPS device or of all after a question.
// After `Accepted` the caller refills the main window's events list.
class CClearLogDlg final : public QDialog {
  Q_OBJECT

 public:
  CClearLogDlg(const UpsList& entries, int shownIndex, const CEventLog& log,
               QWidget* parent = nullptr);

  // Who clears the lines (a front-end asks its service); unset: the log itself.
  void SetClearer(std::function<bool(uint32_t)> clear) { clear_ = std::move(clear); }
  void accept() override;

 private:
  const CEventLog& log_;
  QComboBox* range_;
  std::function<bool(uint32_t)> clear_;
};

// The range lines of both dialogs: 57474 "All UPS devices" (data 0), then one line per
// entry with its `dwId`; the line of the shown UPS is selected.
void FillRangeCombo(QComboBox* combo, const UpsList& entries, int shownIndex);

}  // namespace ui
}  // namespace trvx
