/*
 * Parses a dotted version strictly from left to right and writes it back as four numbers, giving
 * an empty string at the first part that does not fit.
 */
#include "client/display/about_info.h"

#include <array>
#include <cstdint>

#include "common/string_table.h"

namespace trvx {

std::string ReleaseText(std::string_view version) {
  std::array<unsigned, 4> parts{};
  size_t count = 0;
  size_t pos = 0;
  while (true) {
    if (count == parts.size()) return std::string();
    size_t end = version.find('.', pos);
    if (end == std::string_view::npos) end = version.size();
    const std::string_view part = version.substr(pos, end - pos);
    // An empty part covers "", "3..0" and a trailing dot. Five digits at most keep `n` under
    // 100000, so it cannot overflow before the 16-bit check.
    if (part.empty() || part.size() > 5) return std::string();
    uint32_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::string();
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > 0xFFFF) return std::string();
    parts[count++] = n;
    if (end == version.size()) break;
    pos = end + 1;
  }
  return Format("%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace trvx
