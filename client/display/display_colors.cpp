/*
 * Turns monitor state codes into text ids and colours, and picks a readable text colour for a
 * coloured band. One table, LineColor, serves the lists directly and the Status box with its own
 * exceptions. For a band, StateBand decides whether there is one and TextOnBand compares contrast
 * ratios.
 */
#include "client/display/display_colors.h"

#include <algorithm>
#include <cmath>

#include "common/string_table.h"

namespace trvx {

namespace {

constexpr Rgb kGreen{0, 200, 0};
constexpr Rgb kDarkYellow{200, 200, 0};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kOrange{220, 120, 15};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kBlue{0, 0, 200};

// Lists (UPS list view and events lists) share one table; codes outside 0..9 follow the
// system's text colour.
StateColor LineColor(int code) {
  switch (code) {
    case 0:
      return kGreen;
    case 1:
      return kDarkYellow;
    case 2:
      return kRed;
    case 3:
    case 4:
    case 7:
      return kOrange;
    case 5:
    case 6:
    case 9:
      return kBlack;
    case 8:
      return kBlue;
    default:
      return std::nullopt;
  }
}

}  // namespace

uint32_t StateTextId(int state) {
  // The ids run in step with the states, 57446 for 0 up to 57454 for 8.
  if (state >= 0 && state <= 8) return 57446 + static_cast<uint32_t>(state);
  return 57455;
}

std::string StateText(int state) { return LoadStr(StateTextId(state)); }

Rgb StatusBoxColor(int state) {
  if (state == 1) return Rgb{250, 250, 0};
  // This test must come before the dereference below: within 0..8 the table always holds a colour,
  // outside it may be empty.
  if (state < 0 || state > 8) return kBlack;
  return *LineColor(state);
}

StateColor ListStateColor(int state) { return LineColor(state); }

StateColor EventLineColor(int code) { return LineColor(code); }

namespace {

double Luminance(Rgb c) {
  // Undoes the sRGB gamma, since luminance is a weighted sum of linear light.
  auto channel = [](uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

}  // namespace

double ContrastRatio(Rgb a, Rgb b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  // Putting the lighter colour on top makes the argument order irrelevant, and 0.05 keeps black
  // from dividing by zero.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::optional<Rgb> StateBand(const StateColor& color) {
  if (!color || *color == kBlack) return std::nullopt;
  return color;
}

Rgb TextOnBand(Rgb band) {
  constexpr Rgb kWhite{255, 255, 255};
  // A tie goes to black. The blue {0, 0, 200} gives about 1.8 against black and 11.5 against
  // white, so its text is white.
  return ContrastRatio(band, kBlack) >= ContrastRatio(band, kWhite) ? kBlack : kWhite;
}

}  // namespace trvx
