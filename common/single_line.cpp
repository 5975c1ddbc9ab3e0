/*
 * Byte-wise checks and trimming for settings text; an empty text passes both checks.
 */
#include "common/single_line.h"

#include <algorithm>

namespace trvx {

bool IsSingleLine(std::string_view text) {
  // Where char is signed, bytes from 0x80 up would otherwise compare as negative and be refused.
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  // For " ab ", b is 1 and e is 2, giving two bytes.
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace trvx
