// Every program's Polish and English catalogues carry the same ids, every fragment parses,
// and an id given twice in one language says the same thing both times.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "common/string_table.h"

namespace trvx {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string text;
  std::string file;
};
using Catalogue = std::map<uint32_t, Entry>;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The entries of every "*.<ext>" fragment of `dir`; duplicate ids with different texts and
// unparsable fragments are reported as failures.
Catalogue ReadLanguage(const fs::path& dir, const std::string& ext) {
  Catalogue out;
  for (const auto& item : fs::directory_iterator(dir)) {
    if (item.path().extension() != ext) continue;
    const std::string name = item.path().filename().string();
    const std::string text = ReadFile(item.path());
    StringTable table;
    EXPECT_TRUE(table.LoadCatalogue(text)) << name << " does not parse";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const uint32_t id = static_cast<uint32_t>(std::stoul(line.substr(0, tab)));
      const std::string value = line.substr(tab + 1);
      auto [it, added] = out.emplace(id, Entry{value, name});
      if (!added) {
        EXPECT_EQ(it->second.text, value)
            << "id " << id << " differs between " << it->second.file << " and " << name;
      }
    }
  }
  return out;
}

TEST(Catalogues, PolishAndEnglishCarryTheSameIds) {
  const fs::path root = TRVX_RESOURCES_DIR;
  int programs = 0;
  for (const auto& dir : fs::directory_iterator(root)) {
    if (!dir.is_directory()) continue;
    ++programs;
    const std::string program = dir.path().filename().string();
    const Catalogue pl = ReadLanguage(dir.path(), ".pl");
    const Catalogue en = ReadLanguage(dir.path(), ".en");
    EXPECT_FALSE(pl.empty()) << program;
    for (const auto& [id, e] : pl) {
      EXPECT_TRUE(en.count(id)) << program << ": id " << id << " of " << e.file
                                << " has no English text";
    }
    for (const auto& [id, e] : en) {
      EXPECT_TRUE(pl.count(id)) << program << ": id " << id << " of " << e.file
                                << " has no Polish text";
    }
  }
  EXPECT_EQ(programs, 4);
}

}  // namespace
}  // namespace trvx
