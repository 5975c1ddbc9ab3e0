#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace trvx {

class CUPSConfig;

inline constexpr int kPanelCount = 3;
inline constexpr int kPanelKinds = 7;
// The kind that switches a panel off; a stored kind past it reads as off too.
inline constexpr int kPanelOff = 6;

// One measurement a panel can show: its scale of five marks (bottom to top) and the value
// ranges drawn green and yellow (both ends included). Numbers are in the panel's unit:
// tenths of a volt or ampere for a tenths row, watts or seconds otherwise.
struct PanelDef {
  std::string name;  // code page 1250
  std::string unit;
  uint8_t tenths = 0;
  std::array<int32_t, 5> marks{};
  int32_t greenLow = 0;
  int32_t greenHigh = 0;
  int32_t yellowLow = 0;
  int32_t yellowHigh = 0;
};

using PanelRows = std::array<PanelDef, kPanelKinds>;

// The seven rows as shipped, with the texts of the language loaded.
PanelRows MakePanelDefaults();

// The defaults and the working copy all three panels read. The battery-voltage, current
// and power rows follow the ratings of the UPS on show; the others stay at their defaults.
class PanelScales {
 public:
  PanelScales();

  const PanelRows& Defaults() const { return defaults_; }
  const PanelDef& Row(int kind) const;
  // All rows back to the defaults.
  void Reset() { table_ = defaults_; }
  // Adapts the three rated rows to `entry`'s ratings; none restores every row.
  void Rescale(const CUPSConfig* entry);

 private:
  // Green up to 105 % of the rating, yellow to 110 %, the scale to 120 %.
  void RescaleLoadRow(int kind, int32_t rating, bool roundTens);

  PanelRows defaults_;
  PanelRows table_;
};

// The kind panel 0..2 shows for `entry`: its stored byte, off for none or past the rows.
int PanelKindFor(const CUPSConfig* entry, int panel);
// The entry field a kind shows; -2 (nothing received) for off or no entry.
int32_t PanelValue(const CUPSConfig* entry, int kind);

// A number as the scale writes it: whole rows "%d"; tenths rows with one decimal when the
// number has a tenth digit or `forceTenths`, else whole units; `withUnit` appends the unit.
std::string ScaleText(const PanelDef& row, int32_t number, bool forceTenths, bool withUnit);
// Whether a row's scale labels need one decimal (a tenths row with a mark off whole units).
bool ScaleLabelsInTenths(const PanelDef& row);

// Where the parts of a panel go, for a client area of `width` x `height`, from the text
// extents of the value font ("0123456789. <unit>"), of a blank in the label font and the
// widest scale label.
struct PanelLayout {
  int width = 0;
  int height = 0;
  int troughLeft = 0;
  int troughTop = 0;
  int troughRight = 0;
  int troughBottom = 0;
  int barLeft = 0;
  int barRight = 0;
  int barBottom = 0;
  int barHeight = 0;
  std::array<int, 5> markY{};  // y of the lines of marks 0..4 (0 and 4 at the trough ends)
  int labelRight = 0;
  std::array<int, 5> labelY{};  // top of each scale label
  int valueX = 0;               // centre of the value text
  int valueY = 0;               // top of the value text
};
PanelLayout ComputePanelLayout(int width, int height, int valueTextHeight, int blankWidth,
                               int blankHeight, int widestLabel);

enum class BarColor { kNone, kGreen, kYellow, kRed };

// What a panel shows for one value: the text under the bar, the bar's top and colour.
struct PanelBar {
  std::string text;
  BarColor color = BarColor::kNone;
  int top = 0;  // y of the bar's top; the bar is drawn only with a colour
};
PanelBar ComputePanelBar(const PanelDef& row, const PanelLayout& layout, int32_t value);

}  // namespace trvx
