// Caret-framed protocol: arbitrary bytes from the line through the frame collector, and every
// complete frame through the item-list and status-group parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/link/caret_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trvx::caret;
  FrameCollector collector;
  for (size_t i = 0; i < size; ++i) {
    if (!collector.Feed(data[i])) continue;
    const std::string& frame = collector.Frame();
    if (frame.size() > kFrameCapacity) std::abort();
    Items items;
    ParseItemList(frame, items);
    Items all;
    all.set();
    for (const StatusGroup& group : kStatusGroups) {
      Measurements m;
      ParseStatusGroup(group, frame, all, m);
      ParseStatusGroup(group, frame, items, m);
    }
    std::string_view text = FrameData(frame, 64);
    if (text.size() > 64) std::abort();
  }
  return 0;
}
