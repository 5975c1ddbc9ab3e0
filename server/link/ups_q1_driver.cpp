/*
 * Speaks a text protocol over the serial port and copies the parsed answers into the shared status
 * record. Identify keeps the rated values it receives, and Poll hands them to the parser with each
 * status frame; until an identification succeeds they are -1. Port traffic comes before the
 * record's mutex is taken, so the lock covers only the copying of fields. The switch-off commands
 * write to the port directly and wait for no reply.
 */
#include "server/link/ups_q1_driver.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace trvx {

bool CUPSQ1Driver::Open() {
  if (!OpenConfiguredPort(q1::kSettings)) return false;
  port_.SetLines(false, true);
  return true;
}

void CUPSQ1Driver::Close() { CloseWithNormalLines(); }

bool CUPSQ1Driver::Transaction(const std::string& command, std::string& answer) {
  q1::FrameCollector collector(q1::LeadFor(command));
  // The filter drops a frame equal to the command, which is the line's echo, as well as frames
  // that do not fit the question. On failure the caller's answer stays untouched.
  bool ok = ExchangeFrames(
      command, q1::kReplyTimeoutMs, q1::kAttempts, collector,
      [&](std::string_view f) { return f != command && q1::FitsAnswer(command, f); });
  if (ok) answer = collector.Frame();
  return ok;
}

bool CUPSQ1Driver::Identify() {
  std::string answer;
  q1::Identity id;
  if (!Transaction("I\r", answer) || !q1::ParseIdentity(answer, id)) return false;
  ratedCurrent_ = id.ratedCurrent;
  ratedPower_ = id.ratedPower;
  cells_ = id.cells;

  std::lock_guard<std::mutex> lock(shared_.mutex);
  UPSStatusRecord& r = shared_.record;
  r.bCanAutoRestart = 0;
  r.bCanSwitchOff = 1;
  r.bHasManufacturer = 1;
  r.bHasModel = 1;
  r.bHasVersion = 1;
  SetFieldText(r.szManufacturer, id.manufacturer);
  SetFieldText(r.szModel, id.model);
  SetFieldText(r.szVersion, id.version);
  return true;
}

bool CUPSQ1Driver::Poll() {
  std::string answer;
  q1::Measurements m;
  if (!Transaction("Q1\r", answer) ||
      !q1::ParseStatus(answer, ratedCurrent_, ratedPower_, cells_, m))
    return false;
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    UPSStatusRecord& r = shared_.record;
    r.nBatteryLow = m.batteryLow;
    r.wBatteryVoltage = static_cast<int16_t>(m.batteryVoltage);
    r.wInputVoltage = static_cast<int16_t>(m.inputVoltage);
    r.wOutputCurrent = static_cast<int16_t>(m.outputCurrent);
    r.wLoad = static_cast<int16_t>(m.load);
    r.dwOutputPower = m.outputPower;
    r.nStatus = m.status;
    r.wOutputVoltage = static_cast<int16_t>(m.outputVoltage);
  }
  // The inner block has ended, so the mutex is already released when this runs.
  StoreStatus(m.status, m.batteryLow);
  return true;
}

bool CUPSQ1Driver::SetAutoRestart(bool on) { return AcceptOnlyOff(on); }

bool CUPSQ1Driver::SwitchOff(bool autoRestart) {
  // A refusal ends the call before a byte is sent.
  if (!SetAutoRestart(autoRestart)) return false;
  // No answer comes back, so the command is repeated to ride out a lost byte.
  // Success means at least one copy left the port; none is answered.
  bool sent = false;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(q1::kSwitchOffRepeatMs));
    // Write stands first in the expression, so an earlier success cannot short-circuit the
    // repeats.
    sent = port_.Write("S01\r") || sent;
  }
  return sent;
}

bool CUPSQ1Driver::SwitchOffAndRestart() {
  // Whole minutes, rounded down: 150 seconds gives 2 and sends "S01R0002", while 59 gives 0 and is
  // refused. The upper limit keeps the number within the four digits of the command.
  const int32_t minutes = CommandArgument() / 60;
  if (minutes < 1 || minutes > 9999) return false;
  char command[16];
  std::snprintf(command, sizeof command, "S01R%04d\r", static_cast<int>(minutes));
  return port_.Write(command);
}

}  // namespace trvx
