#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <QObject>
#include <QSocketNotifier>

namespace trvx::platform {

// One call that may wait on the outside world (a resolver, a program's start, a command),
// run on a thread of its own so the caller's event loop never waits for it. The thread is
// never joined: neither the owner nor the program's end waits for a call that does not
// return, and a job dropped before its end finishes unseen. The owner learns of the end
// through a descriptor that turns readable (for a QSocketNotifier) or by polling, and takes
// the result on its own thread.
template <typename T>
class OffThread {
 public:
  explicit OffThread(std::function<T()> work) : shared_(std::make_shared<Shared>()) {
    shared_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    try {
      // The thread holds the shared state, so it outlives this object when it has to.
      std::thread([shared = shared_, work = std::move(work)] {
        T result = work();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = std::move(result);
        if (shared->fd >= 0) {
          const uint64_t one = 1;
          if (::write(shared->fd, &one, sizeof one) < 0) {
            // One write cannot overflow the counter; the result is there for polling anyway.
          }
        }
      }).detach();
    } catch (const std::system_error&) {
      started_ = false;
    }
  }
  OffThread(const OffThread&) = delete;
  OffThread& operator=(const OffThread&) = delete;

  // False when no thread could be started: there will be no result.
  bool Started() const { return started_; }
  // Readable once the call has returned; -1 when none could be made.
  int NotifyFd() const { return shared_->fd; }
  // The result once the call has returned; empty before.
  std::optional<T> Take() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->result;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<T> result;
    int fd = -1;
    ~Shared() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::shared_ptr<Shared> shared_;
  bool started_ = true;
};

// Calls `done` on `context`'s thread once `job` has returned; right away (from the event
// loop) when no descriptor could be made. Keep the notifier as long as the job.
template <typename T, typename F>
std::unique_ptr<QSocketNotifier> WhenDone(const OffThread<T>& job, QObject* context, F done) {
  if (job.NotifyFd() < 0) {
    QMetaObject::invokeMethod(context, std::move(done), Qt::QueuedConnection);
    return nullptr;
  }
  auto notifier = std::make_unique<QSocketNotifier>(job.NotifyFd(), QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, context, std::move(done));
  return notifier;
}

// Lets go of a notifier from inside its own signal: disabled now, deleted from the loop or
// with `owner`, whichever comes first.
inline void DropLater(std::unique_ptr<QSocketNotifier>& notifier, QObject* owner) {
  if (!notifier) return;
  notifier->setEnabled(false);
  notifier->setParent(owner);
  notifier.release()->deleteLater();
}

}  // namespace trvx::platform
