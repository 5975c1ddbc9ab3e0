// Lines for the journal: one call is one line whatever a peer's text holds, and a cause that
// repeats is written once and then summarised with its count.
#include "platform/journal.h"

#include <gtest/gtest.h>

#include "tests/platform/stderr_capture.h"

namespace trvx::platform {
namespace {

TEST(JournalTest, EveryControlCharacterOfAPeersTextIsEscaped) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "Server room [192.0.2.1]", "Server room [192.0.2.1]"},
      {"CR LF forging a line", "Hall\r\nTrvxC: forged", "Hall\\x0D\\x0ATrvxC: forged"},
      {"escape sequence", "a\x1b[2Jb", "a\\x1B[2Jb"},
      {"tab, DEL, NUL",
       std::string("a\tb\x7f"
                   "c\0d",
                   7),
       "a\\x09b\\x7Fc\\x00d"},
      {"C1 control in UTF-8",
       "x\xc2\x9b"
       "31my",
       "x\\xC2\\x9B31my"},
      {"letters of other languages stay", "Serwerownia \xc5\x81\xc3\xb3\x64\xc5\xba",
       "Serwerownia \xc5\x81\xc3\xb3\x64\xc5\xba"},
      {"a lone lead byte at the end", "x\xc2", "x\xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(JournalSafe(c.in), c.out) << c.name;
}

TEST(JournalTest, OneCallWritesOneLine) {
  test::StderrCapture capture;
  JournalF("TrvxC: %s: %d\n", "Hall\r\nTrvxC: forged\n", 7);
  JournalF("TrvxS: no line end of its own");
  JournalLine("a\nb");
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"TrvxC: Hall\\x0D\\x0ATrvxC: forged\\x0A: 7",
                                      "TrvxS: no line end of its own", "a\\x0Ab"}));
}

TEST(JournalTest, ARepeatedCauseIsWrittenOnceThenSummarisedOnceAPeriod) {
  RepeatedLines lines(60'000);
  // The first of a cause passes; the rest of its minute is counted, other causes pass.
  EXPECT_TRUE(lines.Admit("refused", 0));
  for (uint64_t t = 1; t <= 5000; ++t) EXPECT_FALSE(lines.Admit("refused", t));
  EXPECT_TRUE(lines.Admit("dropped", 100));
  EXPECT_TRUE(lines.TakeDue(59'999).empty());
  // A minute on: one summary with the count, and the flood goes on being counted.
  EXPECT_EQ(lines.TakeDue(60'000),
            (std::vector<std::string>{
                "refused: 5000 more such lines in the last 60 s, not written one by one"}));
  EXPECT_FALSE(lines.Admit("refused", 60'001));
  EXPECT_FALSE(lines.Admit("refused", 60'002));
  // "dropped" had no more lines: nothing to summarise, and its next line is written again.
  EXPECT_TRUE(lines.Admit("dropped", 60'100));
  EXPECT_EQ(lines.TakeDue(120'000),
            (std::vector<std::string>{
                "refused: 2 more such lines in the last 60 s, not written one by one"}));
  // A quiet minute ends the cause's period: its next line is written at once.
  EXPECT_TRUE(lines.TakeDue(180'000).empty());
  EXPECT_TRUE(lines.Admit("refused", 181'000));
  // Summaries due when a line comes are written before it is judged.
  test::StderrCapture capture;
  EXPECT_FALSE(lines.Admit("refused", 181'001));
  EXPECT_FALSE(lines.Admit("refused", 300'000));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                "refused: 1 more such line in the last 119 s, not written one by one"}));
}

}  // namespace
}  // namespace trvx::platform
