/*
 * Builds and checks datagram frames: BuildFrameInto lays out the bytes in the caller's buffer,
 * BuildFrame wraps it for callers that want a vector, and CheckFrame repeats the same sum on
 * received bytes.
 */
#include "common/datagram_frame.h"

namespace trvx {

uint16_t FrameChecksum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += data[i];
  return static_cast<uint16_t>(sum & 0xFFFF);
}

size_t BuildFrameInto(uint8_t type, const uint8_t* payload, size_t n, uint8_t* out) {
  if (n > kMaxPayload || (payload == nullptr && n != 0) || out == nullptr) return 0;
  out[0] = type;
  out[1] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) out[2 + i] = payload[i];
  // The sum covers type and length too: type 1 without payload gives 01 00 01 00.
  uint16_t sum = FrameChecksum(out, n + 2);
  out[n + 2] = static_cast<uint8_t>(sum & 0xFF);
  out[n + 3] = static_cast<uint8_t>(sum >> 8);
  return n + kFrameOverhead;
}

std::vector<uint8_t> BuildFrame(uint8_t type, const uint8_t* payload, size_t n) {
  std::vector<uint8_t> frame(kMaxFrame);
  size_t length = BuildFrameInto(type, payload, n, frame.data());
  // A refused payload has length 0, which empties the vector.
  frame.resize(length);
  return frame;
}

bool CheckFrame(const uint8_t* data, size_t len) {
  if (data == nullptr || len < kFrameOverhead) return false;
  size_t n = data[1];
  // This match also keeps the checksum reads below inside the datagram.
  if (len != n + kFrameOverhead) return false;
  uint16_t stored = static_cast<uint16_t>(data[n + 2] | (data[n + 3] << 8));
  return stored == FrameChecksum(data, n + 2);
}

}  // namespace trvx
