#include "client/events/event_log_index.h"

#include <string.h>
#include <algorithm>

#include <cstdint>
#include <cstring>

#include "common/string_table.h"

namespace trvx {

namespace {

constexpr uint32_t kFirstTemplateId = 57475;
constexpr std::string_view kSeparator = ":  ";
constexpr size_t kIdLength = 8;
constexpr size_t kHeadStart = 11;

}  // namespace

void EventLogIndex::Clear() {
  std::string().swap(text_);
  std::vector<uint64_t>().swap(starts_);
  scanEnd_ = 0;
  incorrect_ = false;
  log_ = nullptr;
}

bool EventLogIndex::Load(const CEventLog& log, uint32_t id) {
  if (Read(log, id)) IndexMore(SIZE_MAX);
  return incorrect_;
}

bool EventLogIndex::Read(const CEventLog& log, uint32_t id) {
  Clear();
  if (!log.ReadText(text_)) {
    Clear();
    return false;
  }
  // The templates once per read, in the language in effect now.
  for (int code = 0; code < kLogCodeCount; ++code) {
    templates_[code] = LoadStr(kFirstTemplateId + static_cast<uint32_t>(code));
    takesParam_[code] = templates_[code].find('%') != std::string::npos;
  }
  filter_ = id != 0 ? Format("%08X", id) : std::string();
  // A log line is 20 bytes at the very least; a guess on the short side keeps the index
  // from growing to twice its size.
  if (filter_.empty()) starts_.reserve(text_.size() / 64);
  scanEnd_ = text_.size();
  log_ = &log;
  if (text_.empty()) log_ = nullptr;
  return true;
}

bool EventLogIndex::IndexMore(size_t lines) {
  const char* data = text_.data();
  // Lines end at a '\n' (its '\r' goes with it) or at the end of the file.
  bool last = scanEnd_ == text_.size();
  for (size_t n = 0; n < lines && scanEnd_ > 0; ++n) {
    const char* nl = static_cast<const char*>(::memrchr(data, '\n', scanEnd_));
    const size_t start = nl ? static_cast<size_t>(nl - data) + 1 : 0;
    std::string_view line(data + start, scanEnd_ - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    scanEnd_ = nl ? static_cast<size_t>(nl - data) : 0;
    last = false;
    if (line.empty()) continue;
    // The digit test comes before the filter: a bad line of another UPS is reported too.
    if (!CEventLog::HasValidCodes(line)) {
      incorrect_ = true;
      continue;
    }
    if (!filter_.empty() && line.substr(0, kIdLength) != filter_) continue;
    if (line.find(kSeparator) == std::string_view::npos) {
      incorrect_ = true;
      continue;
    }
    starts_.push_back(start);
  }
  if (scanEnd_ > 0) return false;
  if (starts_.capacity() > starts_.size() + starts_.size() / 4) starts_.shrink_to_fit();
  if (log_ && incorrect_) log_->NoticeIncorrect();
  log_ = nullptr;
  return true;
}

uint8_t EventLogIndex::State(size_t i) const {
  if (i >= starts_.size()) return 9;
  return static_cast<uint8_t>(text_[starts_[i] + kIdLength] - '0');
}

EventLogRow EventLogIndex::Row(size_t i) const {
  if (i >= starts_.size()) return {};
  const size_t start = starts_[i];
  const char* nl =
      static_cast<const char*>(std::memchr(text_.data() + start, '\n', text_.size() - start));
  std::string_view line(text_.data() + start,
                        (nl ? static_cast<size_t>(nl - text_.data()) : text_.size()) - start);
  if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);

  const size_t sep = line.find(kSeparator);
  const int code = (line[9] - '0') * 10 + (line[10] - '0');
  std::string message;
  if (code >= kLogCodeCount) {
    // A code this program does not know: shown as a missing text, never guessed.
    message = Format("[Id=%u]", kFirstTemplateId + static_cast<uint32_t>(code));
  } else if (takesParam_[code]) {
    message = FormatText(templates_[code], std::string(line.substr(sep + kSeparator.size())));
  } else {
    message = templates_[code];
  }
  EventLogRow row;
  row.text.reserve(sep - kHeadStart + 2 + message.size());
  row.text.append(line.substr(kHeadStart, sep - kHeadStart)).append(": ").append(message);
  row.state = static_cast<uint8_t>(line[8] - '0');
  return row;
}

size_t EventLogIndex::MemoryBytes() const {
  return text_.capacity() + starts_.capacity() * sizeof(uint64_t);
}

}  // namespace trvx
