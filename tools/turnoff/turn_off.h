#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <sys/types.h>

#include "server/link/serial_port.h"

namespace trvx::turnoff {

// The last step of a shutdown, as systemd names it to its system-shutdown hooks.
enum class Stage { kPowerOff, kHalt, kReboot, kKexec, kUnknown };
Stage ParseStage(const std::string& verb);

// The content of TurnOff.flg: "<port><language>", decimal digits, the last one the language.
struct TurnOffFlag {
  uint32_t port = 0;
  uint32_t language = 0;  // 0 Polish, 1 English
};
std::optional<TurnOffFlag> ParseTurnOffFlag(const std::string& content);

// How long the switch-off signal is held. Signal-line UPSes act on a level held for a few
// seconds; the server's own timed switch-off holds it for nine.
inline constexpr std::chrono::milliseconds kSignalHold{10000};

struct TurnOffOptions {
  std::string folder;                 // where the server keeps TurnOff.flg and TurnOff.boot
  std::optional<std::string> bootId;  // this start's boot identifier
  std::optional<uint64_t> sinceBoot;  // seconds since this start
  // A flag is good for the shutdown it was made for only: its record must be this young.
  uint64_t maxAge = 30 * 60;
  // Who alone may have written the flag, its record and their folder: root, whose server
  // wrote them (tests use their own user).
  uid_t trustedOwner = 0;
  uint32_t fallbackLanguage = 0;  // for messages before the flag is read
  SerialOpener opener;            // empty: the port map of the registry store
  std::chrono::milliseconds hold = kSignalHold;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
  std::ostream* log = nullptr;                           // messages; none when null
};

enum class Outcome {
  kNotAsked,      // a reboot or kexec, or no flag: nothing to do
  kStaleFlag,     // the flag is not from the shutdown that is ending
  kUntrusted,     // the flag, its record or their folder could be another user's work
  kBadFlag,       // the flag cannot be read or understood
  kNoPort,        // the port cannot be opened
  kSignalFailed,  // the lines cannot be set
  kSignalGiven,   // the signal was held, and the lines restored since the power is still on
};

// Gives the switch-off signal (RTS on, DTR off) on the port the flag names, when the stage
// powers the machine off or halts it and the flag belongs to this start; then, if this
// program still runs, restores the normal levels (RTS off, DTR on).
Outcome RunTurnOff(Stage stage, const TurnOffOptions& options);
// 0 when nothing had to be done or the signal was given; 1 when a wanted switch-off failed.
int ExitCode(Outcome outcome);

}  // namespace trvx::turnoff
