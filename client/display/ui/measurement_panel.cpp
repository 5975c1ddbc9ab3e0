/*
 * Draws one measured value as a bar beside a five-mark scale. SetUps changes the scales, SetKind
 * the row read from them and UpdateValue the number; DoLayout turns row and widget size into
 * geometry and labels, ApplyValue turns the number into bar and text, and paintEvent draws what
 * these two have stored. The bar is computed from the layout, so a new row or scale needs DoLayout
 * before ApplyValue. Scales can be shared while layout and labels belong to each panel, so a
 * rescale reaches a panel's labels at its own next DoLayout.
 */
#include "client/display/ui/measurement_panel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QMouseEvent>
#include <QPainter>

#include "client/display/display_colors.h"
#include "client/display/ui/color_label.h"
#include "client/display/ui/ui_text.h"
#include "common/string_table.h"
#include "common/ui/light_background.h"

namespace trvx::ui {

namespace {

QFont PanelFont(int height, bool bold) {
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(CellHeightToPixelSize(height));
  f.setWeight(bold ? QFont::Bold : QFont::Normal);
  f.setStyleStrategy(QFont::PreferQuality);
  return f;
}

}  // namespace

CMeasurementPanel::CMeasurementPanel(QWidget* parent)
    : QWidget(parent), labelFont_(PanelFont(14, false)), valueFont_(PanelFont(20, true)) {
  // Qt no longer erases the background, so paintEvent has to fill the whole rectangle itself, also
  // for a panel that is off.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Must come before DoLayout, which reads the scales through Row().
  scales_ = &ownScales_;
  DoLayout();
  ApplyValue();
  KeepLightBackground(this);
}

const PanelDef& CMeasurementPanel::Row() const { return scales_->Row(kind_); }

// The scales are not owned and must outlive the panel. Reset acts on the shared object, so
// attaching another panel later also undoes what an earlier SetUps adapted.
void CMeasurementPanel::Attach(QGroupBox* frame, PanelScales* scales) {
  frame_ = frame;
  scales_ = scales != nullptr ? scales : &ownScales_;
  kind_ = kPanelOff;
  value_ = -2;
  scales_->Reset();
  DoLayout();
  ApplyValue();
}

void CMeasurementPanel::SetUps(const CUPSConfig* entry) {
  scales_->Rescale(entry);
  DoLayout();
  // Forced, because the same number can give another bar on the new scale.
  UpdateValue(entry, true);
}

void CMeasurementPanel::SetKind(int panel, const CUPSConfig* entry) {
  // Set before the title and the layout, since Row() picks its row by kind_.
  kind_ = PanelKindFor(entry, panel);
  if (frame_ != nullptr) frame_->setTitle(ToQt(Format(" %s ", Row().name.c_str())));
  DoLayout();
  UpdateValue(entry, true);
}

void CMeasurementPanel::UpdateValue(const CUPSConfig* entry, bool force) {
  // A panel that is off holds -2, the value it also has after Attach.
  const int32_t v = kind_ == kPanelOff ? -2 : PanelValue(entry, kind_);
  if (v == value_ && !force) return;
  value_ = v;
  ApplyValue();
}

void CMeasurementPanel::ApplyValue() {
  bar_ = ComputePanelBar(Row(), layout_, value_);
  valueText_ = ToQt(bar_.text);
  update();
}

void CMeasurementPanel::DoLayout() {
  const PanelDef& row = Row();
  // The value line is as high as the digits with the unit in the value font.
  const QFontMetrics vm(valueFont_);
  const int vh = vm.boundingRect(ToQt(Format("0123456789. %s", row.unit.c_str()))).height();
  const QFontMetrics lm(labelFont_);
  // Decided once for the row, so all five labels are made with the same choice.
  const bool tenths = ScaleLabelsInTenths(row);
  int widest = 0;
  for (size_t i = 0; i < labels_.size(); ++i) {
    labels_[i] = ToQt(ScaleText(row, row.marks[i], tenths, false));
    widest = std::max(widest, lm.horizontalAdvance(labels_[i]));
  }
  layout_ = ComputePanelLayout(width(), height(), vh, lm.horizontalAdvance(QStringLiteral(" ")),
                               lm.height(), widest);
  // The bar's top depends on the layout.
  bar_ = ComputePanelBar(row, layout_, value_);
  update();
}

QStringList CMeasurementPanel::ScaleLabels() const {
  QStringList out;
  for (const QString& l : labels_) out << l;
  return out;
}

QStringList CMeasurementPanel::Texts() const {
  if (kind_ == kPanelOff) return {};
  QStringList out = ScaleLabels();
  out << valueText_;
  return out;
}

void CMeasurementPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  DoLayout();
}

void CMeasurementPanel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    DoLayout();
  }
  QWidget::changeEvent(event);
}

void CMeasurementPanel::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the panel is no click, so dragging off it cancels the press.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit clicked();
  }
  QWidget::mouseReleaseEvent(event);
}

void CMeasurementPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor background = palette().color(QPalette::Window);
  p.fillRect(rect(), background);
  if (kind_ == kPanelOff) return;

  const PanelLayout& l = layout_;
  p.setPen(Qt::black);
  p.setBrush(ToQColor(kTroughColor));
  // Both corners belong to the rectangle, and the one-pixel outline adds one more: corners at 10
  // and 20 give lines at 10 and 21. The mark lines, ending at troughRight, therefore stop right
  // beside the outline.
  p.drawRect(QRect(QPoint(l.troughLeft, l.troughTop), QPoint(l.troughRight, l.troughBottom)));
  // Only the three inner marks get a line, though all five have a label.
  for (int i = 1; i <= 3; ++i) {
    const int y = l.markY[static_cast<size_t>(i)];
    p.drawLine(l.troughLeft, y, l.troughRight, y);
  }

  p.setFont(labelFont_);
  p.setPen(ToQColor(kValueTextColor));
  const QFontMetrics lm(labelFont_);
  for (size_t i = 0; i < labels_.size(); ++i) {
    const QRect r(0, l.labelY[i], l.labelRight, lm.height());
    p.drawText(r, Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip,
               labels_[i]);
  }

  // Without a colour the trough stays empty, but the value text is still drawn. The bar comes
  // after the mark lines, so it covers them where they meet.
  if (bar_.color != BarColor::kNone) {
    const Rgb c = bar_.color == BarColor::kGreen    ? kBarGreen
                  : bar_.color == BarColor::kYellow ? kBarYellow
                                                    : kBarRed;
    p.setPen(Qt::black);
    p.setBrush(ToQColor(c));
    p.drawRect(QRect(QPoint(l.barLeft, bar_.top), QPoint(l.barRight, l.barBottom)));
  }

  p.setFont(valueFont_);
  p.setPen(ToQColor(kValueTextColor));
  const QFontMetrics vm(valueFont_);
  const QRect vr(0, l.valueY, width(), vm.height());
  p.drawText(vr, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip,
             valueText_);
}

}  // namespace trvx::ui
