/*
 * Scans texts byte by byte for control characters and line breaks.
 */
#include "common/single_line.h"

#include <algorithm>

namespace trvx {

bool IsSingleLine(std::string_view text) {
  // Without the cast, bytes from 0x80 up would compare as negative where char is signed.
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace trvx
