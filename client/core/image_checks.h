#pragma once

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/core/config_changes.h"
#include "client/model/config_file.h"

namespace trvx {

// Decoding an image a session sends and finding what it changes, off the main thread: the
// largest image takes a good part of a second to load and compare, which a monitor pass may
// not wait for. One worker for the whole service and a bounded queue, as for the password
// checks: an image beyond it is refused (Submit false), not kept. The result is only a
// proposal: the main thread applies it only while the revision it was found against is
// still the current one.
class ImageChecks {
 public:
  struct Job {
    uint64_t session = 0;
    uint32_t request = 0;
    uint64_t revision = 0;  // the revision `current` is
    std::string bytes;      // the image sent
    std::string current;    // the image of that revision
    CTrvxConfig options;    // what an image does not carry (the password) comes from here
  };
  struct Result {
    uint64_t session = 0;
    uint32_t request = 0;
    uint64_t revision = 0;
    bool loads = false;  // false: the image does not load, and nothing below is set
    std::shared_ptr<ClientConfig> proposed;
    // Points into `proposed` (the entries it adds): kept together with it.
    std::shared_ptr<ConfigChanges> changes;
  };
  using Done = std::function<void(Result)>;

  // `done` runs on `owner`'s thread, never after `owner` is gone. `capacity`: images waiting
  // or being checked at once.
  ImageChecks(QObject* owner, Done done, size_t capacity);
  ~ImageChecks();
  ImageChecks(const ImageChecks&) = delete;
  ImageChecks& operator=(const ImageChecks&) = delete;

  // False when the queue is full: the caller answers "busy".
  bool Submit(Job job);

  // What the worker does with one job; on the calling thread.
  static Result Check(Job job);

 private:
  void Run();

  QObject* owner_;  // outlives this object, which joins its thread on destruction
  Done done_;
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  size_t running_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace trvx
