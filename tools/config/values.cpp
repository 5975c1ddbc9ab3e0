/*
 * Turns command-line words into the values the configuration holds, and back into words for
 * display. A parser returns either the value or a Refusal whose text names the key, so callers can
 * pass it on unchanged. Nothing here keeps state.
 */
#include "tools/config/values.h"

#include <algorithm>
#include <cctype>

#include "common/codepage.h"
#include "common/single_line.h"

namespace trvx::config_tool {

std::string Lower(std::string s) {
  // Taken as unsigned char because std::tolower is undefined for a negative value, which bytes
  // above 127 become where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Result<std::string> ToStored(const std::string& key, const std::string& utf8, bool multiLine) {
  std::string stored = Utf8ToCp1250(utf8);
  // Converting back and comparing finds a lossy conversion: a character replaced on the way in no
  // longer matches the typed text.
  if (Cp1250ToUtf8(stored) != utf8) {
    return Refusal{key + ": holds a character the programs cannot store (code page 1250)"};
  }
  if (!multiLine && !IsSingleLine(stored)) {
    return Refusal{key +
                   ": holds a control character (a line break, an escape); it must be one line"};
  }
  return stored;
}

std::string Shown(const std::string& cp1250) { return Cp1250ToUtf8(cp1250); }

Result<bool> ParseFlag(const std::string& key, const std::string& v) {
  const std::string l = Lower(v);
  if (l == "on" || l == "yes" || l == "1" || l == "true") return true;
  if (l == "off" || l == "no" || l == "0" || l == "false") return false;
  return Refusal{key + ": \"" + v + "\" is not on or off"};
}

Result<long> ParseNumber(const std::string& key, const std::string& v, long min, long max) {
  // Digits only, checked before std::stol, which would accept a sign or leading blanks and stop
  // quietly at the "x" of "80x".
  if (v.empty() || v.size() > 10 ||
      !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return Refusal{key + ": \"" + v + "\" is not a number"};
  }
  const long n = std::stol(v);
  if (n < min || n > max) {
    return Refusal{key + ": " + v + " is outside " + std::to_string(min) + " to " +
                   std::to_string(max)};
  }
  return n;
}

Result<uint32_t> ParseLanguage(const std::string& v) {
  const std::string l = Lower(v);
  if (l == "pl" || l == "polish" || l == "0") return 0u;
  if (l == "en" || l == "english" || l == "1") return 1u;
  return Refusal{"language: \"" + v + "\" is neither pl nor en"};
}

const char* LanguageName(uint32_t language) { return language == 1 ? "en" : "pl"; }

const char* OnOff(bool b) { return b ? "on" : "off"; }

}  // namespace trvx::config_tool
