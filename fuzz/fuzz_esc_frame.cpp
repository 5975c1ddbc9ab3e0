// ESC protocol: arbitrary bytes through the frame collector; every complete frame through the
// identity, version, measurement and status parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/link/esc_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trvx::esc;
  FrameCollector collector;
  for (size_t i = 0; i < size; ++i) {
    if (!collector.Feed(data[i])) continue;
    const std::string& frame = collector.Frame();
    if (frame.size() > kFrameCapacity) std::abort();
    uint8_t family = 0, rating = 0;
    if (ParseIdentity(frame, family, rating)) {
      if (family >= kFamilyCount || Rating(family, rating) == 0) std::abort();
      if (ModelText(family, rating).size() > kModelTextMax) std::abort();
    }
    std::string version;
    if (ParseVersion(frame, version) && version.size() != kVersionTextMax) std::abort();
    Measurements m;
    ParseMeasurements(frame, Rating(family, rating), m);
    Status s;
    ParseStatus(frame, family, s);
  }
  return 0;
}
