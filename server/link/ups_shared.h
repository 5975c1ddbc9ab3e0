#pragma once

#include <cstdint>
#include <mutex>

#include "common/ups_status_record.h"
#include "platform/wake_event.h"

namespace trvx {

// Where the polling thread reports state changes. The server implements it with a queued call
// into its main thread; the call comes from the polling thread and must not block.
class UpsStateReceiver {
 public:
  virtual ~UpsStateReceiver() = default;
  virtual void OnUpsState(uint8_t state) = 0;
  // A switch-off now waits for the main window's timer (the signal-line interface); the
  // timer, which has nothing else to do outside simulation mode, runs again. From any thread.
  virtual void OnSwitchOffPending() {}
};

// Mailbox command codes.
enum UpsCommand : uint8_t {
  kCmdNone = 0,
  kCmdStop = 1,                 // stop the polling thread (posted without the pending flag)
  kCmdAutoRestartOn = 2,        // SetAutoRestart(true), argument -1
  kCmdAutoRestartOff = 3,       // SetAutoRestart(false), argument -1
  kCmdSwitchOffRestart = 4,     // SwitchOff(true), argument 1
  kCmdSwitchOff = 5,            // SwitchOff(false), argument below
  kCmdSwitchOffAndRestart = 6,  // SwitchOffAndRestart(), argument = restart delay in seconds
};

// Arguments of kCmdSwitchOff that the signal-line interface tells apart.
enum SwitchOffArg : int32_t {
  kSwitchOffFlagFile = 1,  // write TurnOff.flg for the program that runs after the shutdown
  kSwitchOffByTimer = 3,   // set bSwitchOffPending; the main window's timer gives the signal
  kSwitchOffSignal = 4,    // give the switch-off signal now (timer, 60th tick)
  kSwitchOffRelease = 5,   // release it again (timer, 69th tick)
};

// Polling-thread states.
enum PollingThreadState : int32_t {
  kThreadNotRunning = 0,
  kThreadWaiting = 1,       // started, waiting for the main window's acknowledgement
  kThreadAcknowledged = 2,  // probing and polling
};

// Everything the main thread and the polling thread share. Every member is read and written
// only with `mutex` held, and only for as long as fields are copied.
class CUPSShared {
 public:
  CUPSShared() = default;
  CUPSShared(const CUPSShared&) = delete;
  CUPSShared& operator=(const CUPSShared&) = delete;

  void Lock() { mutex.lock(); }
  void Unlock() { mutex.unlock(); }

  // A copy of the record taken under the lock.
  UPSStatusRecord Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return record;
  }
  // Reads and writes of the switch-off-pending flag under the lock.
  bool SwitchOffPending() const {
    std::lock_guard<std::mutex> lock(mutex);
    return bSwitchOffPending != 0;
  }
  void SetSwitchOffPending(bool on) {
    UpsStateReceiver* told;
    {
      std::lock_guard<std::mutex> lock(mutex);
      bSwitchOffPending = on ? 1 : 0;
      told = receiver;
    }
    if (on && told != nullptr) told->OnSwitchOffPending();
  }

  // Sets the mailbox's command code; `mutex` must be held. A code is posted with `wake`
  // raised, so the polling thread, which sleeps on it between polls and while it awaits an
  // answer, takes the command at once; clearing the code lowers it again.
  void SetCommandLocked(uint8_t code) {
    nCommand = code;
    if (code != 0) {
      wake.Raise();
    } else {
      wake.Lower();
    }
  }

  mutable std::mutex mutex;
  platform::WakeEvent wake;

  UpsStateReceiver* receiver = nullptr;  // target of the state reports
  int32_t nPort = -1;                    // configured port number; -1 until the thread starts
  uint32_t dwLanguage = 0;               // 0 Polish, 1 English (written into TurnOff.flg)
  int32_t nThreadState = kThreadNotRunning;
  uint32_t bCommandPending = 0;
  uint8_t nCommand = kCmdNone;
  int32_t lCommandArg = 0;
  uint32_t dwCommandResult = 0;
  uint32_t bSwitchOffPending = 0;  // signal-line switch-off waiting for the main window's timer
  UPSStatusRecord record;
};

}  // namespace trvx
