#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace trvx {

// User texts by numeric identifier. A catalogue is UTF-8 text, one entry per line:
//   <id><TAB><text>
// with the escapes \n, \t, \r and \\ in the text; blank lines and lines starting with
// '#' are ignored. Texts are kept as code page 1250 byte strings. The Polish catalogue
// of each program is compiled in; the English one is the language module file beside
// the program ("TrvxS__.en", "TrvxC__.en", ...).
class StringTable {
 public:
  // Adds the entries of a catalogue; false (and nothing added) when a line is malformed.
  bool LoadCatalogue(std::string_view utf8);
  // Replaces the table with the catalogue in `path`; false when unreadable or malformed.
  bool LoadModuleFile(const std::string& path);
  void Clear() { texts_.clear(); }
  bool Has(uint32_t id) const { return texts_.count(id) != 0; }
  // The text, or "[Id=%u]" with the identifier when the table lacks it.
  std::string Get(uint32_t id) const;

 private:
  std::unordered_map<uint32_t, std::string> texts_;
};

// The running program's table: its main loads the language in effect into it.
StringTable& Strings();
inline std::string LoadStr(uint32_t id) { return Strings().Get(id); }

// printf-style formatting into a std::string (for texts with %s / %d / %u).
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats a loaded text with one argument without trusting the text as a format: only the
// first "%s", "%d" or "%u" is replaced and "%%" becomes "%".
std::string FormatText(const std::string& text, const std::string& arg);

}  // namespace trvx
