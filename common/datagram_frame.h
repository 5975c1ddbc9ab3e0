#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trvx {

// One request or reply datagram between client and server:
//
//   offset  0     1     2 .. 2+N-1     2+N        3+N
//          [type][ N ][ payload     ][sum low ][sum high]
//
// type: message type in bits 0..6, bit 7 set in replies. The checksum is the sum of the
// bytes before it modulo 65536, stored low byte first; every other multi-byte field of a
// payload is in network order (most significant byte first).

// Fixed by the protocol; tests pass other ports through constructor parameters.
inline constexpr uint16_t kServerPort = 8881;
inline constexpr uint16_t kClientPort = 8882;

inline constexpr size_t kFrameOverhead = 4;  // type, N, two checksum bytes
inline constexpr size_t kMaxPayload = 255;
inline constexpr size_t kMaxFrame = kMaxPayload + kFrameOverhead;  // 259
inline constexpr size_t kReceiveBufferSize = 260;

inline constexpr uint8_t MSG_REPLY = 0x80;
inline constexpr uint8_t kMessageTypeMask = 0x7F;

// Sum of `n` bytes modulo 65536.
uint16_t FrameChecksum(const uint8_t* data, size_t n);

// The frame for `type` and `n` payload bytes; empty when n exceeds 255.
std::vector<uint8_t> BuildFrame(uint8_t type, const uint8_t* payload, size_t n);
// The same into `out`, which holds kMaxFrame bytes; returns the frame length, 0 when n
// exceeds 255. The reply path uses it to stay free of allocations.
size_t BuildFrameInto(uint8_t type, const uint8_t* payload, size_t n, uint8_t* out);

// A frame is valid when it has at least 4 bytes, its length is N + 4 and the stored
// checksum matches.
bool CheckFrame(const uint8_t* data, size_t len);

// Field access of a valid frame.
inline uint8_t FrameType(const uint8_t* frame) { return frame[0]; }
inline uint8_t FramePayloadLength(const uint8_t* frame) { return frame[1]; }
inline const uint8_t* FramePayload(const uint8_t* frame) { return frame + 2; }

}  // namespace trvx
