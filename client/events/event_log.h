#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trvx {

namespace platform {
class Clock;
}
class CUPSConfig;

// One displayed line of the events log: "<date> <time> - <UPS name>: <message>" and the
// state code (0..9) the views colour it by.
struct EventLogRow {
  std::string text;
  uint8_t state = 9;
  bool operator==(const EventLogRow&) const = default;
};

// A list that shows log lines with the newest first; the views implement it so a new line
// appears at the top as soon as it is written.
class EventList {
 public:
  virtual ~EventList() = default;
  virtual void InsertTop(const EventLogRow& row) = 0;
};

// The events log of all UPS devices: "TrvxC.log" in the client's working folder. A line
// keeps only codes and one parameter, so the message is rebuilt in the language of the
// reader. Every operation opens and closes the file; lines are appended with one write
// and synced, so a crash never takes earlier lines with it.
//
// Line: CR LF, "%08X" id, state digit, "%02d" log code, date, ' ', "%H:%M", " - ",
// UPS name, ":  ", parameter. The date is QLocale::system()'s short date format.
class CEventLog {
 public:
  // `folder` without a trailing "/" ("." in production).
  explicit CEventLog(std::string folder = ".");

  std::string LogPath() const { return folder_ + "/TrvxC.log"; }
  std::string TmpPath() const { return folder_ + "/TrvxC.tmp"; }

  // The clock the dates and times come from (default: the process clock).
  void SetClock(const platform::Clock* clock) { clock_ = clock; }
  // Called with the text of the "incorrect entries" message after a read that met
  // invalid lines (a view shows it as a message box); unset: the message goes to stderr.
  void SetNotice(std::function<void(const std::string& text)> notice) {
    notice_ = std::move(notice);
  }

  // The message of a log code: its template (string 57475 + code) with `param` filled
  // in. False for codes above 17; `text` is then untouched.
  static bool EventText(int code, const std::string& param, std::string& text);
  // "%s [%s]" of location and address without leading blanks.
  static std::string UpsName(const CUPSConfig& entry);
  // The date as written into the log (short date format of the user's locale).
  static std::string FormatDate(const std::tm& local);

  // Appends one line; also inserts the displayed line at the top of `list` when given.
  bool WriteEvent(const CUPSConfig& entry, int state, int code,
                  const std::optional<std::string>& param = std::nullopt,
                  EventList* list = nullptr) const;
  // Reads the lines of UPS `id` (0: all; 0xFFFFFFFF matches none) into `rows`, newest
  // first. Creates a missing file. Returns true when invalid lines were met (and the
  // notice was given once).
  bool LoadInto(std::vector<EventLogRow>& rows, uint32_t id) const;
  // Id 0 empties the log; any other removes that UPS's lines together with every empty
  // or invalid line, through "TrvxC.tmp" renamed over the log.
  bool ClearEntries(uint32_t id) const;
  // The lines of every UPS in `ids` removed in one rewrite of the file (a list of many
  // entries removed at once is not one rewrite per entry).
  bool ClearEntries(const std::vector<uint32_t>& ids) const;
  // Empties the log when the identifiers in it have lost their meaning (the configuration
  // was replaced by defaults). The old lines are kept as "TrvxC.log.bad" first
  // (platform::KeepAside); when they cannot be kept the log is left as it is (false).
  bool SetAsideAndClear() const;

  // The reading rules on a file image: the rows of UPS `id` (0 all, 0xFFFFFFFF none),
  // newest first; true when invalid lines were met.
  static bool ReadLines(std::string_view text, uint32_t id, std::vector<EventLogRow>& rows);
  // The clearing rule for one UPS on a file image: what stays, each line after a line break.
  static std::string KeptLines(std::string_view text, uint32_t id);

  // A descriptor of the log for reading (a missing file is created empty) with a shared
  // lock that keeps writers out until the caller drops it (flock LOCK_UN) or closes the
  // descriptor; -1 when the log cannot be opened or is being written.
  int OpenForReading() const;
  // Gives the "incorrect entries" notice once.
  void NoticeIncorrect() const;
  // The length and the code digits every reader checks first.
  static bool HasValidCodes(std::string_view line);

 private:
  std::string folder_;
  const platform::Clock* clock_ = nullptr;
  std::function<void(const std::string&)> notice_;
};

}  // namespace trvx
