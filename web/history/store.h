#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/readings.h"

namespace trvx::platform {
class Clock;
}

// The power history of every watched UPS: each pass's state and readings, the events-log
// lines and the gaps in recording, kept in one SQLite file (WAL) in a folder of its own.
// Writes are batched on the store's own thread, so a caller never waits for the disk; queries
// run on the caller's thread over their own connections and go on while the store writes,
// while recording is paused (full disk) and after a damaged file was set aside.
//
// Kept: raw samples for 48 hours, one-minute minimum/average/maximum for 90 days, one-hour
// minimum/average/maximum for 10 years; events, outages and gaps forever; energy per hour for
// 10 years. Times are seconds since the epoch (UTC) unless a name says otherwise.
//
// Texts (keys, names, locations, event lines) are stored byte for byte as given; the caller
// converts them to UTF-8 first when it serves them as UTF-8. Keys, names and locations are
// cut to 256 bytes, event lines to 4,096.
namespace history {

// Values in the readings below 0 are the client's special values (-1 unavailable, -2 not
// received, -3 not applicable); they are never averaged and never counted as energy.

// The numeric series kept for every entry: the readings in the order of trvx::kReadingFields,
// then the client's own shutdown countdown.
inline constexpr size_t kSeriesCount = std::tuple_size_v<decltype(trvx::kReadingFields)> + 1;
inline constexpr size_t kShutdownLeftSeries = kSeriesCount - 1;
// A series' name: a reading's name from trvx::kReadingFields, or "nShutdownLeft".
std::string_view SeriesName(size_t series);
// The index of a series by its name; nullopt for an unknown name.
std::optional<size_t> SeriesIndex(std::string_view name);

// Who a sample or an event belongs to. `key` identifies the entry across restarts (the
// recorder's choice, e.g. the server's address); `name` and `location` are what is shown.
struct EntryInfo {
  std::string key;
  std::string name;
  std::string location;
  bool operator==(const EntryInfo&) const = default;
};

// One monitor pass of one entry.
struct Sample {
  int64_t time = 0;   // 0: now, by the store's clock
  uint8_t state = 9;  // the client's monitor state 0..9 (nLastStatus)
  trvx::Readings readings;
  int32_t shutdownLeft = -3;  // seconds to the client's shutdown; below 0 none
  bool operator==(const Sample&) const = default;
};

// One events-log line as the client sends it.
struct Event {
  int64_t time = 0;    // 0: now, by the store's clock
  uint8_t state = 9;   // the monitor state written with the line
  int code = 0;        // log code 0..17 (events 0..10, failures 11..17)
  std::string text;    // the rendered line
  std::string stored;  // the line as the events log keeps it
  bool operator==(const Event&) const = default;
};

// An entry with what was last recorded of it.
struct EntrySummary {
  EntryInfo info;
  int64_t firstTime = 0;  // first sample ever kept
  int64_t lastTime = 0;   // last sample; 0 when none yet
  Sample last;
};

// Which rows a history answer comes from.
enum class Tier : uint8_t { kRaw = 0, kMinute = 1, kHour = 2 };

// One series over a row's span: minimum, average and maximum of its valid values (>= 0);
// all three the last special value seen when there was none.
struct Stat {
  int32_t min = -2, avg = -2, max = -2;
  bool operator==(const Stat&) const = default;
};

// One row of a history answer: a raw sample (span 1, min = avg = max) or a rolled-up span.
struct HistoryRow {
  int64_t time = 0;        // start of the span
  int32_t seconds = 0;     // length of the span
  uint32_t samples = 0;    // samples behind the row
  uint8_t state = 9;       // the last state in the span
  uint16_t stateMask = 0;  // bit n set: state n was seen in the span
  std::array<Stat, kSeriesCount> series{};
};

struct History {
  Tier tier = Tier::kRaw;        // the finest tier the rows came from
  std::vector<HistoryRow> rows;  // oldest first, at most the points asked for
};

// How a spell on battery ended.
enum class Outcome : uint8_t {
  kMainsReturned = 0,
  kSystemShutDown = 1,
  kUpsSwitchedOff = 2,
  kCommunicationLost = 3,
  kStillRunning = 4,
};
// "mains-returned", "system-shut-down", "ups-switched-off", "communication-lost",
// "still-running": the names an API and a CSV show.
std::string_view OutcomeName(Outcome o);

// One spell on battery (monitor states 1 and 2, and the UPS switching off while on battery).
struct Outage {
  std::string key;      // the entry
  int64_t start = 0;    // first sample on battery
  int64_t end = 0;      // mains returned, UPS off: the first pass that showed it; else the
                        // last pass seen on battery
  int64_t seconds = 0;  // end - start
  int32_t lowestInputVoltage = -2;  // tenths of a volt; below 0 when never read
  int32_t autonomyStart = -2;       // percent, first valid reading of the spell
  int32_t autonomyEnd = -2;         // percent, last valid reading of the spell
  int32_t highestLoad = -2;         // percent
  double energyWh = 0;              // drawn during the spell (estimate, gaps not counted)
  Outcome outcome = Outcome::kStillRunning;
  bool operator==(const Outage&) const = default;
};

enum class EnergyStep : uint8_t { kHour, kDay, kMonth };

// Energy of one hour, local day or local month.
struct EnergyRow {
  int64_t time = 0;            // start of the hour / local day / local month
  double wattHours = 0;        // integrated from dwOutputPower
  int64_t coveredSeconds = 0;  // seconds that were counted; the rest were gaps or unread
  bool estimate = true;        // always: integrated from one-second power readings
};

struct EventFilter {
  std::optional<std::string> key;  // one entry, or all
  uint32_t codes = 0x3FFFF;        // bit n set: log code n is wanted
  size_t limit = 10'000;           // at most this many, the oldest first
};

struct StoredEvent {
  std::string key;
  Event event;
};

struct StoreOptions {
  // The longest a sample waits in memory before it is committed: what a kill -9 may lose.
  int64_t flushIntervalMs = 10'000;
  // Samples held while the disk is full; beyond that the oldest are dropped (and counted).
  size_t maxPendingSamples = 36'000;
  // The file's name in the folder.
  std::string fileName = "history.db";
};

// Why recording is not going on, if it is not.
enum class StoreHealth : uint8_t { kRecording, kPausedDiskFull, kFailed };

class Store {
 public:
  // Opens (or creates) the store in `folder`, which must exist. A file that SQLite finds
  // damaged is moved aside as "<file>.bad" and a new one started, with one journal line.
  // `clock` must outlive the store: its wall time stamps samples given time 0 and decides
  // rollups and pruning; its monotonic time paces the batches. Null when even a new file
  // cannot be made (`error` says why).
  static std::unique_ptr<Store> Open(const std::string& folder, const trvx::platform::Clock& clock,
                                     StoreOptions options = {}, std::string* error = nullptr);
  // Commits what waits, then closes.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- recording: never waits for the disk -------------------------------------------------
  void AddSample(const EntryInfo& entry, const Sample& sample);
  void AddEvent(const EntryInfo& entry, const Event& event);
  // The client's service went away / came back: no sample of any entry spans the gap, and
  // a spell on battery across it continues only when the entry is still on battery after.
  void MarkServiceGone(int64_t time = 0);
  void MarkServiceBack(int64_t time = 0);

  // Commits what waits, rolls up and prunes now, and returns when done (tests, shutdown).
  // False when the commit failed (disk full, damaged file set aside).
  bool Flush();
  StoreHealth Health() const;
  // Samples dropped while the disk was full, since the store opened.
  uint64_t DroppedSamples() const;
  std::string Path() const;

  // --- queries: on the caller's thread; any thread ------------------------------------------
  // Every entry ever recorded, in the order first seen, with its latest sample (including
  // samples not yet committed).
  std::vector<EntrySummary> Entries() const;
  // The samples of `key` in [from, to] from the finest tier that still holds `from`, spans
  // after the tier's last row filled from finer tiers; merged into at most `points` rows of
  // equal span when there are more. Empty rows when the key is unknown.
  History Query(const std::string& key, int64_t from, int64_t to, size_t points = 2000) const;
  // Outages of `key` (empty: all entries) that overlap [from, to], oldest first; a spell
  // still open is given as kStillRunning with its end at its last sample.
  std::vector<Outage> Outages(const std::string& key, int64_t from, int64_t to) const;
  // Energy of `key` per step in [from, to], oldest first; steps with nothing counted are left
  // out. Days and months are local days and months of the machine's time zone.
  std::vector<EnergyRow> Energy(const std::string& key, int64_t from, int64_t to,
                                EnergyStep step) const;
  // Events in [from, to] matching `filter`, oldest first.
  std::vector<StoredEvent> Events(int64_t from, int64_t to, const EventFilter& filter = {}) const;
  // The gaps in recording (service gone to back, or to the next sample) overlapping
  // [from, to]; a gap still open ends at 0.
  std::vector<std::pair<int64_t, int64_t>> Gaps(int64_t from, int64_t to) const;

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace history
