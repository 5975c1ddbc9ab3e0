#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "client/core/bounded_worker.h"
#include "client/model/trvx_config.h"

namespace trvx {

// The options password's hashing for the session server, off the main thread: a hash takes
// tens of milliseconds by design (more in a sanitizer build), and a monitor pass may not
// wait for one. One worker for the whole service, so a flood of checks costs one core at
// most; a bounded queue, so a flood is refused (Submit false) rather than kept.
class PasswordChecks {
 public:
  struct Job {
    uint64_t session = 0;
    uint32_t request = 0;
    bool set = false;         // true: hash `plain` as the new password; false: check it
    std::string plain;        // code page 1250
    CTrvxConfig stored;       // for a check: the options holding the stored hash
    uint64_t generation = 0;  // for a check: skipped when a wrong password came since
  };
  struct Result {
    uint64_t session = 0;
    uint32_t request = 0;
    bool set = false;
    bool skipped = false;  // a check dropped unseen: a wrong password came first
    bool ok = false;       // check: it matched; set: `hash` holds the new hash
    std::string hash;
  };
  using Done = std::function<void(Result)>;

  // `done` runs on `owner`'s thread, never after `owner` is gone. `capacity`: jobs waiting
  // or running at once.
  PasswordChecks(QObject* owner, Done done, size_t capacity)
      : worker_(
            owner, [this](Job& job) { return Work(job); }, std::move(done), capacity) {}

  // False when the queue is full: the caller answers "busy".
  bool Submit(Job job) { return worker_.Submit(std::move(job)); }
  size_t Queued() const { return worker_.Queued(); }
  // Checks submitted before this call are answered `skipped` unless already started.
  void SkipWaitingChecks() { ++generation_; }
  uint64_t Generation() const { return generation_; }

 private:
  Result Work(Job& job) const;

  std::atomic<uint64_t> generation_{0};
  // Last, so its thread ends before the counter it reads goes.
  BoundedWorker<Job, Result> worker_;
};

}  // namespace trvx
