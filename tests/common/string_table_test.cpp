/*
 * Loads catalogue text or a module file into a StringTable and checks what lookups by number then
 * return. The cases cover unknown ids, escapes and conversion to code page bytes, the rejection of
 * a whole catalogue for one bad line, and replacement of the table. FormatText is tested apart
 * from the table.
 */
#include "common/string_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/codepage.h"
#include "resources/catalogues.h"

namespace trvx {
namespace {

TEST(StringTable, MissingIdGivesIdText) {
  StringTable t;
  ASSERT_TRUE(t.LoadCatalogue("57344\tTarvex\n"));
  EXPECT_EQ(t.Get(57344), "Tarvex");
  EXPECT_EQ(t.Get(123), "[Id=123]");
  EXPECT_EQ(t.Get(4294967295u), "[Id=4294967295]");
}

TEST(StringTable, EscapesCommentsAndCodePage) {
  StringTable t;
  ASSERT_TRUE(t.LoadCatalogue("# comment\n\n1\tline\\none\\ttab\\\\\r\n2\tZażółć\n"));
  EXPECT_EQ(t.Get(1), "line\none\ttab\\");
  EXPECT_EQ(t.Get(2), "Za\xBF\xF3\xB3\xE6");  // code page 1250 bytes
}

TEST(StringTable, MalformedCatalogueAddsNothing) {
  for (const char* bad :
       {"abc\ttext\n", "12 text\n", "1\tbad escape \\q\n", "\ttext\n", "99999999999\ttoo big\n"}) {
    StringTable t;
    EXPECT_FALSE(t.LoadCatalogue(std::string("5\tfive\n") + bad)) << bad;
    EXPECT_FALSE(t.Has(5)) << bad;
  }
}

TEST(StringTable, ModuleFileReplacesTableAndMissingFileKeepsIt) {
  StringTable t;
  ASSERT_TRUE(t.LoadCatalogue(res::TrvxSPolish()));
  const std::string polish = t.Get(57344);
  EXPECT_FALSE(t.LoadModuleFile("/nonexistent/TrvxS__.en"));
  EXPECT_EQ(t.Get(57344), polish);

  const auto path = std::filesystem::temp_directory_path() / "trvx_strings_test.en";
  { std::ofstream(path) << "7\tseven\n"; }
  // The inner block has closed the stream by now, so the line is on disk before loading.
  ASSERT_TRUE(t.LoadModuleFile(path.string()));
  EXPECT_EQ(t.Get(7), "seven");
  EXPECT_EQ(t.Get(57344), "[Id=57344]");
  std::filesystem::remove(path);
}

TEST(StringTable, FormatTextDoesNotTrustTheText) {
  EXPECT_EQ(FormatText("Error code: %d.", "1206"), "Error code: 1206.");
  // One argument fills the first %s; the later %s and %n stay literal, and %% becomes %.
  EXPECT_EQ(FormatText("%s and %s %n 100%%", "a"), "a and %s %n 100%");
}

}  // namespace
}  // namespace trvx
