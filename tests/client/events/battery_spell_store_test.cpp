// The file that keeps the entries' spells on battery for a client started again: what it
// holds, what a start takes over from it and when it starts fresh.
#include "client/events/battery_spell_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "client/model/ups_config.h"
#include "platform/file_util.h"
#include "tests/client/model/model_test_util.h"

namespace trvx {
namespace {

// Checks a text record of battery spells in two layers: first the format and parse functions
// alone, then a store that copies the record into the entries' battery fields at start and writes
// it again as those fields change. The fixture gives the store a path in a temporary directory and
// the boot id below. Each clock reading is passed in as milliseconds, so no test has to wait. The
// store tests plant a file or leave it out, call TakeOver before any Keep, and then look at the
// entries, the words on standard error and the file itself.
constexpr const char* kBoot = "7c1f3c1e-2b8a-4a34-9d55-4f3a9d0b2e11";

// The id also ends the address, so a message naming an address can be matched to its entry. The
// battery fields keep their defaults, which the tests read as no spell running.
UpsList Entries(std::initializer_list<uint32_t> ids) {
  UpsList list;
  for (uint32_t id : ids) {
    auto e = std::make_unique<CUPSConfig>();
    e->dwId = id;
    e->sAddress = "192.0.2." + std::to_string(id);
    list.push_back(std::move(e));
  }
  return list;
}

TEST(BatterySpellRecordTest, ReadsBackWhatItWrites) {
  // Spell 7 has no shutdown time, which the text marks with "-" where spell 1 has 1600000.
  const SpellRecord record{kBoot, 1'234'567, {{1, 1'000'000, 1'600'000}, {7, 1'200'000, {}}}};
  const std::string text = FormatSpellRecord(record);
  EXPECT_EQ(text, std::string("TrvxC spells on battery 1\nboot ") + kBoot +
                      "\nwritten 1234567\nspell 1 1000000 1600000\nspell 7 1200000 -\n");
  const auto back = ParseSpellRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bootId, kBoot);
  EXPECT_EQ(back->writtenMs, 1'234'567u);
  EXPECT_EQ(back->spells, record.spells);
}

TEST(BatterySpellRecordTest, AnythingElseIsNoRecord) {
  const std::string head = std::string("TrvxC spells on battery 1\nboot ") + kBoot + "\n";
  // Faults in the opening lines: no text, another number in the first line, an empty boot id, and
  // the written line ahead of the boot line. The order of the lines is fixed.
  const char* const bad[] = {
      "",
      "TrvxC spells on battery 2\nboot x\nwritten 1\n",
      "TrvxC spells on battery 1\nboot \nwritten 1\n",
      "TrvxC spells on battery 1\nwritten 1\nboot x\n",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseSpellRecord(text)) << text;
  // Each tail follows a good head, so the tail alone causes the refusal. Id 0 is refused, and so
  // is 4294967296, one more than a uint32_t holds. Fields are parted by exactly one space, and the
  // last line must end in a newline.
  const char* const badTails[] = {
      "written -1\n",
      "written 1",  // cut short
      "written 1\nspell 0 1 2\n",
      "written 1\nspell 4294967296 1 2\n",
      "written 1\nspell 1 1\n",
      "written 1\nspell 1 1 2 3\n",
      "written 1\nspell 1 x 2\n",
      "written 1\nspell 1 1  2\n",
      "written 1\nspell 1 1 2\n\n",
      "written 1\nspelt 1 1 2\n",
  };
  for (const char* tail : badTails) EXPECT_FALSE(ParseSpellRecord(head + tail)) << tail;
  EXPECT_FALSE(ParseSpellRecord(head + "written 1\n" + std::string(70'000, 'x') + "\n"));
}

class BatterySpellStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir.File("run/trvxc.spell"); }
  // The result of mkdir is ignored because the directory already exists when a test calls this
  // again.
  void WriteRecord(const SpellRecord& record) {
    ::mkdir(dir.File("run").c_str(), 0700);
    test::WriteAll(Path(), FormatSpellRecord(record));
  }
  // TakeOver on a fresh store, with what it said on standard error.
  std::string TakeOver(UpsList& entries, uint64_t nowMs) {
    testing::internal::CaptureStderr();
    store.TakeOver(entries, nowMs);
    return testing::internal::GetCapturedStderr();
  }

  test::ModelTempDir dir;
  // Must stay declared after dir: members are initialised in that order, and Path() reads dir.
  BatterySpellStore store{Path(), std::string(kBoot)};
};

TEST_F(BatterySpellStoreTest, ASpellOfThisBootGoesOnWithItsShutdownTime) {
  // Written 5 s before the start at 1'035'000. Spell 2 began 35 s before it and is due 25 s after
  // it; spell 9 has no entry.
  WriteRecord({kBoot, 1'030'000, {{2, 1'000'000, 1'060'000}, {9, 1'000'000, 1'010'000}}});
  UpsList entries = Entries({1, 2});
  const std::string said = TakeOver(entries, 1'035'000);
  EXPECT_EQ(entries[0]->bOnBatteryTime, 0);
  EXPECT_FALSE(entries[0]->tBatteryDue);
  EXPECT_EQ(entries[1]->bOnBatteryTime, 1);
  // Both times are taken over unchanged, so a restart does not begin the delay anew.
  EXPECT_EQ(entries[1]->tBatteryStart, 1'000'000u);
  EXPECT_EQ(entries[1]->tBatteryDue, 1'060'000u);
  EXPECT_EQ(said,
            "TrvxC: 192.0.2.2: the spell on battery that began 35 s ago goes on; its shutdown "
            "stays due in 25 s\n");
  // The entry that is gone no longer appears.
  const auto now = ParseSpellRecord(test::ReadAll(Path()));
  ASSERT_TRUE(now);
  // TakeOver has rewritten the file by itself; Keep was not called.
  EXPECT_EQ(now->spells, (std::vector<BatterySpell>{{2, 1'000'000, 1'060'000}}));
}

TEST_F(BatterySpellStoreTest, APassedShutdownTimeIsSaidAndKept) {
  WriteRecord({kBoot, 1'050'000, {{1, 1'000'000, 1'030'000}}});
  UpsList entries = Entries({1});
  // The record is only 10 s old, so it is taken over although its shutdown time passed 30 s ago
  // (1'060'000 - 1'030'000).
  const std::string said = TakeOver(entries, 1'060'000);
  EXPECT_EQ(entries[0]->tBatteryDue, 1'030'000u);
  EXPECT_NE(said.find("its shutdown was due 30 s ago and follows once the UPS is seen still on "
                      "battery"),
            std::string::npos)
      << said;
}

struct FreshStart {
  const char* what;
  std::string text;
  uint64_t nowMs;
  const char* said;  // part of the one line; empty: nothing said
};

TEST_F(BatterySpellStoreTest, OtherBootsOldOrUnreadableRecordsStartFresh) {
  const std::string ours = FormatSpellRecord({kBoot, 1'000'000, {{1, 1'000'000, 1'600'000}}});
  // The last two cases use a valid record of this boot, so only time decides. One millisecond past
  // kSpellTakeOverMs is too old. A record written 1 s after the start's clock is refused too, its
  // age given as 0 instead of an unsigned difference that wraps.
  const FreshStart cases[] = {
      {"another boot", FormatSpellRecord({"other-boot", 1'000'000, {{1, 1'000'000, 1'600'000}}}),
       1'010'000, "belongs to an earlier start of this computer; no spell on battery goes on"},
      {"not a record", "garbage\n", 1'010'000, "is no record of spells on battery"},
      {"written too long ago", ours, 1'000'000 + kSpellTakeOverMs + 1,
       "was last written 120 s ago; the mains may have come back meanwhile"},
      {"written in the future", ours, 999'000, "was last written 0 s ago"},
  };
  for (const FreshStart& c : cases) {
    SCOPED_TRACE(c.what);
    // Called for the directory it makes; the next line replaces the record.
    WriteRecord({kBoot, 0, {}});
    test::WriteAll(Path(), c.text);
    // A new store for each case, so nothing carries over from the one before.
    BatterySpellStore fresh(Path(), std::string(kBoot));
    UpsList entries = Entries({1});
    testing::internal::CaptureStderr();
    fresh.TakeOver(entries, c.nowMs);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(entries[0]->bOnBatteryTime, 0);
    EXPECT_FALSE(entries[0]->tBatteryDue);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // Replaced by an empty record of this boot, so the next start says nothing.
    const auto now = ParseSpellRecord(test::ReadAll(Path()));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->bootId, kBoot);
    EXPECT_TRUE(now->spells.empty());
  }
}

TEST_F(BatterySpellStoreTest, NoFileIsTheUsualStartAndSaysNothing) {
  UpsList entries = Entries({1});
  EXPECT_EQ(TakeOver(entries, 1'000'000), "");
  EXPECT_FALSE(platform::FileExists(Path()));
  // Nothing to keep either, until a spell begins.
  store.Keep(entries, 1'001'000);
  EXPECT_FALSE(platform::FileExists(Path()));
}

TEST_F(BatterySpellStoreTest, ChangesAreWrittenAtOnceAndARunningSpellAgainAndAgain) {
  UpsList entries = Entries({1});
  TakeOver(entries, 1'000'000);
  CUPSConfig& e = *entries[0];
  e.bOnBatteryTime = 1;
  e.tBatteryStart = 1'000'000;
  e.tBatteryDue = 1'600'000;
  store.Keep(entries, 1'000'500);
  // A file that does not parse gives a default record; the time checked at the end tells that from
  // a real record without spells.
  auto written = [&] { return ParseSpellRecord(test::ReadAll(Path())).value_or(SpellRecord{}); };
  EXPECT_EQ(written().writtenMs, 1'000'500u);
  EXPECT_EQ(written().spells, (std::vector<BatterySpell>{{1, 1'000'000, 1'600'000}}));
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 4.5 s after the last write with the same spell, so the file is left alone.
  store.Keep(entries, 1'005'000);
  EXPECT_EQ(written().writtenMs, 1'000'500u);  // nothing new
  // The refresh keeps a long spell's record young enough for TakeOver, which refuses one older
  // than kSpellTakeOverMs.
  store.Keep(entries, 1'000'500 + kSpellRefreshMs);
  EXPECT_EQ(written().writtenMs, 1'000'500u + kSpellRefreshMs);  // still running: refreshed
  e.bOnBatteryTime = 0;
  e.tBatteryDue.reset();
  // The end of a spell is a change as well and is written at once, so a later start does not
  // resume it.
  store.Keep(entries, 1'011'000);
  EXPECT_TRUE(written().spells.empty());
  EXPECT_EQ(written().writtenMs, 1'011'000u);
}

// Root writes the record: a link planted at its name is replaced, never followed.
TEST_F(BatterySpellStoreTest, ALinkAtTheNameIsReplacedNotFollowed) {
  const std::string target = dir.File("target");
  test::WriteAll(target, "keep me");
  ::mkdir(dir.File("run").c_str(), 0700);
  ASSERT_EQ(::symlink(target.c_str(), Path().c_str()), 0);
  UpsList entries = Entries({1});
  testing::internal::CaptureStderr();
  store.TakeOver(entries, 1'000'000);  // the link's target is no record
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::ReadAll(target), "keep me");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a remaining link to its regular target and
  // the check would pass wrongly.
  ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace trvx
