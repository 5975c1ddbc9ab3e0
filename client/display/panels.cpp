/*
 * Turns the readings of a UPS entry into what a measurement panel draws. PanelScales keeps the
 * shipped rows beside a working copy, which Rescale fits to the entry's ratings. PanelKindFor
 * picks a row and PanelValue the matching reading; ComputePanelLayout places the trough and the
 * marks, and ComputePanelBar combines row, layout and reading into text, bar top and colour. The
 * kind number ties these together, as it indexes the rows and selects the reading.
 */
#include "client/display/panels.h"

#include <algorithm>
#include <cstdlib>

#include "client/model/ups_config.h"
#include "common/string_table.h"

namespace trvx {

namespace {

// Holds text ids rather than texts, so the table can be constexpr; MakePanelDefaults loads the
// strings at run time.
struct RowSource {
  uint32_t name;
  uint32_t unit;
  uint8_t tenths;
  std::array<int32_t, 5> marks;
  int32_t greenLow, greenHigh, yellowLow, yellowHigh;
};
// The position is the kind. PanelValue's cases and the indices 1, 2 and 3 in Rescale depend on
// this order, so moving a row means changing them too.
constexpr std::array<RowSource, kPanelKinds> kRows = {{
    {57457, 57458, 1, {1500, 1800, 2100, 2400, 2700}, 1800, 2600, 1700, 2600},  // input V
    {57459, 57460, 1, {0, 250, 500, 750, 1000}, 110, 9700, 100, 9850},          // battery V
    {57461, 57462, 1, {0, 25, 50, 75, 100}, 0, 50, 50, 75},                     // current
    {57463, 57464, 0, {0, 500, 1000, 1500, 2000}, 0, 1000, 1000, 1500},         // power
    {57465, 57466, 1, {1500, 1800, 2100, 2400, 2700}, 1800, 2500, 1700, 2600},  // output V
    {57467, 57468, 0, {0, 600, 1200, 1800, 2400}, 600, 9999, 600, 9999},        // working time
    {57469, 57470, 0, {0, 0, 0, 0, 0}, 0, 0, 0, 0},                             // off
}};

constexpr uint32_t kUnavailable = 57443;
constexpr uint32_t kBlank = 57444;
constexpr uint32_t kNotApply = 57445;

// x * percent / 100 in floating point, truncated toward zero.
int32_t Percent(int32_t x, int percent) {
  return static_cast<int32_t>(static_cast<double>(x) * percent / 100.0);
}

// Makes the top divisible by 4 so that SetMarks gets whole quarter marks; with alsoTen it ends on
// a multiple of 20. A top of 276 stays as it is without alsoTen and becomes 280 with it.
int32_t RaiseTo(int32_t top, bool alsoTen) {
  while (top % 4 != 0 || (alsoTen && top % 10 != 0)) ++top;
  return top;
}

void SetMarks(PanelDef& row, int32_t top) { row.marks = {0, top / 4, top / 2, 3 * (top / 4), top}; }

}  // namespace

PanelRows MakePanelDefaults() {
  PanelRows rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    const RowSource& s = kRows[i];
    rows[i] = PanelDef{LoadStr(s.name), LoadStr(s.unit), s.tenths,    s.marks,
                       s.greenLow,      s.greenHigh,     s.yellowLow, s.yellowHigh};
  }
  return rows;
}

PanelScales::PanelScales() : defaults_(MakePanelDefaults()), table_(defaults_) {}

// A kind outside the table reads as the off row, so the index is in range for any argument.
const PanelDef& PanelScales::Row(int kind) const {
  if (kind < 0 || kind >= kPanelKinds) kind = kPanelOff;
  return table_[static_cast<size_t>(kind)];
}

void PanelScales::Rescale(const CUPSConfig* entry) {
  if (entry == nullptr) {
    Reset();
    return;
  }
  // Battery voltage: the rating is in volts, the row in tenths.
  PanelDef& battery = table_[1];
  // Starts from the shipped row, so an entry without a rating does not keep the scale of the UPS
  // shown before.
  battery = defaults_[1];
  if (entry->nRatedBattVolt > 0) {
    // A rating of 48 V gives n = 480 and a top of 576 raised to 580, with marks 0, 145, 290, 435
    // and 580. Green then runs from 433 to 580 and yellow from 385 to 432; the + 1 keeps the two
    // ranges apart.
    const int32_t n = 10 * entry->nRatedBattVolt;
    const int32_t top = RaiseTo(Percent(n, 120), true);
    SetMarks(battery, top);
    battery.greenLow = Percent(n, 90) + 1;
    battery.greenHigh = top;
    battery.yellowLow = Percent(n, 80) + 1;
    battery.yellowHigh = Percent(n, 90);
  }
  // Current (tenths of an ampere, round tens on the scale) and power (watts).
  RescaleLoadRow(2, entry->nRatedCurrent, true);
  RescaleLoadRow(3, entry->nRatedPower, false);
}

void PanelScales::RescaleLoadRow(int kind, int32_t rating, bool roundTens) {
  PanelDef& row = table_[static_cast<size_t>(kind)];
  row = defaults_[static_cast<size_t>(kind)];
  if (rating <= 0) return;
  // A current rating of 100 tenths gives a top of 120, green 0 to 104 and yellow 105 to 109; from
  // 110 on the bar is red.
  SetMarks(row, RaiseTo(Percent(rating, 120), roundTens));
  row.greenLow = 0;
  row.greenHigh = Percent(rating, 105) - 1;
  row.yellowLow = Percent(rating, 105);
  row.yellowHigh = Percent(rating, 110) - 1;
}

int PanelKindFor(const CUPSConfig* entry, int panel) {
  if (entry == nullptr || panel < 0 || panel >= kPanelCount) return kPanelOff;
  const int kind = entry->aPanel[static_cast<size_t>(panel)];
  return kind > kPanelOff ? kPanelOff : kind;
}

int32_t PanelValue(const CUPSConfig* entry, int kind) {
  if (entry == nullptr) return kValueNotReceived;
  switch (kind) {
    case 0:
      return entry->readings.wInputVoltage;
    case 1:
      return entry->readings.wBatteryVoltage;
    case 2:
      return entry->readings.wOutputCurrent;
    case 3:
      return entry->readings.dwOutputPower;
    case 4:
      return entry->readings.wOutputVoltage;
    case 5:
      return entry->nShutdownLeft;
    default:
      return kValueNotReceived;
  }
}

// In a tenths row 2305 reads 230.5, while 2300 reads 230, or 230.0 with forceTenths.
std::string ScaleText(const PanelDef& row, int32_t number, bool forceTenths, bool withUnit) {
  std::string text;
  if (!row.tenths) {
    text = Format("%d", number);
  } else if (number % 10 != 0 || forceTenths) {
    // The sign is written once, so -15 reads -1.5.
    const long a = std::labs(static_cast<long>(number));
    text = Format("%s%ld.%ld", number < 0 ? "-" : "", a / 10, a % 10);
  } else {
    text = Format("%d", number / 10);
  }
  if (withUnit) text += " " + row.unit;
  return text;
}

// One mark off whole units is enough: the shipped current marks include 25, which is 2.5, so that
// row's labels all need a decimal.
bool ScaleLabelsInTenths(const PanelDef& row) {
  if (!row.tenths) return false;
  return std::any_of(row.marks.begin(), row.marks.end(), [](int32_t m) { return m % 10 != 0; });
}

PanelLayout ComputePanelLayout(int width, int height, int valueTextHeight, int blankWidth,
                               int blankHeight, int widestLabel) {
  PanelLayout l;
  const int W = width;
  const int H = height;
  const int sh = blankHeight;
  l.width = W;
  l.height = H;
  l.valueX = W / 2;
  l.valueY = H - valueTextHeight;
  // Room kept below the trough for the value text, one and a half times its height.
  const int m = (3 * valueTextHeight) / 2;
  const int off = (W / 3 - (blankWidth + widestLabel)) / 2;
  l.troughLeft = off;
  l.troughTop = sh / 2;
  l.troughRight = 2 * W / 3 + off;
  l.troughBottom = H - m;
  const int h = (H - m) - sh / 2;
  l.barHeight = h;
  // y grows downward, so mark 0 has the largest y. With H - m = 170 and sh = 10 the bar height is
  // 165 and the lines lie at 170, 128, 87, 46 and 5.
  l.markY = {H - m, sh / 2 + (3 * h) / 4, sh / 2 + h / 2, sh / 2 + h / 4, sh / 2};
  l.barLeft = W / 6 + off;
  l.barRight = W / 2 + off;
  l.barBottom = H - m;
  l.labelRight = off + blankWidth + 2 * W / 3 + widestLabel;
  l.labelY = {(H - m) - sh / 2, l.markY[1] - sh / 2, l.markY[2] - sh / 2, l.markY[3] - sh / 2, 0};
  return l;
}

PanelBar ComputePanelBar(const PanelDef& row, const PanelLayout& l, int32_t v) {
  PanelBar bar;
  bar.top = l.barBottom;
  if (v == kValueNotReceived) {
    bar.text = LoadStr(kBlank);
    return bar;
  }
  if (v == kValueUnavailable) {
    bar.text = LoadStr(kUnavailable);
    return bar;
  }
  if (v == kValueNotApplicable) {
    bar.text = LoadStr(kNotApply);
    return bar;
  }
  bar.text = ScaleText(row, v, true, true);
  const auto& mk = row.marks;
  int top;
  // The two end tests also cover a row whose marks are all equal, so the division below never has
  // a zero range.
  if (v >= mk[4]) {
    top = l.barBottom - l.barHeight;
  } else if (v <= mk[0]) {
    top = l.barBottom;
  } else if (v == mk[1] || v == mk[2] || v == mk[3]) {
    // Takes the y of the drawn line itself, because the proportional formula can round to a
    // neighbouring pixel.
    top = l.markY[v == mk[1] ? 1 : v == mk[2] ? 2 : 3];
  } else {
    top = l.barBottom - static_cast<int>(static_cast<double>(l.barHeight) * (v - mk[0]) /
                                         static_cast<double>(mk[4] - mk[0]));
  }
  // A value above a mark always reaches that mark's line, whatever the rounding did.
  if (v > mk[0] && top > l.barBottom) top = l.barBottom;
  // With a bar height of 165, the bottom at 170 and mark 1 at 128, a value just above a quarter of
  // the scale computes to 170 - 41 = 129 and is lifted to 128.
  for (int i = 1; i <= 3; ++i) {
    if (v > mk[static_cast<size_t>(i)] && top > l.markY[static_cast<size_t>(i)]) {
      top = l.markY[static_cast<size_t>(i)];
    }
  }
  bar.top = top;
  // The colour is judged on the value limited to the scale: with a battery top of 580 a reading of
  // 600 counts as 580 and stays green. The inner max keeps the upper limit from falling below the
  // lower one, which std::clamp requires.
  const int32_t c = std::clamp(v, mk[0], std::max(mk[0], mk[4]));
  if (c <= mk[0]) {
    bar.color = BarColor::kNone;
  } else if (c >= row.greenLow && c <= row.greenHigh) {
    bar.color = BarColor::kGreen;
  } else if (c >= row.yellowLow && c <= row.yellowHigh) {
    bar.color = BarColor::kYellow;
  } else {
    bar.color = BarColor::kRed;
  }
  return bar;
}

}  // namespace trvx
