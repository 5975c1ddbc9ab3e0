/*
 * Maps the fields of one status reply to a single state code: the countdown is tested first, then
 * missing fields, then the status value.
 */
#include "common/monitor_state.h"

#include "common/ups_status_record.h"

namespace trvx {

uint8_t DeriveMonitorState(int status, int batteryLow, int64_t switchOffCountdown,
                           bool switchOffRequested, uint8_t previous) {
  // Zero counts as running, so a countdown of 0 wins even when the status is -1.
  if (!switchOffRequested && switchOffCountdown >= 0) return kStateSwitchingOff;
  if (status == -1 || batteryLow == -1) return kStateNoComm;
  switch (status) {
    case 0:
      return kStateNormal;
    case 1:
      return batteryLow > 0 ? kStateBatteryLow : kStateOnBattery;
    case 2:
      return kStateBypass;
    case 3:
      return kStateReducing;
    case 4:
      return kStateBoosting;
    case 5:
      return kStateOff;
    default:
      return previous;
  }
}

}  // namespace trvx
