#pragma once

#include <cstdint>
#include <string>

namespace trvx {

class ClientHost;
class CUPSConfig;

// The action executor: turns state changes of a UPS entry into events and carries out
// each event's actions as their delays run out. All its state lives in the entry.

// Maps a new monitor state to an event and starts it. False when the state is unchanged.
bool OnStatusChange(ClientHost& host, CUPSConfig& entry, uint8_t status);
// Starts event `code` (0..10) for the entry, or stops every pending action (-1).
void StartEvent(ClientHost& host, CUPSConfig& entry, int code);
// One pass over the entry's pending actions; called once a second and after a change.
void RunActions(ClientHost& host, CUPSConfig& entry, int index);

// When the shutdown of the running event comes due (monotonic ms): its delay after the
// event started, but on battery never after the time the spell's first event set.
uint64_t ShutdownDueMs(const CUPSConfig& entry);
// Seconds left to that time, rounded up, never below 0.
int32_t ShutdownSecondsLeft(const CUPSConfig& entry, uint64_t nowMs);

// The "run" action: starts `program` without a shell in the folder before its last "/"
// (the current folder when it has none) and does not wait for it. `error` gets errno.
bool RunProgram(const std::string& program, int* error = nullptr);
// The command line logged when starting fails: the program inside double quotes.
std::string QuotedCommandLine(const std::string& program);
// The working folder of `program`: the part before its last "/", or empty.
std::string ProgramFolder(const std::string& program);

}  // namespace trvx
