#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QString>
#include <cstdint>
#include <vector>

#include "client/model/event_log_row.h"

namespace trvx::ui {

// A list of coloured lines without selection: the events list of the main window and the
// events log viewer. Each line carries a colour code (the monitor state the log gave it);
// the list scrolls sideways as far as its widest line so far plus the two margins.
class CColorListBox : public QAbstractScrollArea, public EventList {
  Q_OBJECT
  Q_PROPERTY(QStringList lines READ Lines)

 public:
  static constexpr int kMargin = 5;

  explicit CColorListBox(QWidget* parent = nullptr);

  // Add at the end / insert before `index` (past the end: at the end); return the line's
  // index. A new line starts with code 0xFF (the system's text colour).
  int AddString(const QString& text);
  int InsertString(int index, const QString& text);
  // The colour code of a line (its low byte counts); false for a bad index.
  bool SetItemData(int index, uint32_t code);
  void ResetContent();

  // EventList: a new log line at the top.
  void InsertTop(const EventLogRow& row) override;
  // Replaces the content with `rows` in their order (newest first from the log).
  void SetRows(const std::vector<EventLogRow>& rows);

  int Count() const { return static_cast<int>(lines_.size()); }
  QString Text(int index) const;
  uint8_t Code(int index) const;
  QStringList Lines() const;
  // The colour line `index` is drawn in.
  QColor LineColor(int index) const;
  // How wide the content is: the widest line so far plus both margins (0 when reset).
  int HorizontalExtent() const { return widest_; }
  int RowHeight() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Line {
    QString text;
    uint8_t code = 0xFF;
  };
  void Measure(const QString& text);
  void UpdateScrollBars();

  std::vector<Line> lines_;
  int widest_ = 0;
  QColor background_;
};

}  // namespace trvx::ui
