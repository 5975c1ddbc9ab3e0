/*
 * Checks how a stream of passes and marks turns into spells on battery and into energy per hour.
 * Seq builds the stream, the tables pair it with the expected result, and the parameterized tests
 * run DeriveOutages or IntegrateEnergy over it. A further test splits one stream between two
 * trackers. The expected figures rest on the readings Seq makes up, so a change there shifts the
 * tables too.
 */
#include "web/history/derive.h"

#include <gtest/gtest.h>

#include <functional>

namespace history {
namespace {

using Kind = Observation::Kind;

constexpr uint8_t kNormal = 0, kBattery = 1, kLow = 2, kOff = 5, kSwitchingOff = 6, kNoComm = 8;

// A sequence of passes, one a second, and the marks between them.
class Seq {
 public:
  // Passes at from, from+1, ..., to. The readings on battery: input 0 V, load 40 %, the
  // autonomy falling a percent a second from 100, `watts` drawn.
  Seq& Pass(int64_t from, int64_t to, uint8_t state, int32_t watts = 360) {
    for (int64_t t = from; t <= to; ++t) {
      Observation o;
      o.time = t;
      o.sample.time = t;
      o.sample.state = state;
      trvx::Readings& r = o.sample.readings;
      const bool battery = OnBattery(state);
      r.wInputVoltage = static_cast<int16_t>(battery ? 0 : 2300);
      r.dwOutputPower = watts;
      r.wLoad = static_cast<int16_t>(battery ? 40 + (t % 3) : 30);
      r.dwAutonomy =
          battery ? static_cast<int32_t>(std::max<int64_t>(0, 100 - (t - spellStart_))) : 100;
      // Moves on only while mains are present, so passes without communication leave it alone and
      // the autonomy keeps falling across them. With mains up to 9, the pass at 10 reads 100 and
      // the one at 69 reads 41.
      if (MainsPresent(state)) spellStart_ = t + 1;
      obs.push_back(o);
    }
    return *this;
  }
  Seq& Mark(Kind kind, int64_t t) {
    obs.push_back({kind, t, {}});
    return *this;
  }
  std::vector<Observation> obs;

 private:
  int64_t spellStart_ = 0;
};

// 360 W over n seconds.
constexpr double Wh(int64_t seconds, double watts = 360) {
  // At the default 360 W each second adds 0.1 Wh. Passes from 10 to 69 span 59 steps, not 60,
  // hence Wh(59), which is 5.9.
  return watts * static_cast<double>(seconds) / 3600;
}

struct SpellCase {
  const char* name;
  std::function<Seq()> seq;
  // end is the first pass that shows the spell over, or the last pass on battery where the end
  // itself went unseen. wh stops at the last battery pass, so it can cover less time than end -
  // start.
  struct Want {
    int64_t start, end;
    Outcome outcome;
    double wh;
    int32_t autonomyStart, autonomyEnd;
  };
  std::vector<Want> want;
};

class SpellTest : public testing::TestWithParam<SpellCase> {};

TEST_P(SpellTest, DerivesEachSpellOnBattery) {
  const SpellCase& c = GetParam();
  const std::vector<Outage> got = DeriveOutages("ups", c.seq().obs);
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& w = c.want[i];
    EXPECT_EQ(got[i].key, "ups");
    EXPECT_EQ(got[i].start, w.start);
    EXPECT_EQ(got[i].end, w.end);
    EXPECT_EQ(got[i].seconds, w.end - w.start);
    EXPECT_EQ(OutcomeName(got[i].outcome), OutcomeName(w.outcome));
    EXPECT_NEAR(got[i].energyWh, w.wh, 1e-9);
    EXPECT_EQ(got[i].autonomyStart, w.autonomyStart);
    EXPECT_EQ(got[i].autonomyEnd, w.autonomyEnd);
    EXPECT_EQ(got[i].lowestInputVoltage, 0);
    EXPECT_GE(got[i].highestLoad, 40);
  }
}

const SpellCase kSpells[] = {
    {"MainsReturn",
     [] { return Seq().Pass(0, 9, kNormal).Pass(10, 69, kBattery).Pass(70, 80, kNormal); },
     {{10, 70, Outcome::kMainsReturned, Wh(59), 100, 41}}},
    {"BatteryLowInsideTheSpell",
     [] {
       return Seq()
           .Pass(0, 4, kNormal)
           .Pass(5, 20, kBattery)
           .Pass(21, 30, kLow)
           .Pass(31, 32, kNormal);
     },
     {{5, 31, Outcome::kMainsReturned, Wh(25), 100, 75}}},
    // Each spell on battery is its own record, however short.
    {"Flapping",
     [] {
       // The single pass at 8 has no later battery pass to form a step with, so its energy is 0
       // though the spell lasts a second.
       return Seq()
           .Pass(0, 2, kNormal)
           .Pass(3, 5, kBattery)
           .Pass(6, 7, kNormal)
           .Pass(8, 8, kBattery)
           .Pass(9, 10, kNormal)
           .Pass(11, 14, kBattery)
           .Pass(15, 15, kNormal);
     },
     {{3, 6, Outcome::kMainsReturned, Wh(2), 100, 98},
      {8, 9, Outcome::kMainsReturned, 0, 100, 100},
      {11, 15, Outcome::kMainsReturned, Wh(3), 100, 97}}},
    // Nobody knows when the mains came back: the spell ends at the last pass seen on battery.
    {"CommunicationLostOnBattery",
     [] { return Seq().Pass(0, 9, kBattery).Pass(10, 29, kNoComm).Pass(30, 40, kNormal); },
     {{0, 9, Outcome::kCommunicationLost, Wh(9), 100, 91}}},
    {"CommunicationLostAndBackStillOnBattery",
     [] {
       // Battery passes follow the silence, so the spell stays one, but the silent seconds add no
       // energy: 0 to 9 and 20 to 29 give 9 steps each.
       return Seq()
           .Pass(0, 9, kBattery)
           .Pass(10, 19, kNoComm)
           .Pass(20, 29, kBattery)
           .Pass(30, 31, kNormal);
     },
     {{0, 30, Outcome::kMainsReturned, Wh(9) + Wh(9), 100, 71}}},
    {"ClientRestartInsideASpell",
     [] {
       // Neither the marks nor the pass in state 9 end the spell. Energy covers 10 to 30 and 47 to
       // 60, so 20 + 13 of its 51 seconds.
       return Seq()
           .Pass(0, 9, kNormal)
           .Pass(10, 30, kBattery)
           .Mark(Kind::kServiceGone, 31)
           .Mark(Kind::kServiceBack, 45)
           .Pass(46, 46, 9)
           .Pass(47, 60, kBattery)
           .Pass(61, 62, kNormal);
     },
     {{10, 61, Outcome::kMainsReturned, Wh(20) + Wh(13), 100, 50}}},
    {"RecordingStalledWithoutAMark",
     [] { return Seq().Pass(0, 10, kBattery).Pass(100, 110, kBattery).Pass(111, 111, kNormal); },
     {{0, 111, Outcome::kMainsReturned, Wh(10) + Wh(10), 100, 0}}},
    {"SystemShutDown",
     [] {
       // After a shutdown mark the spell closes at 25, the last battery pass, and the mains seen
       // at 901 don't stretch it.
       return Seq()
           .Pass(0, 20, kBattery)
           .Mark(Kind::kShutdown, 20)
           .Pass(21, 25, kBattery)
           .Mark(Kind::kServiceGone, 26)
           .Mark(Kind::kServiceBack, 900)
           .Pass(901, 905, kNormal);
     },
     {{0, 25, Outcome::kSystemShutDown, Wh(25), 100, 75}}},
    {"SystemShuttingDownNow",
     [] {
       return Seq().Pass(0, 20, kBattery).Mark(Kind::kShutdown, 20).Mark(Kind::kServiceGone, 21);
     },
     {{0, 20, Outcome::kSystemShutDown, Wh(20), 100, 80}}},
    {"UpsSwitchedOff",
     [] { return Seq().Pass(0, 20, kBattery).Pass(21, 30, kSwitchingOff).Pass(31, 35, kOff); },
     {{0, 31, Outcome::kUpsSwitchedOff, Wh(30), 100, 70}}},
    {"UpsSwitchingOffThenSilent",
     [] { return Seq().Pass(0, 20, kBattery).Pass(21, 30, kSwitchingOff).Pass(31, 60, kNoComm); },
     {{0, 30, Outcome::kUpsSwitchedOff, Wh(30), 100, 70}}},
    {"StillRunning",
     [] { return Seq().Pass(0, 5, kNormal).Pass(6, 36, kBattery); },
     {{6, 36, Outcome::kStillRunning, Wh(30), 100, 70}}},
    // Switching off on mains (a scheduled switch-off) is no spell on battery.
    {"SwitchOffOnMains",
     [] { return Seq().Pass(0, 5, kNormal).Pass(6, 9, kSwitchingOff).Pass(10, 12, kOff); },
     {}},
};

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique
// in the table.
INSTANTIATE_TEST_SUITE_P(Cases, SpellTest, testing::ValuesIn(kSpells),
                         [](const auto& info) { return std::string(info.param.name); });

// A tracker taken up by a later run goes on with the spell, as one run would have.
TEST(SpellTrackerTest, RestoredSpellGoesOnAsOneRunWould) {
  const Seq whole = Seq().Pass(0, 30, kBattery).Pass(40, 60, kBattery).Pass(61, 61, kNormal);
  const auto once = DeriveOutages("ups", whole.obs);

  SpellTracker first("ups");
  std::vector<Outage> closed;
  // Index 30 is the pass at 30, so the handover falls in the gap before 40. The second tracker
  // never sees the start, 0, and can report it only from the restored state.
  for (size_t i = 0; i < 31; ++i) first.Feed(whole.obs[i], 0, closed);
  ASSERT_TRUE(first.State());
  SpellTracker second("ups");
  second.Restore(*first.State());
  for (size_t i = 31; i < whole.obs.size(); ++i) second.Feed(whole.obs[i], 0, closed);
  ASSERT_EQ(closed.size(), 1u);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(closed[0].start, once[0].start);
  EXPECT_EQ(closed[0].end, once[0].end);
  EXPECT_EQ(closed[0].outcome, Outcome::kMainsReturned);
  EXPECT_EQ(closed[0].autonomyEnd, once[0].autonomyEnd);
}

struct EnergyCase {
  const char* name;
  std::function<Seq()> seq;
  // Keyed by the hour's first second, each cell holding watt-hours and the seconds they cover.
  EnergyByHour want;
};

class EnergyTest : public testing::TestWithParam<EnergyCase> {};

TEST_P(EnergyTest, IntegratesOnlyWhatWasSeen) {
  const EnergyByHour got = IntegrateEnergy(GetParam().seq().obs);
  // Checked first because the loop below visits only the wanted hours and would miss an extra one.
  ASSERT_EQ(got.size(), GetParam().want.size());
  for (const auto& [hour, cell] : GetParam().want) {
    SCOPED_TRACE(hour);
    ASSERT_TRUE(got.count(hour));
    EXPECT_NEAR(got.at(hour).wattHours, cell.wattHours, 1e-9);
    EXPECT_EQ(got.at(hour).seconds, cell.seconds);
  }
}

constexpr int64_t kMidnight = 1'767'225'600;  // 2026-01-01 00:00 UTC

const EnergyCase kEnergy[] = {
    {"SteadyLoad", [] { return Seq().Pass(0, 3600, kNormal, 1000); }, {{0, {1000, 3600}}}},
    // A step across the hour is split by the seconds on each side.
    {"StepAcrossTheHour",
     [] {
       // At 3600 W a second is 1 Wh. The step from 3598 to 3602 gives 2 seconds to each hour, and
       // the 8 seconds before it bring the first hour to 10.
       return Seq()
           .Pass(3590, 3590, kNormal, 3600)
           .Pass(3598, 3598, kNormal, 3600)
           .Pass(3602, 3602, kNormal, 3600);
     },
     {{0, {10, 10}}, {3600, {2, 2}}}},
    {"MeanOfTheTwoPowers",
     [] { return Seq().Pass(0, 0, kNormal, 100).Pass(1, 1, kNormal, 300); },
     {{0, {200.0 / 3600, 1}}}},
    {"GapAcrossMidnight",
     [] {
       return Seq()
           .Pass(kMidnight - 10, kMidnight - 5, kNormal, 3600)
           .Mark(Kind::kServiceGone, kMidnight - 4)
           .Mark(Kind::kServiceBack, kMidnight + 4)
           .Pass(kMidnight + 5, kMidnight + 8, kNormal, 3600);
     },
     {{kMidnight - 3600, {5, 5}}, {kMidnight, {3, 3}}}},
    {"StallLongerThanAStep",
     [] { return Seq().Pass(0, 2, kNormal, 3600).Pass(30, 31, kNormal, 3600); },
     {{0, {3, 3}}}},
    {"UnreadPowerAndNoCommunication",
     [] {
       // A step counts only if both its ends have a known power: 0 to 2 gives 2 seconds and 9 to
       // 10 gives 1. The passes without communication carry 3600 W and still add nothing.
       Seq s = Seq().Pass(0, 2, kNormal, 3600).Pass(3, 5, kNormal, -1).Pass(6, 8, kNoComm, 3600);
       return s.Pass(9, 10, kNormal, 3600);
     },
     {{0, {3, 3}}}},
    {"ShutdownMarkKeepsTheStep",
     [] {
       // Unlike a gap in the service, the shutdown mark leaves the step from 1 to 2 whole, so both
       // seconds count.
       return Seq().Pass(0, 1, kNormal, 3600).Mark(Kind::kShutdown, 1).Pass(2, 2, kNormal, 3600);
     },
     {{0, {2, 2}}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, EnergyTest, testing::ValuesIn(kEnergy),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace history
