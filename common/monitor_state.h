#pragma once

#include <cstdint>

namespace trvx {

// The monitor state a client derives from one status reply (the codes of UpsState): a
// running countdown it did not ask for is "switching off"; a reply without valid status or
// battery-low fields means the server has lost its UPS; a status code no server sends keeps
// `previous`. Shared by the client's engine and trvx-status, so both always agree.
uint8_t DeriveMonitorState(int status, int batteryLow, int64_t switchOffCountdown,
                           bool switchOffRequested, uint8_t previous);

}  // namespace trvx
