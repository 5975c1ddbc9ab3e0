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

// The scheduler's state in the main window (not stored); read through ClientHost::Scheduler,
// changed only by its scheduler verbs.
struct SchedulerState {
  bool localUpsListed = false;
  bool taskInProgress = false;
  uint8_t nextAction = 0;  // 0: nothing due in the future
  int32_t nextRestartDelay = 0;
  TaskDateTime nextDue;
};

// A refused operating-system shutdown that is being tried again (not stored); read through
// ClientHost::PendingShutdown, changed only by its shutdown verbs.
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
// clock. Everything runs on the main thread. The scheduler's choice and the shutdown
// sequence's progress are kept here, the same for every host, and change only through the
// verbs below: whoever reads them cannot change them on the side.
class ClientHost {
 public:
  virtual ~ClientHost() = default;

  virtual const platform::Clock& Clock() const = 0;
  virtual UpsList& Entries() = 0;
  virtual TaskList& Tasks() = 0;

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

  // "Scheduler" menu entry and the like follow the local-UPS state.
  virtual void UpdateMenus() = 0;

  // --- the scheduler (scheduler.cpp)
  const SchedulerState& Scheduler() const { return scheduler_; }
  // Notes whether a local UPS is listed; true when that changed.
  bool NoteLocalUps(bool listed);
  // The task that comes due next: its action (1 switch-off, 2 switch-off and restart after
  // `restartDelay` s, which a plain switch-off leaves as it was) at `due`.
  void ScheduleTask(uint8_t action, const TaskDateTime& due, int32_t restartDelay);
  // Nothing comes due.
  void ClearSchedule() { scheduler_.nextAction = 0; }
  // The due task's switch-off request is armed, or it was answered or given up.
  void BeginTask() { scheduler_.taskInProgress = true; }
  void EndTask() { scheduler_.taskInProgress = false; }

  // --- the shutdown sequence (shutdown_sequence.cpp); it runs once per process
  // Marks the sequence begun; false when it had begun already.
  bool BeginShutdown();
  bool ShutdownInProgress() const { return shutdownStarted_; }
  // The retries of a shutdown the operating system refused.
  const ShutdownRetry& PendingShutdown() const { return shutdownRetry_; }
  // The operating system took the shutdown on: nothing is tried again.
  void ShutdownAccepted() { shutdownRetry_.pending = false; }
  // The shutdown command is still running (its outcome is fetched on the next passes), or not.
  void ShutdownRunning(bool running) { shutdownRetry_.running = running; }
  // The operating system refused at `nowMs`: the forced shutdown is tried again after
  // kShutdownRetryMs. True when the failure is to be reported (at most once per
  // kShutdownReportMs).
  bool ShutdownRefused(uint64_t nowMs);

 private:
  SchedulerState scheduler_;
  bool shutdownStarted_ = false;
  ShutdownRetry shutdownRetry_;
};

inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

}  // namespace trvx
