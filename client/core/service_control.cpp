/*
 * Tells the service manager the state of the process and carries stop requests to the main window.
 * ServiceControlThread takes the blocked signals off a descriptor and calls its handler with a
 * control code; HandleServiceControl turns a code into a status report and, for a stop, a request
 * on ServiceLink. The link's mutex and flags let the window and the stop arrive in either order,
 * and the stop is handed over at most once.
 */
#include "client/core/service_control.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/journal.h"
#include "platform/service_manager.h"

namespace trvx {

ServiceStatusReporter::ServiceStatusReporter(NotifyFn notify) : notify_(std::move(notify)) {
  if (!notify_) notify_ = [](const std::string& s) { return platform::ServiceNotifier::Notify(s); };
}

std::string ServiceStatusReporter::NotifyText(const Block& b) {
  // Widened to 64 bits before the multiplication: 3000 ms becomes 3000000, and from 4294968 ms on
  // the product would no longer fit 32 bits.
  const std::string hint =
      b.waitHintMs != 0
          ? "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(b.waitHintMs) * 1000)
          : std::string();
  switch (b.state) {
    case ServiceStateCode::kStartPending:
      return "STATUS=Starting" + hint;
    case ServiceStateCode::kRunning:
      return "READY=1\nSTATUS=Running";
    case ServiceStateCode::kStopPending:
      return "STOPPING=1\nSTATUS=Stopping" + hint;
    case ServiceStateCode::kStopped:
      break;
  }
  return "STATUS=Stopped";
}

// Changes the block and sends it under one lock, so messages leave in the order of the changes.
// The notify function must therefore not call back into the reporter, whose mutex is not
// recursive.
bool ServiceStatusReporter::ReportStatus(ServiceStateCode state, uint32_t exitCode,
                                         uint32_t waitHintMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  block_.acceptsStop = state != ServiceStateCode::kStartPending;
  block_.state = state;
  block_.exitCode = exitCode;
  block_.waitHintMs = waitHintMs;
  if (state == ServiceStateCode::kRunning || state == ServiceStateCode::kStopped) {
    block_.checkPoint = 0;
  } else {
    // The counter is never reset: a first start pending gets 1, running shows 0, and the next
    // pending report gets 2.
    block_.checkPoint = counter_++;
  }
  return SendLocked();
}

bool ServiceStatusReporter::ReportCurrent() {
  std::lock_guard<std::mutex> lock(mutex_);
  block_.exitCode = 0;
  block_.waitHintMs = 0;
  return SendLocked();
}

ServiceStatusReporter::Block ServiceStatusReporter::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return block_;
}

bool ServiceStatusReporter::SendLocked() { return notify_(NotifyText(block_)); }

void ServiceLink::WindowStarted(std::function<void()> stop) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = std::move(stop);
    started_ = true;
    // Delivered under the lock: `stop` only posts to the window, and WindowEnded cannot
    // free the window in between.
    if (stopPending_ && !stopDelivered_ && stop_) {
      stopDelivered_ = true;
      stop_();
    }
  }
  cv_.notify_all();
}

bool ServiceLink::RequestStop(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool inTime = cv_.wait_for(lock, wait, [this] { return started_; });
  // Set only after the wait: a window that starts during it sees no pending stop, and the stop is
  // delivered just below. After a timeout the flag stays for WindowStarted to act on.
  stopPending_ = true;
  if (started_ && !stopDelivered_ && stop_) {
    stopDelivered_ = true;
    stop_();
  }
  return inTime;
}

// Leaves started_ set, so a later RequestStop returns true without waiting but finds nothing to
// call.
void ServiceLink::WindowEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = nullptr;
}

bool ServiceLink::Started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

bool ServiceLink::StopRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopPending_;
}

void HandleServiceControl(ServiceControl control, ServiceStatusReporter& reporter,
                          ServiceLink& link, std::chrono::milliseconds wait) {
  if (control == ServiceControl::kStop) {
    // Reported first, since RequestStop may block for up to `wait`.
    reporter.ReportStatus(ServiceStateCode::kStopPending, 0, 3000);
    link.RequestStop(wait);
  } else {
    // SIGHUP: a service manager's reload or a closed terminal. The settings are changed
    // through the sessions, which the client applies and saves as they come, so there is
    // nothing to re-read; the client keeps protecting and says so in the journal.
    platform::JournalF(
        "TrvxC: SIGHUP received: the client keeps running; its settings are not "
        "re-read (they take effect when changed through a session)\n");
    reporter.ReportCurrent();
  }
}

namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockControlSignals() {
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ServiceControlThread::ServiceControlThread(std::function<void(ServiceControl)> handler)
    : handler_(std::move(handler)) {
  // Must come before the thread is created, which inherits this mask; a signal left unblocked
  // would be delivered the ordinary way instead of queueing on the descriptor.
  BlockControlSignals();
  // The blocked signals queue on a descriptor, read together with the quit event: the
  // thread sleeps until one of them is there, however long that takes.
  const sigset_t set = ControlSignals();
  signalFd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

ServiceControlThread::~ServiceControlThread() {
  // Wakes the thread out of its unlimited wait. The descriptor is closed only after the join,
  // because Run uses it until then.
  quit_.Raise();
  if (thread_.joinable()) thread_.join();
  if (signalFd_ >= 0) ::close(signalFd_);
}

void ServiceControlThread::Run() {
  for (;;) {
    platform::WaitReadableOrWoken(signalFd_, &quit_, -1);
    // Quit is tested before the read, so a signal still queued at shutdown is not handled.
    if (quit_.Wait(0)) return;
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    handler_(info.ssi_signo == SIGHUP ? ServiceControl::kInterrogate : ServiceControl::kStop);
  }
}

}  // namespace trvx
