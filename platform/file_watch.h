#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace trvx::platform {

// Tells when a file is replaced (renamed over, created, removed) or written and closed, by
// anyone, through inotify on its folder: a file renamed over keeps no watch of its own. A
// burst of events (an editor's write, rename and chmod) is told once, after a short calm.
// The owner compares what it finds with what it knows; its own writes are told as well.
class FileWatch {
 public:
  // Watches `path`; `changed` runs on `context`'s thread. Not Active when inotify refuses.
  FileWatch(const std::string& path, QObject* context, std::function<void()> changed,
            int calmMs = 150);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  bool Active() const { return fd_ >= 0; }

 private:
  void Drain();

  std::string name_;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer calm_;
  std::function<void()> changed_;
};

}  // namespace trvx::platform
