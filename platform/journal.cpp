#include "platform/journal.h"

#include <cstdarg>
#include <cstdio>

namespace trvx::platform {

namespace {

void Hex(std::string& out, unsigned char b) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 0x0F];
}

}  // namespace

std::string JournalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      Hex(out, b);
    } else if (b == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control, which some terminals obey as an escape.
      Hex(out, b);
      Hex(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

void JournalLine(std::string_view line) {
  std::string out = JournalSafe(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void JournalF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  JournalLine(text);
}

bool RepeatedLines::Admit(const std::string& cause, uint64_t nowMs) {
  Flush(nowMs);
  auto [it, fresh] = causes_.try_emplace(cause);
  Cause& c = it->second;
  if (fresh) {
    c.since = nowMs;
    return true;
  }
  ++c.held;
  return false;
}

std::vector<std::string> RepeatedLines::TakeDue(uint64_t nowMs) {
  std::vector<std::string> due;
  for (auto it = causes_.begin(); it != causes_.end();) {
    Cause& c = it->second;
    if (nowMs < c.since + periodMs_) {
      ++it;
      continue;
    }
    if (c.held == 0) {
      // A quiet period: the next line of this cause is written at once again.
      it = causes_.erase(it);
      continue;
    }
    due.push_back(Summary(it->first, c, nowMs));
    // The summary opens a new period: a flood that goes on is summarised once a period.
    c.since = nowMs;
    c.held = 0;
    ++it;
  }
  return due;
}

void RepeatedLines::Flush(uint64_t nowMs) {
  for (const std::string& line : TakeDue(nowMs)) JournalLine(line);
}

std::string RepeatedLines::Summary(const std::string& cause, const Cause& c, uint64_t nowMs) {
  return cause + ": " + std::to_string(c.held) + " more such line" + (c.held == 1 ? "" : "s") +
         " in the last " + std::to_string((nowMs - c.since + 999) / 1000) +
         " s, not written one by one";
}

}  // namespace trvx::platform
