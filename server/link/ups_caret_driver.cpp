#include "server/link/ups_caret_driver.h"

#include <cstring>

namespace trvx {

bool CUPSCaretDriver::Open() {
  if (!OpenConfiguredPort(caret::kSettings)) return false;
  port_.SetLines(false, true);
  return true;
}

void CUPSCaretDriver::Close() { CloseWithNormalLines(); }

bool CUPSCaretDriver::Transaction(const std::string& command, std::string& frame,
                                  const std::function<bool(std::string_view)>& fits) {
  caret::FrameCollector collector;
  const bool setting = command.size() > 1 && command[1] == 'S';
  auto answers = [&](std::string_view f) {
    // A setting is answered by an acknowledgement. A data frame arriving then is the late
    // answer to a query abandoned for this command, and must not be read as a refusal.
    if (setting) return !caret::IsDataFrame(f);
    // A query: a refusal ends it; an acceptance can only answer an earlier setting.
    if (!caret::IsDataFrame(f)) return !caret::IsAccepted(f);
    return !fits || fits(f);
  };
  bool ok = ExchangeFrames(command, caret::kReplyTimeoutMs, caret::kAttempts, collector, answers);
  if (ok) frame = collector.Frame();
  return ok;
}

bool CUPSCaretDriver::Set(const std::string& command) {
  std::string frame;
  return Transaction(command, frame) && caret::IsAccepted(frame);
}

bool CUPSCaretDriver::ReadText(int item, const char* query, char* field, size_t size) {
  if (!items_.test(static_cast<size_t>(item))) {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    ClearFieldText(field, size);
    return true;
  }
  std::string frame;
  if (!Transaction(query, frame) || !caret::IsDataFrame(frame)) return false;
  const std::string text(caret::FrameData(frame, size));  // a longer text is cut to the field
  std::lock_guard<std::mutex> lock(shared_.mutex);
  SetFieldText(field, size, text);
  return true;
}

bool CUPSCaretDriver::Identify() {
  for (const char* list : {"^P003AP1", "^P003AP2"}) {
    std::string frame;
    if (!Transaction(list, frame, caret::FitsItemList) || !caret::ParseItemList(frame, items_))
      return false;
  }
  UPSStatusRecord& r = shared_.record;  // fields written below under the lock only
  if (!ReadText(caret::kItemManufacturer, "^P003MAN", r.szManufacturer, sizeof r.szManufacturer) ||
      !ReadText(caret::kItemModel, "^P003MOD", r.szModel, sizeof r.szModel) ||
      !ReadText(caret::kItemVersion, "^P003VER", r.szVersion, sizeof r.szVersion))
    return false;
  std::lock_guard<std::mutex> lock(shared_.mutex);
  r.bCanAutoRestart = items_.test(caret::kItemAutoRestart);
  r.bCanSwitchOff = items_.test(caret::kItemSwitchOffDelay);
  r.bHasManufacturer = items_.test(caret::kItemManufacturer);
  r.bHasModel = items_.test(caret::kItemModel);
  r.bHasVersion = items_.test(caret::kItemVersion);
  return true;
}

bool CUPSCaretDriver::Poll() {
  caret::Measurements m;
  for (const caret::StatusGroup& group : caret::kStatusGroups) {
    if (!caret::GroupDeclared(group, items_)) continue;
    std::string frame;
    auto fits = [&group](std::string_view f) { return caret::FitsStatusGroup(group, f); };
    if (!Transaction(group.query, frame, fits) || !caret::ParseStatusGroup(group, frame, items_, m))
      return false;
  }
  // The UPS reports in the record's units and status codes; values are cut to their width.
  const uint8_t status = static_cast<uint8_t>(m.status);
  const int8_t low = static_cast<int8_t>(m.batteryLow);
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    UPSStatusRecord& r = shared_.record;
    r.nBatteryCondition = static_cast<int8_t>(m.batteryCondition);
    r.nBatteryLow = low;
    r.wBatteryVoltage = static_cast<int16_t>(m.batteryVoltage);
    r.wInputVoltage = static_cast<int16_t>(m.inputVoltage);
    r.wOutputCurrent = static_cast<int16_t>(m.outputCurrent);
    r.wLoad = static_cast<int16_t>(m.load);
    r.dwOutputPower = m.outputPower;
    r.nStatus = status;
    r.wOutputVoltage = static_cast<int16_t>(m.outputVoltage);
  }
  StoreStatus(status, low);
  return true;
}

bool CUPSCaretDriver::SetAutoRestart(bool on) {
  if (!items_.test(caret::kItemAutoRestart)) return false;
  return Set(on ? "^S004ATR1" : "^S004ATR2");
}

bool CUPSCaretDriver::SwitchOff(bool autoRestart) {
  // A UPS without the restart setting can still be switched off when no restart is wanted.
  if (items_.test(caret::kItemAutoRestart) || autoRestart) {
    if (!SetAutoRestart(autoRestart)) return false;
  }
  if (items_.test(caret::kItemShutdownAction) && !Set("^S004SDA2")) return false;
  if (!items_.test(caret::kItemSwitchOffDelay)) return false;
  return Set(caret::SetCommand("PSD", 60));
}

bool CUPSCaretDriver::SwitchOffAndRestart() {
  // The start delay counts from the command, so it includes the minute before switch-off.
  // Any delay goes whose setting the length digits can frame; 64 bits keep the sum exact.
  const int64_t delay = CommandArgument();
  if (delay < 0) return false;
  const std::string startDelay = caret::SetCommand("STD", delay + 60);
  if (startDelay.empty()) return false;
  if (items_.test(caret::kItemAutoRestart) && !Set("^S004ATR2")) return false;
  if (items_.test(caret::kItemShutdownAction) && !Set("^S004SDA1")) return false;
  if (!items_.test(caret::kItemSwitchOffDelay) || !Set(caret::SetCommand("PSD", 60))) return false;
  if (!items_.test(caret::kItemStartDelay)) return false;
  return Set(startDelay);
}

}  // namespace trvx
