/*
 * Reads the system clocks and converts between wall time and local dates. LocalTime goes through
 * the virtual WallTime, so a manual clock gets its local time the same way.
 */
#include "platform/clock.h"

#include <time.h>

namespace trvx::platform {

std::tm Clock::LocalTime() const {
  std::time_t t = WallTime();
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

uint64_t SystemClock::NowMs() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

std::time_t SystemClock::WallTime() const { return std::time(nullptr); }

void ManualClock::SetLocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // Years count from 1900 and months from 0: March 2024 becomes 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // let the time zone decide whether summer time applies
  SetWallTime(std::mktime(&tm));
}

Clock& DefaultClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace trvx::platform
