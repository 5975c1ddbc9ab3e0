/*
 * Runs queued start functions on threads of their own and reports how each ended through one
 * callback. Push and Poll both move waiting entries into the running list through Launch, gather
 * outcomes in a local list, and call Report last, because the callback may push again or destroy
 * the queue.
 */
#include "platform/start_queue.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/clock.h"

namespace trvx::platform {

StartQueue::StartQueue(QObject* context, const Clock& clock, Done done)
    : StartQueue(context, clock, std::move(done), Limits{}) {}

StartQueue::StartQueue(QObject* context, const Clock& clock, Done done, Limits limits)
    : context_(context), clock_(clock), done_(std::move(done)), limits_(limits) {}

StartQueue::~StartQueue() = default;

size_t StartQueue::UnderWay() const {
  return static_cast<size_t>(
      std::count_if(running_.begin(), running_.end(), [](const Running& r) { return !r.hung; }));
}

size_t StartQueue::Hung() const { return running_.size() - UnderWay(); }

void StartQueue::Push(uint32_t tag, std::string label, Start start) {
  std::vector<Outcome> outcomes;
  if (Hung() >= limits_.maxHung || waiting_.size() >= limits_.maxWaiting) {
    outcomes.push_back({tag, std::move(label), ETIMEDOUT});
  } else {
    waiting_.push_back({tag, std::move(label), std::move(start)});
    Launch(outcomes);
  }
  Report(outcomes);
}

void StartQueue::Poll() {
  std::vector<Outcome> outcomes;
  const uint64_t now = clock_.NowMs();
  for (auto it = running_.begin(); it != running_.end();) {
    if (const std::optional<int> error = it->job->Take()) {
      outcomes.push_back({it->tag, it->label, *error});
      // Poll may be running inside this notifier's own signal, through the callback set in Launch,
      // so the notifier goes to DropLater before its entry is erased.
      DropLater(it->notifier, context_);
      it = running_.erase(it);
      continue;
    }
    // With the default 5000 ms, a start made at 1000 counts as hung from 6000 on. It stays listed,
    // so a late result is still reported.
    if (!it->hung && now >= it->startedMs + limits_.hungAfterMs) it->hung = true;
    ++it;
  }
  // Checked before Launch, which would otherwise give the places freed by hung starts to the
  // waiting ones.
  if (Hung() >= limits_.maxHung) {
    for (Queued& q : waiting_) outcomes.push_back({q.tag, std::move(q.label), ETIMEDOUT});
    waiting_.clear();
  }
  Launch(outcomes);
  Report(outcomes);
}

void StartQueue::Clear() {
  waiting_.clear();
  for (Running& r : running_) DropLater(r.notifier, context_);
  running_.clear();
}

void StartQueue::Launch(std::vector<Outcome>& out) {
  while (!waiting_.empty() && UnderWay() < limits_.underWay) {
    Queued q = std::move(waiting_.front());
    waiting_.pop_front();
    Running r;
    r.tag = q.tag;
    r.label = std::move(q.label);
    r.startedMs = clock_.NowMs();
    r.job = std::make_unique<OffThread<int>>(std::move(q.start));
    if (!r.job->Started()) {
      out.push_back({r.tag, std::move(r.label), EAGAIN});
      continue;
    }
    r.notifier = WhenDone(*r.job, context_, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock()) Poll();
    });
    running_.push_back(std::move(r));
  }
}

void StartQueue::Report(std::vector<Outcome>& outcomes) {
  // Held on the stack, since alive_ itself goes when a report destroys the queue.
  const std::weak_ptr<bool> alive = alive_;
  for (const Outcome& o : outcomes) {
    if (!alive.lock()) return;
    done_(o.tag, o.label, o.error);
  }
}

}  // namespace trvx::platform
