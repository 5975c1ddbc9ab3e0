/*
 * Checks the conversions between UTF-8, CP1250 and ISO-8859-2 and the upper-casing of CP1250 text.
 * A table of the Polish letters drives the per-letter checks, and the other tests cover bytes with
 * no counterpart, whole-range round trips and signs that must not change case.
 */
#include "common/codepage.h"

#include <gtest/gtest.h>

namespace trvx {
namespace {

TEST(Codepage, TheEighteenLettersAndTheirIsoCodes) {
  struct {
    const char* utf8;
    unsigned char cp1250;
    unsigned char iso;
  } letters[] = {
      {"Ą", 0xA5, 0xA1}, {"ą", 0xB9, 0xB1}, {"Ś", 0x8C, 0xA6}, {"ś", 0x9C, 0xB6}, {"Ź", 0x8F, 0xAC},
      {"ź", 0x9F, 0xBC}, {"Ć", 0xC6, 0xC6}, {"ć", 0xE6, 0xE6}, {"Ę", 0xCA, 0xCA}, {"ę", 0xEA, 0xEA},
      {"Ł", 0xA3, 0xA3}, {"ł", 0xB3, 0xB3}, {"Ń", 0xD1, 0xD1}, {"ń", 0xF1, 0xF1}, {"Ó", 0xD3, 0xD3},
      {"ó", 0xF3, 0xF3}, {"Ż", 0xAF, 0xAF}, {"ż", 0xBF, 0xBF},
  };
  // Counting over all 256 bytes catches a byte wrongly taken for a Polish letter, which the table
  // alone would miss.
  int national = 0;
  for (int c = 0; c < 256; ++c) national += IsNationalChar(static_cast<unsigned char>(c));
  EXPECT_EQ(national, 18);
  for (const auto& l : letters) {
    EXPECT_TRUE(IsNationalChar(l.cp1250)) << l.utf8;
    EXPECT_EQ(ToIso88592(l.cp1250), l.iso) << l.utf8;
    EXPECT_EQ(Utf8ToCp1250(l.utf8), std::string(1, static_cast<char>(l.cp1250))) << l.utf8;
    EXPECT_EQ(Cp1250ToUtf8(std::string(1, static_cast<char>(l.cp1250))), l.utf8);
  }
  // Bytes that are not Polish letters pass unchanged, even where ISO-8859-2 differs.
  EXPECT_EQ(ToIso88592(static_cast<unsigned char>(0x8A)), 0x8A);  // Š
  EXPECT_EQ(ToIso88592(std::string("A\xB9z")), std::string("A\xB1z"));
}

TEST(Codepage, HasNationalChars) {
  EXPECT_FALSE(HasNationalChars("plain ascii"));
  EXPECT_FALSE(HasNationalChars("\x8A"));  // Š is not Polish
  EXPECT_TRUE(HasNationalChars(Utf8ToCp1250("zażółć")));
}

TEST(Codepage, Utf8EdgeCases) {
  // Each bad sequence gives one question mark, however many bytes it has: three for the Chinese
  // character, one for the cut-off lead byte.
  EXPECT_EQ(Utf8ToCp1250("€ 中 \xC3"), "\x80 ? ?");  // unmappable and cut-off sequences
  EXPECT_EQ(Cp1250ToUtf8("\x81"), "\xEF\xBF\xBD");   // undefined byte
  // The five bytes left out are undefined in CP1250 and could not come back from UTF-8.
  const std::string all = [] {
    std::string s;
    for (int c = 1; c < 256; ++c)
      if (c != 0x81 && c != 0x83 && c != 0x88 && c != 0x90 && c != 0x98) s += char(c);
    return s;
  }();
  EXPECT_EQ(Utf8ToCp1250(Cp1250ToUtf8(all)), all);
}

}  // namespace
}  // namespace trvx

namespace trvx {
namespace {

TEST(Codepage, UpperCaseCoversThePolishAndLatin2Letters) {
  EXPECT_EQ(Cp1250ToUtf8(ToUpper1250(Utf8ToCp1250("zażółć gęślą jaźń"))), "ZAŻÓŁĆ GĘŚLĄ JAŹŃ");
  EXPECT_EQ(Cp1250ToUtf8(ToUpper1250(Utf8ToCp1250("šťžľşčřŕ"))), "ŠŤŽĽŞČŘŔ");
  // Signs that look like letters in the high half stay as they are.
  EXPECT_EQ(ToUpper1250("\xF7\xFF\xDF 123"), "\xF7\xFF\xDF 123");
}

}  // namespace
}  // namespace trvx
