#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace trvx {

class CUPSConfig;

// How a readout's number is written.
enum ReadoutKind : uint8_t { kReadoutWhole = 0, kReadoutTenths = 1, kReadoutText = 2 };

// One readout a position can show.
struct ReadoutDef {
  std::string name;  // code page 1250
  uint8_t kind = kReadoutText;
  std::string unit;
};

inline constexpr int kReadoutPositions = 4;
inline constexpr int kReadoutCount = 16;
// The catalogue index that switches a position off.
inline constexpr uint8_t kReadoutOff = 15;

// The 16 readouts in their stored order (an entry stores indices into it), with the texts
// of the language loaded when it is built.
class ReadoutCatalogue {
 public:
  ReadoutCatalogue();
  const ReadoutDef& Row(int index) const { return rows_[static_cast<size_t>(index)]; }
  const std::array<ReadoutDef, kReadoutCount>& Rows() const { return rows_; }

 private:
  std::array<ReadoutDef, kReadoutCount> rows_;
};

// The value text of catalogue row `choice` for `entry`; empty for "Off" and for any
// choice past the catalogue (only a damaged file can hold one).
std::string FormatReadoutChoice(const ReadoutCatalogue& catalogue, const CUPSConfig& entry,
                                int choice);
// The value text of position 0..3 of `entry`.
std::string FormatReadout(const ReadoutCatalogue& catalogue, const CUPSConfig& entry, int position);

// The three label texts of one position. Without an entry, and for "Off" (or a stored
// choice past the catalogue), all three are empty.
struct ReadoutTexts {
  std::string name;
  std::string separator;
  std::string value;
};
ReadoutTexts ReadoutPositionTexts(const ReadoutCatalogue& catalogue, const CUPSConfig* entry,
                                  int position);

// The list row the settings dialog selects for a stored choice: a choice past the
// catalogue shows (and is then stored) as "Off".
int ShownReadoutChoice(uint8_t stored);

// The edit state of the readouts settings dialog: four choices and the position being
// edited. The list shows the choice of the current position.
class ReadoutChoices {
 public:
  ReadoutChoices(const std::array<uint8_t, kReadoutPositions>& choices, int position);

  int Position() const { return position_; }
  // The list row to select for the current position.
  int ShownChoice() const { return choices_[static_cast<size_t>(position_)]; }
  const std::array<uint8_t, kReadoutPositions>& Choices() const { return choices_; }

  // The combo moved to `position` while the list showed `listRow`: the row is kept as the
  // choice of the position being left.
  void ChangePosition(int position, int listRow);
  // "Apply" (or a double click): the list row becomes the choice of `position`.
  void Apply(int position, int listRow);

 private:
  void Store(int listRow);

  std::array<uint8_t, kReadoutPositions> choices_;
  int position_ = 0;
};

}  // namespace trvx
