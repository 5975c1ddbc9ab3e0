/*
 * Makes and judges the two-line record that ties a file to one start of the machine. The writing
 * side joins the boot identifier and the seconds since boot, and gives nothing if either reading
 * fails. The judging side gets the current identifier and time as arguments, so it reads no clock
 * itself.
 */
#include "platform/boot_id.h"

#include "platform/file_util.h"

#include <time.h>

#include <charconv>

namespace trvx::platform {

std::optional<std::string> CurrentBootId() {
  std::string text;
  if (!ReadFile("/proc/sys/kernel/random/boot_id", text)) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() != 36) return std::nullopt;
  return text;
}

std::optional<uint64_t> SecondsSinceBoot() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(ts.tv_sec);
}

std::optional<std::string> CurrentBootRecord() {
  const std::optional<std::string> id = CurrentBootId();
  const std::optional<uint64_t> since = SecondsSinceBoot();
  if (!id || !since) return std::nullopt;
  return *id + "\n" + std::to_string(*since) + "\n";
}

bool BootRecordIsFresh(const std::string& recorded, const std::string& bootId, uint64_t now,
                       uint64_t maxAge) {
  const size_t lineEnd = recorded.find('\n');
  if (lineEnd == std::string::npos || bootId.empty() || recorded.compare(0, lineEnd, bootId) != 0 ||
      lineEnd != bootId.size()) {
    return false;
  }
  std::string rest = recorded.substr(lineEnd + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
  uint64_t written = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), written);
  // The rest must be one whole decimal number: "90x" stops short of the end, and a missing time
  // leaves nothing to read. With maxAge 1800, a record written at 100 passes at now 1900 and fails
  // at 1901.
  if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) return false;
  // A record from the future of this start is no record of it.
  return written <= now && now - written <= maxAge;
}

}  // namespace trvx::platform
