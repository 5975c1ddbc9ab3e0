#pragma once

#include <string>

#include "server/link/ups_driver.h"

namespace trvx {

// Name of the switch-off flag file read by the program that runs after the shutdown.
inline constexpr const char* kTurnOffFlagName = "TurnOff.flg";
// Path of the flag file in `dir`: "./TurnOff.flg" for an empty folder.
std::string TurnOffFlagPath(const std::string& dir);
// The folder the server keeps it in: sUpsServerPath of the product key, else "".
std::string TurnOffFlagDir();
// The flag carries no date, and a switch-off that did not happen (a reboot instead of a
// poweroff) leaves it behind. Beside it the server records the boot identifier of the start
// that wrote it, so the switch-off program acts only on a flag of the start that is ending.
inline constexpr const char* kTurnOffBootName = "TurnOff.boot";
std::string TurnOffBootPath(const std::string& dir);
// Writes "<port><language>" (language above 1 written as 0), no line end, and then the boot
// record. False when either cannot be written; a flag without its record is never acted on.
bool WriteTurnOffFlag(const std::string& dir, int32_t port, uint32_t language);

// A UPS without a data protocol: CTS reports mains, DCD the battery, and RTS on with DTR off
// switches it off. DCD follows DTR through the interface cable, which is how it is recognised.
class CUPSLineDriver final : public CUPSDriver {
 public:
  static constexpr const char* kSettings = "baud=1200 parity=N data=8 stop=1";

  CUPSLineDriver(CUPSShared& shared, const LinkOptions& options) : CUPSDriver(shared, options) {}
  ~CUPSLineDriver() override = default;

  bool Open() override;
  void Close() override;
  bool Identify() override;
  bool Poll() override;
  bool SetAutoRestart(bool on) override;
  bool SwitchOff(bool autoRestart) override;
  bool SwitchOffAndRestart() override;

  bool SignalActive() const { return signalActive_; }

 private:
  bool lastCts_ = false;
  bool lastDcd_ = false;
  bool signalActive_ = false;
};

}  // namespace trvx
