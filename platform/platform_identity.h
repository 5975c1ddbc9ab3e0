#pragma once

#include <cstdint>

namespace trvx::platform {

// What the version query of the original design reports. The Linux build reports an
// NT-family 5.0 identity; tests (and $TRVX_PLATFORM="id.major.minor") may set another.
struct PlatformIdentity {
  uint32_t platformId = 2;  // 0 Win32s, 1 the 9x family, 2 the NT family
  uint32_t major = 5;
  uint32_t minor = 0;
};

PlatformIdentity CurrentPlatform();
void SetPlatformForTesting(const PlatformIdentity& identity);
void ResetPlatformForTesting();

}  // namespace trvx::platform
