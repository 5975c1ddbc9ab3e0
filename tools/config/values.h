#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/single_line.h"
#include "tools/config/result.h"

namespace trvx::config_tool {

std::string Lower(std::string s);

// Command-line text (UTF-8) as the programs store it (code page 1250); a character the code
// page lacks is refused rather than stored as "?", and so is a control character unless the
// field holds several lines.
Result<std::string> ToStored(const std::string& key, const std::string& utf8,
                             bool multiLine = false);
std::string Shown(const std::string& cp1250);

// on/yes/1/true or off/no/0/false, in any letter case.
Result<bool> ParseFlag(const std::string& key, const std::string& v);
Result<long> ParseNumber(const std::string& key, const std::string& v, long min, long max);
// pl or en (also polish/english, 0/1): the programs' language numbers.
Result<uint32_t> ParseLanguage(const std::string& v);
const char* LanguageName(uint32_t language);
const char* OnOff(bool b);

}  // namespace trvx::config_tool
