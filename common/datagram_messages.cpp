/*
 * Converts between message payloads and the structs the programs work with, one build and parse
 * pair for each payload layout. Identity, info and command fields sit at fixed offsets written out
 * here, while the status fields follow the table behind ForEachReading, so both directions share
 * its offsets. The parse functions get a bare pointer and check no length: the caller must first
 * make sure the payload has its full size.
 */
#include "common/datagram_messages.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/datagram_frame.h"

namespace trvx {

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
      // No valid frame is shorter than 4 bytes, so 0 matches none. A type without the reply bit
      // ends here too.
      return 0;
  }
}

void CopyLocation(const std::string& location, char (&out)[kLocationSize]) {
  // Clearing first pads a short text with NULs; one of 32 bytes or more fills the field and leaves
  // no terminator.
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

IdentPayload BuildIdentPayload(const UPSStatusRecord& record) {
  IdentPayload p{};
  p[0] = record.bHasManufacturer;
  // The whole field is copied, not just up to a NUL, so the bytes after a text travel too. Flags
  // and texts alternate without gaps: 1 + 32 + 1 + 64 + 1 + 32 = 131.
  std::memcpy(&p[1], record.szManufacturer, 32);
  p[33] = record.bHasModel;
  std::memcpy(&p[34], record.szModel, 64);
  p[98] = record.bHasVersion;
  std::memcpy(&p[99], record.szVersion, 32);
  return p;
}

void ParseIdentPayload(const uint8_t* payload, UPSStatusRecord& record) {
  record.bHasManufacturer = payload[0];
  std::memcpy(record.szManufacturer, &payload[1], 32);
  record.bHasModel = payload[33];
  std::memcpy(record.szModel, &payload[34], 64);
  record.bHasVersion = payload[98];
  std::memcpy(record.szVersion, &payload[99], 32);
}

StatusPayload BuildStatusPayload(const UPSStatusRecord& r, int32_t countdown) {
  StatusPayload p{};
  ForEachReading([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    // The countdown is the one reading the server keeps outside its record.
    const T v = f.record ? static_cast<T>(r.*f.record) : static_cast<T>(countdown);
    PutReading(&p[f.statusOffset], v, true);
  });
  return p;
}

StatusPayload BuildStatusPayload(const Readings& r) {
  StatusPayload p{};
  ForEachReading([&](const auto& f) { PutReading(&p[f.statusOffset], r.*f.member, true); });
  return p;
}

// Patches four bytes of a finished payload, so a changed countdown needs no rebuild. A countdown
// of -1 goes out as FF FF FF FF, and ParseStatusPayload turns it back into -1.
void SetStatusCountdown(StatusPayload& payload, int32_t countdown) {
  PutU32(&payload[kCountdownOffset], static_cast<uint32_t>(countdown));
}

int32_t ParseStatusPayload(const uint8_t* p, UPSStatusRecord& r) {
  int32_t countdown = -1;
  ForEachReading([&](const auto& f) {
    using Field = std::decay_t<decltype(f)>;
    const auto v = GetReading<typename Field::Type>(&p[f.statusOffset], true);
    // A null record pointer marks the countdown, which has no place in the record and is returned
    // instead.
    if (f.record) {
      r.*f.record = static_cast<typename Field::Record>(v);
    } else {
      countdown = static_cast<int32_t>(v);
    }
  });
  return countdown;
}

Readings ParseStatusReadings(const uint8_t* p) {
  Readings r;
  ForEachReading([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    // Readings has a member for the countdown as well, so no field needs special treatment here.
    r.*f.member = GetReading<T>(&p[f.statusOffset], true);
  });
  return r;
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
  // Written byte by byte because the struct's padding before its 32-bit field would not fit the
  // 6-byte layout. A delay of 300 becomes 00 00 01 2C in bytes 2 to 5.
  PutU32(&p[2], request.dwRestartDelay);
  return p;
}

SwitchOffRequest ParseSwitchOffPayload(const uint8_t* payload) {
  // GetU32 assembles the delay from single bytes, so neither the pointer's alignment nor the
  // host's byte order matters.
  return SwitchOffRequest{payload[0], payload[1], GetU32(&payload[2])};
}

}  // namespace trvx
