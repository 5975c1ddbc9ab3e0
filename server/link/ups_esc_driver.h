#pragma once

#include <string>

#include "server/link/esc_protocol.h"
#include "server/link/ups_driver.h"

namespace trvx {

// The ESC protocol. The UPS names a family and a rating code instead of a model, so the model
// text and the output power come from the built-in family table.
class CUPSEscDriver final : public CUPSDriver {
 public:
  CUPSEscDriver(CUPSShared& shared, const LinkOptions& options) : CUPSDriver(shared, options) {}
  ~CUPSEscDriver() override = default;

  bool Open() override;
  void Close() override;
  bool Identify() override;
  bool Poll() override;
  bool SetAutoRestart(bool on) override;
  bool SwitchOff(bool autoRestart) override;
  bool SwitchOffAndRestart() override;

 private:
  // Sends a command; the answer is the first complete frame carrying the command's letter.
  bool Transaction(const std::string& command, std::string& answer);

  uint8_t family_ = 0;
  uint8_t rating_ = 0;
};

}  // namespace trvx
