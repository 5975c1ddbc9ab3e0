/*
 * Passes the present from one writer to many readers. A pass or an attachment change builds a
 * fresh View and swaps the pointer under the mutex, so a View already handed out stays as it was;
 * events go into a bounded deque. Wait() compares a reader's marks with the counters, after which
 * Current() and EventsAfter() give the data.
 */
#include "web/service/live_state.h"

#include <utility>

namespace trvx::web {

void LiveState::SetEntries(std::vector<LiveEntry> entries, int64_t timeMs) {
  auto next = std::make_shared<View>();
  next->entries = std::move(entries);
  next->timeMs = timeMs;
  std::shared_ptr<const View> old;  // freed after the lock, if no reader holds it
  std::lock_guard lock(mutex_);
  // Read under the lock, so a SetAttached() that came just before is not undone.
  next->attached = view_->attached;
  next->attachSeq = view_->attachSeq;
  next->stateSeq = view_->stateSeq + 1;
  old = std::exchange(view_, std::move(next));
  changed_.notify_all();
}

void LiveState::SetAttached(bool attached, int64_t timeMs) {
  std::lock_guard lock(mutex_);
  // The copy keeps the last pass's entries, so they stay readable after a loss.
  auto next = std::make_shared<View>(*view_);
  next->attached = attached;
  next->timeMs = timeMs;
  ++next->attachSeq;
  view_ = std::move(next);
  changed_.notify_all();
}

void LiveState::AddEvent(LiveEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  if (events_.size() > kKeptEvents) events_.pop_front();
  ++eventSeq_;
  changed_.notify_all();
}

std::shared_ptr<const LiveState::View> LiveState::Current() const {
  std::lock_guard lock(mutex_);
  return view_;
}

LiveState::Marks LiveState::Now() const {
  std::lock_guard lock(mutex_);
  return {view_->stateSeq, view_->attachSeq, eventSeq_};
}

bool LiveState::Wait(const Marks& seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return stopping_ || view_->stateSeq != seen.state || view_->attachSeq != seen.attach ||
           eventSeq_ != seen.event;
  }) && !stopping_;
}

bool LiveState::EventsAfter(uint64_t seen, std::vector<LiveEvent>& out, uint64_t& last) const {
  std::lock_guard lock(mutex_);
  last = eventSeq_;
  // With eventSeq_ at 300, a mark of 297 yields the last 3 lines; a mark of 40 misses 260, more
  // than the 256 kept. A mark above eventSeq_ wraps to a huge number and fails too.
  const uint64_t missing = eventSeq_ - seen;
  if (missing > events_.size()) return false;
  out.assign(events_.end() - static_cast<std::ptrdiff_t>(missing), events_.end());
  return true;
}

void LiveState::Wake() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

bool LiveState::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

}  // namespace trvx::web
