#pragma once

#include <cstdint>
#include <string_view>

namespace trvx {

// Feeds a collector (caret, Q1, ESC) the bytes of one read from the line, in order, up to and
// including the byte that completes a frame; those bytes leave `block`. True when a frame
// completed; the caller judges it and, when it is no answer, goes on with the rest.
template <class Collector>
bool TakeFrame(Collector& collector, std::string_view& block) {
  while (!block.empty()) {
    const auto byte = static_cast<uint8_t>(block.front());
    block.remove_prefix(1);
    if (collector.Feed(byte)) return true;
  }
  return false;
}

}  // namespace trvx
