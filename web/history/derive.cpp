/*
 * Folds the observations of one entry, in time order, into energy per hour and into spells on
 * battery. EnergyMeter integrates power between neighbouring valid passes and remembers what its
 * last step added; SpellTracker takes that amount along with the same observation, so the meter
 * has to be fed first, as DeriveOutages does. Both treat a step longer than kMaxStepSeconds as a
 * break in what is known.
 */
#include "web/history/derive.h"

#include <algorithm>

namespace history {

namespace {

constexpr uint8_t kStateOnBattery = 1, kStateBatteryLow = 2, kStateOff = 5, kStateSwitchingOff = 6;

// Switching off continues a spell but does not begin one, so OnBattery covers one state more than
// this.
bool StartsSpell(uint8_t state) { return state == kStateOnBattery || state == kStateBatteryLow; }

// A negative number means no value on either side: (-1, 228) and (228, -1) both give 228.
int32_t MinValid(int32_t have, int32_t v) {
  if (v < 0) return have;
  return have < 0 ? v : std::min(have, v);
}
int32_t MaxValid(int32_t have, int32_t v) {
  if (v < 0) return have;
  return have < 0 ? v : std::max(have, v);
}

}  // namespace

bool OnBattery(uint8_t state) { return StartsSpell(state) || state == kStateSwitchingOff; }
bool MainsPresent(uint8_t state) { return state == 0 || state == 3 || state == 4 || state == 7; }
bool StateKnown(uint8_t state) { return state <= 7; }

void EnergyMeter::Feed(const Observation& o, EnergyByHour& out) {
  lastStepWh_ = 0;
  // The shutdown notice carries no power reading; prev_ stays, so the next sample still integrates
  // from the pass before it.
  if (o.kind == Observation::Kind::kShutdown) return;
  const bool valid = o.kind == Observation::Kind::kSample && StateKnown(o.sample.state) &&
                     o.sample.readings.dwOutputPower >= 0;
  if (!valid) {
    prev_.reset();
    return;
  }
  const int32_t power = o.sample.readings.dwOutputPower;
  if (prev_ && o.time > prev_->first && o.time - prev_->first <= kMaxStepSeconds) {
    const double watts = (static_cast<double>(prev_->second) + power) / 2;
    // Splits the step at hour boundaries. 300 W and then 500 W ten seconds later, with the hour
    // turning after four, give 400 W * 4 / 3600 = 0.44 Wh to the old hour and 0.67 Wh to the new
    // one.
    for (int64_t t = prev_->first; t < o.time;) {
      const int64_t hour = t - t % 3600;
      const int64_t upto = std::min(o.time, hour + 3600);
      EnergyCell& cell = out[hour];
      const double wh = watts * static_cast<double>(upto - t) / 3600;
      cell.wattHours += wh;
      cell.seconds += upto - t;
      lastStepWh_ += wh;
      t = upto;
    }
  }
  // An older pass does not replace prev_, so time already integrated is not counted again.
  if (!prev_ || o.time >= prev_->first) prev_ = {o.time, power};
}

// Needs an open spell; `end` may lie before the current pass when the time since is unknown.
void SpellTracker::Close(Outcome outcome, int64_t end, std::vector<Outage>& closed) {
  Outage o = open_->outage;
  o.end = end;
  o.seconds = end - o.start;
  o.outcome = outcome;
  closed.push_back(std::move(o));
  open_.reset();
}

Outcome SpellTracker::LostOutcome() const {
  if (open_->shutdownSeen) return Outcome::kSystemShutDown;
  if (open_->switchOffSeen) return Outcome::kUpsSwitchedOff;
  return Outcome::kCommunicationLost;
}

void SpellTracker::Feed(const Observation& o, double stepWh, std::vector<Outage>& closed) {
  switch (o.kind) {
    case Observation::Kind::kShutdown:
      if (open_) open_->shutdownSeen = true;
      return;
    case Observation::Kind::kServiceGone:
    case Observation::Kind::kServiceBack:
      if (open_) open_->unknown = true;
      return;
    case Observation::Kind::kSample:
      break;
  }
  const Sample& s = o.sample;
  if (open_ && lastTime_ > 0 && o.time - lastTime_ > kMaxStepSeconds) open_->unknown = true;
  lastTime_ = o.time;
  if (!open_) {
    if (!StartsSpell(s.state)) return;
    open_ = Open{};
    open_->outage.key = key_;
    open_->outage.start = open_->outage.end = o.time;
    stepWh = 0;  // the step before the spell is not the spell's
  }
  Open& sp = *open_;
  if (OnBattery(s.state)) {
    // After an unknown stretch the step's energy is left out, but this pass makes the spell
    // certain again.
    if (!sp.unknown) sp.outage.energyWh += stepWh;
    sp.unknown = false;
    sp.outage.end = o.time;
    sp.outage.seconds = o.time - sp.outage.start;
    const trvx::Readings& r = s.readings;
    sp.outage.lowestInputVoltage = MinValid(sp.outage.lowestInputVoltage, r.wInputVoltage);
    sp.outage.highestLoad = MaxValid(sp.outage.highestLoad, r.wLoad);
    if (r.dwAutonomy >= 0) {
      if (sp.outage.autonomyStart < 0) sp.outage.autonomyStart = r.dwAutonomy;
      sp.outage.autonomyEnd = r.dwAutonomy;
    }
    if (s.state == kStateSwitchingOff) sp.switchOffSeen = true;
    return;
  }
  if (s.state == kStateOff) {
    // With an unknown stretch before it, the last pass on battery is the latest certain end.
    Close(Outcome::kUpsSwitchedOff, sp.unknown ? sp.outage.end : o.time, closed);
    return;
  }
  if (MainsPresent(s.state)) {
    // Mains seen right after a pass on battery ended the spell then; after a stretch with
    // nothing known, nobody can say when or how it ended.
    if (sp.unknown) {
      Close(LostOutcome(), sp.outage.end, closed);
    } else {
      Close(Outcome::kMainsReturned, o.time, closed);
    }
    return;
  }
  sp.unknown = true;  // no communication, or no state yet
}

std::optional<Outage> SpellTracker::Current() const {
  if (!open_) return std::nullopt;
  Outage o = open_->outage;
  o.outcome = open_->unknown ? LostOutcome() : Outcome::kStillRunning;
  return o;
}

std::vector<Outage> DeriveOutages(const std::string& key, const std::vector<Observation>& seq) {
  std::vector<Outage> out;
  SpellTracker tracker(key);
  EnergyMeter meter;
  EnergyByHour energy;
  for (const Observation& o : seq) {
    meter.Feed(o, energy);
    tracker.Feed(o, meter.LastStepWh(), out);
  }
  if (auto open = tracker.Current()) out.push_back(*open);
  return out;
}

EnergyByHour IntegrateEnergy(const std::vector<Observation>& seq) {
  EnergyByHour out;
  EnergyMeter meter;
  for (const Observation& o : seq) meter.Feed(o, out);
  return out;
}

}  // namespace history
