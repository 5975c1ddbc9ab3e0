/*
 * Paints a label by hand so that text colour, band, weight and underline do not depend on the
 * widget style. The setters only store state and schedule a repaint where needed; paintEvent reads
 * that state. System colours are cached by ReloadSystemColors, first in the constructor and again
 * on each palette change, and a custom text colour survives those reloads.
 */
#include "client/display/ui/color_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include "client/display/ui/ui_text.h"

namespace trvx::ui {

// Takes five sixths of the height, with the added 3 rounding to nearest: 14 gives 73 / 6 = 12 and
// 20 gives 103 / 6 = 17. Zero or a negative height falls back to 12.
int CellHeightToPixelSize(int height) {
  // A cell height includes the internal leading, about a sixth of it in the usual faces.
  return height > 0 ? (height * 5 + 3) / 6 : 12;
}

CColorLabel::CColorLabel(QWidget* parent) : QLabel(parent) {
  // Readouts carry texts a server sends (model, location): shown as they are, never markup.
  setTextFormat(Qt::PlainText);
  ReloadSystemColors();
}

void CColorLabel::SetTextColor(Rgb color) {
  // Set for good: from now on ReloadSystemColors leaves textColor_ alone.
  customColor_ = true;
  textColor_ = ToQColor(color);
}

void CColorLabel::SetBand(std::optional<Rgb> band) {
  band_.reset();
  if (band) band_ = ToQColor(*band);
  update();
}

void CColorLabel::SetBold(bool on) {
  bold_ = on;
  ApplyFontFlags();
}

void CColorLabel::SetUnderline(bool on) {
  underline_ = on;
  ApplyFontFlags();
}

void CColorLabel::ApplyFontFlags() {
  // Starts from the current font, so the face and size chosen by SetFontFace are kept.
  QFont f = font();
  f.setWeight(bold_ ? QFont::Bold : QFont::Normal);
  f.setUnderline(underline_);
  setFont(f);
  update();
}

bool CColorLabel::SetFontFace(const QString& face, int height) {
  if (face.isEmpty()) return false;
  QFont f(face);
  f.setPixelSize(CellHeightToPixelSize(height));
  // The font is built anew from the face, so the stored flags must be applied again or bold and
  // underline would be lost.
  f.setWeight(bold_ ? QFont::Bold : QFont::Normal);
  f.setItalic(false);
  f.setUnderline(underline_);
  f.setStrikeOut(false);
  f.setStyleStrategy(QFont::PreferQuality);
  setFont(f);
  updateGeometry();
  update();
  return true;
}

bool CColorLabel::SetTextIfChanged(const QString& t) {
  if (text() == t) return false;
  setText(t);
  return true;
}

QSize CColorLabel::sizeHint() const {
  QSize s = QLabel::sizeHint();
  // One text line plus the vertical margins is the lower bound for the height, which matters when
  // the text is empty.
  const int line = fontMetrics().height() + contentsMargins().top() + contentsMargins().bottom();
  return QSize(s.width(), std::max(s.height(), line));
}

QSize CColorLabel::minimumSizeHint() const {
  QSize s = QLabel::minimumSizeHint();
  const int line = fontMetrics().height() + contentsMargins().top() + contentsMargins().bottom();
  return QSize(s.width(), std::max(s.height(), line));
}

void CColorLabel::ReloadSystemColors() {
  if (!customColor_) textColor_ = palette().color(QPalette::WindowText);
  background_ = palette().color(QPalette::Window);
}

void CColorLabel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    ReloadSystemColors();
    update();
  }
  QLabel::changeEvent(event);
}

void CColorLabel::mouseReleaseEvent(QMouseEvent* event) {
  // A press that is dragged off the label before the release does not count as a click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit clicked();
  }
  QLabel::mouseReleaseEvent(event);
}

// Order matters: background first, then the band over it, then the text. QLabel's own painting is
// not called, so only plain text is drawn here, not a pixmap or markup.
void CColorLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Inside a frame the style may shade the dialog colour; the label shows what is behind it
  // rather than a band of its own.
  if (autoFillBackground()) p.fillRect(rect(), background_);
  if (band_) p.fillRect(rect(), *band_);
  p.setPen(textColor_);
  p.setFont(font());
  int flags = static_cast<int>(alignment());
  if (wordWrap()) flags |= Qt::TextWordWrap;
  p.drawText(contentsRect(), flags, text());
}

}  // namespace trvx::ui
