#include "server/link/polling_thread.h"

#include <chrono>
#include <system_error>

#include "server/link/ups_caret_driver.h"
#include "server/link/ups_esc_driver.h"
#include "server/link/ups_line_driver.h"
#include "server/link/ups_nut_driver.h"
#include "server/link/ups_q1_driver.h"

namespace trvx {

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

void SleepMs(int64_t ms) { std::this_thread::sleep_for(Ms(ms)); }

// Probing order: the caret protocol first, the bare signal lines last, since they answer to
// anything that loops DTR back to DCD.
using MakeDriver = std::unique_ptr<CUPSDriver> (*)(CUPSShared&, const LinkOptions&);
template <class D>
std::unique_ptr<CUPSDriver> Make(CUPSShared& shared, const LinkOptions& options) {
  return std::make_unique<D>(shared, options);
}
constexpr MakeDriver kProbeOrder[] = {Make<CUPSCaretDriver>, Make<CUPSQ1Driver>,
                                      Make<CUPSEscDriver>, Make<CUPSLineDriver>};

}  // namespace

CPollingThread::CPollingThread(LinkOptions options) : options_(std::move(options)) {}

CPollingThread::~CPollingThread() { Stop(); }

bool CPollingThread::Start(CUPSShared& shared, UpsStateReceiver* receiver, int32_t port,
                           uint32_t language) {
  if (shared_) return false;  // one thread per object
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.receiver = receiver;
    shared.nPort = port;
    shared.dwLanguage = language;
    shared.record.bCommOK = 0;
    shared.nThreadState = kThreadNotRunning;
    shared.SetCommandLocked(kCmdNone);
    shared.bCommandPending = 0;
  }
  shared_ = &shared;
  try {
    thread_ = std::thread(&CPollingThread::Body, this);
  } catch (const std::system_error&) {
    shared_ = nullptr;
    return false;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      if (shared.nThreadState != kThreadNotRunning) {
        shared.nThreadState = kThreadAcknowledged;
        return true;
      }
    }
    SleepMs(10);
  }
}

void CPollingThread::Stop() {
  if (!shared_) return;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->SetCommandLocked(kCmdStop);
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      if (shared_->nThreadState <= kThreadNotRunning) break;
    }
    SleepMs(10);
  }
  if (thread_.joinable()) thread_.join();
  shared_ = nullptr;
}

uint32_t CPollingThread::Submit(uint8_t code, int32_t argument) {
  if (!Post(code, argument)) return 0;
  for (;;) {
    if (std::optional<uint32_t> result = Result()) return *result;
    SleepMs(10);
  }
}

bool CPollingThread::Post(uint8_t code, int32_t argument) {
  if (!shared_) return false;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->record.bCommOK == 0 || shared_->bCommandPending != 0) return false;
  shared_->bCommandPending = 1;
  shared_->lCommandArg = argument;
  shared_->SetCommandLocked(code);
  shared_->dwCommandResult = 0;
  return true;
}

std::optional<uint32_t> CPollingThread::Result() {
  if (!shared_) return 0;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->bCommandPending == 0) return shared_->dwCommandResult;
  // Never wait on a thread that has gone.
  if (shared_->nThreadState <= kThreadNotRunning) {
    shared_->bCommandPending = 0;
    shared_->SetCommandLocked(kCmdNone);
    return 0;
  }
  return std::nullopt;
}

int32_t CPollingThread::ConfiguredPort() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->nPort;
}

uint8_t CPollingThread::ReadCommand() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->nCommand;
}

void CPollingThread::Post(uint8_t state) {
  UpsStateReceiver* receiver;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    receiver = shared_->receiver;
  }
  if (receiver) receiver->OnUpsState(state);
}

void CPollingThread::Body() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->nThreadState = kThreadWaiting;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      if (shared_->nThreadState != kThreadWaiting) break;
    }
    SleepMs(1);
  }
  const int64_t reopenPause =
      options_.reopenPause.count() > 100 ? options_.reopenPause.count() : 100;
  for (;;) {
    // A port mapped to "nut:UPS@HOST" reads a UPS through a NUT server; no serial probing.
    if (auto target = NutTargetForPort(ConfiguredPort(), options_.registryPath)) {
      CUPSNutDriver driver(*shared_, options_, *target);
      if (Run(driver) == RunEnd::kStop) break;
      Post(kStateNoComm);
      driver.PauseBeforeRetry();
      continue;
    }
    bool done = false, opened = false, lost = false;
    for (MakeDriver make : kProbeOrder) {
      std::unique_ptr<CUPSDriver> driver = make(*shared_, options_);
      const RunEnd end = Run(*driver);
      driver.reset();
      done = end == RunEnd::kStop;
      opened = opened || end != RunEnd::kNoPort;
      // A device that came back may have been swapped: every kind is asked again, in order.
      lost = end == RunEnd::kLost;
      if (done || lost) break;
    }
    if (done) break;
    Post(kStateNoComm);
    // A port that opens but where nobody answers is probed again at once; a device that is
    // missing or has just gone is looked for again every few seconds.
    if (PauseUnlessStopped(opened && !lost ? 100 : reopenPause)) break;
  }
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->nThreadState = kThreadNotRunning;
}

bool CPollingThread::PauseUnlessStopped(int64_t ms) {
  const SteadyClock::time_point end = SteadyClock::now() + Ms(ms);
  for (;;) {
    const int64_t left = std::chrono::duration_cast<Ms>(end - SteadyClock::now()).count();
    if (left <= 0) return ReadCommand() == kCmdStop;
    const uint8_t code = WaitForCommand(left);
    if (code == kCmdStop) return true;
    // Any other command waits for the next run; the pause goes on without spinning on it.
    if (code != kCmdNone) SleepMs(left < 100 ? left : 100);
  }
}

uint8_t CPollingThread::WaitForCommand(int64_t ms) {
  shared_->wake.Wait(static_cast<int>(ms));
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Raised only with a code set; lowered here as well, so a wait never turns into a spin.
  if (shared_->nCommand == kCmdNone) shared_->wake.Lower();
  return shared_->nCommand;
}

void CPollingThread::Lose(CUPSDriver& driver) {
  driver.bComm = 0;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->record.bCommOK = 0;
  // Without communication Submit posts nothing more; one posted before has no UPS to go to.
  if (shared_->nCommand != kCmdNone && shared_->nCommand != kCmdStop) {
    shared_->SetCommandLocked(kCmdNone);
    shared_->dwCommandResult = 0;
    shared_->bCommandPending = 0;
  }
}

CPollingThread::RunEnd CPollingThread::Run(CUPSDriver& driver) {
  uint8_t noted;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    noted = shared_->nCommand;
    shared_->record.Reset();
  }
  driver.bComm = 0;
  driver.nLastState = kStateUnknown;
  driver.nBatteryLow = -1;
  driver.nStatus = kStatusUnknown;

  // Without communication Submit refuses everything, so a code here can only be a stop.
  if (!driver.Open()) return ReadCommand() != kCmdNone ? RunEnd::kStop : RunEnd::kNoPort;
  if (!driver.Identify() || !driver.Poll()) {
    driver.Close();
    return ReadCommand() != kCmdNone ? RunEnd::kStop : RunEnd::kNotFound;
  }
  driver.bComm = 1;
  SetCommOK(true);
  ReportState(driver);

  SteadyClock::time_point t0 = SteadyClock::now();
  if (noted == kCmdStop) {
    driver.Close();
    return RunEnd::kStop;
  }
  const int64_t period = options_.pollPeriod.count() > 0 ? options_.pollPeriod.count() : 1000;
  for (;;) {
    bool ok = driver.Poll();
    if (!ok && driver.Port().HungUp()) {
      // The device has gone (an adapter pulled, the line hung up): this handle will never
      // read another byte. The port is closed and the same device opened again.
      Lose(driver);
      ReportState(driver);
      driver.Close();
      return RunEnd::kLost;
    }
    uint8_t code = ReadCommand();
    if (ok && driver.bComm == 0) {
      driver.bComm = 1;
      SetCommOK(true);
    } else if (!ok && code == kCmdNone && driver.bComm != 0) {
      // A poll cut short by a posted command says nothing about the UPS.
      driver.bComm = 0;
      SetCommOK(false);
    }
    if (code == kCmdStop) break;
    ReportState(driver);
    if (code != kCmdNone) Execute(driver, code);

    // The rest of the second asleep, woken only by a command, which is carried out at once.
    bool stop = false;
    for (;;) {
      int64_t elapsed = std::chrono::duration_cast<Ms>(SteadyClock::now() - t0).count();
      if (elapsed >= period) break;
      code = WaitForCommand(period - elapsed);
      if (code == kCmdStop) {
        stop = true;
        break;
      }
      if (code != kCmdNone) Execute(driver, code);
    }
    if (stop || ReadCommand() == kCmdStop) break;
    t0 = SteadyClock::now();
  }
  driver.Close();
  return RunEnd::kStop;
}

void CPollingThread::SetCommOK(bool ok) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->record.bCommOK = ok ? 1 : 0;
}

void CPollingThread::ReportState(CUPSDriver& driver) {
  uint8_t state = DeriveState(driver.nStatus, driver.nBatteryLow, driver.bComm != 0);
  if (state == driver.nLastState) return;
  driver.nLastState = state;
  Post(state);
}

void CPollingThread::Execute(CUPSDriver& driver, uint8_t code) {
  driver.Port().Purge();
  {
    // Cleared first, so the operation's own reply loops are not cut short by it.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->SetCommandLocked(kCmdNone);
  }
  bool ok = false;
  switch (code) {
    case kCmdAutoRestartOn:
      ok = driver.SetAutoRestart(true);
      break;
    case kCmdAutoRestartOff:
      ok = driver.SetAutoRestart(false);
      break;
    case kCmdSwitchOffRestart:
      ok = driver.SwitchOff(true);
      break;
    case kCmdSwitchOff:
      ok = driver.SwitchOff(false);
      break;
    case kCmdSwitchOffAndRestart:
      ok = driver.SwitchOffAndRestart();
      break;
    default:
      break;
  }
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->bCommandPending = 0;
  shared_->dwCommandResult = ok ? 1 : 0;
}

}  // namespace trvx
