// The session's state frame byte for byte: windows of an older build read it.
#include <gtest/gtest.h>

#include <string>

#include "client/core/session_protocol.h"

namespace trvx {
namespace {

session::EntryState SampleEntry() {
  session::EntryState e;
  e.id = 0x01020304;
  e.state = 2;
  e.event = -1;
  e.poll = 1;
  e.local = 1;
  e.request = 3;
  e.noReply = 5;
  e.ipAddress = "1.2";
  e.location = "L";
  e.manufacturer = "M";
  e.model = "";
  e.version = "V";
  e.canAutoRestart = 1;
  e.canSwitchOff = 0;
  e.switchOffRequested = 1;
  e.readings.nBatteryCondition = 2;
  e.readings.nBatteryLow = -1;
  e.readings.nStatus = 1;
  e.readings.wBatteryVoltage = 0x0102;
  e.readings.wInputVoltage = -2;
  e.readings.wOutputCurrent = 0x0304;
  e.readings.wLoad = 45;
  e.readings.wOutputVoltage = 0x0506;
  e.readings.wDiagnostic = 0x0080;
  e.readings.dwOutputPower = 0x0708090A;
  e.readings.dwAutonomy = -1;
  e.shutdownLeft = -3;
  e.readings.lSwitchOffCountdown = 59;
  e.ratedBattVolt = 240;
  e.ratedCurrent = 0x10;
  e.ratedPower = 0x11121314;
  e.keyed = 1;
  return e;
}

TEST(SessionFrame, StateFrameKeepsItsBytes) {
  session::State s;
  s.alarm = true;
  s.entries.push_back(SampleEntry());
  const std::string frame = session::Encode(s);
  const unsigned char expected[] = {
      // length, type, alarm, entry count
      0x4D, 0, 0, 0, static_cast<unsigned char>(session::Type::kState), 1, 1, 0, 0, 0,
      // id, state, event, poll, local, request, noReply
      0x04, 0x03, 0x02, 0x01, 2, 0xFF, 1, 1, 3, 5, 0, 0, 0,
      // ipAddress, location, manufacturer, model, version
      3, '1', '.', '2', 1, 'L', 1, 'M', 0, 1, 'V',
      // canAutoRestart, canSwitchOff, switchOffRequested
      1, 0, 1,
      // nBatteryCondition, nBatteryLow, nStatus
      2, 0xFF, 1,
      // wBatteryVoltage, wInputVoltage, wOutputCurrent, wLoad, wOutputVoltage, wDiagnostic
      0x02, 0x01, 0xFE, 0xFF, 0x04, 0x03, 45, 0, 0x06, 0x05, 0x80, 0,
      // dwOutputPower, dwAutonomy, shutdown left, lSwitchOffCountdown
      0x0A, 0x09, 0x08, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 59, 0, 0, 0,
      // the three ratings
      240, 0, 0, 0, 0x10, 0, 0, 0, 0x14, 0x13, 0x12, 0x11,
      // signed
      1};
  EXPECT_EQ(frame, std::string(reinterpret_cast<const char*>(expected), sizeof expected));

  session::State back;
  ASSERT_TRUE(session::Decode(std::string_view(frame).substr(session::kHeaderSize + 1), back));
  EXPECT_TRUE(back.alarm);
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0], SampleEntry());
}

}  // namespace
}  // namespace trvx
