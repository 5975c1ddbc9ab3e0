// The model table file TrvxC.dat.
#include <gtest/gtest.h>

#include "client/model/config_file.h"
#include "common/codepage.h"
#include "tests/client/model/model_test_util.h"

namespace trvx {
namespace {

// The member order must match the braced lists in Rows and in the tests. The defaulted comparison
// lets whole tables be checked with one EXPECT_EQ.
struct Row {
  std::string manufacturer, model;
  int32_t volt, current, power;
  bool operator==(const Row&) const = default;
};

// The table holds pointers, so comparing it directly would compare addresses. This copies the
// values out, in table order.
std::vector<Row> Rows(const ModelTable& table) {
  std::vector<Row> rows;
  for (const auto& m : table) {
    rows.push_back(
        {m->sManufacturer, m->sModel, m->nRatedBattVolt, m->nRatedCurrent, m->nRatedPower});
  }
  return rows;
}

// A model takes five lines: manufacturer, model, voltage, current and power. Names are trimmed and
// put in capitals, Polish letters included, and "-" becomes the text passed in. Numbers are read
// as far as they go: "abc" gives 0, "7xyz" 7 and " 12 " 12.
TEST(ModelTableTest, RowsWithAndWithoutBlankLinesGiveTheSameTable) {
  const std::vector<Row> expected = {{"ACME", "PRO 700", 120, 45, 700},
                                     {"NIEDOST\xCAPNE", "SMART-1K", 240, -3, 1000},
                                     {"\xA3\xD3"
                                      "D\x8F",
                                      "X", 0, 7, 12}};
  const char* files[] = {
      "Acme\nPro 700\n120\n45\n700\n-\nSmart-1k\n240\n-3\n1000\n\xB3\xF3"
      "d\x9F\nx\nabc\n7xyz\n 12 \n",
      "\n\n  Acme  \r\nPro 700\r\n120\r\n45\r\n700\r\n\r\n-\nSmart-1k\n240\n-3\n1000\n\n\n"
      "\xB3\xF3"
      "d\x9F\nx\n\n",
  };
  // The second file's last row is cut short by a blank line: it must not appear, and the
  // row after the cut is still read.
  test::LoadPolishTexts();
  ModelTable a, b;
  ParseModelTable(files[0], "niedost\xEApne", a);
  EXPECT_EQ(Rows(a), expected);
  // The complete row follows the cut one and ends without a line break, so the last line must
  // count even then.
  ParseModelTable(std::string(files[1]) +
                      "\xB3\xF3"
                      "d\x9F\nx\nabc\n7xyz\n12",
                  "niedost\xEApne", b);
  EXPECT_EQ(Rows(b), expected);
}

TEST(ModelTableTest, LoadUsesTheUnavailableTextAndToleratesAMissingFile) {
  test::LoadPolishTexts();
  test::ModelTempDir dir;
  ConfigFile file(dir.Path());
  ClientConfig cfg;
  file.LoadModelTable(cfg);
  EXPECT_TRUE(cfg.aModels.empty());

  // Both rows have the same manufacturer and model but different ratings. They stay two entries,
  // as duplicates are not merged.
  test::WriteAll(file.DatPath(), "-\nups 1\n12\n3\n300\n-\nups 1\n24\n6\n600\n");
  file.LoadModelTable(cfg);
  ASSERT_EQ(cfg.aModels.size(), 2u);
  EXPECT_EQ(Cp1250ToUtf8(cfg.aModels[0]->sManufacturer), "NIEDOSTĘPNE");
  EXPECT_EQ(cfg.aModels[1]->nRatedPower, 600);
  file.LoadModelTable(cfg);  // read again: replaced, not appended
  EXPECT_EQ(cfg.aModels.size(), 2u);
}

}  // namespace
}  // namespace trvx
