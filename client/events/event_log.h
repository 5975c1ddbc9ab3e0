#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/event_log_row.h"

namespace trvx {

namespace platform {
class AtomicFile;
class Clock;
}  // namespace platform
class CUPSConfig;

// The events log of all UPS devices: "TrvxC.log" in the client's working folder. A line
// keeps only codes and one parameter, so the message is rebuilt in the language of the
// reader. Every operation opens and closes the file; lines are appended with one write
// and synced, so a crash never takes earlier lines with it.
//
// A line that cannot be written at once (a reader holds its shared lock longer than a
// moment, the disk is full) waits in memory, in order, and is written before any newer
// line, at the next write or WritePending() (the client calls it every monitor pass).
// Nothing is taken off the queue before it is in the file and synced. The queue holds at
// most kMaxWaitingBytes; beyond that the oldest waiting lines are dropped (the newest tell
// the present state) and counted. The first line that has to wait is reported once on
// standard error and through the waiting notice; the end of the wait is said on standard
// error with the number of lines written and dropped.
//
// Line: CR LF, "%08X" id, state digit, "%02d" log code, date, ' ', "%H:%M", " - ",
// UPS name, ":  ", parameter. The date is the short date format of the client's language
// (ShortDateText), never of the machine's locale.
class CEventLog {
 public:
  // The string ids of the two notices, for the sessions that render them in their own
  // language.
  static constexpr uint32_t kIncorrectEntriesId = 57352;
  static constexpr uint32_t kLinesWaitId = 57660;

  // `folder` without a trailing "/" ("." in production).
  explicit CEventLog(std::string folder = ".");
  // Says on standard error how many lines are lost when some still wait.
  ~CEventLog();
  CEventLog(const CEventLog&) = delete;
  CEventLog& operator=(const CEventLog&) = delete;

  std::string LogPath() const { return folder_ + "/TrvxC.log"; }
  std::string TmpPath() const { return folder_ + "/TrvxC.tmp"; }

  // The group that may read the log (its members' windows show it): the log and its
  // temporary are created with it, an existing log of ours is handed to it. Unset: the
  // creator's own group.
  void SetGroup(std::optional<gid_t> group);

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
  // The date as written into the log (short date format of the client's language).
  static std::string FormatDate(const std::tm& local);

  // Called once with a text for the people watching (the sessions) when lines start to wait.
  void SetWaitingNotice(std::function<void(const std::string& text)> notice) {
    waitingNotice_ = std::move(notice);
  }

  // The longest a writer waits for a reader's shared lock before the line is kept waiting.
  static constexpr int kLockWaitMs = 20;
  static constexpr size_t kMaxWaitingBytes = size_t{1} << 20;

  // Appends one line (after the lines that wait); also inserts the displayed line at the
  // top of `list` when given (at once, even when the line has to wait). True when the line
  // is in the file; false when it waits or is not a valid event.
  bool WriteEvent(const CUPSConfig& entry, int state, int code,
                  const std::optional<std::string>& param = std::nullopt,
                  EventList* list = nullptr) const;
  // Writes the lines that wait; true when none is left waiting.
  bool WritePending() const;
  // How many lines wait for the file (tests and the journal).
  size_t Waiting() const;

  // Reads the lines of UPS `id` (0: all; 0xFFFFFFFF matches none) into `rows`, newest
  // first. Creates a missing file. Returns true when invalid lines were met (and the
  // notice was given once). `read`, when given, says whether the log could be read at all
  // (a writer holding it this moment, or no right to it, gives no rows and false).
  bool LoadInto(std::vector<EventLogRow>& rows, uint32_t id, bool* read = nullptr) const;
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
  std::optional<gid_t> group_;
  const platform::Clock* clock_ = nullptr;
  std::function<void(const std::string&)> notice_;
  std::function<void(const std::string&)> waitingNotice_;

  struct WaitingLine {
    uint32_t id;
    std::string text;  // with its leading line break
  };
  // The temporary a clear writes the kept lines into, with the log's mode and group.
  bool OpenTemporary(platform::AtomicFile& tmp) const;
  // Writes the waiting lines under mutex_; true when none is left.
  // `notice` receives the waiting notice's text when the wait begins.
  bool FlushLocked(std::string& notice, int lockWaitMs) const;
  // Forgets the waiting lines of UPS `id` (0: all), once the file's lines are cleared.
  void DropWaiting(uint32_t id) const;

  mutable std::mutex mutex_;
  mutable std::deque<WaitingLine> waiting_;
  mutable size_t waitingBytes_ = 0;
  mutable bool waitingSince_ = false;  // the wait has been reported
  mutable size_t dropped_ = 0;         // since the wait began
  mutable size_t writtenLate_ = 0;     // since the wait began
};

}  // namespace trvx
