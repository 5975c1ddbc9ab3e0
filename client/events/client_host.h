#pragma once

#include <optional>
#include <string>

#include "client/events/warning_change.h"
#include "client/model/config_file.h"
#include "client/model/task_config.h"

namespace trvx {

namespace platform {
class Clock;
class SystemShutdown;
}  // namespace platform

// The scheduler's state in the main window (not stored).
struct SchedulerState {
  bool localUpsListed = false;
  bool taskInProgress = false;
  uint8_t nextAction = 0;  // 0: nothing due in the future
  int32_t nextRestartDelay = 0;
  TaskDateTime nextDue;
};

// A refused operating-system shutdown that is being tried again (not stored).
struct ShutdownRetry {
  bool pending = false;
  uint64_t nextTryMs = 0;     // monotonic clock
  uint64_t lastReportMs = 0;  // when a failure was last reported
  bool reported = false;
  uint32_t failures = 0;
  // The shutdown command is still running; its outcome is fetched on the next passes.
  bool running = false;
};

// What the executor, the shutdown sequence and the scheduler need from the main window.
// The monitor controller implements it; tests implement it over real files and a manual
// clock. Everything runs on the main thread.
class ClientHost {
 public:
  virtual ~ClientHost() = default;

  virtual const platform::Clock& Clock() const = 0;
  virtual UpsList& Entries() = 0;
  virtual TaskList& Tasks() = 0;
  virtual SchedulerState& Scheduler() = 0;

  // Writes one line to the events log; the main window's event list takes it too when
  // `index` is the entry shown there.
  virtual void WriteEvent(CUPSConfig& entry, int index, int state, int code,
                          const std::optional<std::string>& param = std::nullopt) = 0;
  // Creates the entry's warning window, which shows itself; it is stored in `pWarnWnd`.
  virtual void CreateWarning(CUPSConfig& entry, int index) = 0;
  // The entry's warning window showed again, or closed, or its event or next showing moved.
  virtual void WarningChanged(CUPSConfig& /*entry*/, WarningChange /*what*/) {}
  // Hands the mail of the entry's running event to the mail sender.
  virtual void SendMail(CUPSConfig& entry) = 0;
  // The "run" action: starts `program` and logs a failure to start it. Here at once; the
  // monitor controller starts it off the main thread, whose passes must not wait on it.
  virtual void StartProgram(CUPSConfig& entry, int index, const std::string& program);
  // Refreshes the readouts and panels when `index` is the entry shown (countdown).
  virtual void RefreshCountdown(CUPSConfig& entry, int index) = 0;
  // This computer's host name, empty when unknown.
  virtual std::string HostName() const = 0;

  // The operating-system shutdown (a recording double in tests).
  virtual platform::SystemShutdown& SystemShutdown() = 0;
  // The client's exit sequence; runs once.
  virtual void CloseMonitor() = 0;
  // Ends the main window's run with `code` (1 OK, 2 cancel).
  virtual void EndDialog(int code) = 0;
  // Process-wide once-flag of the shutdown sequence.
  virtual bool& ShutdownStarted() = 0;
  // The retries of a shutdown the operating system refused.
  virtual ShutdownRetry& PendingShutdown() = 0;

  // "Scheduler" menu entry and the like follow the local-UPS state.
  virtual void UpdateMenus() = 0;
};

inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

}  // namespace trvx
