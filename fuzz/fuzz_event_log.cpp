// The events log as the client reads and clears it: any file content, read for every UPS or
// for one, shows its valid lines and reports the rest, never a crash; the viewer's index
// over the real file shows exactly the rows of the in-memory reading rules; clearing one UPS
// keeps only valid lines of the others, and clearing again changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "client/events/event_log.h"
#include "common/string_table.h"
#include "resources/catalogues.h"

namespace {

bool ValidKeptLine(std::string_view line, std::string_view key) {
  if (line.size() < 14) return false;
  for (size_t i = 8; i <= 10; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return line.substr(0, 8) != key;
}

}  // namespace

// Input: four bytes of a UPS identifier, then the file image.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = trvx::Strings().LoadCatalogue(trvx::res::TrvxCPolish());
  (void)loaded;
  if (size < 4) return 0;
  uint32_t id;
  std::memcpy(&id, data, 4);
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);

  std::vector<trvx::EventLogRow> all, one;
  const bool badAll = trvx::CEventLog::ReadLines(text, 0, all);
  const bool badOne = trvx::CEventLog::ReadLines(text, id, one);
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (all.size() > lines || one.size() > all.size()) std::abort();
  for (const auto& row : all) {
    if (row.state > 9) std::abort();
  }

  // The same image as a file, read by the index the client and the viewer use.
  static const std::string folder = [] {
    char tmpl[] = "/tmp/trvx-fuzz-log-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  { std::ofstream(folder + "/TrvxC.log", std::ios::binary | std::ios::trunc) << text; }
  trvx::CEventLog log(folder);
  bool noticed = false;
  log.SetNotice([&](const std::string&) { noticed = true; });
  for (const auto* want : {&all, &one}) {
    std::vector<trvx::EventLogRow> rows;
    const bool incorrect = log.LoadInto(rows, want == &all ? 0 : id);
    const bool bad = want == &all ? badAll : badOne;
    if (rows.size() != want->size() || incorrect != bad || incorrect != noticed) std::abort();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].text != (*want)[i].text || rows[i].state != (*want)[i].state) std::abort();
    }
    noticed = false;
  }

  if (id == 0) return 0;
  char key[9];
  std::snprintf(key, sizeof key, "%08X", id);
  const std::string kept = trvx::CEventLog::KeptLines(text, id);
  // Each kept line follows a CR LF.
  size_t pos = 0;
  while (pos < kept.size()) {
    if (kept.compare(pos, 2, "\r\n") != 0) std::abort();
    pos += 2;
    size_t end = kept.find("\r\n", pos);
    if (end == std::string::npos) end = kept.size();
    const std::string_view line(kept.data() + pos, end - pos);
    if (!ValidKeptLine(line, key)) std::abort();
    pos = end;
  }
  if (trvx::CEventLog::KeptLines(kept, id) != kept) std::abort();
  return 0;
}
