#include "platform/boot_id.h"

#include "platform/file_util.h"

namespace trvx::platform {

std::optional<std::string> CurrentBootId() {
  std::string text;
  if (!ReadFile("/proc/sys/kernel/random/boot_id", text)) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() != 36) return std::nullopt;
  return text;
}

}  // namespace trvx::platform
