#pragma once

#include <optional>
#include <string>

namespace trvx::platform {

// The kernel's random identifier of the current start of this machine
// (/proc/sys/kernel/random/boot_id, 36 characters), which changes at every boot. Files that
// must only be acted on within the start that wrote them carry it. Nothing when it cannot be
// read.
std::optional<std::string> CurrentBootId();

}  // namespace trvx::platform
