// What the JSON and CSV writers make of texts no UPS server should send.
#include <gtest/gtest.h>

#include "web/service/csv_writer.h"
#include "web/service/json_writer.h"

namespace trvx::web {
namespace {

// Pins the exact text the JSON and CSV writers produce for awkward input. Strings must not be able
// to end early, open markup or carry invalid UTF-8, numbers must stay valid JSON, and CSV cells
// must not start a formula.
TEST(JsonString, EscapesEverythingThatCouldEndAStringOrStartMarkup) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\""},
      {"cr\r\nlf\ttab\x01\x7f", "\"cr\\r\\nlf\\ttab\\u0001\\u007f\""},
      {"\xC5\xBC\xE2\x82\xAC", "\"\xC5\xBC\xE2\x82\xAC\""},  // valid UTF-8 stays
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},  // JavaScript line ends
      {"bad\xB3\xF3", "\"bad\\ufffd\\ufffd\""},              // code page 1250 bytes
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},                    // overlong "/"
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},         // a surrogate
      {"cut\xE2\x82", "\"cut\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(JsonWriter, PlacesCommasAndWritesNumbersAndNulls) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-3);
  w.Number(230.10, 1);
  // Rounded to one decimal this is zero, and it must appear as 0 without a minus sign. The
  // infinity after it has no JSON form and becomes null.
  w.Number(-0.0001, 1);
  w.Number(1.0 / 0.0);
  w.OptionalNumber(std::nullopt);
  w.Bool(true);
  w.EndArray();
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.Text(), "{\"a\":[-3,230.1,0,null,null,true],\"b\":{}}");
}

TEST(CsvWriter, QuotesWhatNeedsItAndDisarmsFormulas) {
  CsvWriter w;
  // A leading =, +, -, @ or tab gets an apostrophe in front. The empty last text still counts as a
  // cell, so the row ends in a comma.
  for (const char* t :
       {"plain", "a,b", "say \"hi\"", "two\r\nlines", "=1+1", "+x", "-x", "@x", "\tx", ""}) {
    w.Text(t);
  }
  w.EndRow();
  w.Int(5);
  w.Number(1.50, 2);
  w.OptionalNumber(std::nullopt);
  w.EndRow();
  EXPECT_EQ(w.Take(),
            "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\",'=1+1,'+x,'-x,'@x,'\tx,\r\n"
            "5,1.5,\r\n");
}

}  // namespace
}  // namespace trvx::web
