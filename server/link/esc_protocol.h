#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The ESC protocol at 9600 baud: every command and answer starts with ESC and ends with CR;
// the answer repeats the command letter in its second byte. Pure functions, fuzzable.
namespace trvx::esc {

inline constexpr const char* kSettings = "baud=9600 parity=N data=8 stop=1";
inline constexpr size_t kFrameCapacity = 81;
inline constexpr int kReplyTimeoutMs = 1000;
inline constexpr int kAttempts = 2;
inline constexpr char kEsc = 0x1B;

// Families and their ratings in tenths of kVA by rating code (0 = no such rating).
struct Family {
  const char* name;
  uint8_t ratings[6];
  uint8_t ratingMask;  // applied to the rating code character
};
inline constexpr Family kFamilies[] = {
    {"Verin Alto", {60, 45, 75, 100, 0, 0}, 3}, {"Verin Maxo", {75, 100, 150, 200, 0, 0}, 3},
    {"Verin Lo", {10, 15, 20, 30, 40, 60}, 7},  {"Qbr", {60, 45, 75, 100, 0, 0}, 3},
    {"r.f.u.", {60, 45, 75, 100, 0, 0}, 3},     {"Verin Lo Tandemix", {10, 15, 20, 30, 40, 60}, 7},
};
inline constexpr size_t kFamilyCount = std::size(kFamilies);

// Answers and their exact lengths (ESC written as "e"):
//   > [e S CR]
//   < [eS40001020\r]   S+1 family digit ("4" + F), S+4 diagnostic bits, S+5 status bits,
//      01234567890      S+6 battery bits, S+7 rating code
//   > [e W CR]
//   < [eWVER 2.14 A1 0001\r]   version text after W, up to the CR
//      0123456789012345678
//   > [e V00 CR]  (four-character columns from V+1)
//   < [eV 230 230  27  27  31   0  45 120           \r]
//      0123456789012345678901234567890123456789012345
//      in, out, battery blocks 1 and 2 (V), current, unused, load %, autonomy (240 = 100 %)
inline constexpr size_t kStatusLength = 11;
inline constexpr size_t kVersionLength = 19;
inline constexpr size_t kMeasureLength = 46;
inline constexpr size_t kModelTextMax = 20;
inline constexpr size_t kVersionTextMax = 20;

// Whether a complete frame has the shape of the answer to `command`: the command letter in
// its second byte and, for "S", "W" and "V00", the exact length above. A frame of any other
// shape (the late answer to another command, a line cut short) is no answer.
bool FitsAnswer(std::string_view command, std::string_view frame);

// Collects one frame: every ESC starts a new one; complete with at least two bytes, the first
// ESC, the last CR and a second byte other than "|". Bytes past the capacity are dropped.
class FrameCollector {
 public:
  explicit FrameCollector(size_t capacity = kFrameCapacity) : capacity_(capacity) {}
  void Reset() { frame_.clear(); }
  bool Feed(uint8_t byte);  // true when this byte completes a frame
  const std::string& Frame() const { return frame_; }

 private:
  size_t capacity_;
  std::string frame_;
};

// Family and rating indexes from a status answer; false when the answer has the wrong length
// or names a family or rating the table does not know.
bool ParseIdentity(std::string_view answer, uint8_t& family, uint8_t& rating);
// Rating in tenths of kVA; 0 when unknown.
int Rating(uint8_t family, uint8_t rating);
// "Verin Lo 1.5 kVA", cut to 20 characters, control characters made spaces.
std::string ModelText(uint8_t family, uint8_t rating);
// The 20 version bytes of a version answer, padded with spaces; false on a wrong length.
bool ParseVersion(std::string_view answer, std::string& version);

struct Measurements {
  int32_t inputVoltage = -1;    // 0.1 V
  int32_t outputVoltage = -1;   // 0.1 V
  int32_t batteryVoltage = -1;  // 0.1 V
  int32_t outputCurrent = -1;   // 0.1 A as reported
  int32_t outputPower = -1;     // VA
  int32_t autonomy = -1;        // percent
};
bool ParseMeasurements(std::string_view answer, int ratingTenthsKva, Measurements& m);

struct Status {
  uint8_t status = 0xFF;
  int8_t batteryLow = -1;
  int8_t batteryCondition = -1;
  uint16_t diagnostic = 0;
};
bool ParseStatus(std::string_view answer, uint8_t family, Status& s);

}  // namespace trvx::esc
