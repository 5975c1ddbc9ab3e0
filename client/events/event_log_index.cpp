#include "client/events/event_log_index.h"

#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/string_table.h"

namespace trvx {

namespace {

constexpr uint32_t kFirstTemplateId = 57475;
constexpr std::string_view kSeparator = ":  ";
constexpr size_t kIdLength = 8;
constexpr size_t kHeadStart = 11;
// The newest part read at once, and each older part after it.
constexpr size_t kFirstRead = 256 * 1024;
constexpr size_t kOlderRead = 4 * 1024 * 1024;

bool ReadAt(int fd, char* to, size_t length, size_t offset) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, to, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<size_t>(n);
  }
  return true;
}

constexpr size_t kHugePage = 2 * 1024 * 1024;

}  // namespace

void EventLogIndex::Unmap::operator()(char* p) const {
  if (p != nullptr) ::munmap(p, length);
}

std::unique_ptr<char[], EventLogIndex::Unmap> EventLogIndex::MapBuffer(size_t size) {
  const size_t length = std::max<size_t>(size, 1);
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unique_ptr<char[], Unmap>(nullptr, Unmap{0});
  if (length >= kHugePage) ::madvise(p, length, MADV_HUGEPAGE);
  return std::unique_ptr<char[], Unmap>(static_cast<char*>(p), Unmap{length});
}

EventLogIndex::~EventLogIndex() { Clear(); }

void EventLogIndex::Clear() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_.reset();
  size_ = loadedFrom_ = scanEnd_ = 0;
  std::vector<uint64_t>().swap(starts_);
  incorrect_ = false;
  log_ = nullptr;
}

bool EventLogIndex::Load(const CEventLog& log, uint32_t id) {
  if (Read(log, id)) IndexMore(SIZE_MAX);
  return incorrect_;
}

bool EventLogIndex::Read(const CEventLog& log, uint32_t id) {
  Clear();
  fd_ = log.OpenForReading();
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) {
    Clear();
    return false;
  }
  size_ = static_cast<size_t>(st.st_size);
  // Pages are touched only as parts of the file are read into them.
  data_ = MapBuffer(size_);
  if (!data_) {
    Clear();
    return false;
  }
  loadedFrom_ = size_ - std::min(size_, kFirstRead);
  if (!ReadAt(fd_, data_.get() + loadedFrom_, size_ - loadedFrom_, loadedFrom_)) {
    Clear();
    return false;
  }
  ::flock(fd_, LOCK_UN);  // writers may append again; the bytes seen stay as they are
  // The templates once per read, in the language in effect now.
  for (int code = 0; code < kLogCodeCount; ++code) {
    templates_[code] = LoadStr(kFirstTemplateId + static_cast<uint32_t>(code));
    takesParam_[code] = templates_[code].find('%') != std::string::npos;
  }
  filter_ = id != 0 ? Format("%08X", id) : std::string();
  // A log line is 20 bytes at the very least; a guess on the short side keeps the index
  // from growing to twice its size.
  if (filter_.empty()) starts_.reserve(size_ / 64);
  scanEnd_ = size_;
  log_ = &log;
  if (size_ == 0 || loadedFrom_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return true;
}

bool EventLogIndex::ReadOlder() {
  const size_t from = loadedFrom_ - std::min(loadedFrom_, kOlderRead);
  if (fd_ < 0 || !ReadAt(fd_, data_.get() + from, loadedFrom_ - from, from)) return false;
  loadedFrom_ = from;
  if (loadedFrom_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return true;
}

bool EventLogIndex::IndexMore(size_t lines) {
  // Lines end at a '\n' (its '\r' goes with it) or at the end of the file.
  bool last = scanEnd_ == size_;
  for (size_t n = 0; n < lines && scanEnd_ > 0; ++n) {
    const char* base = data_.get();
    const char* nl =
        static_cast<const char*>(::memrchr(base + loadedFrom_, '\n', scanEnd_ - loadedFrom_));
    if (nl == nullptr && loadedFrom_ > 0) {
      if (!ReadOlder()) {
        // The file was cut short under us: show what was read.
        scanEnd_ = 0;
        break;
      }
      --n;  // the same line again, now that its start is read
      continue;
    }
    const size_t start = nl ? static_cast<size_t>(nl - base) + 1 : 0;
    std::string_view line(base + start, scanEnd_ - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    scanEnd_ = nl ? static_cast<size_t>(nl - base) : 0;
    last = false;
    if (line.empty()) continue;
    // The digit test comes before the filter: a bad line of another UPS is reported too.
    if (!CEventLog::HasValidCodes(line)) {
      incorrect_ = true;
      continue;
    }
    if (!filter_.empty() && line.substr(0, kIdLength) != filter_) continue;
    // The head runs from the date at position 11 to the separator; a separator inside the
    // identifier and codes leaves no head at all, and Row() could not cut one.
    const size_t sep = line.find(kSeparator);
    if (sep == std::string_view::npos || sep < kHeadStart) {
      incorrect_ = true;
      continue;
    }
    starts_.push_back(start);
  }
  if (scanEnd_ > 0) return false;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (starts_.capacity() > starts_.size() + starts_.size() / 4) starts_.shrink_to_fit();
  if (log_ && incorrect_) log_->NoticeIncorrect();
  log_ = nullptr;
  return true;
}

std::string_view EventLogIndex::LineAt(size_t start) const {
  const char* base = data_.get();
  const char* nl = static_cast<const char*>(std::memchr(base + start, '\n', size_ - start));
  std::string_view line(base + start, (nl ? static_cast<size_t>(nl - base) : size_) - start);
  if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

uint8_t EventLogIndex::State(size_t i) const {
  if (i >= starts_.size()) return 9;
  return static_cast<uint8_t>(data_[starts_[i] + kIdLength] - '0');
}

EventLogRow EventLogIndex::Row(size_t i) const {
  if (i >= starts_.size()) return {};
  const std::string_view line = LineAt(starts_[i]);
  const size_t sep = line.find(kSeparator);
  const int code = (line[9] - '0') * 10 + (line[10] - '0');
  const std::string_view head = line.substr(kHeadStart, sep - kHeadStart);
  EventLogRow row;
  row.state = static_cast<uint8_t>(line[8] - '0');
  if (code < kLogCodeCount && !takesParam_[code]) {
    // Most lines: the head and a fixed text, in the row's one allocation.
    const std::string& text = templates_[code];
    row.text.reserve(head.size() + 2 + text.size());
    row.text.append(head).append(": ").append(text);
    return row;
  }
  // A code this program does not know is shown as a missing text, never guessed.
  const std::string message =
      code >= kLogCodeCount
          ? Format("[Id=%u]", kFirstTemplateId + static_cast<uint32_t>(code))
          : FormatText(templates_[code], std::string(line.substr(sep + kSeparator.size())));
  row.text.reserve(head.size() + 2 + message.size());
  row.text.append(head).append(": ").append(message);
  return row;
}

size_t EventLogIndex::MemoryBytes() const { return size_ + starts_.capacity() * sizeof(uint64_t); }

}  // namespace trvx
