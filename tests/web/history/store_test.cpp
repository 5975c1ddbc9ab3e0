#include "web/history/store.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "tests/platform/stderr_capture.h"
#include "tests/platform/temp_dir.h"
#include "web/history/codec.h"

extern char** environ;

namespace history {
namespace {

using trvx::platform::ManualClock;
using trvx::platform::test::ScopedEnv;
using trvx::platform::test::TempDir;

constexpr int64_t kDay = 86400;
constexpr time_t kStart = 1'800'000'000;  // 2027-01-15 08:00 UTC
const EntryInfo kUps{"ups-1", "Server room", "rack 4"};
const EntryInfo kOther{"ups-2", "Office", "desk"};

Sample Pass(uint8_t state, int16_t input, int32_t watts, int32_t autonomy = 100) {
  Sample s;
  s.state = state;
  s.readings.wInputVoltage = input;
  s.readings.wOutputVoltage = 2300;
  s.readings.dwOutputPower = watts;
  s.readings.wLoad = static_cast<int16_t>(watts / 10);
  s.readings.dwAutonomy = autonomy;
  s.readings.nBatteryCondition = 0;
  s.readings.wDiagnostic = 0;
  return s;
}

// The rows of a table, straight from the file.
int64_t Count(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

class StoreTest : public testing::Test {
 protected:
  std::unique_ptr<Store> Open(StoreOptions options = {}) {
    std::string error;
    auto s = Store::Open(dir.Path(), clock, options, &error);
    EXPECT_TRUE(s) << error;
    return s;
  }
  // A pass a second for `seconds`, starting now; the clock moves with them.
  void Passes(Store& s, const EntryInfo& e, int64_t seconds, const Sample& pass) {
    for (int64_t i = 0; i < seconds; ++i) {
      s.AddSample(e, pass);
      clock.AdvanceSeconds(1);
    }
  }
  int64_t Now() const { return clock.WallTime(); }

  TempDir dir;
  ManualClock clock{1'000'000, kStart};
};

TEST_F(StoreTest, RecentRangeIsServedRawAndMergedDownToThePointsAsked) {
  auto store = Open();
  const int64_t t0 = Now();
  for (int i = 0; i < 600; ++i) {
    store->AddSample(kUps, Pass(0, static_cast<int16_t>(2300 + i % 10), 300 + i % 2));
    clock.AdvanceSeconds(1);
  }
  // What a window shows now needs no commit.
  ASSERT_EQ(store->Entries().size(), 1u);
  EXPECT_EQ(store->Entries()[0].info, kUps);
  EXPECT_EQ(store->Entries()[0].lastTime, t0 + 599);
  EXPECT_EQ(store->Entries()[0].last.readings.wInputVoltage, 2309);
  ASSERT_TRUE(store->Flush());

  const History raw = store->Query(kUps.key, t0, t0 + 599);
  EXPECT_EQ(raw.tier, Tier::kRaw);
  ASSERT_EQ(raw.rows.size(), 600u);
  EXPECT_EQ(raw.rows[7].time, t0 + 7);
  EXPECT_EQ(raw.rows[7].series[*SeriesIndex("wInputVoltage")], (Stat{2307, 2307, 2307}));
  EXPECT_EQ(raw.rows[7].series[kShutdownLeftSeries], (Stat{-3, -3, -3}));

  const History merged = store->Query(kUps.key, t0, t0 + 599, 60);
  ASSERT_EQ(merged.rows.size(), 60u);
  for (const HistoryRow& r : merged.rows) {
    EXPECT_EQ(r.seconds, 10);
    EXPECT_EQ(r.samples, 10u);
    EXPECT_EQ(r.series[*SeriesIndex("wInputVoltage")], (Stat{2300, 2305, 2309}));
    EXPECT_EQ(r.series[*SeriesIndex("dwOutputPower")], (Stat{300, 301, 301}));  // 300.5 rounds up
  }
  EXPECT_TRUE(store->Query("no-such-ups", t0, t0 + 599).rows.empty());
  // Any range a web client sends is answered, the widest too.
  const History all = store->Query(kUps.key, INT64_MIN, INT64_MAX, 10);
  EXPECT_LE(all.rows.size(), 10u);
  EXPECT_FALSE(all.rows.empty());
  EXPECT_TRUE(store->Query(kUps.key, t0 + 599, t0, 10).rows.empty());
}

// A backlog bigger than what a full disk may hold (the store thread held up, or a history
// given in one go) is committed whole once the disk takes it: nothing was lost to a full disk.
TEST_F(StoreTest, ABacklogTheDiskTakesIsCommittedWhole) {
  StoreOptions options;
  options.maxPendingSamples = 100;
  options.flushIntervalMs = 1'000'000'000;  // one batch, at Flush
  auto store = Open(options);
  const int64_t first = Now() - 3 * 3600;
  constexpr int kPasses = 150;
  for (int i = 0; i < kPasses; ++i) {
    Sample s = Pass(0, static_cast<int16_t>(2300 + i % 7), 400);
    s.time = first + int64_t{i} * 60;
    store->AddSample(kUps, s);
  }
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(store->DroppedSamples(), 0u);
  const History h = store->Query(kUps.key, first, Now());
  ASSERT_EQ(h.rows.size(), static_cast<size_t>(kPasses));
  EXPECT_EQ(h.rows.front().time, first);
  EXPECT_EQ(h.rows.back().time, first + (kPasses - 1) * 60);
  // The minute tier took all of them too, as a longer range is served from it.
  EXPECT_EQ(Count(store->Path(), "SELECT count(*) FROM minute"), kPasses);
}

// Passes stamped before what is rolled up already (the wall clock set back, a history given
// in batches oldest first) reach the minute and hour rows, which longer ranges are served from.
TEST_F(StoreTest, PassesBeforeTheRollupsReachTheirMinutesAndHours) {
  auto store = Open();
  const int64_t first = Now() - 3 * 3600;
  // One pass a minute for three hours, committed a batch per hour, the oldest first: each
  // commit has rolled up everything to now before the next batch comes.
  for (int i = 0; i < 180; ++i) {
    Sample s = Pass(0, 2300, 400 + (i % 60 == 0 ? 200 : 0));
    s.time = first + int64_t{i} * 60;
    store->AddSample(kUps, s);
    if (i % 60 == 59) ASSERT_TRUE(store->Flush());
  }
  // Once more into a minute that holds a pass already.
  Sample late = Pass(0, 2300, 1000);
  late.time = first + 90 * 60 + 30;
  store->AddSample(kUps, late);
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(Count(store->Path(), "SELECT count(*) FROM minute"), 180);
  // A range long enough for the minute tier: every minute there, none from a later batch lost.
  const History minutes = store->Query(kUps.key, first - 3 * kDay, Now(), 100'000);
  ASSERT_EQ(minutes.tier, Tier::kMinute);
  ASSERT_EQ(minutes.rows.size(), 180u);
  EXPECT_EQ(minutes.rows[90].samples, 2u);
  EXPECT_EQ(minutes.rows[90].series[*SeriesIndex("dwOutputPower")], (Stat{400, 700, 1000}));
  // The hours as well: three of them, sixty passes each (and the late one).
  const History hours = store->Query(kUps.key, first - first % 3600, Now(), 5);
  uint32_t samples = 0;
  for (const HistoryRow& r : hours.rows) samples += r.samples;
  EXPECT_EQ(samples, 181u);
}

// The texts a UPS server sends are data; none reaches the SQL as text.
TEST_F(StoreTest, KeysAndTextsAreDataNotSql) {
  const EntryInfo odd{"x' OR '1'='1", "'); DROP TABLE raw; --", "<script>\r\n"};
  {
    auto store = Open();
    store->AddSample(odd, Pass(0, 2300, 100));
    store->AddSample(kUps, Pass(0, 2300, 100));
    Event e;
    e.code = 0;
    e.text = "'; DELETE FROM events; --";
    e.stored = "\r\n\"quoted\"";
    store->AddEvent(odd, e);
    ASSERT_TRUE(store->Flush());
  }
  auto store = Open();
  const auto entries = store->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].info, odd);
  EXPECT_EQ(store->Query(odd.key, kStart - 10, kStart + 10).rows.size(), 1u);
  const auto events = store->Events(0, kStart + 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key, odd.key);
  EXPECT_EQ(events[0].event.text, "'; DELETE FROM events; --");
  EXPECT_EQ(events[0].event.stored, "\r\n\"quoted\"");
  EXPECT_TRUE(store->Events(0, kStart + 10, {std::string("x' OR 1=1 --"), 0x3FFFF, 10}).empty());

  // What a peer sends is bounded before it reaches the file.
  EntryInfo huge{std::string(5000, 'k'), std::string(5000, 'n'),
                 std::string(300, 'l') + "\xc5\x82"};
  Event line;
  line.text = std::string(100'000, 't');
  store->AddEvent(huge, line);
  ASSERT_TRUE(store->Flush());
  const auto cut = store->Entries().back().info;
  EXPECT_EQ(cut.key, std::string(256, 'k'));
  EXPECT_EQ(cut.name, std::string(256, 'n'));
  EXPECT_EQ(cut.location, std::string(256, 'l'));
  EXPECT_EQ(store->Events(0, kStart + 10, {cut.key, 0x3FFFF, 10}).at(0).event.text.size(), 4096u);
}

// Queries on other threads go on while the store records and rolls up; each sees whole
// commits, never a row twice or a tier half moved.
TEST_F(StoreTest, QueriesOnOtherThreadsSeeWholeCommits) {
  auto store = Open();
  const int64_t t0 = Now() - Now() % 60;
  clock.SetWallTime(t0);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, asked{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      size_t seen = 0;
      while (!done) {
        const History h = store->Query(kUps.key, t0 - 3 * kDay, t0 + 4000, 100'000);
        size_t samples = 0;
        for (size_t r = 0; r < h.rows.size(); ++r) {
          samples += h.rows[r].samples;
          if (r > 0 && h.rows[r].time < h.rows[r - 1].time + h.rows[r - 1].seconds) ++bad;
        }
        if (samples < seen) ++bad;
        seen = samples;
        ++asked;
      }
    });
  }
  for (int s = 0; s < 3600; ++s) {
    store->AddSample(kUps, Pass(0, 2300, 100));
    clock.AdvanceSeconds(1);
    if (s % 100 == 99) ASSERT_TRUE(store->Flush());
  }
  done = true;
  for (auto& r : readers) r.join();
  // The range reached back before the raw samples, so the minutes and the raw tail met.
  EXPECT_EQ(store->Query(kUps.key, t0 - 3 * kDay, t0 + 4000, 100'000).tier, Tier::kMinute);
  EXPECT_EQ(bad, 0);
  EXPECT_GT(asked, 0);
}

TEST_F(StoreTest, EventsByRangeEntryAndCode) {
  auto store = Open();
  struct Line {
    const EntryInfo& entry;
    int code;
  };
  const Line lines[] = {{kUps, 5}, {kUps, 1}, {kOther, 1}, {kUps, 0}, {kOther, 13}, {kUps, 3}};
  const int64_t t0 = Now();
  for (const Line& l : lines) {
    Event e;
    e.code = l.code;
    e.state = static_cast<uint8_t>(l.code == 1 ? 1 : 0);
    e.text = "line " + std::to_string(l.code);
    store->AddEvent(l.entry, e);
    clock.AdvanceSeconds(60);
  }
  ASSERT_TRUE(store->Flush());
  auto codes = [](const std::vector<StoredEvent>& v) {
    std::vector<int> out;
    for (const auto& e : v) out.push_back(e.event.code);
    return out;
  };
  EXPECT_EQ(codes(store->Events(t0, Now())), (std::vector<int>{5, 1, 1, 0, 13, 3}));
  EXPECT_EQ(codes(store->Events(t0 + 60, t0 + 180)), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(codes(store->Events(t0, Now(), {kUps.key, 0x3FFFF, 100})),
            (std::vector<int>{5, 1, 0, 3}));
  EXPECT_EQ(codes(store->Events(t0, Now(), {std::nullopt, (1u << 1) | (1u << 13), 100})),
            (std::vector<int>{1, 1, 13}));
  EXPECT_EQ(codes(store->Events(t0, Now(), {std::nullopt, 0x3FFFF, 2})), (std::vector<int>{5, 1}));
  EXPECT_EQ(store->Events(t0, Now())[2].key, kOther.key);
}

// Ten simulated years, a few passes every six hours and a flush a week: each tier keeps its
// own span and no more, the history of ten years comes from the hours, events stay forever.
TEST_F(StoreTest, TenYearsRollUpAndPruneByAge) {
  auto store = Open();
  const int64_t t0 = Now() - Now() % kDay;
  clock.SetWallTime(t0);
  int64_t events = 0;
  for (int64_t day = 0; day < 3653 + 30; ++day) {
    for (int q = 0; q < 4; ++q) {
      clock.SetWallTime(t0 + day * kDay + q * 6 * 3600);
      for (int i = 0; i < 3; ++i) {
        store->AddSample(kUps, Pass(0, static_cast<int16_t>(2290 + 10 * i), 500));
        clock.AdvanceSeconds(1);
      }
    }
    if (day % 30 == 0) {
      Event e;
      e.code = 5;
      store->AddEvent(kUps, e);
      ++events;
    }
    if (day % 7 == 6) ASSERT_TRUE(store->Flush());
  }
  ASSERT_TRUE(store->Flush());
  const int64_t now = Now();
  const std::string path = store->Path();
  EXPECT_GE(Count(path, "SELECT min(t) FROM raw"), now - 2 * kDay);
  EXPECT_LT(Count(path, "SELECT min(t) FROM raw"), now - kDay);
  EXPECT_GE(Count(path, "SELECT min(t) FROM minute"), now - 90 * kDay);
  EXPECT_LT(Count(path, "SELECT min(t) FROM minute"), now - 89 * kDay);
  EXPECT_GE(Count(path, "SELECT min(t) FROM hour"), now - 3653 * kDay);
  EXPECT_LT(Count(path, "SELECT min(t) FROM hour"), now - 3652 * kDay);
  EXPECT_GE(Count(path, "SELECT min(t) FROM energy"), now - 3653 * kDay);
  EXPECT_EQ(Count(path, "SELECT count(*) FROM events"), events);
  EXPECT_LE(Count(path, "SELECT count(*) FROM raw"), 9 * 3);

  // Ten years come from the hours: one row an hour that held passes, their spread kept.
  const History years = store->Query(kUps.key, now - 3650 * kDay, now, 100'000);
  EXPECT_EQ(years.tier, Tier::kHour);
  ASSERT_GT(years.rows.size(), 4u * 3640);
  const HistoryRow& h = years.rows[100];
  EXPECT_EQ(h.seconds, 3600);
  EXPECT_EQ(h.samples, 3u);
  EXPECT_EQ(h.series[*SeriesIndex("wInputVoltage")], (Stat{2290, 2300, 2310}));
  // Thirty days come from the minutes, the last ones from the samples not yet rolled up.
  const History month = store->Query(kUps.key, now - 30 * kDay, now, 2000);
  EXPECT_EQ(month.tier, Tier::kMinute);
  ASSERT_FALSE(month.rows.empty());
  EXPECT_GE(month.rows.back().time, now - 6 * 3600 - 60);
  // Nothing older than ten years is left, but every event is.
  EXPECT_TRUE(store->Query(kUps.key, t0, t0 + 20 * kDay, 2000).rows.empty());
  EXPECT_EQ(static_cast<int64_t>(store->Events(0, now, {std::nullopt, 0x3FFFF, 100'000}).size()),
            events);
  // Energy: 500 W over 2 s at every quarter day, kept for ten years only.
  const auto energy = store->Energy(kUps.key, now - 20 * kDay, now, EnergyStep::kHour);
  ASSERT_FALSE(energy.empty());
  EXPECT_NEAR(energy[0].wattHours, 500.0 * 2 / 3600, 1e-3);  // kept in mWh
  EXPECT_EQ(energy[0].coveredSeconds, 2);
  EXPECT_TRUE(energy[0].estimate);
  EXPECT_TRUE(store->Energy(kUps.key, t0, t0 + 20 * kDay, EnergyStep::kHour).empty());
}

// A rolled-up row keeps each series' minimum, average and maximum, and an hour is made of
// its minutes; unread values never pull an average down.
TEST_F(StoreTest, MinutesAndHoursKeepMinimumAverageMaximum) {
  auto store = Open();
  const int64_t t0 = Now() - Now() % 3600;
  clock.SetWallTime(t0);
  for (int i = 0; i < 7200; ++i) {
    Sample s = Pass(i % 600 == 0 ? 1 : 0, static_cast<int16_t>(2200 + (i % 60) * 2), 400);
    if (i % 3 == 0) s.readings.dwOutputPower = -1;  // not read
    store->AddSample(kUps, s);
    clock.AdvanceSeconds(1);
  }
  clock.AdvanceSeconds(3 * kDay);
  ASSERT_TRUE(store->Flush());
  const History minutes = store->Query(kUps.key, t0, t0 + 7199, 100'000);
  EXPECT_EQ(minutes.tier, Tier::kMinute);
  ASSERT_EQ(minutes.rows.size(), 120u);
  const HistoryRow& m = minutes.rows[10];
  EXPECT_EQ(m.time, t0 + 600);
  EXPECT_EQ(m.seconds, 60);
  EXPECT_EQ(m.samples, 60u);
  EXPECT_EQ(m.series[*SeriesIndex("wInputVoltage")], (Stat{2200, 2259, 2318}));
  EXPECT_EQ(m.series[*SeriesIndex("dwOutputPower")], (Stat{400, 400, 400}));
  EXPECT_EQ(m.stateMask, (1u << 0) | (1u << 1));
  EXPECT_EQ(m.state, 0);
  const History hours = store->Query(kUps.key, t0 - 1000 * kDay, t0 + 7199, 100'000);
  EXPECT_EQ(hours.tier, Tier::kHour);
  ASSERT_EQ(hours.rows.size(), 2u);
  EXPECT_EQ(hours.rows[1].time, t0 + 3600);
  EXPECT_EQ(hours.rows[1].samples, 3600u);
  EXPECT_EQ(hours.rows[1].series[*SeriesIndex("wInputVoltage")], (Stat{2200, 2259, 2318}));
}

TEST_F(StoreTest, OutagesAndEnergyThroughTheStoreAndAcrossARestart) {
  const int64_t t0 = Now();
  {
    auto store = Open();
    Passes(*store, kUps, 60, Pass(0, 2300, 720));
    Passes(*store, kUps, 31, Pass(1, 0, 720, 90));
    ASSERT_TRUE(store->Flush());
    const auto open = store->Outages("", t0, Now());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].outcome, Outcome::kStillRunning);
    EXPECT_EQ(open[0].start, t0 + 60);
    EXPECT_EQ(open[0].end, t0 + 90);
  }
  // The web service restarts within the spell; the spell goes on, the gap is not counted.
  clock.AdvanceSeconds(5);
  auto store = Open();
  Passes(*store, kUps, 20, Pass(2, 0, 720, 40));
  Passes(*store, kUps, 5, Pass(0, 2300, 720));
  Passes(*store, kOther, 5, Pass(1, 0, 100));
  ASSERT_TRUE(store->Flush());
  const auto all = store->Outages("", t0, Now());
  ASSERT_EQ(all.size(), 2u);
  const Outage& o = all[0];
  EXPECT_EQ(o.key, kUps.key);
  EXPECT_EQ(o.start, t0 + 60);
  EXPECT_EQ(o.end, t0 + 116);
  EXPECT_EQ(o.seconds, 56);
  EXPECT_EQ(o.outcome, Outcome::kMainsReturned);
  EXPECT_EQ(o.lowestInputVoltage, 0);
  EXPECT_EQ(o.autonomyStart, 90);
  EXPECT_EQ(o.autonomyEnd, 40);
  EXPECT_EQ(o.highestLoad, 72);
  EXPECT_NEAR(o.energyWh, 720.0 * (30 + 19) / 3600, 1e-9);
  EXPECT_EQ(all[1].key, kOther.key);
  EXPECT_EQ(all[1].outcome, Outcome::kStillRunning);
  EXPECT_EQ(store->Outages(kOther.key, t0, Now()).size(), 1u);
  EXPECT_TRUE(store->Outages(kUps.key, Now() + 10, Now() + 20).empty());

  // Energy: everything seen except the steps across the restart.
  double wh = 0;
  int64_t seconds = 0;
  for (const auto& row : store->Energy(kUps.key, t0 - 3600, Now(), EnergyStep::kHour)) {
    wh += row.wattHours;
    seconds += row.coveredSeconds;
  }
  EXPECT_EQ(seconds, 90 + 24);
  EXPECT_NEAR(wh, 720.0 * static_cast<double>(seconds) / 3600, 1e-2);
}

TEST_F(StoreTest, EnergyByLocalDayAndMonth) {
  ScopedEnv tz("TZ", "Europe/Warsaw");
  tzset();
  auto store = Open();
  // 2027-03-31 22:00 UTC is midnight in Warsaw (summer time): an hour at 1000 W on each side.
  const int64_t midnight = 1'806'530'400;
  clock.SetWallTime(midnight - 3600);
  Passes(*store, kUps, 7201, Pass(0, 2300, 1000));
  ASSERT_TRUE(store->Flush());
  const auto days = store->Energy(kUps.key, midnight - kDay, midnight + kDay, EnergyStep::kDay);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].time, midnight - kDay);
  EXPECT_NEAR(days[0].wattHours, 1000, 1e-2);
  EXPECT_EQ(days[1].time, midnight);
  EXPECT_NEAR(days[1].wattHours, 1000, 1e-2);
  const auto months = store->Energy(kUps.key, midnight - kDay, midnight + kDay, EnergyStep::kMonth);
  ASSERT_EQ(months.size(), 2u);
  EXPECT_EQ(months[1].time, midnight);  // April begins at that midnight
  EXPECT_EQ(months[0].coveredSeconds, 3600);
  unsetenv("TZ");
  tzset();
}

TEST_F(StoreTest, GapsAreKeptAndOneIsOpenAtATime) {
  auto store = Open();
  const int64_t t0 = Now();
  store->MarkServiceGone(t0 + 10);
  store->MarkServiceGone(t0 + 12);
  store->MarkServiceBack(t0 + 20);
  store->MarkServiceGone(t0 + 30);
  ASSERT_TRUE(store->Flush());
  auto gaps = store->Gaps(t0, t0 + 100);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0], std::make_pair(t0 + 10, t0 + 20));
  EXPECT_EQ(gaps[1], std::make_pair(t0 + 30, int64_t{0}));
  EXPECT_EQ(store->Gaps(t0 + 21, t0 + 25).size(), 0u);
  // Passes again without a word that the service is back: the gap ended with the first, in
  // a later run too.
  store.reset();
  store = Open();
  Sample s = Pass(0, 2300, 100);
  s.time = t0 + 40;
  store->AddSample(kUps, s);
  store->MarkServiceBack(t0 + 41);
  ASSERT_TRUE(store->Flush());
  gaps = store->Gaps(t0, t0 + 100);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[1], std::make_pair(t0 + 30, t0 + 40));
}

struct Damage {
  const char* name;
  void (*spoil)(const std::string& path);
};

class DamagedFileTest : public StoreTest, public testing::WithParamInterface<Damage> {};

// A file SQLite cannot use is kept aside as ".bad", a new history starts, one journal line.
TEST_P(DamagedFileTest, IsSetAsideAndANewOneStarted) {
  {
    auto store = Open();
    Passes(*store, kUps, 3000, Pass(0, 2300, 100));
    ASSERT_TRUE(store->Flush());
  }
  const std::string path = dir.File("history.db");
  ASSERT_FALSE(std::filesystem::exists(path + "-wal") &&
               std::filesystem::file_size(path + "-wal") > 0);
  GetParam().spoil(path);
  std::ifstream in(path, std::ios::binary);
  const std::string spoiled((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  trvx::test::StderrCapture journal;
  auto store = Open();
  ASSERT_TRUE(store);
  const auto lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u) << journal.Stop();
  EXPECT_NE(lines[0].find("history.db.bad"), std::string::npos) << lines[0];
  std::ifstream bad(path + ".bad", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(bad)), std::istreambuf_iterator<char>()),
            spoiled);

  EXPECT_TRUE(store->Entries().empty());
  Passes(*store, kUps, 5, Pass(0, 2300, 100));
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(store->Query(kUps.key, Now() - 10, Now()).rows.size(), 5u);
}

const Damage kDamages[] = {
    {"NotADatabase",
     [](const std::string& path) {
       std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, 'z');
     }},
    {"BrokenPages",
     [](const std::string& path) {
       // Keeps the header, so SQLite opens it, and spoils the pages of the tables.
       std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
       f.seekp(4096 * 2);
       const std::string junk(4096 * 6, '\x5a');
       f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFileTest, testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a store in a process of its own -----------------------------------------------------------

// Runs the child with standard output and error into files of `dir`; its pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int64_t LastLine(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  int64_t last = -1;
  while (std::getline(in, line)) {
    if (!line.empty()) last = std::stoll(line);
  }
  return last;
}

// SIGKILL in the middle of recording loses at most one batch interval of passes.
TEST(StoreProcessTest, KillLosesAtMostTheLastBatch) {
  TempDir dir;
  constexpr int64_t kFlushMs = 2000;
  const int64_t first = static_cast<int64_t>(::time(nullptr)) - 3600;
  const std::string out = dir.File("out"), err = dir.File("err");
  const pid_t pid = Spawn(
      {HISTORY_STORE_CHILD, "record", dir.Path(), std::to_string(kFlushMs), std::to_string(first)},
      out, err);
  ASSERT_GT(pid, 0);
  // Killed well after one interval since the last commit should have been: a store that
  // batched less often than its interval would lose more than one interval here.
  std::this_thread::sleep_for(std::chrono::milliseconds(kFlushMs * 265 / 100));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << ReadAll(err);

  const int64_t added = LastLine(ReadAll(out));
  ASSERT_GT(added, first + 200) << ReadAll(err);
  ManualClock clock(1'000'000, static_cast<time_t>(first + 3600));
  auto store = Store::Open(dir.Path(), clock);
  ASSERT_TRUE(store);
  const History h = store->Query("ups", first, added, 1'000'000);
  ASSERT_FALSE(h.rows.empty());
  // Every pass up to the last commit is there, in order, none twice.
  EXPECT_EQ(static_cast<int64_t>(h.rows.size()), h.rows.back().time - first + 1);
  const int64_t lostPasses = added - h.rows.back().time;
  // A pass every 10 ms (more under load): the passes of one interval, and a margin for the
  // commit under way when the signal came.
  EXPECT_LE(lostPasses, (kFlushMs + 500) / 10)
      << "kept up to " << h.rows.back().time << " of " << added;
  EXPECT_GT(h.rows.size(), 100u);
}

// A file system of its own, in a mount namespace of its own, that fills up.
TEST(StoreProcessTest, FullDiskPausesRecordingAndResumesByItself) {
  TempDir dir;
  const std::string mnt = dir.File("mnt");
  std::filesystem::create_directory(mnt);
  const std::string out = dir.File("out"), err = dir.File("err");
  const pid_t pid =
      Spawn({"unshare", "-Urm", "sh", "-c",
             "mount -t tmpfs -o size=4m tmpfs \"$1\" || exit 77; exec \"$2\" diskfull \"$1\"", "sh",
             mnt, HISTORY_STORE_CHILD},
            out, err);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 1 && ReadAll(out).empty()) {
    GTEST_SKIP() << "no mount namespace here: " << ReadAll(err);
  }
  const std::string journal = ReadAll(err);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadAll(out) << journal;
  EXPECT_EQ(ReadAll(out), "ok\n");
  // One line when recording pauses, one when it goes on.
  std::istringstream lines(journal);
  std::vector<std::string> said;
  for (std::string l; std::getline(lines, l);) said.push_back(l);
  ASSERT_EQ(said.size(), 2u) << journal;
  EXPECT_NE(said[0].find("is full; recording paused"), std::string::npos) << said[0];
  EXPECT_NE(said[1].find("recording the history again"), std::string::npos) << said[1];
}

}  // namespace
}  // namespace history
