/*
 * Collects ESC frames and decodes the identity, version, measurement and status answers, without
 * any I/O. FitsAnswer pairs a collected frame with the command that was sent. ParseIdentity
 * supplies indexes used later: Rating turns them into the figure that scales the load in
 * ParseMeasurements, and the family selects the battery bit in ParseStatus. Each parser repeats
 * the length check, and leaves its outputs untouched when it returns false.
 */
#include "server/link/esc_protocol.h"

#include <cstdio>

namespace trvx::esc {

namespace {

// Position of the first `letter` in the answer, or npos.
size_t Find(std::string_view answer, char letter) { return answer.find(letter); }

// Offsets count from wherever the command letter was found, so even an answer of the right length
// can be too short for them.
bool At(std::string_view s, size_t pos, uint8_t& out) {
  if (pos >= s.size()) return false;
  out = static_cast<uint8_t>(s[pos]);
  return true;
}

// A number in one four-character column: leading blanks skipped, optional sign; never
// reads into the next column.
int32_t Column(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  // At most four characters are taken, fewer at the end of the answer, so v stays within 9999. A
  // blank column gives 0.
  std::string_view col = s.substr(pos, 4);
  size_t p = 0;
  while (p < col.size() && col[p] == ' ') ++p;
  bool negative = false;
  if (p < col.size() && (col[p] == '+' || col[p] == '-')) negative = col[p++] == '-';
  int32_t v = 0;
  while (p < col.size() && col[p] >= '0' && col[p] <= '9') v = v * 10 + (col[p++] - '0');
  return negative ? -v : v;
}

}  // namespace

bool FrameCollector::Feed(uint8_t byte) {
  if (byte == static_cast<uint8_t>(kEsc)) {
    frame_.assign(1, kEsc);
  } else {
    if (frame_.empty() || frame_.size() >= capacity_) return false;
    frame_.push_back(static_cast<char>(byte));
  }
  // The finished frame stays in the buffer and grows with the next byte other than ESC, so it has
  // to be read before more is fed.
  return frame_.size() >= 2 && frame_.back() == '\r' && frame_[0] == kEsc && frame_[1] != '|';
}

bool FitsAnswer(std::string_view command, std::string_view frame) {
  if (command.size() < 2 || frame.size() < 2 || frame[0] != kEsc || frame[1] != command[1])
    return false;
  // Zero means no fixed length: for other commands the matching letter is enough.
  size_t length = 0;
  if (command == "\x1bS\r") length = kStatusLength;
  if (command == "\x1bW\r") length = kVersionLength;
  if (command == "\x1bV00\r") length = kMeasureLength;
  return length == 0 || frame.size() == length;
}

int Rating(uint8_t family, uint8_t rating) {
  // 6 is the size of the ratings array. The result is also 0 for an unused entry inside the table.
  if (family >= kFamilyCount || rating >= 6) return 0;
  return kFamilies[family].ratings[rating];
}

bool ParseIdentity(std::string_view answer, uint8_t& family, uint8_t& rating) {
  if (answer.size() != kStatusLength) return false;
  size_t p = Find(answer, 'S');
  uint8_t f = 0, r = 0;
  // In "eS40001020\r" the S is at 1, so the family character is '4' and the rating character is
  // '2': family 0, rating 2, 7.5 kVA.
  if (p == std::string_view::npos || !At(answer, p + 1, f) || !At(answer, p + 7, r)) return false;
  // A character below '4' wraps to a large value ('3' gives 255) and fails the range check that
  // follows.
  f = static_cast<uint8_t>(f - '4');
  // A family or rating the table does not know cannot be named or rated: not this driver's UPS.
  if (f >= kFamilyCount) return false;
  // The mask also turns the digit character into its number, because the low three bits of '0' are
  // clear.
  r &= kFamilies[f].ratingMask;
  if (Rating(f, r) == 0) return false;
  family = f;
  rating = r;
  return true;
}

std::string ModelText(uint8_t family, uint8_t rating) {
  if (family >= kFamilyCount) return {};
  int kva = Rating(family, rating);
  char text[64];
  std::snprintf(text, sizeof text, "%s %d.%d kVA", kFamilies[family].name, kva / 10, kva % 10);
  std::string s(text);
  // The longest name loses part of its rating: "Verin Lo Tandemix 1.5 kVA" becomes "Verin Lo
  // Tandemix 1.".
  if (s.size() > kModelTextMax) s.resize(kModelTextMax);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = ' ';
  return s;
}

bool ParseVersion(std::string_view answer, std::string& version) {
  if (answer.size() != kVersionLength) return false;
  size_t q = Find(answer, 'W');
  if (q == std::string_view::npos) return false;
  std::string_view text = answer.substr(q + 1);
  size_t cr = text.rfind('\r');
  if (cr != std::string_view::npos) text = text.substr(0, cr);
  if (text.size() > kVersionTextMax) text = text.substr(0, kVersionTextMax);
  // Starting from 20 spaces keeps the width fixed. With W in second place, a 19-byte answer
  // carries 16 characters, so four spaces remain.
  version.assign(kVersionTextMax, ' ');
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    version[i] = (c < 0x20 || c >= 0x7F) ? ' ' : text[i];
  }
  return true;
}

bool ParseMeasurements(std::string_view answer, int rating, Measurements& m) {
  if (answer.size() != kMeasureLength) return false;
  size_t v = Find(answer, 'V');
  if (v == std::string_view::npos) return false;
  ++v;
  auto n = [&](size_t k) { return Column(answer, v + k); };
  m.inputVoltage = n(0) * 10;
  m.outputVoltage = n(4) * 10;
  // The two battery blocks are added: 27 and 27 give 540, which is 54.0 V.
  m.batteryVoltage = (n(8) + n(12)) * 10;
  m.outputCurrent = n(16);
  // Load in percent times tenths of kVA gives volt-amperes.
  m.outputPower = n(24) * rating;
  // Multiplying first keeps the integer division useful: 120 * 100 / 240 is 50, while 120 / 240
  // would be 0.
  m.autonomy = n(28) * 100 / 240;
  return true;
}

bool ParseStatus(std::string_view answer, uint8_t family, Status& s) {
  if (answer.size() != kStatusLength) return false;
  size_t p = Find(answer, 'S');
  uint8_t diag = 0, bits = 0, battery = 0;
  if (p == std::string_view::npos || !At(answer, p + 4, diag) || !At(answer, p + 5, bits) ||
      !At(answer, p + 6, battery))
    return false;
  const uint8_t c = bits & 0x0F;
  // Bit 0 decides which other bit counts: bit 3 when it is set, bit 1 when it is clear. The
  // character '1' gives status 0.
  if (c & 0x01)
    s.status = (c & 0x08) ? 2 : 0;
  else
    s.status = (c & 0x02) ? 1 : 5;
  s.batteryLow = (c & 0x04) ? 1 : 0;
  // Families 2 and 5 report this in bit 1, the others in bit 2.
  const uint8_t replaceBit = (family == 2 || family == 5) ? 0x02 : 0x04;
  s.batteryCondition = (battery & replaceBit) ? 2 : 0;
  s.diagnostic = 0;
  if (diag & 0x08) s.diagnostic |= 0x01;
  // Copies the battery result into the diagnostic bits, so batteryCondition must be set before
  // this.
  if (s.batteryCondition == 2) s.diagnostic |= 0x02;
  return true;
}

}  // namespace trvx::esc
