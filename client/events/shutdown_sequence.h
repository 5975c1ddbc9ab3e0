#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace trvx {

namespace platform {
class SystemShutdown;
}
class ClientHost;
class CUPSConfig;

// Sends of an unanswered switch-off request before it is given up.
inline constexpr uint32_t kSwitchOffSends = 3;

// The shutdown sequence: event 3 on every entry, the exit sequence, the operating-system
// shutdown, the end of the client. Runs once; later calls return at once.
void ShutdownSystem(ClientHost& host, bool forced);

// Asks the operating system to shut down: mode 1 normal (once), mode 2 forced (repeated
// until accepted, at a pace, for at most `forcedAttempts` calls). True when accepted.
bool ExitWindowsNow(platform::SystemShutdown& shutdown, int mode, int forcedAttempts = 10,
                    std::chrono::milliseconds pause = std::chrono::milliseconds(1000),
                    const std::function<void(std::chrono::milliseconds)>& sleep = {});

// One tick of an armed switch-off control request: counts the tick; after the third send
// it gives the request up (code 16) and starts the shutdown. True when the request is to
// be sent now (the caller writes the permit byte and sends when the address is known).
bool ControlRequestTick(ClientHost& host, CUPSConfig& entry, int index);
// The server's answer to the control request: the shutdown starts at once.
void OnControlReply(ClientHost& host, CUPSConfig& entry);

}  // namespace trvx
