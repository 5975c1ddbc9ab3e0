#pragma once

#include <cstdint>
#include <ctime>

namespace trvx::platform {

// Time source, so delays, schedules and time-outs can be tested without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of a monotonic clock; never wraps.
  virtual uint64_t NowMs() const = 0;
  // Wall-clock time (seconds since the epoch); local time is derived with localtime_r.
  virtual std::time_t WallTime() const = 0;
  // Local broken-down time of WallTime().
  std::tm LocalTime() const;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  uint64_t NowMs() const override;
  std::time_t WallTime() const override;
};

// A clock that moves only when told to; both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t startMs = 1'000'000, std::time_t wall = 1'700'000'000)
      : ms_(startMs), wall_(wall) {}
  uint64_t NowMs() const override { return ms_; }
  std::time_t WallTime() const override {
    return wall_ + static_cast<std::time_t>(extraMs_ / 1000);
  }
  void AdvanceMs(uint64_t ms) {
    ms_ += ms;
    extraMs_ += ms;
  }
  void AdvanceSeconds(uint64_t s) { AdvanceMs(s * 1000); }
  // Sets the wall clock to a local date and time; the monotonic clock is kept.
  void SetLocalTime(int year, int month, int day, int hour, int minute, int second = 0);
  void SetWallTime(std::time_t wall) {
    wall_ = wall;
    extraMs_ = 0;
  }

 private:
  uint64_t ms_;
  std::time_t wall_;
  uint64_t extraMs_ = 0;
};

// The process's default clock (a SystemClock).
Clock& DefaultClock();

}  // namespace trvx::platform
