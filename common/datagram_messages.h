#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/readings.h"
#include "common/ups_status_record.h"

namespace trvx {

// The five requests; a reply carries the request type with MSG_REPLY (0x80) added.
//
//   type  name            request payload     reply payload
//   1     MSG_GET_INFO    none      (frame 4)  34 bytes (frame 38)
//   2     MSG_GET_IDENT   none      (4)        131      (135)
//   3     MSG_GET_STATUS  none      (4)        27       (31)
//   4     MSG_CONTROL     2 bytes   (6)        none     (4)
//   5     MSG_SWITCH_OFF  6 bytes   (10)       none     (4)
inline constexpr uint8_t MSG_GET_INFO = 1;
inline constexpr uint8_t MSG_GET_IDENT = 2;
inline constexpr uint8_t MSG_GET_STATUS = 3;
inline constexpr uint8_t MSG_CONTROL = 4;
inline constexpr uint8_t MSG_SWITCH_OFF = 5;

inline constexpr size_t kInfoPayloadSize = 34;
inline constexpr size_t kIdentPayloadSize = 131;
inline constexpr size_t kStatusPayloadSize = 27;
inline constexpr size_t kControlPayloadSize = 2;
inline constexpr size_t kSwitchOffPayloadSize = 6;

inline constexpr size_t kRequestFrameLength = 4;  // the three queries
inline constexpr size_t kControlFrameLength = 6;
inline constexpr size_t kSwitchOffFrameLength = 10;
inline constexpr size_t kInfoReplyLength = 38;
inline constexpr size_t kIdentReplyLength = 135;
inline constexpr size_t kStatusReplyLength = 31;
inline constexpr size_t kCommandReplyLength = 4;

// Total frame length a reply of `replyType` must have; 0 for an unknown type.
size_t ExpectedReplyLength(uint8_t replyType);

// Permit byte: a process on the server's computer writes kPermitValue into byte
// kPermitOffset of the shared block right before each MSG_CONTROL or MSG_SWITCH_OFF; the
// server consumes it when the request arrives.
inline constexpr size_t kPermitOffset = 3;
// Why the server has no communication with its UPS, when it knows (its line is held by
// another program): a NUL-terminated text at this offset of the shared block, all zeros
// otherwise. A client on the same computer, which gets no reply then, names the cause in its
// journal and its snapshot.
inline constexpr size_t kServerNoteOffset = 64;
inline constexpr size_t kServerNoteSize = 192;
inline constexpr uint8_t kPermitValue = 0xA5;

inline constexpr size_t kLocationSize = 32;

// MSG_GET_INFO reply:
//   0   32  szLocation (NUL-padded; 32 characters have no terminator)
//   32  1   bCanAutoRestart
//   33  1   bCanSwitchOff
struct InfoReply {
  char szLocation[kLocationSize] = {};
  uint8_t bCanAutoRestart = 0;
  uint8_t bCanSwitchOff = 0;
};
using InfoPayload = std::array<uint8_t, kInfoPayloadSize>;
InfoPayload BuildInfoPayload(const char (&location)[kLocationSize], uint8_t canAutoRestart,
                             uint8_t canSwitchOff);
// The first 32 bytes of `location`, NUL-padded: the field as the server keeps it.
void CopyLocation(const std::string& location, char (&out)[kLocationSize]);
InfoReply ParseInfoPayload(const uint8_t* payload);

// MSG_GET_IDENT reply: the record's bytes as they are (an unavailable text arrives as 0xFF
// bytes with its flag 0).
//   0  1 bHasManufacturer   1 32 szManufacturer   33 1 bHasModel   34 64 szModel
//   98 1 bHasVersion        99 32 szVersion
using IdentPayload = std::array<uint8_t, kIdentPayloadSize>;
IdentPayload BuildIdentPayload(const UPSStatusRecord& record);
// Writes the six identity fields of `record`.
void ParseIdentPayload(const uint8_t* payload, UPSStatusRecord& record);

// MSG_GET_STATUS reply: the readings in network order at the offsets of kReadingFields.
inline constexpr size_t kCountdownOffset = 17;
using StatusPayload = std::array<uint8_t, kStatusPayloadSize>;
// The server's form: the record's readings and the countdown it keeps beside the record.
StatusPayload BuildStatusPayload(const UPSStatusRecord& record, int32_t countdown);
StatusPayload BuildStatusPayload(const Readings& readings);
void SetStatusCountdown(StatusPayload& payload, int32_t countdown);
// Writes the measurement and status fields of `record` and returns the countdown.
int32_t ParseStatusPayload(const uint8_t* payload, UPSStatusRecord& record);
Readings ParseStatusReadings(const uint8_t* payload);

// MSG_CONTROL request: 0 bAutoRestart, 1 bSwitchOff.
struct ControlRequest {
  uint8_t bAutoRestart = 0;
  uint8_t bSwitchOff = 0;
};
std::array<uint8_t, kControlPayloadSize> BuildControlPayload(const ControlRequest& request);
ControlRequest ParseControlPayload(const uint8_t* payload);

// MSG_SWITCH_OFF request: 0 bMode (1 off, 2 off and restart), 1 bAfterShutdown,
// 2..5 dwRestartDelay (seconds, network order).
struct SwitchOffRequest {
  uint8_t bMode = 1;
  uint8_t bAfterShutdown = 0;
  uint32_t dwRestartDelay = 0;
};
std::array<uint8_t, kSwitchOffPayloadSize> BuildSwitchOffPayload(const SwitchOffRequest& request);
SwitchOffRequest ParseSwitchOffPayload(const uint8_t* payload);

// Network-order helpers.
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace trvx
