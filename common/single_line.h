#pragma once

#include <string>
#include <string_view>

namespace trvx {

// The one rule for every single-line setting (a location, an address, a program path, a mail
// field, a password), applied alike by trvx-config and by the dialogs' edit models: no byte
// below 0x20. A line break or an escape sequence in such a setting would reach mail headers,
// SMTP commands, the events log and monitoring output, where it forges lines of its own.
// Multi-line texts (the warning text, the mail body) are not single-line settings.
bool IsSingleLine(std::string_view text);

// For SMTP commands and mail header fields, whatever their source: no CR and no LF.
bool HasLineBreak(std::string_view text);

// `s` without the white space (blank, tab, line breaks) at either end.
std::string Trim(std::string_view s);

}  // namespace trvx
