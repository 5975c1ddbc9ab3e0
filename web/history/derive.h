#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "web/history/store.h"

// Outages and energy, derived from what was observed of one entry, in time order. The store
// feeds the same trackers as it records; the pure functions below fold a whole sequence and
// are what the tests drive.
namespace history {

// The longest step between two passes that still counts as one stretch: a longer one was a
// stall or a gap in recording, and nothing is known of what happened inside it.
inline constexpr int64_t kMaxStepSeconds = 10;
// The events-log code of the system's shutdown, which the client writes for every entry.
inline constexpr int kLogSystemShutdown = 3;

struct Observation {
  enum class Kind : uint8_t {
    kSample,
    kServiceGone,  // the client's service went away
    kServiceBack,  // and came back
    kShutdown,     // the client logged the system's shutdown for this entry
  };
  Kind kind = Kind::kSample;
  int64_t time = 0;
  Sample sample;  // kSample only
};

// Watt-hours and the seconds behind them, of one hour.
struct EnergyCell {
  double wattHours = 0;
  int64_t seconds = 0;
  bool operator==(const EnergyCell&) const = default;
};
using EnergyByHour = std::map<int64_t, EnergyCell>;  // hour start (UTC) -> energy

// Energy between two passes when both had valid power and state and were close enough:
// the mean of their powers over the step, split over the hours the step touches.
class EnergyMeter {
 public:
  // Adds the step that ends with `o` into `out`.
  void Feed(const Observation& o, EnergyByHour& out);
  // Watt-hours of the last step fed (0 when it did not count), for the spell it belongs to.
  double LastStepWh() const { return lastStepWh_; }

 private:
  std::optional<std::pair<int64_t, int32_t>> prev_;  // time and power of the last valid pass
  double lastStepWh_ = 0;
};

// Turns the passes of one entry into spells on battery.
class SpellTracker {
 public:
  // What the tracker keeps of an open spell, so it can go on after the store was reopened.
  struct Open {
    Outage outage;
    bool unknown = false;        // since the last pass on battery nothing sure was seen
    bool shutdownSeen = false;   // the client shut the system down during the spell
    bool switchOffSeen = false;  // the UPS was switching off during the spell
    bool operator==(const Open&) const = default;
  };

  explicit SpellTracker(std::string key) : key_(std::move(key)) {}
  // Feeds one observation; `stepWh` is the energy of the step that ended with it (the
  // meter's LastStepWh()). A spell that ended is appended to `closed`.
  void Feed(const Observation& o, double stepWh, std::vector<Outage>& closed);
  // The open spell, if any, as far as it is known now: its outcome is "still running", or
  // what a spell that lost sight of its UPS ended with as far as anyone can tell.
  std::optional<Outage> Current() const;
  const std::optional<Open>& State() const { return open_; }
  // Takes up a spell kept by an earlier run; whatever happened since its last pass is not
  // known.
  void Restore(const Open& open) {
    open_ = open;
    lastTime_ = open.outage.end;
  }

 private:
  void Close(Outcome outcome, int64_t end, std::vector<Outage>& closed);
  Outcome LostOutcome() const;

  std::string key_;
  std::optional<Open> open_;
  int64_t lastTime_ = 0;
};

// Every spell on battery in `seq`, oldest first; one still open comes last with the outcome
// SpellTracker::Current() gives it.
std::vector<Outage> DeriveOutages(const std::string& key, const std::vector<Observation>& seq);
// Energy per hour over `seq`.
EnergyByHour IntegrateEnergy(const std::vector<Observation>& seq);

// Monitor states, as the spells and the energy read them.
bool OnBattery(uint8_t state);     // on battery, battery low, switching off
bool MainsPresent(uint8_t state);  // normal, reducing, boosting, bypass
bool StateKnown(uint8_t state);    // not "no communication", not "not yet known"

}  // namespace history
