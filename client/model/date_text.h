#pragma once

#include <QLocale>
#include <ctime>
#include <string>

namespace trvx {

// Dates in the client's language, whatever locales the machine has: month and day names
// and date formats come from Qt's own locale data, which needs no system locale (Debian's
// default C.UTF-8 has no Polish). The language is the client's (0 Polish, 1 English), set
// once the program knows it, like its string table.
void SetDateLanguage(int language);
int DateLanguage();

// The locale of a language: Polish (Poland) or English (United States).
QLocale LanguageLocale(int language);

// The short date of `local` in the date language ("3.01.2027", "1/3/27"): what the events
// log writes and the scheduler's list shows. Code page 1250.
std::string ShortDateText(const std::tm& local);
// The long date format of the date language ("dddd, d MMMM yyyy"), for date pickers.
QString LongDateFormat();

}  // namespace trvx
