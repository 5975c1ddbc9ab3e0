#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trvx::config_tool {

// A typed value read for a setting: the value, or why it was refused (one line naming the
// key). Nothing is written while any value of a command is refused.
template <class T>
struct Checked {
  T value{};
  std::string refusal;  // empty: taken
  explicit operator bool() const { return refusal.empty(); }
};

template <class T>
Checked<T> Refused(std::string text) {
  return {T{}, std::move(text)};
}

std::string Trim(std::string_view s);
std::string Lower(std::string s);

// Command-line text (UTF-8) as the programs store it (code page 1250); a character the code
// page lacks is refused rather than stored as "?", and so is a control character unless the
// field holds several lines.
Checked<std::string> ToStored(const std::string& key, const std::string& utf8,
                              bool multiLine = false);
std::string Shown(const std::string& cp1250);

// on/yes/1/true or off/no/0/false, in any letter case.
Checked<bool> ParseFlag(const std::string& key, const std::string& v);
Checked<long> ParseNumber(const std::string& key, const std::string& v, long min, long max);
// pl or en (also polish/english, 0/1): the programs' language numbers.
Checked<uint32_t> ParseLanguage(const std::string& v);
const char* LanguageName(uint32_t language);
const char* OnOff(bool b);

}  // namespace trvx::config_tool
