#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/string_table.h"
#include "platform/file_util.h"
#include "resources/catalogues.h"

namespace trvx::test {

// A fresh folder under /tmp, removed with its content at the end of the test.
class ModelTempDir {
 public:
  ModelTempDir() {
    char tmpl[] = "/tmp/trvx-model-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~ModelTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ModelTempDir(const ModelTempDir&) = delete;
  ModelTempDir& operator=(const ModelTempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The client's Polish texts in the process table.
inline void LoadPolishTexts() {
  Strings().Clear();
  ASSERT_TRUE(Strings().LoadCatalogue(res::TrvxCPolish()));
}

// The English module, built beside the programs and the test binaries.
inline void LoadEnglishTexts() {
  ASSERT_TRUE(Strings().LoadModuleFile(platform::ExecutableDir() + "/TrvxC__.en"));
}

}  // namespace trvx::test
