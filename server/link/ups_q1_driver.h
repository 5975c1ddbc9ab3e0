#pragma once

#include <string>

#include "server/link/q1_protocol.h"
#include "server/link/ups_driver.h"

namespace trvx {

// The Q1 protocol. The UPS reports only the load in percent; for known models the rated
// values of the built-in table give output current, power and the battery voltage.
class CUPSQ1Driver final : public CUPSDriver {
 public:
  CUPSQ1Driver(CUPSShared& shared, const LinkOptions& options) : CUPSDriver(shared, options) {}
  ~CUPSQ1Driver() override = default;

  bool Open() override;
  void Close() override;
  bool Identify() override;
  bool Poll() override;
  bool SetAutoRestart(bool on) override;
  bool SwitchOff(bool autoRestart) override;
  bool SwitchOffAndRestart() override;

 private:
  // Sends a query; the answer is the first complete frame that is not the command's echo.
  bool Transaction(const std::string& command, std::string& answer);

  int16_t ratedCurrent_ = -1;
  int32_t ratedPower_ = -1;
  int16_t cells_ = -1;
};

}  // namespace trvx
