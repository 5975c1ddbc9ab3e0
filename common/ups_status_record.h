#pragma once

#include <cstdint>
#include <string>

namespace trvx {

// State codes shared by the server's tray, the datagram replies and the client.
enum UpsState : uint8_t {
  kStateNormal = 0,
  kStateOnBattery = 1,
  kStateBatteryLow = 2,
  kStateReducing = 3,
  kStateBoosting = 4,
  kStateOff = 5,
  kStateSwitchingOff = 6,  // client only
  kStateBypass = 7,
  kStateNoComm = 8,
  kStateUnknown = 9,  // the server's start value
};

// Operating status as the drivers report it.
enum UpsStatus : uint8_t {
  kStatusNormal = 0,
  kStatusOnBattery = 1,
  kStatusBypass = 2,
  kStatusReducing = 3,
  kStatusBoosting = 4,
  kStatusOff = 5,
  kStatusUnknown = 0xFF,
};

// The one description of an attached UPS. Every numeric field is "unavailable" when all
// its bits are set. Text fields are fixed arrays, not necessarily NUL-terminated.
struct UPSStatusRecord {
  uint32_t bCommOK = 0;
  uint8_t bCanAutoRestart = 0;
  uint8_t bCanSwitchOff = 0;
  uint8_t bHasManufacturer = 0;
  uint8_t bHasModel = 0;
  uint8_t bHasVersion = 0;
  char szManufacturer[32];
  char szModel[64];
  char szVersion[32];
  int8_t nBatteryCondition = -1;
  int8_t nBatteryLow = -1;
  int16_t wBatteryVoltage = -1;
  int16_t wInputVoltage = -1;
  int16_t wOutputCurrent = -1;
  int16_t wLoad = -1;
  int32_t dwOutputPower = -1;
  uint8_t nStatus = 0xFF;
  int16_t wOutputVoltage = -1;
  int32_t dwAutonomy = -1;
  uint16_t wDiagnostic = 0xFFFF;

  UPSStatusRecord() { Reset(); }
  // Every field to its empty state: flags 0, texts 0xFF, numbers all ones.
  void Reset();
};

// Text of a fixed field: the bytes up to the first NUL or the end of the field.
std::string FieldText(const char* field, size_t size);
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}
// Fills a text field as the drivers do: printable bytes kept, others replaced by a
// space, the rest padded with spaces.
void SetFieldText(char* field, size_t size, const std::string& text);
template <size_t N>
void SetFieldText(char (&field)[N], const std::string& text) {
  SetFieldText(field, N, text);
}
// Marks a text field unavailable (all 0xFF).
void ClearFieldText(char* field, size_t size);

// The polling thread's rule: from the driver's status, battery-low flag and
// communication flag.
uint8_t DeriveState(uint8_t status, int8_t batteryLow, bool commOK);
inline uint8_t DeriveState(const UPSStatusRecord& r) {
  return DeriveState(r.nStatus, r.nBatteryLow, r.bCommOK != 0);
}
// The simulation-mode rule, from the record itself.
uint8_t DeriveSimulationState(const UPSStatusRecord& r);

}  // namespace trvx
