#pragma once

#include <string>
#include <string_view>

namespace trvx {

// Every text the programs store, send or compare is a code page 1250 byte string;
// the GUI and the console convert to and from UTF-8 at the edge.

// One of the 18 Polish letters in code page 1250.
bool IsNationalChar(unsigned char c);
bool HasNationalChars(std::string_view s);
// Maps a Polish letter of code page 1250 to ISO-8859-2; every other byte is unchanged.
unsigned char ToIso88592(unsigned char c);
std::string ToIso88592(std::string_view s);

// Upper case of a code page 1250 text, the Polish and other Latin-2 letters included.
std::string ToUpper1250(std::string_view s);

std::string Cp1250ToUtf8(std::string_view s);
// Characters code page 1250 lacks become '?'; invalid UTF-8 bytes become '?'.
std::string Utf8ToCp1250(std::string_view s);

}  // namespace trvx
