#pragma once

#include <QColor>
#include <QLabel>
#include <optional>

#include "client/display/display_colors.h"

namespace trvx::ui {

// A label with its own text colour, weight and underline, painted by itself. Until a
// colour is given it follows the system's text colour; its background is the dialog's.
// It keeps the height of one line when empty, so an empty readout position neither
// collapses nor stops taking clicks.
class CColorLabel : public QLabel {
  Q_OBJECT

 public:
  explicit CColorLabel(QWidget* parent = nullptr);

  // Takes effect at the next paint (callers set the text right after).
  void SetTextColor(Rgb color);
  // A band of its own behind the text (nullopt: the background it had).
  void SetBand(std::optional<Rgb> band);
  std::optional<QColor> Band() const { return band_; }
  void SetBold(bool on);
  void SetUnderline(bool on);
  // A font of `face` with `height` pixels of cell height (weight and underline from the
  // flags); false, and the label's font unchanged, without a face.
  bool SetFontFace(const QString& face, int height);
  // Writes the text only when it differs, so periodic refreshes cause no repaint.
  // True when the text changed.
  bool SetTextIfChanged(const QString& text);

  QColor TextColor() const { return textColor_; }
  QColor BackgroundColor() const { return background_; }
  bool HasCustomColor() const { return customColor_; }
  bool IsBold() const { return bold_; }
  bool IsUnderline() const { return underline_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void ApplyFontFlags();
  void ReloadSystemColors();

  bool customColor_ = false;
  bool bold_ = false;
  bool underline_ = false;
  QColor textColor_;
  QColor background_;
  std::optional<QColor> band_;
};

// Converts a font cell height in pixels (as the tables give it) to a Qt pixel size.
int CellHeightToPixelSize(int height);

}  // namespace trvx::ui
