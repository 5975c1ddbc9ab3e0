// The NUT line protocol both ways: words and quotes, the status words of our record and of a
// NUT UPS, the nut: target names, and the accounts file that guards the logins.
#include "server/link/nut_protocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>

#include "server/link/nut_accounts.h"

namespace trvx::nut {
namespace {

TEST(NutProtocol, SplitsWordsAndQuotedValues) {
  struct Case {
    std::string line;
    std::optional<std::vector<std::string>> words;
  } cases[] = {
      {"GET VAR tarvex ups.status", std::vector<std::string>{"GET", "VAR", "tarvex", "ups.status"}},
      {"  VAR  ups  x \"OB LB\"", std::vector<std::string>{"VAR", "ups", "x", "OB LB"}},
      {R"(SET VAR u v "a \"q\" \\ b")",
       std::vector<std::string>{"SET", "VAR", "u", "v", R"(a "q" \ b)"}},
      {"\"\"", std::vector<std::string>{""}},
      {"", std::vector<std::string>{}},
      {"GET \"unterminated", std::nullopt},
      {"ends with \\", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitLine(c.line), c.words) << c.line;
    // The request path splits in place, with the same words and the same refusals.
    Words w;
    ASSERT_EQ(w.Split(c.line), c.words.has_value()) << c.line;
    if (!c.words) continue;
    ASSERT_EQ(w.size(), c.words->size()) << c.line;
    for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i], (*c.words)[i]) << c.line;
  }
  EXPECT_EQ(SplitLine(Quote(R"(x "y" \z)"))->at(0), R"(x "y" \z)");
}

TEST(NutProtocol, InPlaceWordsOfLongAndCrowdedLines) {
  // A plain word is the line itself; an escaped one has its own bytes and outlives neither.
  const std::string line = "GET VAR tarvex a\\ b";
  Words w;
  ASSERT_TRUE(w.Split(line));
  EXPECT_EQ(w[2].data(), line.data() + 8);
  EXPECT_EQ(w[3], "a b");
  // More words than are kept: the count stays right, so a request of the wrong size is
  // still refused by its handler.
  std::string crowded;
  for (size_t i = 0; i < Words::kKept + 4; ++i) crowded += "w" + std::to_string(i) + " ";
  ASSERT_TRUE(w.Split(crowded));
  EXPECT_EQ(w.size(), Words::kKept + 4);
  EXPECT_EQ(w[Words::kKept - 1], "w" + std::to_string(Words::kKept - 1));
  EXPECT_EQ(w[Words::kKept], "");
  // A line longer than a request may be (the limit is the server's option) still splits.
  const std::string value(kMaxLine * 2, 'x');
  ASSERT_TRUE(w.Split("SET VAR u v " + Quote(value)));
  EXPECT_EQ(w[4], value);
}

// The prefix is optional, and a missing port becomes 3493, the standard NUT port. Ports run from 1
// to 65535, so 0 and 65536 are both refused. Spaces, quotes and line breaks are refused in names,
// as they would split or end a word of the line protocol.
TEST(NutProtocol, TargetsOfTheSerialPortMap) {
  struct Case {
    std::string text;
    std::optional<std::string> parsed;  // Target::Text()
  } cases[] = {
      {"nut:rack@10.0.0.5", "rack@10.0.0.5:3493"},
      {"nut:rack@nas.local:3500", "rack@nas.local:3500"},
      {"nut:rack@[::1]:3501", "rack@::1:3501"},
      {"rack@host", "rack@host:3493"},
      {"nut:@host", std::nullopt},
      {"nut:rack@", std::nullopt},
      {"nut:rack@host:", std::nullopt},
      {"nut:rack@host:0", std::nullopt},
      {"nut:rack@host:65536", std::nullopt},
      {"nut:rack@host:12a", std::nullopt},
      {"nut:ra ck@host", std::nullopt},
      {"nut:rack@ho\nst", std::nullopt},
      {"nut:ra\"ck@host", std::nullopt},
      {"/dev/ttyS0", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = ParseTarget(c.text);
    // Compared as text, so one check covers both the refused targets and the parsed ones with
    // their port filled in.
    EXPECT_EQ(t ? std::optional<std::string>(t->Text()) : std::nullopt, c.parsed) << c.text;
  }
}

// A batteryLow of -1 means not known, as opposed to 0 for a battery that is not low.
TEST(NutProtocol, StatusWordsBothWays) {
  struct Case {
    std::string nut;
    uint8_t status;
    int8_t batteryLow;
  } cases[] = {
      {"OL", kStatusNormal, 0},         {"OB", kStatusOnBattery, 0},
      {"OB LB", kStatusOnBattery, 1},   {"OL TRIM", kStatusReducing, 0},
      {"OL BOOST", kStatusBoosting, 0}, {"OL BYPASS", kStatusBypass, 0},
      {"OFF", kStatusOff, 0},           {"OL CHRG", kStatusNormal, 0},
      {"WAIT", kStatusUnknown, -1},  // a driver that has nothing yet: not communicating
      {"", kStatusUnknown, -1},
  };
  for (const Case& c : cases) {
    UPSStatusRecord r;
    ApplyVariables({{"ups.status", c.nut}}, r, false);
    EXPECT_EQ(r.nStatus, c.status) << c.nut;
    EXPECT_EQ(r.nBatteryLow, c.batteryLow) << c.nut;
    // The way back is skipped where the record cannot give the same words: "OL CHRG" is stored
    // just like "OL", so the charging part is lost.
    if (c.status != kStatusUnknown && c.nut != "OL CHRG") {
      EXPECT_EQ(StatusWords(r, false), c.nut);
    }
  }
  UPSStatusRecord r;
  r.nStatus = kStatusOnBattery;
  r.nBatteryLow = 1;
  // The flag puts FSD in front of the words that the record itself yields.
  EXPECT_EQ(StatusWords(r, true), "FSD OB LB");
}

TEST(NutProtocol, MeasurementsAreCheckedAndTruncated) {
  UPSStatusRecord r;
  ApplyVariables({{"ups.status", "OL"},
                  {"input.voltage", "229.97"},
                  {"output.current", "nan"},
                  {"battery.voltage", "1e9"},
                  {"battery.charge", "101"},
                  {"ups.load", "45"},
                  {"ups.realpower", "300"},
                  {"device.mfr", "Eaton\x01"}},
                 r, true);
  // Voltages are kept in tenths and cut, not rounded: 229.97 becomes 2299, not 2300.
  EXPECT_EQ(r.wInputVoltage, 2299);
  // A value that is no number, is out of range or is a charge above 100 leaves its field at -1,
  // the mark for not known. One bad value does not spoil the others.
  EXPECT_EQ(r.wOutputCurrent, -1);
  EXPECT_EQ(r.wBatteryVoltage, -1);
  EXPECT_EQ(r.dwAutonomy, -1);
  EXPECT_EQ(r.wLoad, 45);
  EXPECT_EQ(r.dwOutputPower, 300);
  EXPECT_EQ(r.bHasManufacturer, 1);
  // The control character at the end arrives as a space, so it cannot get into later output.
  EXPECT_EQ(FieldText(r.szManufacturer).substr(0, 6), "Eaton ");
  EXPECT_EQ(r.bHasModel, 0);

  // And back: what the record lacks is not listed.
  auto vars = RecordVariables(r, false, -1);
  auto has = [&](const std::string& n) {
    for (const auto& v : vars)
      if (v.first == n) return true;
    return false;
  };
  EXPECT_TRUE(has("input.voltage"));
  EXPECT_FALSE(has("output.current"));
  EXPECT_FALSE(has("battery.charge"));
  EXPECT_FALSE(has("ups.model"));
}

TEST(NutAccounts, OnlyAPrivateFileGrantsLogins) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("nut-accounts").toStdString();
  Accounts a;
  // A login is kept as a hash, whereas the upstream password below has to be read back as it was
  // given, because it is used to log in elsewhere.
  a.users.push_back({"nas1", HashPassword("right-pw")});
  a.upstreams.push_back({"rack@10.0.0.5:3493", "tarvex", "up-pw"});
  ASSERT_TRUE(SaveAccounts(path, a));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = LoadAccounts(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(CheckLogin(*loaded, "nas1", "right-pw"));
  EXPECT_FALSE(CheckLogin(*loaded, "nas1", "wrong-pw"));
  // The password is right for nas1, so this shows that it counts only together with its own user
  // name.
  EXPECT_FALSE(CheckLogin(*loaded, "nobody", "right-pw"));
  // The key has the form that Target::Text() gives, with the port written out.
  ASSERT_TRUE(FindUpstream(*loaded, "rack@10.0.0.5:3493"));
  EXPECT_EQ(FindUpstream(*loaded, "rack@10.0.0.5:3493")->password, "up-pw");

  // Readable by others, or reached through a link: not used at all.
  std::string why;
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(LoadAccounts(path, &why));
  EXPECT_NE(why.find("chmod 600"), std::string::npos);
  // The mode is put right again so that the link alone can be the reason for the next refusal.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const std::string link = dir.filePath("link").toStdString();
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(LoadAccounts(link, &why));
  // Saving again tightens a loosened file.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(SaveAccounts(path, *loaded));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace trvx::nut
