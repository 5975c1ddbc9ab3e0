// The per-user configuration list TrvxC.loc as the client starter reads it before it
// deletes the users' files: any content is refused or read as texts, what is read writes
// back the same, and every location either names a folder to work in or is skipped.
// Nothing is deleted here: only the parsing and the split of a location are under test.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/archive.h"
#include "starter/client/client_starter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> locations;
  if (!trvx::starter::ParseUserLocations(bytes, locations)) {
    if (!locations.empty()) std::abort();
    return 0;
  }
  trvx::ArchiveWriter out;
  out.WriteCount(static_cast<uint32_t>(locations.size()));
  for (const std::string& l : locations) out.WriteString(l);
  std::vector<std::string> back;
  if (!trvx::starter::ParseUserLocations(out.Bytes(), back) || back != locations) std::abort();

  for (const std::string& l : locations) {
    std::string baseDir, top;
    const bool usable = trvx::starter::SplitUserLocation(l, baseDir, top);
    if (usable != (l.find(trvx::starter::kUserConfigSubPath) != std::string::npos)) std::abort();
    if (!usable) continue;
    // The top folder is one name: it never climbs or descends by itself.
    if (top.find('/') != std::string::npos || baseDir.empty()) std::abort();
    if (baseDir != "." && baseDir.back() != '/') std::abort();
  }
  return 0;
}
