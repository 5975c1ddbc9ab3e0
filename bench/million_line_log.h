#pragma once

// The one-million-line events log both log benchmarks read: ten UPS entries with every log
// code, written once per process into a temporary folder that is removed at exit.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace trvx::bench {

inline constexpr int kLogLines = 1'000'000;

// The folder holding TrvxC.log; `tag` names the temporary folder.
inline const std::string& MillionLineLogFolder(const char* tag) {
  static const std::string folder = [tag] {
    std::string tmpl = std::string("/tmp/trvx-") + tag + "-XXXXXX";
    static std::string dir = ::mkdtemp(tmpl.data());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    std::ofstream out(dir + "/TrvxC.log", std::ios::binary);
    char line[160];
    for (int i = 0; i < kLogLines; ++i) {
      const int id = 1 + i % 10;
      const int code = i % 18;
      const int n = std::snprintf(
          line, sizeof line, "\r\n%08X%d%02d16.12.2026 %02d:%02d - Serwerownia %d [10.0.0.%d]:  %s",
          id, code % 10, code, (i / 60) % 24, i % 60, id, id, code == 14 ? "0x03" : "");
      out.write(line, n);
    }
    return dir;
  }();
  return folder;
}

}  // namespace trvx::bench
