#pragma once

namespace trvx {

// Where in its life the monitor controller is. Each stage needs the ones before it, so one
// value says it where a flag per step could disagree with another; they are listed in the
// order they come.
enum class LifeStage {
  kNew,        // constructed: nothing read, bound or started
  kStarting,   // the start is under way, or failed and left the run to end
  kRunning,    // the start went through: monitoring, serving and saving
  kClosed,     // the exit sequence has begun: nothing is polled, served or started any more
  kDestroyed,  // the lists are emptied; the controller only waits to be deleted
};

// The stage and the only moves it makes. The shutdown sequence's progress is not a stage:
// it may begin before the exit sequence or from inside it, and is kept by ClientHost.
class LifeCycle {
 public:
  LifeStage Stage() const { return stage_; }
  // True when the exit sequence has begun (or the controller is past it).
  bool Closed() const { return stage_ >= LifeStage::kClosed; }

  // Moves on when `to` may follow the stage now; false (and no move) otherwise.
  bool MoveTo(LifeStage to) {
    if (!Allowed(stage_, to)) return false;
    stage_ = to;
    return true;
  }

  // new -> starting -> running -> closed -> destroyed; a start that failed closes from
  // starting. Nothing moves back, and nothing closes that never started (it would write a
  // configuration it never read).
  static constexpr bool Allowed(LifeStage from, LifeStage to) {
    switch (to) {
      case LifeStage::kStarting:
        return from == LifeStage::kNew;
      case LifeStage::kRunning:
        return from == LifeStage::kStarting;
      case LifeStage::kClosed:
        return from == LifeStage::kStarting || from == LifeStage::kRunning;
      case LifeStage::kDestroyed:
        return from == LifeStage::kClosed;
      case LifeStage::kNew:
        return false;
    }
    return false;
  }

 private:
  LifeStage stage_ = LifeStage::kNew;
};

}  // namespace trvx
