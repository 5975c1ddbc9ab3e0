#include "client/events/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "client/events/event_log_index.h"
#include "client/events/mail_cause.h"
#include "client/model/date_text.h"
#include "client/model/ups_config.h"
#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/journal.h"

namespace trvx {

namespace {

constexpr uint32_t kFirstTemplateId = 57475;
constexpr uint32_t kIncorrectEntriesId = 57352;
constexpr uint32_t kLinesWaitId = 57660;
constexpr int kLastLogCode = 17;
constexpr size_t kMinLineLength = 14;
constexpr size_t kHeadStart = 11;  // after the identifier, the state digit and the log code
constexpr std::string_view kSeparator = ":  ";
constexpr const char* kLineBreak = "\r\n";

constexpr mode_t kLogMode = 0640;

// Opens the log, never through a link planted at the name and never in a folder others may
// write. A log this call creates gets exactly mode 0640 and `group`, whatever the umask:
// members read it from its first line on, not only after the next start.
int OpenLog(const std::string& path, int flags, std::optional<gid_t> group) {
  if ((flags & O_CREAT) == 0) return platform::OpenNoFollow(path, flags, kLogMode);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = platform::OpenNoFollow(path, flags | O_EXCL, kLogMode);
    if (fd >= 0) {
      if ((group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0) ||
          ::fchmod(fd, kLogMode) != 0) {
        // Readable by its owner alone; the line is still kept.
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
    const int existing = platform::OpenNoFollow(path, flags & ~O_CREAT, kLogMode);
    if (existing >= 0 || errno != ENOENT) return existing;
    // Removed in between (a clear renamed over it): create it after all.
  }
  return -1;
}

// An open descriptor with an advisory lock: writers are kept out while we read or write,
// readers of other programs are not.
class LockedFile {
 public:
  LockedFile(const std::string& path, int flags, int lock, std::optional<gid_t> group,
             std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    fd_ = OpenLog(path, flags, group);
    if (fd_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (::flock(fd_, lock | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EINTR && (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= until)) {
        busy_ = err == EWOULDBLOCK;
        Close();
        errno = err;
        return;
      }
      if (err == EWOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LockedFile() { Close(); }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  bool Ok() const { return fd_ >= 0; }
  // The lock was held by another program (rather than the file failing to open).
  bool Busy() const { return busy_; }
  int Fd() const { return fd_; }

  void CutBack(off_t size) {
    while (::ftruncate(fd_, size) != 0 && errno == EINTR) {
    }
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = ENOSPC;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool ReadAll(std::string& out) {
    out.clear();
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  bool Close() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Calls `fn` for each line of a text-mode file image, without its line break.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    fn(line);
  }
}

// A stored field must never hold a line break: it would split the line, and a text from
// the network could forge whole lines.
std::string OneLine(std::string s) {
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return s;
}

std::string IdKey(uint32_t id) { return Format("%08X", id); }

}  // namespace

CEventLog::CEventLog(std::string folder) : folder_(std::move(folder)) {}

CEventLog::~CEventLog() {
  if (!waiting_.empty()) {
    platform::JournalF("TrvxC: %zu event lines could never be written to %s and are lost\n",
                       waiting_.size(), LogPath().c_str());
  }
}

bool CEventLog::EventText(int code, const std::string& param, std::string& text) {
  if (code < 0 || code > kLastLogCode) return false;
  // A failed mail's cause is stored as a keyword and shown in the reader's language.
  const bool mail = code == LOG_MAIL_ERROR || code == LOG_MAIL_STOPPED;
  text = FormatText(LoadStr(kFirstTemplateId + static_cast<uint32_t>(code)),
                    mail ? MailLogParamText(param) : param);
  return true;
}

std::string CEventLog::FormatDate(const std::tm& local) { return ShortDateText(local); }

bool CEventLog::WriteEvent(const CUPSConfig& entry, int state, int code,
                           const std::optional<std::string>& param, EventList* list) const {
  std::string message;
  const std::string parameter = OneLine(param.value_or(std::string()));
  if (!EventText(code, parameter, message)) return false;
  if (state < 0 || state > 9) state = 9;

  const platform::Clock& clock = clock_ ? *clock_ : platform::DefaultClock();
  const std::tm now = clock.LocalTime();
  const std::string date = OneLine(FormatDate(now));
  char time[16];
  std::strftime(time, sizeof time, "%H:%M", &now);
  const std::string name = OneLine(UpsName(entry));

  std::string line = Format("%s%08X%d%02d%s %s - %s:  %s", kLineBreak, entry.dwId, state, code,
                            date.c_str(), time, name.c_str(), parameter.c_str());
  // The line as the file holds it, for the view: taken before the line joins the queue.
  std::string stored = list ? line.substr(std::strlen(kLineBreak)) : std::string();
  bool written = false;
  std::string notice;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waitingBytes_ += line.size();
    waiting_.push_back(WaitingLine{entry.dwId, std::move(line)});
    // Memory stays bounded however long the file stays closed to us; the newest lines
    // (the present state) are the ones kept.
    while (waitingBytes_ > kMaxWaitingBytes && waiting_.size() > 1) {
      waitingBytes_ -= waiting_.front().text.size();
      waiting_.pop_front();
      ++dropped_;
    }
    // Once lines wait, a new one does not wait for the lock again: the monitor pass does.
    written = FlushLocked(notice, waitingSince_ ? 0 : kLockWaitMs);
  }
  if (!notice.empty() && waitingNotice_) waitingNotice_(notice);

  if (list) {
    list->InsertTop(EventLogRow{date + " " + time + " - " + name + ": " + message,
                                static_cast<uint8_t>(state), std::move(stored)});
  }
  return written;
}

bool CEventLog::WritePending() const {
  std::string notice;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done = waiting_.empty() || FlushLocked(notice, kLockWaitMs);
  }
  if (!notice.empty() && waitingNotice_) waitingNotice_(notice);
  return done;
}

size_t CEventLog::Waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

bool CEventLog::FlushLocked(std::string& notice, int lockWaitMs) const {
  std::string why;
  size_t done = 0;
  {
    // A reader's shared lock is held only while it reads: worth a short wait, never a long
    // one (this runs on the monitor pass).
    LockedFile file(LogPath(), O_WRONLY | O_CREAT | O_APPEND, LOCK_EX, group_,
                    std::chrono::milliseconds(lockWaitMs));
    struct stat before {};
    if (!file.Ok()) {
      why = file.Busy() ? "another program holds a lock on it"
                        : std::string("it cannot be opened: ") + std::strerror(errno);
    } else if (::fstat(file.Fd(), &before) != 0) {
      why = std::strerror(errno);
    } else {
      // A line goes in whole or not at all: a write cut short (disk full, size limit)
      // would leave a fragment that every later reading reports as incorrect, so the file
      // is cut back to where the last whole line ended. The exclusive lock keeps other
      // writers out meanwhile.
      off_t end = before.st_size;
      for (const WaitingLine& line : waiting_) {
        if (!file.WriteAll(line.text)) {
          why = std::strerror(errno);
          file.CutBack(end);
          break;
        }
        end += static_cast<off_t>(line.text.size());
        ++done;
      }
      // Synced before any line counts as written: a crash or power cut later never loses
      // it. A failed sync takes every line of this round back out.
      if (done > 0 && ::fdatasync(file.Fd()) != 0) {
        why = std::strerror(errno);
        file.CutBack(before.st_size);
        done = 0;
      }
      if (!file.Close() && done > 0) {
        why = std::strerror(errno);
        done = 0;
      }
    }
  }
  for (size_t i = 0; i < done; ++i) {
    waitingBytes_ -= waiting_.front().text.size();
    waiting_.pop_front();
  }
  if (waiting_.empty()) {
    if (waitingSince_) {
      platform::JournalF(
          "TrvxC: %s can be written again; of the event lines that waited, %zu are "
          "written and %zu were dropped\n",
          LogPath().c_str(), writtenLate_ + done, dropped_);
    }
    waitingSince_ = false;
    writtenLate_ = 0;
    dropped_ = 0;
    return true;
  }
  if (waitingSince_) {
    writtenLate_ += done;
    return false;
  }
  waitingSince_ = true;
  writtenLate_ = done;
  platform::JournalF(
      "TrvxC: event lines cannot be written to %s (%s); they wait in memory, in "
      "order, and are written as soon as it can be written (at most %zu KiB wait; "
      "beyond that the oldest are dropped)\n",
      LogPath().c_str(), why.c_str(), kMaxWaitingBytes / 1024);
  notice = LoadStr(kLinesWaitId);
  return false;
}

void CEventLog::DropWaiting(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (id == 0 || it->id == id) {
      waitingBytes_ -= it->text.size();
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

bool CEventLog::ReadLines(std::string_view text, uint32_t id, std::vector<EventLogRow>& rows) {
  rows.clear();
  const std::string filter = id != 0 ? IdKey(id) : std::string();
  bool incorrect = false;
  // The templates once per read; most carry no parameter and are the message as they are.
  std::string templates[kLastLogCode + 1];
  bool takesParam[kLastLogCode + 1];
  for (int code = 0; code <= kLastLogCode; ++code) {
    templates[code] = LoadStr(kFirstTemplateId + static_cast<uint32_t>(code));
    takesParam[code] = templates[code].find('%') != std::string::npos;
  }
  std::string formatted;
  if (filter.empty()) rows.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  ForEachLine(text, [&](std::string_view line) {
    if (line.empty()) return;
    if (!HasValidCodes(line)) {
      incorrect = true;
      return;
    }
    if (!filter.empty() && line.substr(0, 8) != filter) return;
    // The head runs from the date at position 11 to the separator; a separator inside the
    // identifier and codes leaves no head at all.
    const size_t sep = line.find(kSeparator);
    if (sep == std::string_view::npos || sep < kHeadStart) {
      incorrect = true;
      return;
    }
    const int state = line[8] - '0';
    const int code = (line[9] - '0') * 10 + (line[10] - '0');
    const std::string* text = &formatted;
    if (code > kLastLogCode) {
      // A code this program does not know: shown as a missing text, never guessed.
      formatted = Format("[Id=%u]", kFirstTemplateId + static_cast<uint32_t>(code));
    } else if (takesParam[code]) {
      formatted = FormatText(templates[code], std::string(line.substr(sep + kSeparator.size())));
    } else {
      text = &templates[code];
    }
    const std::string& message = *text;
    std::string row;
    row.reserve(sep - kHeadStart + 2 + message.size());
    row.append(line.substr(kHeadStart, sep - kHeadStart)).append(": ").append(message);
    rows.push_back(EventLogRow{std::move(row), static_cast<uint8_t>(state)});
  });
  std::reverse(rows.begin(), rows.end());  // the newest line is shown first
  return incorrect;
}

bool CEventLog::HasValidCodes(std::string_view line) {
  return line.size() >= kMinLineLength && IsDigit(line[8]) && IsDigit(line[9]) && IsDigit(line[10]);
}

int CEventLog::OpenForReading() const {
  const int fd = OpenLog(LogPath(), O_RDONLY | O_CREAT, group_);
  if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void CEventLog::NoticeIncorrect() const {
  const std::string notice = LoadStr(kIncorrectEntriesId);
  if (notice_) {
    notice_(notice);
  } else {
    platform::JournalF("%s: %s\n", LoadStr(57344).c_str(), notice.c_str());
  }
}

bool CEventLog::LoadInto(std::vector<EventLogRow>& rows, uint32_t id, bool* read) const {
  rows.clear();
  EventLogIndex index;
  const bool opened = index.Read(*this, id);
  if (read != nullptr) *read = opened;
  if (opened) index.IndexMore(SIZE_MAX);
  const bool incorrect = index.Incorrect();
  rows.reserve(index.Size());
  for (size_t i = 0; i < index.Size(); ++i) rows.push_back(index.Row(i));
  return incorrect;
}

bool CEventLog::SetAsideAndClear() const {
  // Lines that cannot be kept are not thrown away either: old identifiers showing under new
  // entries are the lesser harm.
  if (!platform::KeepAside(LogPath(), ".bad")) return false;
  return ClearEntries(0);
}

std::string CEventLog::KeptLines(std::string_view text, uint32_t id) {
  const std::string key = IdKey(id);
  std::string kept;
  kept.reserve(text.size());
  ForEachLine(text, [&](std::string_view line) {
    if (line.empty() || !HasValidCodes(line) || line.substr(0, 8) == key) return;
    kept.append(kLineBreak).append(line);
  });
  return kept;
}

bool CEventLog::OpenTemporary(platform::AtomicFile& tmp) const {
  // The log's successor: members must be able to read it the moment it is renamed over.
  if (!tmp.Open(LogPath(), kLogMode, platform::BaseName(TmpPath()))) return false;
  if (group_ && ::fchown(tmp.Fd(), static_cast<uid_t>(-1), *group_) != 0) {
    // Not ours to hand over: it keeps the log's own group.
  }
  return true;
}

void CEventLog::SetGroup(std::optional<gid_t> group) {
  group_ = group;
  // A log of an older start that got no group yet.
  if (group_ && ::lchown(LogPath().c_str(), static_cast<uid_t>(-1), *group_) != 0) {
    // No log yet (the first line creates it with the group), or not ours to hand over.
  }
}

bool CEventLog::ClearEntries(uint32_t id) const {
  // The lines that wait for the file are cleared with the file's own.
  if (id == 0) {
    LockedFile file(LogPath(), O_WRONLY | O_CREAT, LOCK_EX, group_);
    const bool cleared = file.Ok() && ::ftruncate(file.Fd(), 0) == 0 && file.Close();
    if (cleared) DropWaiting(0);
    return cleared;
  }
  LockedFile log(LogPath(), O_RDONLY | O_CREAT, LOCK_EX, group_);
  if (!log.Ok()) return false;
  std::string text;
  if (!log.ReadAll(text)) return false;

  const std::string kept = KeptLines(text, id);

  // The temporary ("TrvxC.tmp-" and a random tail) is made exclusively, never through a
  // link, and renamed over the log in one step, so a crash leaves either the old or the new
  // log; one that a killed writer left is removed here.
  platform::AtomicFile tmp;
  const bool cleared = OpenTemporary(tmp) && tmp.Write(kept) && tmp.Commit();
  if (cleared) DropWaiting(id);
  return cleared;
}

bool CEventLog::ClearEntries(const std::vector<uint32_t>& ids) const {
  if (ids.empty()) return true;
  if (ids.size() == 1 || std::find(ids.begin(), ids.end(), 0u) != ids.end()) {
    return ClearEntries(ids.size() == 1 ? ids.front() : 0u);
  }
  std::unordered_set<std::string> keys;
  for (uint32_t id : ids) keys.insert(IdKey(id));
  LockedFile log(LogPath(), O_RDONLY | O_CREAT, LOCK_EX, group_);
  if (!log.Ok()) return false;
  std::string text;
  if (!log.ReadAll(text)) return false;
  std::string kept;
  kept.reserve(text.size());
  ForEachLine(text, [&](std::string_view line) {
    if (line.empty() || !HasValidCodes(line) || keys.count(std::string(line.substr(0, 8))) != 0) {
      return;
    }
    kept.append(kLineBreak).append(line);
  });
  platform::AtomicFile tmp;
  return OpenTemporary(tmp) && tmp.Write(kept) && tmp.Commit();
}

}  // namespace trvx
