#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The Q1 protocol at 2400 baud: "I\r" for identification, "Q1\r" for a fixed-column status
// line. Some units echo every command before answering. Pure functions, fuzzable.
namespace trvx::q1 {

inline constexpr const char* kSettings = "baud=2400 parity=N data=8 stop=1";
inline constexpr size_t kFrameCapacity = 81;
inline constexpr int kReplyTimeoutMs = 1000;
inline constexpr int kAttempts = 2;
inline constexpr int kSwitchOffRepeatMs = 1200;

// Identification answer, 39 bytes:
//   > [I\r]
//   < [#Kyd             PV4R2_530  VER 1.00  \r]
//      012345678901234567890123456789012345678
//      manufacturer 1..15, model 17..26, version 28..37
inline constexpr size_t kIdentLength = 39;
struct Span {
  size_t pos;
  size_t len;
};
inline constexpr Span kManufacturer{1, 15};
inline constexpr Span kModel{17, 10};
inline constexpr Span kVersion{28, 10};

// Status answer, 47 bytes:
//   > [Q1\r]
//   < [(230.4 229.9 231.0 045 50.0 2.27 25.0 00000000\r]
//      01234567890123456789012345678901234567890123456
//      input from 1, output from 13 then load, battery from 28, status bits 38..45
inline constexpr size_t kStatusLength = 47;
inline constexpr size_t kInputPos = 1;
inline constexpr size_t kOutputPos = 13;
inline constexpr size_t kBatteryPos = 28;
inline constexpr size_t kBitMainsFailure = 38;
inline constexpr size_t kBitBatteryLow = 39;
inline constexpr size_t kBitBypass = 40;
inline constexpr size_t kBitVoltsPerCell = 42;  // "0": the battery voltage is per cell
inline constexpr size_t kBitSwitchOff = 44;

// Known models: rated current (0.1 A), rated power (VA) and battery cells, for the values
// the UPS does not report.
struct Model {
  const char* manufacturer;
  const char* model;
  int16_t ratedCurrent;
  int32_t ratedPower;
  int16_t cells;
};
inline constexpr Model kModels[] = {
    {"Kyd", "PV4R2_530", 70, 1600, 24},         {"BRONK_QUASY", "PV5R_530", 104, 2400, 36},
    {"BRONK_QUASY", "PV6R_530", 139, 3200, 48}, {"Kyd", "HT7080-530", 43, 1000, 24},
    {"Kyd", "HT7090-530", 87, 2000, 36},        {"Kyd", "HT7100-530", 130, 3000, 48},
    {"Kyd", "H8804-530", 43, 1000, 24},
};

// Collects one answer. A "(" or "#" starts a new frame; complete at a CR when the frame
// starts with the lead character the command expects ("#" for "I\r", "(" for "Q1\r").
class FrameCollector {
 public:
  FrameCollector(char lead, size_t capacity = kFrameCapacity) : lead_(lead), capacity_(capacity) {}
  void Reset() { frame_.clear(); }
  bool Feed(uint8_t byte);
  const std::string& Frame() const { return frame_; }

 private:
  char lead_;  // 0: no frame ever completes
  size_t capacity_;
  std::string frame_;
};
// The lead character of the answer to `command`, 0 when none is awaited.
char LeadFor(std::string_view command);

// Whether a complete frame has the shape of the answer to `command`: the lead character,
// the exact length and, for "Q1\r", a blank before eight "0"/"1" status characters. A frame
// of any other shape (the late answer to another command, a line cut short) is no answer.
bool FitsAnswer(std::string_view command, std::string_view frame);

struct Identity {
  std::string manufacturer;  // 15 bytes, untrimmed, control bytes made spaces
  std::string model;         // 10 bytes
  std::string version;       // 10 bytes
  int16_t ratedCurrent = -1;
  int32_t ratedPower = -1;
  int16_t cells = -1;
};
bool ParseIdentity(std::string_view answer, Identity& id);

struct Measurements {
  int32_t inputVoltage = -1;
  int32_t outputVoltage = -1;
  int32_t load = -1;
  int32_t batteryVoltage = -1;
  int32_t outputCurrent = -1;
  int32_t outputPower = -1;
  uint8_t status = 0xFF;
  int8_t batteryLow = -1;
};
bool ParseStatus(std::string_view answer, int16_t ratedCurrent, int32_t ratedPower, int16_t cells,
                 Measurements& m);

}  // namespace trvx::q1
