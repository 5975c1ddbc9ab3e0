#pragma once

#include <QFont>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>

#include "client/display/panels.h"

#include <QGroupBox>

namespace trvx {
class CUPSConfig;
}

namespace trvx::ui {

// One measurement panel: a bar in a trough against a scale of five marks, coloured by the
// range the value lies in, with the value and unit below. All three panels of a window read
// one PanelScales, so the last SetUps decides every panel's scale.
class CMeasurementPanel : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QStringList texts READ Texts)

 public:
  explicit CMeasurementPanel(QWidget* parent = nullptr);

  // Binds the panel to its frame (whose title it keeps) and to the shared scales: kind off,
  // nothing received, every scale at its default.
  void Attach(QGroupBox* frame, PanelScales* scales);
  // Adapts the shared scales to `entry`'s ratings (none: defaults), lays out and shows the
  // entry's value again.
  void SetUps(const CUPSConfig* entry);
  // Shows the measurement `entry` chose for panel `panel` (0..2); off without an entry.
  void SetKind(int panel, const CUPSConfig* entry);
  // Takes the value from `entry`; without `force` an unchanged value does nothing.
  void UpdateValue(const CUPSConfig* entry, bool force);

  int Kind() const { return kind_; }
  int32_t Value() const { return value_; }
  QString ValueText() const { return valueText_; }
  BarColor Color() const { return bar_.color; }
  int BarTop() const { return bar_.top; }
  const PanelLayout& Layout() const { return layout_; }
  QStringList ScaleLabels() const;
  // Every text the panel draws (value and scale labels), for checks of the rendering.
  QStringList Texts() const;
  QGroupBox* Frame() const { return frame_; }

  QSize sizeHint() const override { return QSize(110, 200); }
  QSize minimumSizeHint() const override { return QSize(90, 150); }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  const PanelDef& Row() const;
  void DoLayout();
  void ApplyValue();

  QPointer<QGroupBox> frame_;
  PanelScales* scales_ = nullptr;
  PanelScales ownScales_;  // until attached
  int kind_ = kPanelOff;
  int32_t value_ = -2;
  QString valueText_;
  PanelBar bar_;
  PanelLayout layout_;
  std::array<QString, 5> labels_;
  QFont labelFont_;
  QFont valueFont_;
};

}  // namespace trvx::ui
