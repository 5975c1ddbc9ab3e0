// Readout texts, state colours, panel scales and bars, list texts: the display rules
// without widgets.
#include <gtest/gtest.h>

#include <functional>

#include "client/display/about_info.h"
#include "client/display/display_colors.h"
#include "client/display/panels.h"
#include "client/display/readouts.h"
#include "client/display/ups_list_texts.h"
#include "client/model/ups_config.h"
#include "tests/client/display/display_test_util.h"

namespace trvx {
namespace {

// Fills a CUPSConfig by hand, passes it to plain display functions and compares the strings,
// colours and pixel positions that come back. The fixture reloads the English texts before a test
// body runs, because the expected strings are quoted from that module. The bar tests go through
// CheckRow, which joins a default PanelScales row with the fixed geometry of TestLayout and places
// the bar's top relative to the mark lines. Among the readings used here -1 stands for unavailable
// and -2 for a blank, while voltages and currents count in tenths.
class DisplayTest : public ::testing::Test {
 protected:
  // The helper loads with ASSERT_TRUE, and gtest skips the test body after a fatal failure in
  // SetUp, so a module that cannot be loaded shows as one failure and not as a page of wrong
  // texts.
  void SetUp() override { test::LoadClientEnglish(); }
};

// --- Readouts ------------------------------------------------------------------------

TEST_F(DisplayTest, ReadoutFormatting) {
  struct Case {
    int choice;
    // Runs on a freshly built entry, so a row with an empty setter pins the text shown for the
    // constructor's own defaults.
    std::function<void(CUPSConfig&)> set;
    std::string text;
  };
  // The countdown splits as 3725 = 1 * 3600 + 2 * 60 + 5, and its hours may outgrow two digits:
  // 360000 / 3600 = 100. A tenths value of 2301 reads 230.1, and -15 is an ordinary negative,
  // unlike the special -1 and -2. The diagnostic word prints as hex after sign extension to 32
  // bits, which turns -32767 into FFFF8001.
  const Case cases[] = {
      {0, [](CUPSConfig& e) { e.sModel = "PRO 1000"; }, "PRO 1000"},
      {1, [](CUPSConfig& e) { e.sManufacturer = "TARVEX"; }, "TARVEX"},
      {1, [](CUPSConfig&) {}, " "},  // not received yet
      {2, [](CUPSConfig& e) { e.sLocation = "Server room"; }, "Server room"},
      {2, [](CUPSConfig&) {}, ""},
      {12, [](CUPSConfig& e) { e.sVersion = "2.01"; }, "2.01"},
      // Working time: not applicable, or h:m:s of the countdown.
      {3, [](CUPSConfig&) {}, "not apply"},
      {3, [](CUPSConfig& e) { e.nShutdownLeft = 3725; }, "01:02:05"},
      {3, [](CUPSConfig& e) { e.nShutdownLeft = 0; }, "00:00:00"},
      {3, [](CUPSConfig& e) { e.nShutdownLeft = 360000; }, "100:00:00"},
      // Tenths and whole numbers with their special values.
      {4, [](CUPSConfig& e) { e.readings.wInputVoltage = -1; }, "unavailable"},
      {4, [](CUPSConfig& e) { e.readings.wInputVoltage = -2; }, " "},
      {4, [](CUPSConfig& e) { e.readings.wInputVoltage = 0; }, "0.0 [V]"},
      {4, [](CUPSConfig& e) { e.readings.wInputVoltage = 2300; }, "230.0 [V]"},
      {4, [](CUPSConfig& e) { e.readings.wInputVoltage = 2301; }, "230.1 [V]"},
      {4, [](CUPSConfig& e) { e.readings.wInputVoltage = -15; }, "-1.5 [V]"},
      {5, [](CUPSConfig& e) { e.readings.dwOutputPower = 12000; }, "12000 [W]"},
      {5, [](CUPSConfig& e) { e.readings.dwOutputPower = -1; }, "unavailable"},
      {6, [](CUPSConfig& e) { e.readings.wOutputCurrent = 45; }, "4.5 [A]"},
      {7, [](CUPSConfig& e) { e.readings.wOutputVoltage = 2298; }, "229.8 [V]"},
      {8, [](CUPSConfig& e) { e.readings.wBatteryVoltage = 136; }, "13.6 [V]"},
      {10, [](CUPSConfig& e) { e.readings.wLoad = 100; }, "100 [%]"},
      {10, [](CUPSConfig& e) { e.readings.wLoad = 45; }, "45 [%]"},
      {10, [](CUPSConfig&) {}, " "},
      // UPS status code.
      {9, [](CUPSConfig& e) { e.readings.nStatus = -1; }, "unavailable"},
      {9, [](CUPSConfig& e) { e.readings.nStatus = -2; }, " "},
      {9, [](CUPSConfig& e) { e.readings.nStatus = 0; }, "Normal"},
      {9, [](CUPSConfig& e) { e.readings.nStatus = 1; }, "On battery"},
      {9, [](CUPSConfig& e) { e.readings.nStatus = 2; }, "On bypass"},
      {9, [](CUPSConfig& e) { e.readings.nStatus = 3; }, "Reducing"},
      {9, [](CUPSConfig& e) { e.readings.nStatus = 4; }, "Boosting"},
      {9, [](CUPSConfig& e) { e.readings.nStatus = 7; }, "Off"},
      {9, [](CUPSConfig& e) { e.readings.nStatus = -5; }, "Off"},
      // Battery condition.
      {11, [](CUPSConfig& e) { e.readings.nBatteryCondition = 0; }, "Good"},
      {11, [](CUPSConfig& e) { e.readings.nBatteryCondition = 1; }, "Weak"},
      {11, [](CUPSConfig& e) { e.readings.nBatteryCondition = 2; }, "To replace"},
      {11, [](CUPSConfig& e) { e.readings.nBatteryCondition = 9; }, "To replace"},
      {11, [](CUPSConfig& e) { e.readings.nBatteryCondition = -1; }, "unavailable"},
      // Autonomy: whole percent, no kind test.
      {13, [](CUPSConfig& e) { e.readings.dwAutonomy = 92; }, "92 [%]"},
      {13, [](CUPSConfig& e) { e.readings.dwAutonomy = -2; }, " "},
      // Diagnostic word: bit 7 alone is no fault; the number keeps it.
      {14, [](CUPSConfig& e) { e.readings.wDiagnostic = 0; }, "Good"},
      {14, [](CUPSConfig& e) { e.readings.wDiagnostic = 0x0080; }, "Good"},
      {14, [](CUPSConfig& e) { e.readings.wDiagnostic = 0x0001; }, "Error no:0001  "},
      {14, [](CUPSConfig& e) { e.readings.wDiagnostic = 0x0081; }, "Error no:0081  "},
      {14, [](CUPSConfig& e) { e.readings.wDiagnostic = -32767; }, "Error no:FFFF8001  "},
      {14, [](CUPSConfig& e) { e.readings.wDiagnostic = -1; }, "unavailable"},
      // Off, and a choice past the catalogue (a damaged file).
      {15, [](CUPSConfig& e) { e.sModel = "X"; }, ""},
      {16, [](CUPSConfig& e) { e.sModel = "X"; }, ""},
      {255, [](CUPSConfig&) {}, ""},
  };
  const ReadoutCatalogue catalogue;
  for (const Case& c : cases) {
    // Built anew for each row, because a reading left over from the row before would hide a setter
    // that touches the wrong field.
    CUPSConfig e;
    c.set(e);
    EXPECT_EQ(FormatReadoutChoice(catalogue, e, c.choice), c.text) << "choice " << c.choice;
    // The same through a position.
    e.aReadout[2] = static_cast<uint8_t>(c.choice);
    // FormatReadout has to find the choice in aReadout by itself and end at the same text. The
    // table's largest choice, 255, still fits the uint8_t stored there, so no row changes its
    // meaning on the way.
    EXPECT_EQ(FormatReadout(catalogue, e, 2), c.text) << "choice " << c.choice;
  }
}

TEST_F(DisplayTest, PositionTextsOfOffAndDamagedChoicesAreEmpty) {
  const ReadoutCatalogue catalogue;
  CUPSConfig e;
  // Position 0 holds a valid choice, position 1 the regular "Off" and position 2 a number past the
  // catalogue. The last two must look alike, although only one of them is a legal setting.
  e.aReadout = {8, kReadoutOff, 200, 1};
  e.readings.wBatteryVoltage = 136;
  e.sManufacturer = "TARVEX";
  const ReadoutTexts shown = ReadoutPositionTexts(catalogue, &e, 0);
  EXPECT_EQ(shown.name, "Battery voltage");
  EXPECT_EQ(shown.separator, ":");
  EXPECT_EQ(shown.value, "13.6 [V]");
  for (int p : {1, 2}) {
    const ReadoutTexts t = ReadoutPositionTexts(catalogue, &e, p);
    // Joining the three parts checks them together: a separator left behind without its name would
    // already make the string non-empty.
    EXPECT_EQ(t.name + t.separator + t.value, "") << p;
  }
  // Position 3 would show the manufacturer if the entry were given, so the empty result comes from
  // the null pointer and not from the choice.
  const ReadoutTexts none = ReadoutPositionTexts(catalogue, nullptr, 3);
  EXPECT_EQ(none.name + none.separator + none.value, "");
}

TEST_F(DisplayTest, ReadoutsDialogKeepsTheChoiceOfThePositionItLeaves) {
  // The model starts at index 1, whose choice is 0. ChangePosition(3, 8) first stores 8 at the
  // index being left and then moves; ChangePosition(0, 14) likewise stores 14 at index 3. Apply(0,
  // 15) writes the last one, which gives {15, 8, 2, 14}, with index 2 untouched because it was
  // never open.
  ReadoutChoices m({1, 0, 2, 3}, 1);
  EXPECT_EQ(m.ShownChoice(), 0);
  m.ChangePosition(3, 8);  // position 2 got "Battery voltage" before moving on
  EXPECT_EQ(m.Position(), 3);
  EXPECT_EQ(m.ShownChoice(), 3);
  m.ChangePosition(0, 14);
  m.Apply(0, 15);
  EXPECT_EQ(m.Choices(), (std::array<uint8_t, 4>{15, 8, 2, 14}));

  // A damaged stored choice shows, and is applied, as "Off"; an out-of-range position
  // opens at position 1.
  ReadoutChoices damaged({40, 0, 2, 3}, 9);
  EXPECT_EQ(damaged.Position(), 0);
  EXPECT_EQ(damaged.ShownChoice(), kReadoutOff);
  damaged.Apply(0, damaged.ShownChoice());
  // Applying without touching the list replaces the stored 40 by the regular off value, so the
  // damaged number does not survive a confirmed dialog.
  EXPECT_EQ(damaged.Choices()[0], kReadoutOff);
}

// --- State texts and colours ------------------------------------------------------------

TEST_F(DisplayTest, StateTextsAndColoursInEveryPlace) {
  struct Case {
    int state;
    const char* text;
    Rgb statusBox;
    // An optional colour: nullopt means the line has none of its own, which is different from
    // being given black.
    StateColor list;
  };
  const Rgb green{0, 200, 0}, orange{220, 120, 15}, black{0, 0, 0};
  // The two colour functions part in two places. "On battery" is a brighter yellow in the status
  // box than in the lists, and a state outside 0 to 9 gives black in the box but no colour at all
  // in the lists. State 9 has a blank text and yet a real list colour, black.
  const Case cases[] = {
      {0, "Normal", green, green},
      {1, "On battery", {250, 250, 0}, Rgb{200, 200, 0}},
      {2, "Battery low", {255, 0, 0}, Rgb{255, 0, 0}},
      {3, "Reducing", orange, orange},
      {4, "Boosting", orange, orange},
      {5, "Off", black, black},
      {6, "Switching off", black, black},
      {7, "On bypass", orange, orange},
      {8, "No communication", {0, 0, 200}, Rgb{0, 0, 200}},
      {9, " ", black, black},
      {10, " ", black, std::nullopt},
      {12, " ", black, std::nullopt},
      {-1, " ", black, std::nullopt},
      {255, " ", black, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StateText(c.state), c.text) << c.state;
    EXPECT_EQ(StatusBoxColor(c.state), c.statusBox) << c.state;
    EXPECT_EQ(ListStateColor(c.state), c.list) << c.state;
    // The events lists colour their lines by the same table as the UPS list.
    EXPECT_EQ(EventLineColor(c.state), c.list) << c.state;
  }
}

// --- Panels ---------------------------------------------------------------------------

TEST_F(DisplayTest, RescalingFollowsTheRatings) {
  struct Case {
    const char* what;
    // The units differ: the battery rating is in whole volts and the power in whole watts, but the
    // current is in tenths, so 45 means 4.5 A.
    int32_t battVolt, current, power;
    int row;
    std::array<int32_t, 5> marks;
    int32_t greenLow, greenHigh, yellowLow, yellowHigh;
  };
  // The zone limits follow the rating. For 12 V, or 120 tenths, yellow starts just above 80 % (96
  // + 1) and green just above 90 % (108 + 1). For 700 W green ends one below 105 % (735 - 1) and
  // yellow one below 110 % (770 - 1).
  const Case cases[] = {
      {"12 V", 12, 0, 0, 1, {0, 40, 80, 120, 160}, 109, 160, 97, 108},
      {"24 V", 24, 0, 0, 1, {0, 75, 150, 225, 300}, 217, 300, 193, 216},
      {"700 W", 0, 0, 700, 3, {0, 210, 420, 630, 840}, 0, 734, 735, 769},
      {"4.5 A", 0, 45, 0, 2, {0, 15, 30, 45, 60}, 0, 46, 47, 48},
      // No rating (or a nonsense one) keeps the shipped scale.
      {"0 V", 0, 0, 0, 1, {0, 250, 500, 750, 1000}, 110, 9700, 100, 9850},
      {"-12 V", -12, 0, 0, 1, {0, 250, 500, 750, 1000}, 110, 9700, 100, 9850},
      {"0 A", 0, 0, 0, 2, {0, 25, 50, 75, 100}, 0, 50, 50, 75},
      {"0 W", 0, 0, 0, 3, {0, 500, 1000, 1500, 2000}, 0, 1000, 1000, 1500},
  };
  for (const Case& c : cases) {
    PanelScales scales;
    // A previous UPS with every rating set must not leave its scales behind.
    CUPSConfig before;
    before.nRatedBattVolt = 48;
    before.nRatedCurrent = 100;
    before.nRatedPower = 3000;
    // Without this first call the rows with a zero or negative rating would pass even if Rescale
    // simply left such a scale alone; now it has to restore the shipped one.
    scales.Rescale(&before);
    CUPSConfig e;
    e.nRatedBattVolt = c.battVolt;
    e.nRatedCurrent = c.current;
    e.nRatedPower = c.power;
    scales.Rescale(&e);
    const PanelDef& row = scales.Row(c.row);
    EXPECT_EQ(row.marks, c.marks) << c.what;
    EXPECT_EQ(row.greenLow, c.greenLow) << c.what;
    EXPECT_EQ(row.greenHigh, c.greenHigh) << c.what;
    EXPECT_EQ(row.yellowLow, c.yellowLow) << c.what;
    EXPECT_EQ(row.yellowHigh, c.yellowHigh) << c.what;
    // Name, unit and tenths stay the row's own; the unrated rows stay at their defaults.
    EXPECT_EQ(row.name, scales.Defaults()[static_cast<size_t>(c.row)].name);
    EXPECT_EQ(row.unit, scales.Defaults()[static_cast<size_t>(c.row)].unit);
    EXPECT_EQ(row.tenths, scales.Defaults()[static_cast<size_t>(c.row)].tenths);
    // Rows 1 to 3 are the ones that follow a rating. These four must match the defaults even after
    // a UPS with all three ratings set has been shown.
    for (int k : {0, 4, 5, 6}) EXPECT_EQ(scales.Row(k).marks, scales.Defaults()[k].marks);
  }
  // No UPS: every row back to the default.
  PanelScales scales;
  CUPSConfig rated;
  rated.nRatedBattVolt = 12;
  scales.Rescale(&rated);
  scales.Rescale(nullptr);
  EXPECT_EQ(scales.Row(1).marks, (std::array<int32_t, 5>{0, 250, 500, 750, 1000}));
}

TEST_F(DisplayTest, ScaleLabels) {
  PanelScales scales;
  auto labels = [&](int kind) {
    const PanelDef& row = scales.Row(kind);
    std::vector<std::string> out;
    // The decision about decimals is made once for the row and not per mark, so the labels of a
    // scale share one form.
    for (int32_t m : row.marks) out.push_back(ScaleText(row, m, ScaleLabelsInTenths(row), false));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(labels(0), (V{"150", "180", "210", "240", "270"}));
  // The marks 25 and 75 are 2.5 and 7.5 A, so the whole row gets a decimal, even 0.0 and 5.0. Row
  // 0 has whole volts at its marks and drops the decimals, although its values count in tenths
  // too.
  EXPECT_EQ(labels(2), (V{"0.0", "2.5", "5.0", "7.5", "10.0"}));
  EXPECT_EQ(labels(3), (V{"0", "500", "1000", "1500", "2000"}));
  CUPSConfig e;
  e.nRatedBattVolt = 12;
  scales.Rescale(&e);
  EXPECT_EQ(labels(1), (V{"0", "4", "8", "12", "16"}));
  EXPECT_EQ(scales.Row(6).name, "Off");
  // Row 5 counts whole seconds, so asking for tenths has no effect: 300 stays 300 and does not
  // become 30.0. The last argument adds the unit.
  EXPECT_EQ(ScaleText(scales.Row(5), 300, true, true), "300 [sec.]");
}

// The layout of a 120 x 230 panel with fixed text extents: bar bottom 200, bar height 193,
// mark lines at 151, 103 and 55, top of the scale at 7.
PanelLayout TestLayout() { return ComputePanelLayout(120, 230, 20, 4, 14, 30); }

TEST_F(DisplayTest, LayoutPlacesTheMarksEvenly) {
  const PanelLayout l = TestLayout();
  EXPECT_EQ(l.barBottom, 200);
  EXPECT_EQ(l.barHeight, 193);
  // A quarter of the 193 pixels is 48.25, so the exact lines lie at 151.75, 103.5 and 55.25 and
  // are cut to whole pixels. Taking 48 four times instead would end at 8 and miss the top of the
  // scale.
  EXPECT_EQ(l.markY, (std::array<int, 5>{200, 151, 103, 55, 7}));
  // The trough takes the left two thirds, the bar the middle half of it, the labels stand
  // right-aligned in the last third.
  EXPECT_EQ(l.troughLeft, 3);
  EXPECT_EQ(l.troughRight, 83);
  EXPECT_EQ(l.barLeft, 23);
  EXPECT_EQ(l.barRight, 63);
  EXPECT_EQ(l.labelRight, 117);
  // Each label starts 7 pixels above its mark line, which centres a text 14 pixels high on it. The
  // top mark at 7 therefore leaves its label just inside the panel, at 0.
  EXPECT_EQ(l.labelY, (std::array<int, 5>{193, 144, 96, 48, 0}));
  EXPECT_EQ(l.valueY, 210);
}

// Where the bar's top must lie.
enum class Top {
  kBottom,
  kFull,
  kMark1,
  kMark2,
  kMark3,
  // Strictly between the bottom and mark 1: a bar that exists but has not reached the first line.
  // The other in-between places exclude their two lines in the same way.
  kBelowMark1,
  kMark1To2,
  kMark2To3,
  kAbove3
};

struct BarCase {
  int32_t value;
  BarColor color;
  Top top;
  const char* text;
};

void CheckRow(int kind, std::initializer_list<BarCase> cases) {
  const PanelScales scales;
  const PanelLayout l = TestLayout();
  for (const BarCase& c : cases) {
    // The row comes from a PanelScales that was never rescaled, so the case tables below are
    // written against the shipped marks and limits.
    const PanelBar bar = ComputePanelBar(scales.Row(kind), l, c.value);
    SCOPED_TRACE(::testing::Message() << "kind " << kind << " value " << c.value);
    EXPECT_EQ(bar.text, c.text);
    EXPECT_EQ(bar.color, c.color);
    const auto& y = l.markY;
    switch (c.top) {
      case Top::kBottom:
        EXPECT_EQ(bar.top, l.barBottom);
        break;
      case Top::kFull:
        EXPECT_EQ(bar.top, l.barBottom - l.barHeight);
        break;
      case Top::kMark1:
        EXPECT_EQ(bar.top, y[1]);
        break;
      case Top::kMark2:
        EXPECT_EQ(bar.top, y[2]);
        break;
      case Top::kMark3:
        EXPECT_EQ(bar.top, y[3]);
        break;
      case Top::kBelowMark1:
        // Screen y grows downwards, so a taller bar has a smaller top; "higher than the bottom" is
        // therefore a less-than.
        EXPECT_LT(bar.top, y[0]);
        EXPECT_GT(bar.top, y[1]);
        break;
      case Top::kMark1To2:
        EXPECT_LT(bar.top, y[1]);
        EXPECT_GT(bar.top, y[2]);
        break;
      case Top::kMark2To3:
        EXPECT_LT(bar.top, y[2]);
        EXPECT_GT(bar.top, y[3]);
        break;
      case Top::kAbove3:
        EXPECT_LT(bar.top, y[3]);
        EXPECT_GT(bar.top, y[4]);
        break;
    }
  }
}

using enum BarColor;

TEST_F(DisplayTest, InputVoltageBar) {
  // This scale starts at 150 V, not at zero: 140.0 and 150.0 V leave the bar empty and without a
  // colour but still print their value. Above 270 V the bar stays full while the text goes on to
  // 300.0.
  CheckRow(0, {
                  {-2, kNone, Top::kBottom, " "},
                  {-1, kNone, Top::kBottom, "unavailable"},
                  {0, kNone, Top::kBottom, "0.0 [V]"},
                  {1400, kNone, Top::kBottom, "140.0 [V]"},
                  {1500, kNone, Top::kBottom, "150.0 [V]"},
                  {1650, kRed, Top::kBelowMark1, "165.0 [V]"},
                  {1750, kYellow, Top::kBelowMark1, "175.0 [V]"},
                  {1800, kGreen, Top::kMark1, "180.0 [V]"},
                  {2100, kGreen, Top::kMark2, "210.0 [V]"},
                  {2301, kGreen, Top::kMark2To3, "230.1 [V]"},
                  {2400, kGreen, Top::kMark3, "240.0 [V]"},
                  {2650, kRed, Top::kAbove3, "265.0 [V]"},
                  {2700, kRed, Top::kFull, "270.0 [V]"},
                  {3000, kRed, Top::kFull, "300.0 [V]"},
              });
  // 2301 lies proportionally: 801/1200 of the bar height above the bottom.
  const PanelLayout l = TestLayout();
  // The height is 801 * 193 / 1200 = 128.8, cut to 128, so the top lies at 72.
  EXPECT_EQ(ComputePanelBar(PanelScales().Row(0), l, 2301).top, 200 - 128);
}

TEST_F(DisplayTest, BatteryVoltageBar) {
  // The unrated row has green from 110 to 9700, far beyond its top mark of 1000, so a full bar
  // remains green. Below that, 105 falls into yellow (100 to 109) and 50 into red.
  CheckRow(1, {
                  {0, kNone, Top::kBottom, "0.0 [V]"},
                  {50, kRed, Top::kBelowMark1, "5.0 [V]"},
                  {105, kYellow, Top::kBelowMark1, "10.5 [V]"},
                  {136, kGreen, Top::kBelowMark1, "13.6 [V]"},
                  {250, kGreen, Top::kMark1, "25.0 [V]"},
                  {600, kGreen, Top::kMark2To3, "60.0 [V]"},
                  {1000, kGreen, Top::kFull, "100.0 [V]"},
                  {1200, kGreen, Top::kFull, "120.0 [V]"},
              });
}

TEST_F(DisplayTest, OutputCurrentBar) {
  // Both zones contain 50, since green ends there and yellow starts there, so the order of the
  // tests decides. The upper limit of yellow is inclusive: 75 is yellow, 80 is red.
  CheckRow(2, {
                  {-1, kNone, Top::kBottom, "unavailable"},
                  {0, kNone, Top::kBottom, "0.0 [A]"},
                  {10, kGreen, Top::kBelowMark1, "1.0 [A]"},
                  {50, kGreen, Top::kMark2, "5.0 [A]"},  // green is tested before yellow
                  {60, kYellow, Top::kMark2To3, "6.0 [A]"},
                  {75, kYellow, Top::kMark3, "7.5 [A]"},
                  {80, kRed, Top::kAbove3, "8.0 [A]"},
                  {150, kRed, Top::kFull, "15.0 [A]"},
              });
}

TEST_F(DisplayTest, OutputPowerBar) {
  CheckRow(3, {
                  {0, kNone, Top::kBottom, "0 [W]"},
                  {500, kGreen, Top::kMark1, "500 [W]"},
                  {1000, kGreen, Top::kMark2, "1000 [W]"},
                  {1200, kYellow, Top::kMark2To3, "1200 [W]"},
                  {1500, kYellow, Top::kMark3, "1500 [W]"},
                  {1800, kRed, Top::kAbove3, "1800 [W]"},
                  {2500, kRed, Top::kFull, "2500 [W]"},
              });
}

TEST_F(DisplayTest, OutputVoltageBar) {
  // Yellow lies on both sides of green here: 170.0 V is too low and 255.0 V too high, with red
  // beyond either of them.
  CheckRow(4, {
                  {1500, kNone, Top::kBottom, "150.0 [V]"},
                  {1600, kRed, Top::kBelowMark1, "160.0 [V]"},
                  {1700, kYellow, Top::kBelowMark1, "170.0 [V]"},
                  {2100, kGreen, Top::kMark2, "210.0 [V]"},
                  {2550, kYellow, Top::kAbove3, "255.0 [V]"},
                  {2650, kRed, Top::kAbove3, "265.0 [V]"},
                  {2701, kRed, Top::kFull, "270.1 [V]"},
              });
}

TEST_F(DisplayTest, WorkingTimeBar) {
  CheckRow(5, {
                  {-3, kNone, Top::kBottom, "not apply"},
                  {0, kNone, Top::kBottom, "0 [sec.]"},
                  {300, kRed, Top::kBelowMark1, "300 [sec.]"},
                  {600, kGreen, Top::kMark1, "600 [sec.]"},
                  {1200, kGreen, Top::kMark2, "1200 [sec.]"},
                  {3000, kGreen, Top::kFull, "3000 [sec.]"},
              });
}

TEST_F(DisplayTest, ValueAboveAMarkReachesItsLine) {
  // A panel so low that the proportional top of a value just above mark 1 rounds below the
  // mark's line: the correction lifts it onto the line.
  const PanelScales scales;
  const PanelLayout l = ComputePanelLayout(60, 40, 10, 2, 6, 10);
  const PanelBar bar = ComputePanelBar(scales.Row(3), l, 501);
  // A precondition for the next check: only with mark 1 on this line does the 501, a single watt
  // above the mark's 500, round to the pixel below it.
  ASSERT_EQ(l.markY[1], 19);
  EXPECT_EQ(bar.top, 19);  // proportionally it would be 20
}

TEST_F(DisplayTest, PanelKindAndValueFromTheEntry) {
  CUPSConfig e;
  // 7 is the first number past the panel kinds and 200 is far outside; both must read as off and
  // not index a scale row.
  e.aPanel = {5, 7, 200};
  e.nShutdownLeft = 425;
  EXPECT_EQ(PanelKindFor(&e, 0), 5);
  EXPECT_EQ(PanelKindFor(&e, 1), kPanelOff);
  EXPECT_EQ(PanelKindFor(&e, 2), kPanelOff);
  EXPECT_EQ(PanelKindFor(nullptr, 0), kPanelOff);
  EXPECT_EQ(PanelValue(&e, 5), 425);
  // The value -2 is the blank one: it draws no bar and prints a single space, so callers need no
  // separate case for an off panel or a null entry.
  EXPECT_EQ(PanelValue(&e, kPanelOff), -2);
  EXPECT_EQ(PanelValue(nullptr, 0), -2);
}

// --- List view, About ---------------------------------------------------------------------

TEST_F(DisplayTest, ListTexts) {
  CUPSConfig e;
  e.sAddress = "192.168.1.10";
  EXPECT_EQ(MonitoredUpsItemText(e), "[192.168.1.10]");
  // The state is passed in and not taken from the entry, so one entry can be asked for different
  // states.
  EXPECT_EQ(UpsListCellText(e, 0, 9), "");
  EXPECT_EQ(UpsListCellText(e, 2, 9), " ");
  e.sLocation = "Server room";
  EXPECT_EQ(MonitoredUpsItemText(e), "Server room [192.168.1.10]");
  EXPECT_EQ(UpsListCellText(e, 1, 0), "192.168.1.10");
  EXPECT_EQ(UpsListCellText(e, 2, 8), "No communication");
  e.bSigned = 1;
  EXPECT_EQ(UpsListCellText(e, 1, 0), "192.168.1.10 (signed)");
  // Three columns of 200 leave 15 of the 615 pixels free.
  EXPECT_EQ(UpsListColumnWidth(615), 200);
}

TEST(ReleaseText, FromTheVersion) {
  EXPECT_EQ(ReleaseText("3.0.2.17"), "3.0.2.17");
  EXPECT_EQ(ReleaseText("3.0.0"), "3.0.0.0");
  EXPECT_EQ(ReleaseText("65535.0.0.1"), "65535.0.0.1");
  // Refused are an empty field, a fifth field, letters, a suffix and a number above 65535. A short
  // version is no error: "3.0.0" is filled up with a zero to four fields.
  for (const char* bad : {"", "3..0", "3.0.0.0.1", "x", "65536.0", "3.0-rc1"}) {
    EXPECT_EQ(ReleaseText(bad), "") << bad;
  }
}

}  // namespace
}  // namespace trvx
