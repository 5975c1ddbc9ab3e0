#pragma once

#include <QMetaObject>
#include <QObject>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace trvx {

// One thread that does the session server's slow jobs (password hashes, image checks) off
// the main thread, in order, with a bounded queue: a flood is refused (Submit false) rather
// than kept. Each result goes back to `owner`'s thread.
template <typename Job, typename Result>
class BoundedWorker {
 public:
  using Work = std::function<Result(Job&)>;
  using Done = std::function<void(Result)>;

  // `work` runs on the worker; `done` runs on `owner`'s thread, never after `owner` is gone.
  // `capacity`: jobs waiting or running at once.
  BoundedWorker(QObject* owner, Work work, Done done, size_t capacity)
      : owner_(owner), work_(std::move(work)), done_(std::move(done)), capacity_(capacity) {
    thread_ = std::thread([this] { Run(); });
  }
  ~BoundedWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    thread_.join();
  }
  BoundedWorker(const BoundedWorker&) = delete;
  BoundedWorker& operator=(const BoundedWorker&) = delete;

  // False when the queue is full: the caller answers "busy".
  bool Submit(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.size() + running_ >= capacity_) return false;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }
  size_t Queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size() + running_;
  }

 private:
  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
      }
      Result r = work_(job);
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      if (stop_) return;
      if (owner_ == nullptr) continue;
      QMetaObject::invokeMethod(
          owner_, [done = done_, r = std::move(r)]() mutable { done(std::move(r)); },
          Qt::QueuedConnection);
    }
  }

  QObject* owner_;  // outlives this object, which joins its thread on destruction
  Work work_;
  Done done_;
  size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  size_t running_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace trvx
