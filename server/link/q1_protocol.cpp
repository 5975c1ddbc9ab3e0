/*
 * Gathers reply bytes into frames and cuts fixed-position fields out of them. LeadFor ties a
 * command to the first character of its answer, which FrameCollector and FitsAnswer both depend
 * on. ParseIdentity looks up the ratings and cell count that ParseStatus needs as arguments to
 * work out current, power and battery voltage, so identity comes before status.
 */
#include "server/link/q1_protocol.h"

namespace trvx::q1 {

namespace {

// Parses a decimal integer at `pos` (leading blanks and a sign allowed) and moves one
// character past its end, so "230.4" reads as 230, then 4. Clamped to 32 bits.
int32_t ReadNumber(std::string_view s, size_t& pos) {
  // Without digits the result is 0 and `pos` still moves on. It may end up past the text, which
  // the bounds tests of the next call tolerate.
  size_t p = pos;
  while (p < s.size() && s[p] == ' ') ++p;
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
  int64_t v = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    // Stops adding once the limit is passed, so 64 bits cannot overflow, but the remaining digits
    // are still skipped.
    if (v <= INT32_MAX) v = v * 10 + (s[p] - '0');
    ++p;
  }
  if (v > INT32_MAX) v = INT32_MAX;
  pos = p + 1;
  return static_cast<int32_t>(negative ? -v : v);
}

std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = ' ';
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

char LeadFor(std::string_view command) {
  // The carriage return is part of the command. Any other command gives 0, for which FitsAnswer
  // refuses every frame.
  if (command == "I\r") return '#';
  if (command == "Q1\r") return '(';
  return 0;
}

bool FrameCollector::Feed(uint8_t byte) {
  // Either lead character restarts the frame, which discards noise or a broken answer before it.
  // Bytes past capacity_ are dropped, so a carriage return arriving there does not complete the
  // frame.
  if (byte == '(' || byte == '#') {
    frame_.assign(1, static_cast<char>(byte));
  } else if (frame_.size() < capacity_) {
    frame_.push_back(static_cast<char>(byte));
  }
  return lead_ != 0 && frame_.size() >= 2 && frame_.back() == '\r' && frame_[0] == lead_;
}

bool FitsAnswer(std::string_view command, std::string_view frame) {
  const char lead = LeadFor(command);
  if (lead == 0 || frame.empty() || frame.front() != lead || frame.back() != '\r') return false;
  if (lead == '#') return frame.size() == kIdentLength;
  // The length is checked before any indexing. ParseStatus repeats only that check, so malformed
  // flag characters have to be caught here.
  if (frame.size() != kStatusLength || frame[kBitMainsFailure - 1] != ' ') return false;
  for (size_t i = kBitMainsFailure; i < kBitMainsFailure + 8; ++i)
    if (frame[i] != '0' && frame[i] != '1') return false;
  return true;
}

bool ParseIdentity(std::string_view answer, Identity& id) {
  if (answer.size() != kIdentLength) return false;
  id.manufacturer = Printable(answer.substr(kManufacturer.pos, kManufacturer.len));
  id.model = Printable(answer.substr(kModel.pos, kModel.len));
  id.version = Printable(answer.substr(kVersion.pos, kVersion.len));
  id.ratedCurrent = -1;
  id.ratedPower = -1;
  id.cells = -1;
  // Blank padding is ignored in the comparison. Both views point into `id`, whose texts must not
  // change during the search. A model not in the table keeps -1 for its ratings.
  std::string_view man = Trim(id.manufacturer), mod = Trim(id.model);
  for (const Model& row : kModels) {
    if (man == row.manufacturer && mod == row.model) {
      id.ratedCurrent = row.ratedCurrent;
      id.ratedPower = row.ratedPower;
      id.cells = row.cells;
      break;
    }
  }
  return true;
}

bool ParseStatus(std::string_view a, int16_t ratedCurrent, int32_t ratedPower, int16_t cells,
                 Measurements& m) {
  if (a.size() != kStatusLength) return false;
  // The first call stops past the decimal point and the second reads the tenths: "230.4" gives 10
  // * 230 + 4 = 2304.
  size_t pos = kInputPos;
  int64_t whole = ReadNumber(a, pos);
  int64_t tenth = ReadNumber(a, pos);
  m.inputVoltage = static_cast<int32_t>(10 * whole + tenth);
  pos = kOutputPos;
  whole = ReadNumber(a, pos);
  tenth = ReadNumber(a, pos);
  m.outputVoltage = static_cast<int32_t>(10 * whole + tenth);
  // Load has no position of its own; it follows directly from where the output voltage ended.
  const int64_t load = ReadNumber(a, pos);
  m.load = static_cast<int32_t>(load);
  pos = kBatteryPos;
  const int32_t i = ReadNumber(a, pos);
  const int32_t f = ReadNumber(a, pos);

  // Later tests win: switch-off over bypass, bypass over mains failure.
  uint8_t status = a[kBitMainsFailure] == '1' ? 1 : 0;
  if (a[kBitBypass] == '1') status = 2;
  if (a[kBitSwitchOff] == '1') status = 5;
  m.status = status;
  m.batteryLow = a[kBitBatteryLow] == '1' ? 1 : 0;

  // Two decimals are expected per cell: "2.27" with 6 cells gives (2.7 + 20) * 6 = 136.2, stored
  // as 136 tenths.
  if (a[kBitVoltsPerCell] == '0') {
    // Per-cell reading times the number of cells; unknown cells give a negative result.
    double v = (f * 0.1 + 10.0 * i) * cells;
    if (v > INT32_MAX || v < INT32_MIN) v = -1;
    int32_t volts = static_cast<int32_t>(v);
    m.batteryVoltage = static_cast<int16_t>(volts) < 0 ? -1 : volts;
  } else {
    m.batteryVoltage = static_cast<int32_t>(10 * static_cast<int64_t>(i) + f);
  }
  // The 64-bit load keeps the products from overflowing; a rated power of 1000 at 35 percent gives
  // 350.
  m.outputCurrent = ratedCurrent >= 0 ? static_cast<int32_t>(ratedCurrent * load / 100) : -1;
  m.outputPower = ratedPower >= 0 ? static_cast<int32_t>(load * ratedPower / 100) : -1;
  return true;
}

}  // namespace trvx::q1
