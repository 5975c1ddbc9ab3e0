#include "server/link/ups_line_driver.h"

#include <cstdio>
#include <cstring>

#include "platform/boot_id.h"
#include "platform/file_util.h"
#include "platform/registry_store.h"

namespace trvx {

namespace {

std::string PathIn(const std::string& dir, const char* name) {
  if (dir.empty()) return std::string("./") + name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::string TurnOffFlagPath(const std::string& dir) { return PathIn(dir, kTurnOffFlagName); }

std::string TurnOffBootPath(const std::string& dir) { return PathIn(dir, kTurnOffBootName); }

std::string TurnOffFlagDir() {
  platform::RegistryStore store;
  std::optional<std::string> dir = store.GetString(platform::kProductKey, "sUpsServerPath");
  return dir ? *dir : std::string();
}

bool WriteTurnOffFlag(const std::string& dir, int32_t port, uint32_t language) {
  char content[32];
  std::snprintf(content, sizeof content, "%d%d", static_cast<int>(port),
                language > 1 ? 0 : static_cast<int>(language));
  // Written whole or not at all: the program that reads it runs after a shutdown. The record
  // comes second, so a flag is never paired with a record newer than itself.
  // The record holds the time too: the flag is good for this shutdown only.
  std::optional<std::string> boot = platform::CurrentBootRecord();
  return boot && platform::WriteFileAtomic(TurnOffFlagPath(dir), content, 0644) &&
         platform::WriteFileAtomic(TurnOffBootPath(dir), *boot, 0644);
}

bool CUPSLineDriver::Open() { return OpenConfiguredPort(kSettings); }

void CUPSLineDriver::Close() { CloseWithNormalLines(); }

bool CUPSLineDriver::Identify() {
  bool cts = false, dcd = false;
  if (!port_.SetLines(true, true) || !port_.GetLines(cts, dcd) || !dcd) {
    port_.SetLines(false, true);
    return false;
  }
  if (!port_.SetLines(true, false) || !port_.GetLines(cts, dcd)) {
    port_.SetLines(false, true);
    return false;
  }
  if (dcd) return false;  // DCD does not follow DTR: no interface cable here
  if (!signalActive_ && !port_.SetLines(false, true)) return false;
  lastCts_ = cts;
  lastDcd_ = dcd;

  std::lock_guard<std::mutex> lock(shared_.mutex);
  UPSStatusRecord& r = shared_.record;
  r.bCanAutoRestart = 0;
  r.bCanSwitchOff = 1;
  r.bHasManufacturer = 0;
  r.bHasModel = 0;
  r.bHasVersion = 0;
  ClearFieldText(r.szManufacturer, sizeof r.szManufacturer);
  ClearFieldText(r.szModel, sizeof r.szModel);
  ClearFieldText(r.szVersion, sizeof r.szVersion);
  return true;
}

bool CUPSLineDriver::Poll() {
  if (bComm == 0 && !Identify()) return false;
  if (signalActive_) {
    {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      shared_.record.nStatus = kStatusOff;
    }
    nStatus = kStatusOff;
    return true;
  }
  bool cts = false, dcd = false;
  if (!port_.GetLines(cts, dcd)) return false;
  // Both inputs dropping at once is a pulled cable, not a power event.
  if (lastCts_ && lastDcd_ && !cts && !dcd) return false;
  const uint8_t status = cts ? kStatusNormal : kStatusOnBattery;
  const int8_t low = dcd ? 0 : 1;
  lastCts_ = cts;
  lastDcd_ = dcd;
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.record.nStatus = status;
    shared_.record.nBatteryLow = low;
    shared_.record.wDiagnostic = 0x80;
  }
  StoreStatus(status, low);
  return true;
}

bool CUPSLineDriver::SetAutoRestart(bool on) { return AcceptOnlyOff(on); }

bool CUPSLineDriver::SwitchOff(bool autoRestart) {
  if (!SetAutoRestart(autoRestart)) return false;
  int32_t port;
  uint32_t language;
  int32_t argument;
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    port = shared_.nPort;
    language = shared_.dwLanguage;
    argument = shared_.lCommandArg;
  }
  switch (argument) {
    case kSwitchOffFlagFile:
      return WriteTurnOffFlag(options_.flagDir.empty() ? TurnOffFlagDir() : options_.flagDir, port,
                              language);
    case kSwitchOffByTimer:
      shared_.SetSwitchOffPending(true);
      return true;
    case kSwitchOffSignal:
      // Only a signal that reached the lines counts as given.
      if (!port_.SetLines(true, false)) return false;
      signalActive_ = true;
      return true;
    case kSwitchOffRelease: {
      bool restored = port_.SetLines(false, true);
      signalActive_ = false;
      shared_.SetSwitchOffPending(false);
      return restored;
    }
    default:
      return false;
  }
}

bool CUPSLineDriver::SwitchOffAndRestart() { return false; }

}  // namespace trvx
