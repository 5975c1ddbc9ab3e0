#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/core/bounded_worker.h"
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
  ImageChecks(QObject* owner, Done done, size_t capacity)
      : worker_(
            owner, [](Job& job) { return Check(job); }, std::move(done), capacity) {}

  // False when the queue is full: the caller answers "busy".
  bool Submit(Job job) { return worker_.Submit(std::move(job)); }

  // What the worker does with one job.
  static Result Check(const Job& job);

 private:
  BoundedWorker<Job, Result> worker_;
};

}  // namespace trvx
