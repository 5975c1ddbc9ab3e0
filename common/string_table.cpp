/*
 * Parses catalogues into a table of texts by identifier and fills arguments into such texts.
 * LoadCatalogue merges entries into the table, while LoadModuleFile parses into a separate table
 * and swaps the whole content. Strings() hands out one table per process, created on first use,
 * and nothing here locks it.
 */
#include "common/string_table.h"

#include <cstdarg>
#include <cstdio>

#include "common/codepage.h"
#include "platform/file_util.h"

namespace trvx {

namespace {

// Fails on an unknown escape or a backslash at the end; `out` then holds the part decoded so far.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out.push_back(in[i]);
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

bool StringTable::LoadCatalogue(std::string_view utf8) {
  std::unordered_map<uint32_t, std::string> parsed;
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t end = utf8.find('\n', pos);
    if (end == std::string_view::npos) end = utf8.size();
    std::string_view line = utf8.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t tab = line.find('\t');
    // At most ten digits reach the loop below, enough for 4294967295, so the 64-bit `id` cannot
    // overflow before its range check.
    if (tab == std::string_view::npos || tab == 0 || tab > 10) return false;
    uint64_t id = 0;
    for (char c : line.substr(0, tab)) {
      if (c < '0' || c > '9') return false;
      id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    if (id > 0xFFFFFFFFu) return false;
    std::string text;
    if (!Unescape(line.substr(tab + 1), text)) return false;
    // An identifier repeated within the catalogue keeps its last text.
    parsed[static_cast<uint32_t>(id)] = Utf8ToCp1250(text);
  }
  // Runs only after every line has parsed, so a malformed line leaves the table untouched;
  // identifiers already present get the new text.
  for (auto& [id, text] : parsed) texts_[id] = std::move(text);
  return true;
}

bool StringTable::LoadModuleFile(const std::string& path) {
  std::string text;
  if (!platform::ReadFile(path, text)) return false;
  // Parsing into a fresh table keeps the current texts when the file is malformed, and drops old
  // identifiers the new file lacks.
  StringTable fresh;
  if (!fresh.LoadCatalogue(text)) return false;
  texts_ = std::move(fresh.texts_);
  return true;
}

std::string StringTable::Get(uint32_t id) const {
  auto it = texts_.find(id);
  if (it != texts_.end()) return it->second;
  return Format("[Id=%u]", id);
}

StringTable& Strings() {
  static StringTable table;
  return table;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The measuring pass uses up its argument list, so it gets a copy and `ap` stays valid for the
  // second pass.
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  }
  va_end(ap);
  return out;
}

std::string FormatText(const std::string& text, const std::string& arg) {
  std::string out;
  bool replaced = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      // With "5" as argument, "%s of %s" becomes "5 of %s"; the inserted text is not scanned
      // again.
      if (!replaced && (next == 's' || next == 'd' || next == 'u')) {
        out += arg;
        replaced = true;
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace trvx
