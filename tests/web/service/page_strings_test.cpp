// The dashboard's texts: which language a browser gets, and that the pages receive the
// windows' own texts in UTF-8 with nothing a page could take for markup.

#include "web/service/page_strings.h"

#include <gtest/gtest.h>

#include <string>

#include "resources/catalogues.h"

namespace trvx::web {
namespace {

PageStrings Tables(bool withEnglish) {
  StringTable polish;
  EXPECT_TRUE(polish.LoadCatalogue(res::TrvxCPolish()));
  StringTable english;
  EXPECT_TRUE(
      english.LoadCatalogue("57446\tNormal\n57495\tPolish\n57496\tEnglish\n"
                            "57800\tOverview\n57801\tA \"quoted\" <b>text</b>\n"
                            "1\tApply\n"));
  return PageStrings(std::move(polish), std::move(english), withEnglish);
}

TEST(PageStringsTest, TheLanguageIsTheChoiceOrTheBrowsersBestOrEnglish) {
  const PageStrings both = Tables(true);
  struct Case {
    const char* choice;
    const char* header;
    const char* lang;
  } cases[] = {
      {"", "pl", "pl"},
      {"", "pl-PL,pl;q=0.9,en-US;q=0.8,en;q=0.7", "pl"},
      {"", "en-GB,en;q=0.9,pl;q=0.8", "en"},
      {"", "de-DE, en;q=0.5, pl;q=0.7", "pl"},  // quality, not order
      {"", "PL", "pl"},
      {"", "pl;q=0, en;q=0.1", "en"},    // q=0: not acceptable
      {"", "pl;q=bad, en;q=0.1", "en"},  // a malformed quality never wins
      {"", "de, fr", "en"},
      {"", "", "en"},
      {"pl", "en", "pl"},  // the page's switch wins over the header
      {"en", "pl", "en"},
      {"xx", "pl", "pl"},  // an unknown choice falls back to the header
  };
  for (const Case& c : cases) {
    EXPECT_EQ(both.Choose(c.choice, c.header), c.lang) << c.choice << " / " << c.header;
  }
  // Without the English module nothing but Polish can be offered.
  const PageStrings polishOnly = Tables(false);
  EXPECT_EQ(polishOnly.Choose("en", "en"), "pl");
  EXPECT_EQ(polishOnly.Choose("", "de"), "pl");
}

TEST(PageStringsTest, TheAnswerHoldsTheWindowsTextsInUtf8AndEscapesMarkup) {
  const PageStrings strings = Tables(true);
  const std::string pl = strings.Json("pl");
  EXPECT_NE(pl.find("\"lang\":\"pl\""), std::string::npos);
  // The state names of the windows, with their Polish letters as UTF-8.
  EXPECT_NE(pl.find("\"57446\":\"Normalny\""), std::string::npos) << pl;
  EXPECT_NE(pl.find("\"57447\":\"Praca z akumulatora\""), std::string::npos);
  EXPECT_NE(pl.find("\"57800\":\"Przegl\xC4\x85"
                    "d\""),
            std::string::npos);
  // Each language named in its own words.
  EXPECT_NE(pl.find("{\"code\":\"pl\",\"name\":\"Polski\"},{\"code\":\"en\",\"name\":\"English\"}"),
            std::string::npos)
      << pl;
  // Only the pages' ids: a dialog's button is not served.
  EXPECT_EQ(pl.find("\"1\":"), std::string::npos);

  const std::string en = strings.Json("en");
  EXPECT_NE(en.find("\"lang\":\"en\""), std::string::npos);
  EXPECT_NE(en.find("\"57801\":\"A \\\"quoted\\\" \\u003cb\\u003etext\\u003c/b\\u003e\""),
            std::string::npos)
      << en;
  EXPECT_EQ(en.find('<'), std::string::npos);
}

}  // namespace
}  // namespace trvx::web
