#include "client/core/password_checks.h"

#include <QMetaObject>
#include <algorithm>

namespace trvx {

PasswordChecks::PasswordChecks(QObject* owner, Done done, size_t capacity)
    : owner_(owner), done_(std::move(done)), capacity_(capacity) {
  thread_ = std::thread([this] { Run(); });
}

PasswordChecks::~PasswordChecks() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

bool PasswordChecks::Submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobs_.size() + running_ >= capacity_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

size_t PasswordChecks::Queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size() + running_;
}

void PasswordChecks::Run() {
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
    Result r;
    r.session = job.session;
    r.request = job.request;
    r.set = job.set;
    if (job.set) {
      CTrvxConfig fresh;
      r.ok = fresh.SetPassword(job.plain);
      r.hash = std::move(fresh.sPassword);
    } else if (job.generation != generation_) {
      r.skipped = true;
    } else {
      r.ok = job.stored.CheckPassword(job.plain);
    }
    // The plain password goes no further than this thread.
    std::fill(job.plain.begin(), job.plain.end(), '\0');
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      if (stop_) return;
      if (owner_ != nullptr) {
        QMetaObject::invokeMethod(
            owner_, [done = done_, r = std::move(r)]() mutable { done(std::move(r)); },
            Qt::QueuedConnection);
      }
    }
  }
}

}  // namespace trvx
