#pragma once

#include <QWidget>
#include <array>

#include "client/display/readouts.h"

namespace trvx {
class CUPSConfig;
}

namespace trvx::ui {

class CColorLabel;

// The four readout positions of the "Monitoring" page: name, ":" and value of each, the
// values in dark blue. Every label takes clicks, also when its position is off.
class ReadoutsView : public QWidget {
  Q_OBJECT

 public:
  // The catalogue must outlive the view.
  explicit ReadoutsView(const ReadoutCatalogue& catalogue, QWidget* parent = nullptr);

  // Names and separators of `entry`'s four choices (all empty without an entry), then the
  // values.
  void RefreshReadoutNames(const CUPSConfig* entry);
  // The four values; a label is written only when its text changes.
  void RefreshReadoutValues(const CUPSConfig* entry);

  CColorLabel* NameLabel(int position) const { return names_[static_cast<size_t>(position)]; }
  CColorLabel* SeparatorLabel(int position) const {
    return separators_[static_cast<size_t>(position)];
  }
  CColorLabel* ValueLabel(int position) const { return values_[static_cast<size_t>(position)]; }

 signals:
  // A label of position 0..3 was clicked.
  void PositionClicked(int position);

 private:
  const ReadoutCatalogue& catalogue_;
  std::array<CColorLabel*, kReadoutPositions> names_{};
  std::array<CColorLabel*, kReadoutPositions> separators_{};
  std::array<CColorLabel*, kReadoutPositions> values_{};
};

// The Status label: "Arial", cell height 28, bold.
void SetupStatusLabel(CColorLabel& label);
// The state text of `entry` in its colour; the colour is set before the text, and neither
// changes when the text is the same. Without an entry the text empties and the colour stays.
void RefreshStatusBox(CColorLabel& label, const CUPSConfig* entry);

}  // namespace trvx::ui
