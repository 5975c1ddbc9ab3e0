/*
 * Speaks a request-and-reply serial protocol to a UPS: escape-led commands go out through
 * Transaction, and the parsed answers land in the shared status record. Identify has to succeed
 * before Poll, because the family and rating codes it keeps decide how later answers are decoded.
 * The record is locked only after the exchanges are over, since the reply loop takes the same
 * mutex to look for a posted command.
 */
#include "server/link/ups_esc_driver.h"

#include <cstdio>
#include <cstring>

namespace trvx {

bool CUPSEscDriver::Open() {
  if (!OpenConfiguredPort(esc::kSettings)) return false;
  port_.SetLines(false, true);
  return true;
}

void CUPSEscDriver::Close() { CloseWithNormalLines(); }

// Leaves `answer` untouched on failure. A command needs at least the escape and its letter, as the
// reply is matched against the command.
bool CUPSEscDriver::Transaction(const std::string& command, std::string& answer) {
  if (command.size() < 2) return false;
  esc::FrameCollector collector;
  bool ok = ExchangeFrames(command, esc::kReplyTimeoutMs, esc::kAttempts, collector,
                           [&](std::string_view f) { return esc::FitsAnswer(command, f); });
  if (ok) answer = collector.Frame();
  return ok;
}

bool CUPSEscDriver::Identify() {
  std::string status, versionAnswer, version;
  uint8_t family = 0, rating = 0;
  if (!Transaction("\x1bS\r", status) || !esc::ParseIdentity(status, family, rating)) return false;
  std::string model = esc::ModelText(family, rating);
  if (!Transaction("\x1bW\r", versionAnswer) || !esc::ParseVersion(versionAnswer, version))
    return false;
  // Kept only once both answers have parsed, so a failed attempt changes neither these codes nor
  // the record.
  family_ = family;
  rating_ = rating;

  std::lock_guard<std::mutex> lock(shared_.mutex);
  UPSStatusRecord& r = shared_.record;
  // The protocol has no command for "start again when the mains return", so the option is
  // not offered to clients: a switch-off asking for it could only fail.
  r.bCanAutoRestart = 0;
  r.bCanSwitchOff = 1;
  r.bHasManufacturer = 0;
  r.bHasModel = 1;
  r.bHasVersion = 1;
  SetFieldText(r.szManufacturer, std::string());
  SetFieldText(r.szModel, model);
  if (model.size() < esc::kModelTextMax) r.szModel[model.size()] = '\0';
  SetFieldText(r.szVersion, version);
  return true;
}

bool CUPSEscDriver::Poll() {
  std::string measures, statusAnswer;
  esc::Measurements m;
  esc::Status s;
  if (!Transaction("\x1bV00\r", measures) ||
      !esc::ParseMeasurements(measures, esc::Rating(family_, rating_), m))
    return false;
  if (!Transaction("\x1bS\r", statusAnswer) || !esc::ParseStatus(statusAnswer, family_, s))
    return false;
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    UPSStatusRecord& r = shared_.record;
    r.nBatteryCondition = s.batteryCondition;
    r.nBatteryLow = s.batteryLow;
    r.wBatteryVoltage = static_cast<int16_t>(m.batteryVoltage);
    r.wInputVoltage = static_cast<int16_t>(m.inputVoltage);
    r.wOutputCurrent = static_cast<int16_t>(m.outputCurrent);
    r.wLoad = -1;
    r.dwOutputPower = m.outputPower;
    r.nStatus = s.status;
    r.wOutputVoltage = static_cast<int16_t>(m.outputVoltage);
    r.dwAutonomy = m.autonomy;
    r.wDiagnostic = s.diagnostic;
  }
  StoreStatus(s.status, s.batteryLow);
  return true;
}

bool CUPSEscDriver::SetAutoRestart(bool on) { return AcceptOnlyOff(on); }

bool CUPSEscDriver::SwitchOff(bool autoRestart) {
  // A request for automatic restart is refused here, before anything is sent.
  if (!SetAutoRestart(autoRestart)) return false;
  std::string answer;
  return Transaction("\x1bX01\r", answer);  // the UPS switches off one minute later
}

bool CUPSEscDriver::SwitchOffAndRestart() {
  // Whole minutes, rounded down: 150 gives 2 and sends O0002, while 59 gives 0 and is refused. The
  // upper limit keeps the number within its four digits.
  const int32_t minutes = CommandArgument() / 60;
  if (minutes < 1 || minutes > 9999) return false;
  char command[16];
  std::snprintf(command, sizeof command, "\x1bO%04d\r", static_cast<int>(minutes));
  std::string answer;
  // The second command goes out only after the UPS has answered the first.
  if (!Transaction(command, answer)) return false;
  return Transaction("\x1bP01\r", answer);
}

}  // namespace trvx
