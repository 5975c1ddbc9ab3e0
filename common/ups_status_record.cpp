/*
 * Resets a UPS record, moves text in and out of its fixed-size fields and reduces its readings to
 * one state code. The text helpers work on the bytes alone: the bHas flags are neither read nor
 * set by them.
 */
#include "common/ups_status_record.h"

#include <cstring>

namespace trvx {

void UPSStatusRecord::Reset() {
  bCommOK = 0;
  bCanAutoRestart = 0;
  bCanSwitchOff = 0;
  bHasManufacturer = 0;
  bHasModel = 0;
  bHasVersion = 0;
  ClearFieldText(szManufacturer, sizeof szManufacturer);
  ClearFieldText(szModel, sizeof szModel);
  ClearFieldText(szVersion, sizeof szVersion);
  nBatteryCondition = -1;
  nBatteryLow = -1;
  wBatteryVoltage = -1;
  wInputVoltage = -1;
  wOutputCurrent = -1;
  wLoad = -1;
  dwOutputPower = -1;
  nStatus = kStatusUnknown;
  wOutputVoltage = -1;
  dwAutonomy = -1;
  wDiagnostic = 0xFFFF;
}

std::string FieldText(const char* field, size_t size) {
  const void* nul = std::memchr(field, 0, size);
  // A field without a NUL is taken whole, so padding spaces stay: "AB" stored in four bytes reads
  // back with two trailing spaces.
  const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : size;
  return std::string(field, n);
}

// Text longer than the field is cut, and no NUL is written.
void SetFieldText(char* field, size_t size, const std::string& text) {
  for (size_t i = 0; i < size; ++i) {
    if (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      field[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : ' ';
    } else {
      field[i] = ' ';
    }
  }
}

void ClearFieldText(char* field, size_t size) { std::memset(field, 0xFF, size); }

uint8_t DeriveState(uint8_t status, int8_t batteryLow, bool commOK) {
  // The signed -1 that Reset stores becomes 0xFF through the cast.
  if (status == kStatusUnknown || static_cast<uint8_t>(batteryLow) == 0xFF || !commOK) {
    return kStateNoComm;
  }
  // The two code sets differ, bypass being 2 as a status but 7 as a state, so the value needs
  // translating.
  switch (status) {
    case kStatusNormal:
      return kStateNormal;
    case kStatusBypass:
      return kStateBypass;
    case kStatusReducing:
      return kStateReducing;
    case kStatusBoosting:
      return kStateBoosting;
    case kStatusOff:
      return kStateOff;
    case kStatusOnBattery:
      return batteryLow > 0 ? kStateBatteryLow : kStateOnBattery;
    default:
      return kStateNoComm;  // no driver produces other values
  }
}

uint8_t DeriveSimulationState(const UPSStatusRecord& r) {
  if (r.bCommOK == 0) return kStateNoComm;
  // These two codes, 0 and 5, are the same number in both enums and can be returned directly.
  if (r.nStatus == kStatusNormal || r.nStatus == kStatusOff) return r.nStatus;
  return r.nBatteryLow != 0 ? kStateBatteryLow : kStateOnBattery;
}

}  // namespace trvx
