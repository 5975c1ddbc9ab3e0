#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace trvx {

// A colour as plain RGB: the headless code does not link Qt Gui.
struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  constexpr bool operator==(const Rgb&) const = default;
};

// A colour of a state table; empty means "the system's window-text colour".
using StateColor = std::optional<Rgb>;

// Readout values and the panels' scale and value texts.
inline constexpr Rgb kValueTextColor{0, 0, 155};
// The web address of the About dialog.
inline constexpr Rgb kLinkColor{0, 0, 255};

// Measurement panels: trough and the three bar colours.
inline constexpr Rgb kTroughColor{120, 120, 120};
inline constexpr Rgb kBarGreen{0, 240, 0};
inline constexpr Rgb kBarYellow{250, 250, 0};
inline constexpr Rgb kBarRed{200, 0, 0};

// The text id of a monitor state (0..9; anything else reads as the blank of state 9). The
// Status box and the UPS list view show the same texts.
uint32_t StateTextId(int state);
// The loaded text (code page 1250).
std::string StateText(int state);

// The Status box colour of a monitor state. It draws "On battery" brighter than the lists.
Rgb StatusBoxColor(int state);
// The colour of column 2 of the UPS list view.
StateColor ListStateColor(int state);
// The colour of an events-list line by its code (the monitor state the log gave it).
StateColor EventLineColor(int code);

// The contrast ratio of two colours as the readability guidelines (WCAG 2) define it:
// 1 (none) to 21 (black on white).
double ContrastRatio(Rgb a, Rgb b);

// A state's colour is drawn as a band behind its text, so every colour keeps its meaning
// and the text reads whatever the colour: the band of a colour (nullopt for none, and for
// black, which is the list's plain text), and the text colour on it, black or white,
// whichever reads better (every state colour gives 4.5:1 or more).
std::optional<Rgb> StateBand(const StateColor& color);
Rgb TextOnBand(Rgb band);

}  // namespace trvx
