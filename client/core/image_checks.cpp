#include "client/core/image_checks.h"

#include <QMetaObject>

namespace trvx {

ImageChecks::ImageChecks(QObject* owner, Done done, size_t capacity)
    : owner_(owner), done_(std::move(done)), capacity_(capacity) {
  thread_ = std::thread([this] { Run(); });
}

ImageChecks::~ImageChecks() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

bool ImageChecks::Submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobs_.size() + running_ >= capacity_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

ImageChecks::Result ImageChecks::Check(Job job) {
  Result r;
  r.session = job.session;
  r.request = job.request;
  r.revision = job.revision;
  ClientConfig now;
  now.options = job.options;
  auto proposed = std::make_shared<ClientConfig>();
  proposed->options = job.options;
  if (!ReadConfigBytes(job.current, now) || !ReadConfigBytes(job.bytes, *proposed)) return r;
  r.loads = true;
  r.changes = std::make_shared<ConfigChanges>(now, *proposed);
  r.proposed = std::move(proposed);
  return r;
}

void ImageChecks::Run() {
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
    Result r = Check(std::move(job));
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    if (stop_) return;
    QMetaObject::invokeMethod(
        owner_, [done = done_, r = std::move(r)]() mutable { done(std::move(r)); },
        Qt::QueuedConnection);
  }
}

}  // namespace trvx
