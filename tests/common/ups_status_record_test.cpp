/*
 * Checks the status record and the helpers that interpret it. The tests establish which values
 * stand for "unknown" after Reset, run the same inputs through the polling and the simulation
 * derivation of the state, and write and read the fixed-width text fields.
 */
#include "common/ups_status_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace trvx {
namespace {

TEST(UPSStatusRecord, ResetEmptiesEveryField) {
  UPSStatusRecord r;
  // The fill pattern differs from the values expected below, so a field that Reset skipped would
  // show up.
  std::memset(static_cast<void*>(&r), 0x11, sizeof r);
  r.Reset();
  EXPECT_EQ(r.bCommOK, 0u);
  EXPECT_EQ(r.bCanAutoRestart + r.bCanSwitchOff + r.bHasManufacturer + r.bHasModel + r.bHasVersion,
            0);
  for (char c : r.szManufacturer) EXPECT_EQ(static_cast<unsigned char>(c), 0xFF);
  for (char c : r.szModel) EXPECT_EQ(static_cast<unsigned char>(c), 0xFF);
  for (char c : r.szVersion) EXPECT_EQ(static_cast<unsigned char>(c), 0xFF);
  EXPECT_EQ(r.nStatus, 0xFF);
  EXPECT_EQ(r.nBatteryCondition, -1);
  EXPECT_EQ(r.nBatteryLow, -1);
  EXPECT_EQ(r.wInputVoltage, -1);
  EXPECT_EQ(r.wOutputVoltage, -1);
  EXPECT_EQ(r.dwOutputPower, -1);
  EXPECT_EQ(r.dwAutonomy, -1);
  EXPECT_EQ(r.wDiagnostic, 0xFFFF);
  EXPECT_EQ(DeriveState(r), kStateNoComm);
}

// Both derivations over the same inputs: polling thread and simulation mode.
TEST(UPSStatusRecord, StateDerivations) {
  // The two derivations differ on purpose. With status 3 and low 0, polling reports kStateReducing
  // while simulation reports kStateOnBattery; with status 1 and low -1, polling gives kStateNoComm
  // but simulation treats the nonzero flag as a low battery.
  struct {
    uint32_t comm;
    uint8_t status;
    int8_t low;
    uint8_t polled;
    uint8_t simulated;
  } cases[] = {
      {1, 0, 0, kStateNormal, kStateNormal},
      {1, 1, 0, kStateOnBattery, kStateOnBattery},
      {1, 1, 1, kStateBatteryLow, kStateBatteryLow},
      {1, 1, -1, kStateNoComm, kStateBatteryLow},  // battery flag undetermined
      {1, 2, 0, kStateBypass, kStateOnBattery},    // bypass is never "battery low"
      {1, 2, 1, kStateBypass, kStateBatteryLow},
      {1, 3, 0, kStateReducing, kStateOnBattery},
      {1, 4, 0, kStateBoosting, kStateOnBattery},
      {1, 5, 0, kStateOff, kStateOff},
      {1, 0xFF, 0, kStateNoComm, kStateOnBattery},
      {0, 0, 0, kStateNoComm, kStateNoComm},
      {0, 1, 1, kStateNoComm, kStateNoComm},
  };
  for (const auto& c : cases) {
    UPSStatusRecord r;
    r.bCommOK = c.comm;
    r.nStatus = c.status;
    r.nBatteryLow = c.low;
    EXPECT_EQ(DeriveState(r), c.polled)
        << "comm " << c.comm << " status " << int(c.status) << " low " << int(c.low);
    EXPECT_EQ(DeriveSimulationState(r), c.simulated)
        << "comm " << c.comm << " status " << int(c.status) << " low " << int(c.low);
  }
}

TEST(UPSStatusRecord, FieldTexts) {
  UPSStatusRecord r;
  SetFieldText(r.szManufacturer, std::string("ACME\x01\tX"));
  // The control byte and the tab each become a space, giving 7 characters; 25 spaces of padding
  // fill the field to 32.
  EXPECT_EQ(FieldText(r.szManufacturer), std::string("ACME  X") + std::string(25, ' '));
  // A text filling the whole field has no terminator; readers stop at the field's end.
  std::memset(r.szModel, 'M', sizeof r.szModel);
  EXPECT_EQ(FieldText(r.szModel), std::string(64, 'M'));
  r.szVersion[0] = 'V';
  // Reading ends at this terminator, whatever the bytes after it hold.
  r.szVersion[1] = '\0';
  EXPECT_EQ(FieldText(r.szVersion), "V");
}

}  // namespace
}  // namespace trvx
