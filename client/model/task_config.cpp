/*
 * Converts between calendar dates, day numbers and the C library's time types, and stores a
 * scheduled task in an archive. Weekday and day arithmetic go through a serial day count with
 * 1970-01-01 as day 0, so they need neither the time zone nor mktime. The conversions to and from
 * time_t do use the local zone. The two Serialize overloads must keep the same field order,
 * because the stream carries no field names.
 */
#include "client/model/task_config.h"

#include "common/archive.h"

namespace trvx {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first to make era round down and
  // keep doe within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February; the next line gives those
  // two their calendar year back.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::tm TaskDateTime::ToTm() const {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return t;
}

TaskDateTime TaskDateTime::FromTm(const std::tm& t) {
  return TaskDateTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

std::time_t TaskDateTime::ToTimeT() const {
  std::tm t = ToTm();
  return std::mktime(&t);
}

TaskDateTime TaskDateTime::FromTimeT(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return FromTm(local);
}

int TaskDateTime::DayOfWeek() const {
  // The second modulo step keeps days before 1970 in range: day -5 gives -1 % 7 = -1, then 6, and
  // the result is 7, a Saturday.
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // 1970-01-01 was a Thursday (5 when Sunday is 1).
  return static_cast<int>(((days + 4) % 7 + 7) % 7) + 1;
}

TaskDateTime TaskDateTime::AddDays(int days) const {
  TaskDateTime r = *this;
  // Going through the day count handles month ends and leap years: 2024-02-28 plus 2 days is
  // 2024-03-01. The time of day comes from the copy.
  CivilFromDays(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + days, r.year,
      r.month, r.day);
  return r;
}

void CTaskConfig::Serialize(ArchiveWriter& ar) const {
  ar.WriteU8(nAction);
  ar.WriteI32(nRestartDelay);
  ar.WriteI32(tWhen.year);
  ar.WriteU8(static_cast<uint8_t>(tWhen.month));
  ar.WriteU8(static_cast<uint8_t>(tWhen.day));
  ar.WriteU8(static_cast<uint8_t>(tWhen.hour));
  ar.WriteU8(static_cast<uint8_t>(tWhen.minute));
  ar.WriteU8(nRepeat);
}

bool CTaskConfig::Serialize(ArchiveReader& ar) {
  int32_t year;
  uint8_t month, day, hour, minute;
  // The date goes into locals, so a failed read leaves tWhen untouched, though nAction,
  // nRestartDelay and nRepeat may already be overwritten.
  if (!ar.ReadU8(nAction) || !ar.ReadI32(nRestartDelay) || !ar.ReadI32(year) || !ar.ReadU8(month) ||
      !ar.ReadU8(day) || !ar.ReadU8(hour) || !ar.ReadU8(minute) || !ar.ReadU8(nRepeat)) {
    return false;
  }
  // A date the schedule cannot represent makes the file unreadable rather than a task
  // that fires at a made-up time.
  if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour > 23 || minute > 59) {
    return false;
  }
  tWhen = TaskDateTime{year, month, day, hour, minute, 0};
  return true;
}

}  // namespace trvx
