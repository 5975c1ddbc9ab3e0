#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace trvx::platform {

// The kernel's random identifier of the current start of this machine
// (/proc/sys/kernel/random/boot_id, 36 characters), which changes at every boot. Files that
// must only be acted on within the start that wrote them carry it. Nothing when it cannot be
// read.
std::optional<std::string> CurrentBootId();

// Seconds since this machine started (CLOCK_BOOTTIME, which goes on during a suspend).
std::optional<uint64_t> SecondsSinceBoot();

// The record a file that belongs to one shutdown carries beside it: the boot identifier and
// the seconds since boot when it was written, "<boot id>\n<seconds>\n". A flag lives only as
// long as the shutdown it was made for: a refused shutdown must not leave one that a later,
// ordinary poweroff of the same start acts on.
std::optional<std::string> CurrentBootRecord();
// True when `recorded` names the start `bootId` and was written at most `maxAge` seconds
// before `now` (seconds since boot). A record without the time (an older server) is stale.
bool BootRecordIsFresh(const std::string& recorded, const std::string& bootId, uint64_t now,
                       uint64_t maxAge);
inline constexpr uint64_t kBootRecordMaxAge = 30 * 60;

}  // namespace trvx::platform
