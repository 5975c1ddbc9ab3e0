// Frame collectors and answer parsers of the three data protocols, fed with byte strings.
#include <gtest/gtest.h>

#include <string>

#include "server/link/caret_protocol.h"
#include "server/link/esc_protocol.h"
#include "server/link/frame_block.h"
#include "server/link/q1_protocol.h"

namespace trvx {
namespace {

// Feeds every byte; returns the frame that completed first, or "" when none did.
template <class Collector>
std::string FirstFrame(Collector& c, const std::string& bytes) {
  for (unsigned char b : bytes)
    if (c.Feed(b)) return c.Frame();
  return {};
}

// One read from the line holds as many frames as have arrived: each is taken in turn, and
// what follows a frame stays for the next.
TEST(FrameBlocks, EveryFrameOfOneReadIsTakenInTurn) {
  q1::FrameCollector q1(q1::LeadFor("Q1\r"));
  std::string_view block = "Q1\r(230.4\r(1\rtail";
  ASSERT_TRUE(TakeFrame(q1, block));
  EXPECT_EQ(q1.Frame(), "(230.4\r");
  EXPECT_EQ(block, "(1\rtail");
  ASSERT_TRUE(TakeFrame(q1, block));
  EXPECT_EQ(q1.Frame(), "(1\r");
  EXPECT_FALSE(TakeFrame(q1, block));
  EXPECT_TRUE(block.empty());

  // A frame split over two reads completes in the second.
  caret::FrameCollector caret;
  std::string_view first = "^D00", second = "3abc^1";
  EXPECT_FALSE(TakeFrame(caret, first));
  ASSERT_TRUE(TakeFrame(caret, second));
  EXPECT_EQ(caret.Frame(), "^D003abc");
  EXPECT_EQ(second, "^1");

  esc::FrameCollector esc;
  std::string_view both = "\x1bS1\r\x1bW2\r";
  ASSERT_TRUE(TakeFrame(esc, both));
  EXPECT_EQ(esc.Frame(), "\x1bS1\r");
  ASSERT_TRUE(TakeFrame(esc, both));
  EXPECT_EQ(esc.Frame(), "\x1bW2\r");
}

// ---- caret -------------------------------------------------------------------------------

TEST(CaretFrames, CompleteExactlyWhereTheRulesSay) {
  struct Case {
    const char* bytes;
    const char* frame;
  } cases[] = {
      {"^1", "^1"},
      {"^0", "^0"},
      {"^*", "^*"},
      {"xx^1", "^1"},                // noise before the frame
      {"^D0042,17zz", "^D0042,17"},  // complete at 5 + L bytes
      {"^D00", ""},                  // still collecting
      {"^D0x3abc", ""},              // length digits that are no digits
      {"^Q1", ""},                   // unknown kind never completes
      {"^D005ab^1", "^1"},           // a caret starts over
      {"^D000", "^D000"},            // empty data frame
  };
  for (const Case& c : cases) {
    caret::FrameCollector collector;
    EXPECT_EQ(FirstFrame(collector, c.bytes), c.frame) << c.bytes;
  }
}

TEST(CaretFrames, FrameLongerThanTheCapacityNeverCompletes) {
  caret::FrameCollector collector;
  std::string bytes = "^D200" + std::string(300, '1');
  EXPECT_EQ(FirstFrame(collector, bytes), "");
  EXPECT_EQ(collector.Frame().size(), caret::kFrameCapacity);
  // The largest frame that fits does complete.
  caret::FrameCollector fits;
  EXPECT_EQ(FirstFrame(fits, "^D129" + std::string(129, '7')).size(), 134u);
}

TEST(CaretItems, ListSetsOnlyTheNumbersGiven) {
  caret::Items items;
  ASSERT_TRUE(caret::ParseItemList("^D0042,17", items));
  EXPECT_EQ(items.count(), 2u);
  EXPECT_TRUE(items.test(2));
  EXPECT_TRUE(items.test(17));

  caret::Items bounded;
  ASSERT_TRUE(caret::ParseItemList("^D01485,86,-1,0,999", bounded));
  EXPECT_EQ(bounded.count(), 2u);
  EXPECT_TRUE(bounded.test(85));
  EXPECT_TRUE(bounded.test(0));

  caret::Items none;
  EXPECT_FALSE(caret::ParseItemList("^1", none));
}

TEST(CaretStatus, FieldsFollowTheDeclaredItems) {
  caret::Items all;
  all.set();
  // Only two fields: condition and low are read, the battery voltage stays unavailable.
  caret::Measurements m;
  ASSERT_TRUE(caret::ParseStatusGroup(caret::kStatusGroups[0], "^D0031;1", all, m));
  EXPECT_EQ(m.batteryCondition, 1);
  EXPECT_EQ(m.batteryLow, 1);
  EXPECT_EQ(m.batteryVoltage, -1);

  caret::Measurements st3;
  ASSERT_TRUE(
      caret::ParseStatusGroup(caret::kStatusGroups[2], "^D0200,0,0,2310,31,720,45", all, st3));
  EXPECT_EQ(st3.status, 0);
  EXPECT_EQ(st3.outputVoltage, 2310);
  EXPECT_EQ(st3.outputCurrent, 31);
  EXPECT_EQ(st3.outputPower, 720);
  EXPECT_EQ(st3.load, 45);

  // An item the UPS did not declare keeps its marker even when the field is sent.
  caret::Items some;
  some.set(caret::kItemStatus);
  caret::Measurements partial;
  ASSERT_TRUE(
      caret::ParseStatusGroup(caret::kStatusGroups[2], "^D0203,0,0,2310,31,720,45", some, partial));
  EXPECT_EQ(partial.status, 3);
  EXPECT_EQ(partial.outputVoltage, -1);
  EXPECT_FALSE(caret::GroupDeclared(caret::kStatusGroups[0], some));
  EXPECT_TRUE(caret::GroupDeclared(caret::kStatusGroups[2], some));
}

TEST(CaretFields, EmptyFieldsReadAsZeroAndHugeNumbersAreClamped) {
  caret::FieldReader r(",-5,+7,99999999999999");
  EXPECT_EQ(r.Next(), 0);
  EXPECT_EQ(r.Next(), -5);
  EXPECT_EQ(r.Next(), 7);
  EXPECT_EQ(r.Next(), INT32_MAX);
  EXPECT_TRUE(r.AtEnd());
}

TEST(CaretCommands, LengthCountsTheTextAfterIt) {
  EXPECT_EQ(caret::SetCommand("PSD", 60), "^S005PSD60");
  EXPECT_EQ(caret::SetCommand("STD", 3660), "^S007STD3660");
  EXPECT_EQ(caret::SetCommand("STD", 5), "^S004STD5");
  // Long delays take more digits; the length digits still count them.
  EXPECT_EQ(caret::SetCommand("STD", 1000060), "^S010STD1000060");
  EXPECT_EQ(caret::SetCommand("STD", 4294967355), "^S013STD4294967355");
  // Three digits count up to 999 characters and no further.
  const std::string name(996, 'N');
  EXPECT_EQ(caret::SetCommand(name.c_str(), 123), "^S999" + name + "123");
  EXPECT_EQ(caret::SetCommand(name.c_str(), 1234), "");
}

// ---- ESC ---------------------------------------------------------------------------------

TEST(EscFrames, EscStartsAndCrEnds) {
  struct Case {
    std::string bytes;
    std::string frame;
  } cases[] = {
      {"\x1bS40001020\r", "\x1bS40001020\r"},
      {"junk\x1bX\r", "\x1bX\r"},
      {"\x1b|\r", ""},                  // the error answer is never a frame
      {"\x1bV12\x1bW1\r", "\x1bW1\r"},  // an ESC starts over
      {"\r\x1b", ""},
  };
  for (const auto& c : cases) {
    esc::FrameCollector collector;
    EXPECT_EQ(FirstFrame(collector, c.bytes), c.frame);
  }
  esc::FrameCollector full;
  EXPECT_EQ(FirstFrame(full, "\x1bV" + std::string(200, '1') + "\r"), "");
  EXPECT_EQ(full.Frame().size(), esc::kFrameCapacity);
}

TEST(EscIdentity, FamilyDigitAndRatingCode) {
  uint8_t f = 0, r = 0;
  // Digit "6" selects family 2, whose rating code is masked with 7.
  ASSERT_TRUE(esc::ParseIdentity("\x1bS60001050\r", f, r));
  EXPECT_EQ(f, 2);
  EXPECT_EQ(r, 5);
  ASSERT_TRUE(esc::ParseIdentity("\x1bS40001020\r", f, r));
  EXPECT_EQ(f, 0);
  EXPECT_EQ(r, 2);
  EXPECT_EQ(esc::ModelText(f, r), "Verin Alto 7.5 kVA");
  // Other families mask the code with 3: "6" is rating 2.
  ASSERT_TRUE(esc::ParseIdentity("\x1bS50001060\r", f, r));
  EXPECT_EQ(r, 2);
  // A long family name is cut to 20 characters.
  EXPECT_EQ(esc::ModelText(5, 1), "Verin Lo Tandemix 1.");

  const char* rejected[] = {
      "\x1bS:0001020\r",  // family 6 is not in the table
      "\x1bS30001020\r",  // below "4" wraps to a large index
      "\x1bS60001060\r",  // family 2 has no rating 6
      "\x1bS4000102\r",   // 10 bytes
  };
  for (const char* answer : rejected) EXPECT_FALSE(esc::ParseIdentity(answer, f, r)) << answer;
}

TEST(EscMeasurements, ColumnsOfFour) {
  //                    0   4   8   12  16  20  24  28
  std::string v = "\x1bV 230 231  27  27  31   0  50 120";
  v.resize(45, ' ');
  v += '\r';
  ASSERT_EQ(v.size(), 46u);
  esc::Measurements m;
  ASSERT_TRUE(esc::ParseMeasurements(v, esc::Rating(2, 1), m));
  EXPECT_EQ(m.inputVoltage, 2300);
  EXPECT_EQ(m.outputVoltage, 2310);
  EXPECT_EQ(m.batteryVoltage, 540);
  EXPECT_EQ(m.outputCurrent, 31);
  EXPECT_EQ(m.outputPower, 750);  // 50 % of 1.5 kVA
  EXPECT_EQ(m.autonomy, 50);      // 120 of 240

  // Digits running into the next column are not read across it.
  std::string packed = "\x1bV02300231";
  packed.resize(45, '0');
  packed += '\r';
  ASSERT_TRUE(esc::ParseMeasurements(packed, 10, m));
  EXPECT_EQ(m.inputVoltage, 2300);
  EXPECT_EQ(m.outputVoltage, 2310);

  std::string shortAnswer = v.substr(0, 44) + "\r";
  EXPECT_FALSE(esc::ParseMeasurements(shortAnswer, 10, m));
}

TEST(EscStatus, StatusBits) {
  struct Case {
    char bits;
    uint8_t family;
    char battery;
    uint8_t status;
    int8_t low;
    int8_t condition;
  } cases[] = {
      {'1', 0, '0', 0, 0, 0},  // mains
      {'9', 0, '0', 2, 0, 0},  // bypass
      {'2', 0, '0', 1, 0, 0},  // on battery
      {'6', 0, '0', 1, 1, 0},  // on battery, low
      {'<', 0, '0', 5, 1, 0},  // c = 0x0C: off and low
      {'1', 0, '4', 0, 0, 2},  // battery to replace, bit 2 for most families
      {'1', 2, '4', 0, 0, 0},  // ... but bit 1 for families 2 and 5
      {'1', 5, '2', 0, 0, 2},
  };
  for (const Case& c : cases) {
    std::string answer = "\x1bS4000";
    answer += c.bits;
    answer += c.battery;
    answer += "10\r";
    esc::Status s;
    ASSERT_TRUE(esc::ParseStatus(answer, c.family, s)) << c.bits;
    EXPECT_EQ(s.status, c.status) << c.bits;
    EXPECT_EQ(s.batteryLow, c.low) << c.bits;
    EXPECT_EQ(s.batteryCondition, c.condition) << c.bits;
  }
  esc::Status s;
  ASSERT_TRUE(esc::ParseStatus("\x1bS40081410\r", 0, s));
  EXPECT_EQ(s.diagnostic, 0x03);  // fault bit and battery to replace
}

TEST(EscVersion, TextUpToTheCrPadded) {
  std::string version;
  ASSERT_TRUE(
      esc::ParseVersion("\x1bWVER\x01"
                        "2.14 A1 0001\r",
                        version));
  EXPECT_EQ(version, "VER 2.14 A1 0001    ");
  EXPECT_FALSE(esc::ParseVersion("\x1bWVER\r", version));
}

// ---- Q1 ----------------------------------------------------------------------------------

const char kSample[] = "(230.4 229.9 231.0 045 50.0 2.27 25.0 00000000\r";

TEST(Q1Status, SampleLineFromAKnownModel) {
  q1::Identity id;
  ASSERT_TRUE(q1::ParseIdentity("#Kyd             PV4R2_530  VER 1.00  \r", id));
  EXPECT_EQ(id.ratedCurrent, 70);
  EXPECT_EQ(id.ratedPower, 1600);
  EXPECT_EQ(id.cells, 24);
  EXPECT_EQ(id.manufacturer, "Kyd            ");

  q1::Measurements m;
  ASSERT_TRUE(q1::ParseStatus(kSample, id.ratedCurrent, id.ratedPower, id.cells, m));
  EXPECT_EQ(m.inputVoltage, 2304);
  EXPECT_EQ(m.outputVoltage, 2310);
  EXPECT_EQ(m.load, 45);
  EXPECT_EQ(m.batteryVoltage, 544);
  EXPECT_EQ(m.outputCurrent, 31);
  EXPECT_EQ(m.outputPower, 720);
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.batteryLow, 0);
}

TEST(Q1Status, UnknownModelLeavesDerivedValuesUnavailable) {
  q1::Identity id;
  ASSERT_TRUE(q1::ParseIdentity("#Kyd             PV4R2_531  VER 1.00  \r", id));
  EXPECT_EQ(id.cells, -1);
  q1::Measurements m;
  ASSERT_TRUE(q1::ParseStatus(kSample, id.ratedCurrent, id.ratedPower, id.cells, m));
  EXPECT_EQ(m.batteryVoltage, -1);
  EXPECT_EQ(m.outputCurrent, -1);
  EXPECT_EQ(m.outputPower, -1);
  EXPECT_EQ(m.load, 45);
}

TEST(Q1Status, StatusBitsLaterRuleWins) {
  struct Case {
    const char* bits;
    uint8_t status;
    int8_t low;
  } cases[] = {
      {"10000000", 1, 0}, {"11000000", 1, 1}, {"10100000", 2, 0},
      {"10000010", 5, 0}, {"00000010", 5, 0}, {"01000000", 0, 1},
  };
  for (const Case& c : cases) {
    std::string line = kSample;
    line.replace(38, 8, c.bits);
    q1::Measurements m;
    ASSERT_TRUE(q1::ParseStatus(line, 70, 1600, 24, m));
    EXPECT_EQ(m.status, c.status) << c.bits;
    EXPECT_EQ(m.batteryLow, c.low) << c.bits;
  }
  // Byte 42 "1": the battery voltage is given for the whole battery.
  std::string whole = "(230.4 229.9 231.0 045 50.0 54.4 25.0 00001000\r";
  q1::Measurements m;
  ASSERT_TRUE(q1::ParseStatus(whole, 70, 1600, 24, m));
  EXPECT_EQ(m.batteryVoltage, 544);
  EXPECT_FALSE(q1::ParseStatus(std::string(kSample).substr(1), 70, 1600, 24, m));
}

TEST(Q1Frames, EchoIsSkippedAndOnlyTheExpectedLeadCompletes) {
  q1::FrameCollector status(q1::LeadFor("Q1\r"));
  EXPECT_EQ(FirstFrame(status, std::string("Q1\r") + kSample), kSample);
  q1::FrameCollector onlyEcho(q1::LeadFor("Q1\r"));
  EXPECT_EQ(FirstFrame(onlyEcho, "Q1\r"), "");
  q1::FrameCollector ident(q1::LeadFor("I\r"));
  EXPECT_EQ(FirstFrame(ident, kSample), "");
  q1::FrameCollector none(q1::LeadFor("S01\r"));
  EXPECT_EQ(FirstFrame(none, kSample), "");
  q1::FrameCollector full(q1::LeadFor("Q1\r"));
  EXPECT_EQ(FirstFrame(full, "(" + std::string(200, '1') + "\r"), "");
  EXPECT_EQ(full.Frame().size(), q1::kFrameCapacity);
}

}  // namespace
}  // namespace trvx
