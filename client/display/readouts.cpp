/*
 * Formats the values a UPS entry shows in its readout positions and keeps the edit state for
 * choosing them. An entry stores a catalogue index per position; ReadoutPositionTexts looks up the
 * name by that index and FormatReadoutChoice builds the value from the matching field.
 * ReadoutCatalogue supplies names, units and number kinds, loaded once when it is built.
 * ReadoutChoices works on its own copy of the four indices, so its caller has to take the result
 * from Choices.
 */
#include "client/display/readouts.h"

#include <cstdlib>

#include "client/model/ups_config.h"
#include "client/display/display_colors.h"
#include "common/string_table.h"

namespace trvx {

namespace {

// Name id, kind, unit id of each catalogue row.
struct RowSource {
  uint32_t name;
  uint8_t kind;
  uint32_t unit;
};
// The position in this table is the index entries store, and the cases of NumericField and
// FormatReadoutChoice repeat it as literals. Reordering rows would change the meaning of choices
// already stored.
constexpr std::array<RowSource, kReadoutCount> kRows = {{
    {57368, kReadoutText, 57369},    // model
    {57370, kReadoutText, 57371},    // manufacturer
    {57372, kReadoutText, 57373},    // location
    {57374, kReadoutText, 57375},    // working time
    {57376, kReadoutTenths, 57377},  // input voltage
    {57378, kReadoutWhole, 57379},   // output power
    {57380, kReadoutTenths, 57381},  // output current
    {57382, kReadoutTenths, 57383},  // output voltage
    {57384, kReadoutTenths, 57385},  // battery voltage
    {57386, kReadoutText, 57387},    // UPS status
    {57394, kReadoutWhole, 57395},   // load
    {57396, kReadoutText, 57397},    // battery status
    {57401, kReadoutText, 57402},    // UPS version
    {57403, kReadoutWhole, 57404},   // autonomy
    {57405, kReadoutText, 57406},    // UPS diagnostic
    {57409, kReadoutText, 57410},    // off
}};

constexpr uint32_t kUnavailable = 57443;
constexpr uint32_t kBlank = 57444;
constexpr uint32_t kNotApply = 57445;

// The special values every numeric readout shares; true when `v` is one of them.
bool SpecialText(int32_t v, std::string& text) {
  if (v == kValueUnavailable) {
    text = LoadStr(kUnavailable);
    return true;
  }
  if (v == kValueNotReceived) {
    text = LoadStr(kBlank);
    return true;
  }
  return false;
}

// "230.1 [V]" from 2301 tenths. The sign is written once, so a negative reading reads -1.5
// rather than -1.-5.
std::string Tenths(int32_t v, const std::string& unit) {
  const char* sign = v < 0 ? "-" : "";
  const long a = std::labs(static_cast<long>(v));
  return Format("%s%ld.%ld %s", sign, a / 10, a % 10, unit.c_str());
}

// Takes the same catalogue index as FormatReadoutChoice. An index without a numeric field here
// counts as nothing received, which SpecialText turns into the blank text.
int32_t NumericField(const CUPSConfig& e, int choice) {
  switch (choice) {
    case 4:
      return e.readings.wInputVoltage;
    case 5:
      return e.readings.dwOutputPower;
    case 6:
      return e.readings.wOutputCurrent;
    case 7:
      return e.readings.wOutputVoltage;
    case 8:
      return e.readings.wBatteryVoltage;
    case 10:
      return e.readings.wLoad;
    default:
      return kValueNotReceived;
  }
}

}  // namespace

ReadoutCatalogue::ReadoutCatalogue() {
  for (size_t i = 0; i < rows_.size(); ++i) {
    rows_[i] = ReadoutDef{LoadStr(kRows[i].name), kRows[i].kind, LoadStr(kRows[i].unit)};
  }
}

std::string FormatReadoutChoice(const ReadoutCatalogue& catalogue, const CUPSConfig& e,
                                int choice) {
  std::string text;
  switch (choice) {
    case 0:
      return e.sModel;
    case 1:
      return e.sManufacturer;
    case 2:
      return e.sLocation;
    case 12:
      return e.sVersion;
    case 3: {
      // Either "not applicable" or the seconds left of a running countdown.
      if (e.nShutdownLeft == kValueNotApplicable) return LoadStr(kNotApply);
      // 3725 seconds give h = 1, m = 125 / 60 = 2 and s = 5, written 01:02:05. The hours are not
      // wrapped at 24, so a long countdown simply shows a larger number.
      const long v = e.nShutdownLeft;
      const long h = v / 3600;
      const long m = (v - 3600 * h) / 60;
      const long s = v - 3600 * h - 60 * m;
      return Format("%02ld:%02ld:%02ld", h, m, s);
    }
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 10: {
      const int32_t v = NumericField(e, choice);
      // The special values have to be caught before formatting, or they would appear as ordinary
      // numbers with a unit.
      if (SpecialText(v, text)) return text;
      const ReadoutDef& row = catalogue.Row(choice);
      // The catalogue's kind decides the form: a stored 2301 is written 230.1 in a tenths row and
      // 2301 in a whole row.
      if (row.kind == kReadoutWhole) return Format("%d %s", v, row.unit.c_str());
      return Tenths(v, row.unit);
    }
    case 9: {
      // Tested before the range check, so that a status not yet received shows blank instead of
      // the catch-all text 57393.
      if (SpecialText(e.readings.nStatus, text)) return text;
      static constexpr uint32_t kStatus[] = {57388, 57389, 57390, 57391, 57392};
      if (e.readings.nStatus >= 0 && e.readings.nStatus <= 4)
        return LoadStr(kStatus[e.readings.nStatus]);
      return LoadStr(57393);
    }
    case 11:
      if (SpecialText(e.readings.nBatteryCondition, text)) return text;
      if (e.readings.nBatteryCondition == 0) return LoadStr(57398);
      if (e.readings.nBatteryCondition == 1) return LoadStr(57399);
      return LoadStr(57400);
    case 13:
      if (SpecialText(e.readings.dwAutonomy, text)) return text;
      return Format("%d %s", e.readings.dwAutonomy, catalogue.Row(13).unit.c_str());
    case 14: {
      if (SpecialText(e.readings.wDiagnostic, text)) return text;
      // Bit 7 alone is not a fault; the number shown keeps it.
      const int32_t d = e.readings.wDiagnostic;
      // 0x80 masks to 0 and gets the text 57407. 0x81 leaves 1 and goes on to the line below,
      // which prints the unmasked value as 0081.
      if ((d & ~0x80) == 0) return LoadStr(57407);
      return Format("%s%04X %s", LoadStr(57408).c_str(), static_cast<unsigned>(d),
                    catalogue.Row(14).unit.c_str());
    }
    default:
      return std::string();
  }
}

std::string FormatReadout(const ReadoutCatalogue& catalogue, const CUPSConfig& entry,
                          int position) {
  if (position < 0 || position >= kReadoutPositions) return std::string();
  return FormatReadoutChoice(catalogue, entry, entry.aReadout[static_cast<size_t>(position)]);
}

ReadoutTexts ReadoutPositionTexts(const ReadoutCatalogue& catalogue, const CUPSConfig* entry,
                                  int position) {
  ReadoutTexts t;
  if (entry == nullptr || position < 0 || position >= kReadoutPositions) return t;
  const uint8_t choice = entry->aReadout[static_cast<size_t>(position)];
  // "Off" and indices past it get neither name nor colon. Their value is empty too, through the
  // default case of FormatReadoutChoice, so the position shows nothing at all.
  if (choice < kReadoutOff) {
    t.name = catalogue.Row(choice).name;
    t.separator = ":";
  }
  t.value = FormatReadoutChoice(catalogue, *entry, choice);
  return t;
}

// A stored 200 comes back as 15, the "Off" row, while 0 to 15 are returned unchanged.
int ShownReadoutChoice(uint8_t stored) { return stored < kReadoutCount ? stored : kReadoutOff; }

ReadoutChoices::ReadoutChoices(const std::array<uint8_t, kReadoutPositions>& choices, int position)
    : choices_(choices) {
  // Normalising the choices here, and the position below, keeps ShownChoice within both the array
  // and the list, whatever the entry held.
  for (uint8_t& c : choices_) c = static_cast<uint8_t>(ShownReadoutChoice(c));
  position_ = position >= 0 && position < kReadoutPositions ? position : 0;
}

// Writes to the current position, so callers must set position_ first if they mean another one. A
// row outside the list, such as -1, leaves the old choice in place.
void ReadoutChoices::Store(int listRow) {
  if (listRow >= 0 && listRow < kReadoutCount) {
    choices_[static_cast<size_t>(position_)] = static_cast<uint8_t>(listRow);
  }
}

void ReadoutChoices::ChangePosition(int position, int listRow) {
  // Stores before moving, the reverse of Apply. Going from position 0 to 2 with row 5 selected
  // puts 5 into position 0; Apply(2, 5) puts it into position 2.
  Store(listRow);
  if (position >= 0 && position < kReadoutPositions) position_ = position;
}

void ReadoutChoices::Apply(int position, int listRow) {
  if (position >= 0 && position < kReadoutPositions) position_ = position;
  Store(listRow);
}

}  // namespace trvx
