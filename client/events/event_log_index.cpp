#include "client/events/event_log_index.h"

#include <algorithm>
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
}

bool EventLogIndex::Load(const CEventLog& log, uint32_t id) {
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
  const std::string filter = id != 0 ? Format("%08X", id) : std::string();
  const char* data = text_.data();
  const size_t size = text_.size();
  // One number per line at most: reserving the exact count keeps growth from doubling it.
  size_t lines = 1;
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', data + size - p)));
       ++p) {
    ++lines;
  }
  starts_.reserve(lines);

  bool incorrect = false;
  size_t pos = 0;
  while (pos < size) {
    const char* nl = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
    const size_t end = nl ? static_cast<size_t>(nl - data) : size;
    std::string_view line(data + pos, end - pos);
    if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t start = pos;
    pos = end + 1;
    if (line.empty()) continue;
    // The digit test comes before the filter: a bad line of another UPS is reported too.
    if (!CEventLog::HasValidCodes(line)) {
      incorrect = true;
      continue;
    }
    if (!filter.empty() && line.substr(0, kIdLength) != filter) continue;
    if (line.find(kSeparator) == std::string_view::npos) {
      incorrect = true;
      continue;
    }
    starts_.push_back(start);
  }
  std::reverse(starts_.begin(), starts_.end());  // the newest line is shown first
  if (filter.empty() || starts_.size() * 2 < starts_.capacity()) starts_.shrink_to_fit();
  if (incorrect) log.NoticeIncorrect();
  return incorrect;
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
