#pragma once

#include <cstdint>

namespace trvx {

namespace platform {
class SystemShutdown;
}
class ClientHost;
class CUPSConfig;

// Sends of an unanswered switch-off request before it is given up.
inline constexpr uint32_t kSwitchOffSends = 3;

// Pause before a refused operating-system shutdown is tried again, and the least time
// between two reports of its failure on standard error (the journal).
inline constexpr uint64_t kShutdownRetryMs = 10000;
inline constexpr uint64_t kShutdownReportMs = 60000;

// The shutdown sequence: event 3 on every entry, the operating-system shutdown, then the
// exit sequence and the end of the client. Runs once; later calls return at once. When the
// operating system refuses, the client does not end: monitoring goes on and
// ShutdownRetryTick tries the forced shutdown again.
void ShutdownSystem(ClientHost& host, bool forced);

// Once per monitor pass: while a refused shutdown is pending, the forced shutdown is tried
// again every kShutdownRetryMs; once accepted, the exit sequence runs and the client ends.
void ShutdownRetryTick(ClientHost& host);

// Asks the operating system to shut down once: mode 1 normal, mode 2 forced. True when
// accepted.
bool ExitWindowsNow(platform::SystemShutdown& shutdown, int mode);

// One tick of an armed switch-off control request: counts the tick; after the third send
// it gives the request up (code 16) and starts the shutdown. True when the request is to
// be sent now (the caller writes the permit byte and sends when the address is known).
bool ControlRequestTick(ClientHost& host, CUPSConfig& entry, int index);
// The server's answer to the control request: the shutdown starts at once.
void OnControlReply(ClientHost& host, CUPSConfig& entry);

}  // namespace trvx
