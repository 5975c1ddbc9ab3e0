/*
 * Formats dates in one process-wide language, which SetDateLanguage stores and the formatting
 * functions read at each call through LanguageLocale.
 */
#include "client/model/date_text.h"

#include <QDate>
#include <atomic>

#include "common/codepage.h"

namespace trvx {

namespace {

std::atomic<int> gLanguage{0};

}  // namespace

// Any number but 1 falls back to 0, Polish.
void SetDateLanguage(int language) { gLanguage = language == 1 ? 1 : 0; }

int DateLanguage() { return gLanguage; }

QLocale LanguageLocale(int language) {
  return language == 1 ? QLocale(QLocale::English, QLocale::UnitedStates)
                       : QLocale(QLocale::Polish, QLocale::Poland);
}

std::string ShortDateText(const std::tm& local) {
  // std::tm counts years from 1900 and months from 0: 127 and 0 give January 2027.
  const QDate date(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return Utf8ToCp1250(
      LanguageLocale(DateLanguage()).toString(date, QLocale::ShortFormat).toStdString());
}

QString LongDateFormat() { return LanguageLocale(DateLanguage()).dateFormat(QLocale::LongFormat); }

}  // namespace trvx
