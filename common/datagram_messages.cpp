/*
 * Translates message payloads between structs and bytes at fixed offsets. Each Build function has
 * a Parse counterpart, and a changed offset must change in both. The Parse functions get a bare
 * pointer and check no length, so the frame must be validated and its length compared before they
 * run; ExpectedReplyLength supplies that length for replies. Numbers wider than a byte pass
 * through the network-order helpers, so the host's byte order does not matter.
 */
#include "common/datagram_messages.h"

#include <algorithm>
#include <cstring>

#include "common/datagram_frame.h"

namespace trvx {

// The result 0 equals no valid frame's length, as a frame has at least 4 bytes, so an unknown type
// fails a plain comparison.
size_t ExpectedReplyLength(uint8_t replyType) {
  switch (replyType) {
    case MSG_GET_INFO | MSG_REPLY:
      return kInfoReplyLength;
    case MSG_GET_IDENT | MSG_REPLY:
      return kIdentReplyLength;
    case MSG_GET_STATUS | MSG_REPLY:
      return kStatusReplyLength;
    case MSG_CONTROL | MSG_REPLY:
    case MSG_SWITCH_OFF | MSG_REPLY:
      return kCommandReplyLength;
    default:
      return 0;
  }
}

void CopyLocation(const std::string& location, char (&out)[kLocationSize]) {
  // Clearing first matters because BuildInfoPayload sends all 32 bytes, and whatever followed a
  // short text would go out with it.
  std::memset(out, 0, kLocationSize);
  std::memcpy(out, location.data(), std::min(location.size(), kLocationSize));
}

InfoPayload BuildInfoPayload(const char (&location)[kLocationSize], uint8_t canAutoRestart,
                             uint8_t canSwitchOff) {
  InfoPayload p{};
  std::memcpy(p.data(), location, kLocationSize);
  p[32] = canAutoRestart;
  p[33] = canSwitchOff;
  return p;
}

InfoReply ParseInfoPayload(const uint8_t* payload) {
  InfoReply r;
  std::memcpy(r.szLocation, payload, kLocationSize);
  r.bCanAutoRestart = payload[32];
  r.bCanSwitchOff = payload[33];
  return r;
}

// Each flag byte precedes its text, so the offsets add up: 1 + 32 = 33, 34 + 64 = 98 and 99 + 32 =
// 131, the payload size.
IdentPayload BuildIdentPayload(const UPSStatusRecord& record) {
  IdentPayload p{};
  p[0] = record.bHasManufacturer;
  std::memcpy(&p[1], record.szManufacturer, 32);
  p[33] = record.bHasModel;
  std::memcpy(&p[34], record.szModel, 64);
  p[98] = record.bHasVersion;
  std::memcpy(&p[99], record.szVersion, 32);
  return p;
}

// The other fields of the record are left alone, so this and ParseStatusPayload can fill one
// record in either order.
void ParseIdentPayload(const uint8_t* payload, UPSStatusRecord& record) {
  record.bHasManufacturer = payload[0];
  std::memcpy(record.szManufacturer, &payload[1], 32);
  record.bHasModel = payload[33];
  std::memcpy(record.szModel, &payload[34], 64);
  record.bHasVersion = payload[98];
  std::memcpy(record.szVersion, &payload[99], 32);
}

// The unsigned casts keep the bit pattern of negative values: -1 in a 16-bit field travels as FF
// FF.
StatusPayload BuildStatusPayload(const UPSStatusRecord& r, int32_t countdown) {
  StatusPayload p{};
  p[0] = static_cast<uint8_t>(r.nBatteryLow);
  PutU16(&p[1], static_cast<uint16_t>(r.wBatteryVoltage));
  PutU16(&p[3], static_cast<uint16_t>(r.wInputVoltage));
  PutU16(&p[5], static_cast<uint16_t>(r.wOutputCurrent));
  PutU16(&p[7], static_cast<uint16_t>(r.wLoad));
  PutU32(&p[9], static_cast<uint32_t>(r.dwOutputPower));
  p[13] = r.nStatus;
  PutU16(&p[14], static_cast<uint16_t>(r.wOutputVoltage));
  p[16] = static_cast<uint8_t>(r.nBatteryCondition);
  PutU32(&p[kCountdownOffset], static_cast<uint32_t>(countdown));
  PutU32(&p[21], static_cast<uint32_t>(r.dwAutonomy));
  PutU16(&p[25], r.wDiagnostic);
  return p;
}

// Overwrites bytes 17 to 20 only, so a payload built earlier can be sent again with a new
// countdown.
void SetStatusCountdown(StatusPayload& payload, int32_t countdown) {
  PutU32(&payload[kCountdownOffset], static_cast<uint32_t>(countdown));
}

int32_t ParseStatusPayload(const uint8_t* p, UPSStatusRecord& r) {
  r.nBatteryLow = static_cast<int8_t>(p[0]);
  // The cast to int16_t restores the sign; without it FF FF would read as 65535 instead of -1.
  r.wBatteryVoltage = static_cast<int16_t>(GetU16(&p[1]));
  r.wInputVoltage = static_cast<int16_t>(GetU16(&p[3]));
  r.wOutputCurrent = static_cast<int16_t>(GetU16(&p[5]));
  r.wLoad = static_cast<int16_t>(GetU16(&p[7]));
  r.dwOutputPower = static_cast<int32_t>(GetU32(&p[9]));
  r.nStatus = p[13];
  r.wOutputVoltage = static_cast<int16_t>(GetU16(&p[14]));
  r.nBatteryCondition = static_cast<int8_t>(p[16]);
  r.dwAutonomy = static_cast<int32_t>(GetU32(&p[21]));
  r.wDiagnostic = GetU16(&p[25]);
  // The countdown is handed back to the caller instead of being stored in the record, just as
  // BuildStatusPayload takes it as a separate argument.
  return static_cast<int32_t>(GetU32(&p[kCountdownOffset]));
}

std::array<uint8_t, kControlPayloadSize> BuildControlPayload(const ControlRequest& request) {
  return {request.bAutoRestart, request.bSwitchOff};
}

ControlRequest ParseControlPayload(const uint8_t* payload) {
  return ControlRequest{payload[0], payload[1]};
}

std::array<uint8_t, kSwitchOffPayloadSize> BuildSwitchOffPayload(const SwitchOffRequest& request) {
  std::array<uint8_t, kSwitchOffPayloadSize> p{};
  p[0] = request.bMode;
  p[1] = request.bAfterShutdown;
  // A delay of 60 seconds is written as 00 00 00 3C.
  PutU32(&p[2], request.dwRestartDelay);
  return p;
}

SwitchOffRequest ParseSwitchOffPayload(const uint8_t* payload) {
  // The values follow the member order of SwitchOffRequest, so reordering the struct would mix up
  // mode and flag. bMode is passed on as received, even outside 1 and 2.
  return SwitchOffRequest{payload[0], payload[1], GetU32(&payload[2])};
}

}  // namespace trvx
