#pragma once

#include <compare>
#include <cstdint>
#include <ctime>

namespace trvx {

class ArchiveReader;
class ArchiveWriter;

// A local calendar date and time without a time zone, like the date-time type the
// schedule was designed around. The zero value is 1899-12-30 00:00:00.
struct TaskDateTime {
  int year = 1899;
  int month = 12;  // 1..12
  int day = 30;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;

  bool IsZero() const { return *this == TaskDateTime{}; }
  // Broken-down local time (tm_isdst = -1), for mktime.
  std::tm ToTm() const;
  static TaskDateTime FromTm(const std::tm& t);
  // Local time as seconds since the epoch (mktime); -1 when out of range.
  std::time_t ToTimeT() const;
  static TaskDateTime FromTimeT(std::time_t t);
  // 1 (Sunday) to 7 (Saturday).
  int DayOfWeek() const;
  // The same time of day `days` calendar days later (or earlier when negative).
  TaskDateTime AddDays(int days) const;

  auto operator<=>(const TaskDateTime&) const = default;
  bool operator==(const TaskDateTime&) const = default;
};

// One scheduled task: switch the UPS off, or off and on again after a delay.
class CTaskConfig {
 public:
  static constexpr const char* kClassName = "CTaskConfig";
  static constexpr uint16_t kSchema = 1;

  CTaskConfig() = default;

  // Year, month, day, hour and minute are stored; seconds are 0 after loading.
  void Serialize(ArchiveWriter& ar) const;
  bool Serialize(ArchiveReader& ar);

  uint8_t nAction = 0;        // 1 switch off, 2 switch off and restart after nRestartDelay
  int32_t nRestartDelay = 0;  // seconds
  TaskDateTime tWhen;
  uint8_t nRepeat = 0;  // 0 once, 1 every day, 2 weekly
};

}  // namespace trvx
