/*
 * Answers which platform identity to report, taking the first source that yields one: the override
 * in memory, then TRVX_PLATFORM, then the defaults of PlatformIdentity. The mutex guards the
 * override alone; the environment is read and parsed again on each call that finds no override.
 */
#include "platform/platform_identity.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace trvx::platform {

namespace {

std::mutex gMutex;
std::optional<PlatformIdentity> gOverride;

bool ParsePart(const std::string& s, uint32_t& out) {
  // Nine digits at most keep v within 32 bits (999999999 fits), so the loop needs no overflow
  // check.
  if (s.empty() || s.size() > 9) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  out = v;
  return true;
}

// "id.major.minor", for instance "2.5.1" for an XP-like identity. Anything else is ignored.
std::optional<PlatformIdentity> FromEnvironment() {
  const char* env = std::getenv("TRVX_PLATFORM");
  if (!env || !*env) return std::nullopt;
  std::string s(env);
  size_t a = s.find('.');
  if (a == std::string::npos) return std::nullopt;
  size_t b = s.find('.', a + 1);
  if (b == std::string::npos) return std::nullopt;
  PlatformIdentity id;
  if (!ParsePart(s.substr(0, a), id.platformId) ||
      !ParsePart(s.substr(a + 1, b - a - 1), id.major) || !ParsePart(s.substr(b + 1), id.minor)) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

PlatformIdentity CurrentPlatform() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gOverride) return *gOverride;
  }
  if (auto env = FromEnvironment()) return *env;
  return PlatformIdentity{};
}

void SetPlatformForTesting(const PlatformIdentity& identity) {
  std::lock_guard<std::mutex> lock(gMutex);
  gOverride = identity;
}

void ResetPlatformForTesting() {
  std::lock_guard<std::mutex> lock(gMutex);
  gOverride.reset();
}

}  // namespace trvx::platform
