#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/wake_event.h"

namespace trvx {

// Service states as the client reports them.
enum class ServiceStateCode : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// The process's service status block. Reports go to the service manager through its
// notify socket (READY=1, STOPPING=1, STATUS=..., EXTEND_TIMEOUT_USEC for the wait hint).
// Both the main thread and the control thread report, so the block is locked.
class ServiceStatusReporter {
 public:
  using NotifyFn = std::function<bool(const std::string&)>;
  struct Block {
    ServiceStateCode state = ServiceStateCode::kStopped;
    bool acceptsStop = false;
    uint32_t exitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHintMs = 0;
  };

  // An empty `notify` sends to the real service manager.
  explicit ServiceStatusReporter(NotifyFn notify = {});

  bool ReportStatus(ServiceStateCode state, uint32_t exitCode, uint32_t waitHintMs);
  // Reports the current state again with exit code 0 and no wait hint.
  bool ReportCurrent();
  Block Current() const;

  // The notify message for a block.
  static std::string NotifyText(const Block& block);

 private:
  bool SendLocked();

  mutable std::mutex mutex_;
  Block block_;
  uint32_t counter_ = 1;
  NotifyFn notify_;
};

// Hand-over between the control thread and the main window: the window announces that it
// can be stopped, the control thread asks it to stop.
class ServiceLink {
 public:
  // Main thread, once its start-up has got far enough. `stop` posts the stop to the window
  // and may be called from any thread. A stop that arrived earlier is delivered now.
  void WindowStarted(std::function<void()> stop);
  // Control thread: waits up to `wait` for the window, then asks it to stop. When the window
  // is not up in time the request is kept and delivered as soon as it is (a service
  // manager sends its stop only once and kills the process later).
  // Returns whether the window was up within the wait.
  bool RequestStop(std::chrono::milliseconds wait);
  // Main thread, when the window is going away: later stops are no longer delivered.
  void WindowEnded();
  bool Started() const;
  bool StopRequested() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopPending_ = false;
  bool stopDelivered_ = false;
  std::function<void()> stop_;
};

// Control codes the handler understands.
enum class ServiceControl { kStop, kInterrogate };

// The control handler: a stop reports "stop pending" with a 3 s hint and hands the stop
// to the window; any other code reports the current state again.
void HandleServiceControl(ServiceControl control, ServiceStatusReporter& reporter,
                          ServiceLink& link,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and every thread it starts later;
// call first thing in main so no other thread receives them.
void BlockControlSignals();

// Turns the blocked signals into control codes on a thread of its own (the counterpart of
// the service manager's dispatcher thread): SIGTERM and SIGINT stop, SIGHUP interrogates.
// Nothing runs inside a signal handler.
class ServiceControlThread {
 public:
  explicit ServiceControlThread(std::function<void(ServiceControl)> handler);
  ~ServiceControlThread();
  ServiceControlThread(const ServiceControlThread&) = delete;
  ServiceControlThread& operator=(const ServiceControlThread&) = delete;

 private:
  void Run();

  std::function<void(ServiceControl)> handler_;
  int signalFd_ = -1;
  platform::WakeEvent quit_;
  std::thread thread_;
};

}  // namespace trvx
