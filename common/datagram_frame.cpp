#include "common/datagram_frame.h"

namespace trvx {

uint16_t FrameChecksum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += data[i];
  return static_cast<uint16_t>(sum & 0xFFFF);
}

std::vector<uint8_t> BuildFrame(uint8_t type, const uint8_t* payload, size_t n) {
  if (n > kMaxPayload || (payload == nullptr && n != 0)) return {};
  std::vector<uint8_t> frame(n + kFrameOverhead);
  frame[0] = type;
  frame[1] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) frame[2 + i] = payload[i];
  uint16_t sum = FrameChecksum(frame.data(), n + 2);
  frame[n + 2] = static_cast<uint8_t>(sum & 0xFF);
  frame[n + 3] = static_cast<uint8_t>(sum >> 8);
  return frame;
}

bool CheckFrame(const uint8_t* data, size_t len) {
  if (data == nullptr || len < kFrameOverhead) return false;
  size_t n = data[1];
  if (len != n + kFrameOverhead) return false;
  uint16_t stored = static_cast<uint16_t>(data[n + 2] | (data[n + 3] << 8));
  return stored == FrameChecksum(data, n + 2);
}

}  // namespace trvx
