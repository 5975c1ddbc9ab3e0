/*
 * Keeps lines of text with a one-byte code each and paints them itself. Adding a line measures it,
 * refits the scroll bars and asks for a repaint; paintEvent then reads the position back from the
 * scroll bars, which count pixels sideways and whole rows downwards. Codes are turned into colours
 * only when a line is painted or LineColor is asked. Log rows come in through InsertTop or
 * SetRows, which add the text first and then set the code at the index returned.
 */
#include "client/display/ui/color_list_box.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

#include "client/display/display_colors.h"
#include "client/display/ui/ui_text.h"
#include "common/ui/light_background.h"

namespace trvx::ui {

CColorListBox::CColorListBox(QWidget* parent) : QAbstractScrollArea(parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::NoFocus);
  KeepLightBackground(this);
  background_ = palette().color(QPalette::Base);
  UpdateScrollBars();
}

int CColorListBox::RowHeight() const { return fontMetrics().height() + 2; }

// The extent only grows here. That suffices because lines are never removed singly: ResetContent
// and a font change start it again from 0. A text 120 pixels wide counts as 130 with a margin of 5
// on both sides.
void CColorListBox::Measure(const QString& text) {
  const int w = fontMetrics().horizontalAdvance(text) + 2 * kMargin;
  if (w > widest_) widest_ = w;
}

int CColorListBox::AddString(const QString& text) {
  Measure(text);
  lines_.push_back(Line{text});
  UpdateScrollBars();
  viewport()->update();
  return Count() - 1;
}

int CColorListBox::InsertString(int index, const QString& text) {
  // A negative index appends as well, so the iterator below stays between begin and end.
  if (index < 0 || index > Count()) index = Count();
  Measure(text);
  lines_.insert(lines_.begin() + index, Line{text});
  UpdateScrollBars();
  viewport()->update();
  return index;
}

bool CColorListBox::SetItemData(int index, uint32_t code) {
  if (index < 0 || index >= Count()) return false;
  // Only the low byte is kept: 0x102 is stored as 2.
  lines_[static_cast<size_t>(index)].code = static_cast<uint8_t>(code & 0xFF);
  viewport()->update();
  return true;
}

void CColorListBox::ResetContent() {
  widest_ = 0;
  lines_.clear();
  UpdateScrollBars();
  viewport()->update();
}

void CColorListBox::InsertTop(const EventLogRow& row) {
  const int index = InsertString(0, ToQt(row.text));
  SetItemData(index, row.state);
}

void CColorListBox::SetRows(const std::vector<EventLogRow>& rows) {
  ResetContent();
  for (const EventLogRow& row : rows) SetItemData(AddString(ToQt(row.text)), row.state);
}

QString CColorListBox::Text(int index) const {
  if (index < 0 || index >= Count()) return QString();
  return lines_[static_cast<size_t>(index)].text;
}

uint8_t CColorListBox::Code(int index) const {
  // The same code a new line starts with, so a bad index gets the colour of a line without a code.
  if (index < 0 || index >= Count()) return 0xFF;
  return lines_[static_cast<size_t>(index)].code;
}

QStringList CColorListBox::Lines() const {
  QStringList out;
  for (const Line& l : lines_) out << l.text;
  return out;
}

QColor CColorListBox::LineColor(int index) const {
  const StateColor c = EventLineColor(Code(index));
  return c ? ToQColor(*c) : palette().color(QPalette::Text);
}

QSize CColorListBox::sizeHint() const { return QSize(400, 4 * RowHeight()); }

void CColorListBox::UpdateScrollBars() {
  const int vw = viewport()->width();
  horizontalScrollBar()->setPageStep(std::max(1, vw));
  horizontalScrollBar()->setRange(0, std::max(0, widest_ - vw));
  // Only rows that fit completely count, so the last line can be scrolled fully into view. With 95
  // pixels and rows of 18, 5 rows fit, and 12 lines give a range of 0 to 7. The lower bound of 1
  // serves a viewport lower than one row.
  const int rows = std::max(1, viewport()->height() / RowHeight());
  verticalScrollBar()->setPageStep(rows);
  verticalScrollBar()->setRange(0, std::max(0, Count() - rows));
}

void CColorListBox::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
}

void CColorListBox::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    // paintEvent fills from this copy, so it must be renewed whenever the palette changes.
    background_ = palette().color(QPalette::Base);
    viewport()->update();
  } else if (event->type() == QEvent::FontChange) {
    // Widths were measured with the old font.
    widest_ = 0;
    for (const Line& l : lines_) Measure(l.text);
    UpdateScrollBars();
  }
  QAbstractScrollArea::changeEvent(event);
}

void CColorListBox::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.fillRect(viewport()->rect(), background_);
  const int rowH = RowHeight();
  const int x0 = -horizontalScrollBar()->value();
  const int first = verticalScrollBar()->value();
  const int width = std::max(widest_, viewport()->width());
  // Starts at the first visible row and ends at the first one wholly below the viewport, so a row
  // cut off by the lower edge is still painted.
  for (int i = first, y = 0; i < Count() && y < viewport()->height(); ++i, y += rowH) {
    // The state's colour as a band, its text in the colour that reads on it.
    if (const std::optional<Rgb> band = StateBand(EventLineColor(Code(i)))) {
      // The band ignores the sideways scroll and spans the viewport, while the text below moves
      // with x0.
      p.fillRect(QRect(0, y, viewport()->width(), rowH), ToQColor(*band));
      p.setPen(ToQColor(TextOnBand(*band)));
    } else {
      p.setPen(palette().color(QPalette::Text));
    }
    const QRect text(x0 + kMargin, y, width - 2 * kMargin, rowH);
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip,
               lines_[static_cast<size_t>(i)].text);
  }
}

}  // namespace trvx::ui
