#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QSocketNotifier>

#include "platform/off_thread.h"

namespace trvx::platform {

class Clock;

// Program starts that may wait on the outside world (a program on a slow or hung network
// folder), made off the caller's thread in the order they were asked for. A few are under
// way at once; one that has not returned after a while is counted as hung and no longer
// holds up the starts behind it. Only hung starts are bounded: once too many hang, the
// starts still waiting are given up as failed, since they would most likely hang as well.
// A start waiting its turn is never refused for the crowd ahead of it.
class StartQueue {
 public:
  // The start itself: 0 when the program started, otherwise errno.
  using Start = std::function<int()>;
  // How a start ended, on the owner's thread: the owner's tag, the label it was queued
  // with, and 0 or errno (ETIMEDOUT for a start given up before it was made).
  using Done = std::function<void(uint32_t tag, const std::string& label, int error)>;

  struct Limits {
    size_t underWay = 4;          // starts made at once
    uint64_t hungAfterMs = 5000;  // a start not returned by then no longer holds a place
    size_t maxHung = 16;          // hung starts before the waiting ones are given up
    size_t maxWaiting = 4096;     // a bound on memory far above what any configuration asks
  };

  StartQueue(QObject* context, const Clock& clock, Done done);
  StartQueue(QObject* context, const Clock& clock, Done done, Limits limits);
  ~StartQueue();
  StartQueue(const StartQueue&) = delete;
  StartQueue& operator=(const StartQueue&) = delete;

  // Queues a start behind those already waiting. `done` is told of its end, also when it is
  // given up at once (too many hung, or no thread to make it on).
  void Push(uint32_t tag, std::string label, Start start);
  // Takes the starts that returned, counts the overdue ones as hung and makes the next ones.
  // A returned start's notice does this at once; the owner's periodic pass calls it for the
  // time-outs and for a start whose notice could not be set up.
  void Poll();
  // Forgets every start: none is reported any more (those under way finish unseen).
  void Clear();

  size_t Waiting() const { return waiting_.size(); }
  size_t UnderWay() const;
  size_t Hung() const;

 private:
  struct Queued {
    uint32_t tag = 0;
    std::string label;
    Start start;
  };
  struct Running {
    uint32_t tag = 0;
    std::string label;
    uint64_t startedMs = 0;
    bool hung = false;
    std::unique_ptr<OffThread<int>> job;
    std::unique_ptr<QSocketNotifier> notifier;
  };
  struct Outcome {
    uint32_t tag = 0;
    std::string label;
    int error = 0;
  };
  // Makes waiting starts while places are free; what could not be made goes to `out`.
  void Launch(std::vector<Outcome>& out);
  // Tells the owner; stops when a report has destroyed this queue.
  void Report(std::vector<Outcome>& outcomes);

  QObject* context_;
  const Clock& clock_;
  Done done_;
  Limits limits_;
  std::deque<Queued> waiting_;
  std::list<Running> running_;
  // Lets a report that destroys the queue stop the reports after it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace trvx::platform
