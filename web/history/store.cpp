/*
 * Records passes, events and service gaps in an SQLite file and answers queries over them. Callers
 * append to a queue under `mu`; one store thread drains it in FlushNow, turns it into a Prepared
 * batch, commits that, then rolls raw rows up into minutes and hours and prunes old ones. Queries
 * run on the caller's thread over pooled connections and see what is committed, while Entries()
 * answers from memory. The marks minute_done and hour_done split the time line between the tiers:
 * RollUp moves them, and WriteBatch and Query go by them.
 */
#include "web/history/store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/journal.h"
#include "web/history/codec.h"
#include "web/history/derive.h"
#include "web/history/sqlite.h"

namespace history {

namespace {

constexpr int64_t kMinute = 60, kHour = 3600, kDay = 86400;
// Raw rows feed the minutes and minute rows the hours, so a tier has to be kept longer than its
// rollup takes. Query uses the same limits to judge which tier still reaches back to the start of
// a range.
constexpr int64_t kRawKeep = 2 * kDay;
constexpr int64_t kMinuteKeep = 90 * kDay;
constexpr int64_t kHourKeep = 3653 * kDay;  // ten years with their leap days
// The longest the store thread sleeps without looking at its clock (which may be a test's
// clock, moved by hand).
constexpr int64_t kMaxSleepMs = 1000;

// Runs at each open, so the statements must be harmless on a file that has the tables; a column
// added here would not reach an existing table. WITHOUT ROWID stores rows in the order of (entry,
// t), which keeps one entry's time range together. A gap whose end is NULL is still open.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS entries(
  id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, name TEXT NOT NULL, location TEXT NOT NULL,
  first INTEGER NOT NULL, last INTEGER NOT NULL, last_sample BLOB);
CREATE TABLE IF NOT EXISTS raw(entry INTEGER NOT NULL, t INTEGER NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY(entry, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS minute(entry INTEGER NOT NULL, t INTEGER NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY(entry, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS hour(entry INTEGER NOT NULL, t INTEGER NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY(entry, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS energy(entry INTEGER NOT NULL, t INTEGER NOT NULL, mwh INTEGER NOT NULL,
  seconds INTEGER NOT NULL, PRIMARY KEY(entry, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, entry INTEGER NOT NULL,
  t INTEGER NOT NULL, state INTEGER NOT NULL, code INTEGER NOT NULL, text TEXT NOT NULL,
  stored TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_t ON events(t);
CREATE TABLE IF NOT EXISTS gaps(start INTEGER NOT NULL, end INTEGER);
CREATE INDEX IF NOT EXISTS gaps_start ON gaps(start);
CREATE TABLE IF NOT EXISTS outages(entry INTEGER NOT NULL, start INTEGER NOT NULL,
  end INTEGER NOT NULL, lowest_input INTEGER NOT NULL, autonomy_start INTEGER NOT NULL,
  autonomy_end INTEGER NOT NULL, highest_load INTEGER NOT NULL, wh REAL NOT NULL,
  outcome INTEGER NOT NULL, open INTEGER NOT NULL, unknown INTEGER NOT NULL,
  shutdown_seen INTEGER NOT NULL, switch_off_seen INTEGER NOT NULL,
  PRIMARY KEY(entry, start)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS outages_start ON outages(start);
)sql";

constexpr std::string_view kShutdownSeriesName = "nShutdownLeft";

struct Pending {
  enum class Kind : uint8_t { kSample, kEvent, kGone, kBack } kind;
  EntryInfo entry;
  int64_t time = 0;
  Sample sample;
  Event event;
};

// What the store thread made of the passes and has not yet committed; kept whole across a
// failed commit so nothing is counted twice.
struct Prepared {
  // Holds the key, not the row id: the entry may not be in the file yet, and a new file gives out
  // new ids.
  struct Raw {
    std::string key;
    int64_t time;
    std::string blob;
  };
  struct Gap {
    bool gone;
    int64_t time;
  };
  std::vector<Raw> raw;
  std::vector<StoredEvent> events;
  std::vector<Gap> gaps;
  std::map<std::pair<std::string, int64_t>, EnergyCell> energy;
  // The newest state of one spell. Later passes overwrite it, and the file's row is replaced as a
  // whole, unlike energy, which is added up.
  struct Spell {
    SpellTracker::Open state;
    bool open = false;
  };
  std::map<std::pair<std::string, int64_t>, Spell> outages;  // by key and start
  std::map<std::string, EntrySummary> entries;
  std::vector<std::string> entryOrder;  // as first seen, so the entries keep that order
  bool Empty() const {
    return raw.empty() && events.empty() && gaps.empty() && energy.empty() && outages.empty() &&
           entries.empty();
  }
};

struct Track {
  explicit Track(const std::string& key) : spells(key) {}
  SpellTracker spells;
  EnergyMeter meter;
};

// An event becomes a system shutdown whatever its code, so Prepare must hold back the other events
// before it calls this.
Observation ObservationOf(const Pending& p) {
  Observation o;
  o.time = p.time;
  switch (p.kind) {
    case Pending::Kind::kSample:
      o.kind = Observation::Kind::kSample;
      o.sample = p.sample;
      break;
    case Pending::Kind::kEvent:
      o.kind = Observation::Kind::kShutdown;
      break;
    case Pending::Kind::kGone:
      o.kind = Observation::Kind::kServiceGone;
      break;
    case Pending::Kind::kBack:
      o.kind = Observation::Kind::kServiceBack;
      break;
  }
  return o;
}

int64_t StepOf(Tier t) { return t == Tier::kRaw ? 1 : t == Tier::kMinute ? kMinute : kHour; }
const char* TableOf(Tier t) {
  return t == Tier::kRaw ? "raw" : t == Tier::kMinute ? "minute" : "hour";
}

// The columns an outage is read from, first in a query over `outages o JOIN entries e`.
constexpr char kOutageColumns[] =
    "e.key, o.start, o.end, o.lowest_input, o.autonomy_start, o.autonomy_end, o.highest_load, "
    "o.wh";

// The outage a row beginning with kOutageColumns holds.
Outage OutageOf(const sql::Stmt& s) {
  // Columns 0 to 7 in the order of kOutageColumns. Callers read their own extra columns from 8 on,
  // and the outcome is left to them; a column added to the list moves those numbers too.
  Outage o;
  o.key = s.Text(0);
  o.start = s.Int(1);
  o.end = s.Int(2);
  o.seconds = o.end - o.start;
  o.lowestInputVoltage = static_cast<int32_t>(s.Int(3));
  o.autonomyStart = static_cast<int32_t>(s.Int(4));
  o.autonomyEnd = static_cast<int32_t>(s.Int(5));
  o.highestLoad = static_cast<int32_t>(s.Int(6));
  o.energyWh = s.Real(7);
  return o;
}

// The local day or month that holds `t`: its start and the start of the next.
std::pair<int64_t, int64_t> LocalSpan(int64_t t, EnergyStep step) {
  if (step == EnergyStep::kHour) return {t - t % kHour, t - t % kHour + kHour};
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  if (step == EnergyStep::kMonth) tm.tm_mday = 1;
  // -1 lets mktime work out whether summer time applies at that midnight, so a day may come out as
  // 23 or 25 hours.
  tm.tm_isdst = -1;
  // mktime carries an overflowing field on: month 12 becomes January of the next year, and the day
  // after the 31st the first of the next month.
  std::tm next = tm;
  const auto start = static_cast<int64_t>(std::mktime(&tm));
  (step == EnergyStep::kMonth ? next.tm_mon : next.tm_mday) += 1;
  next.tm_isdst = -1;
  return {start, static_cast<int64_t>(std::mktime(&next))};
}

}  // namespace

std::string_view SeriesName(size_t series) {
  std::string_view name = series == kShutdownLeftSeries ? kShutdownSeriesName : std::string_view();
  size_t i = 0;
  trvx::ForEachReading([&](const auto& f) {
    if (i++ == series) name = f.name;
  });
  return name;
}

std::optional<size_t> SeriesIndex(std::string_view name) {
  for (size_t i = 0; i < kSeriesCount; ++i) {
    if (SeriesName(i) == name) return i;
  }
  return std::nullopt;
}

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kMainsReturned:
      return "mains-returned";
    case Outcome::kSystemShutDown:
      return "system-shut-down";
    case Outcome::kUpsSwitchedOff:
      return "ups-switched-off";
    case Outcome::kCommunicationLost:
      return "communication-lost";
    case Outcome::kStillRunning:
      break;
  }
  return "still-running";
}

// Grouped by who may touch what: the first group under `mu`, the second by the store thread alone,
// the pool under `poolMu`. Start fills the second group before the thread exists, which is why
// LoadState takes no lock.
struct Store::Impl {
  // `path` reads this->options because the parameter is already moved from; `options` has to stay
  // declared before `path`.
  Impl(std::string folder, const trvx::platform::Clock& clock, StoreOptions options)
      : clock(clock), options(std::move(options)), path(folder + "/" + this->options.fileName) {}

  const trvx::platform::Clock& clock;
  const StoreOptions options;
  const std::string path;

  // Shared with the callers, under `mu`.
  mutable std::mutex mu;
  std::condition_variable wake, flushed;
  std::vector<Pending> pending;
  std::vector<std::string> order;              // keys in the order first seen
  std::map<std::string, EntrySummary> latest;  // by key
  bool stop = false;
  // Tickets: Flush() takes the next number and waits until flushDone has reached it.
  uint64_t flushAsked = 0, flushDone = 0;
  bool flushOk = true;
  std::atomic<StoreHealth> health{StoreHealth::kRecording};
  std::atomic<uint64_t> dropped{0};

  // The store thread's own.
  sql::Db db;
  std::thread thread;
  Prepared prepared;
  std::map<std::string, Track> tracks;
  std::map<std::string, int64_t> ids;
  bool journalledFailure = false;
  int64_t nextFlushMs = 0;
  bool gapOpen = false;  // a gap in the file has no end yet

  // Connections of the queries: taken and given back by any thread.
  mutable std::mutex poolMu;
  mutable std::vector<std::unique_ptr<sql::Db>> pool;
  // Goes up when the file is replaced; a connection lent out under an older number is closed when
  // it comes back.
  mutable uint64_t generation = 0;

  int64_t Now() const { return static_cast<int64_t>(clock.WallTime()); }

  // --- the file ------------------------------------------------------------------------------
  int OpenFile() {
    int rc = db.Open(path, false);
    if (rc != SQLITE_OK) return rc;
    // In WAL mode the queries' connections can go on reading while the store thread writes. The
    // two settings after it are tuning, so their result does not count.
    if ((rc = db.Exec("PRAGMA journal_mode=WAL")) != SQLITE_OK) return rc;
    db.Exec("PRAGMA synchronous=NORMAL");
    db.Exec("PRAGMA journal_size_limit=4194304");
    if ((rc = db.Exec(kSchema)) != SQLITE_OK) return rc;
    // The first row is "ok" for a sound file; another answer is turned into SQLITE_CORRUPT, which
    // leads Start to set the file aside.
    sql::Stmt check(db.Handle(), "PRAGMA quick_check");
    if (check.Step() != SQLITE_ROW || check.Text(0) != "ok") return SQLITE_CORRUPT;
    return SQLITE_OK;
  }

  // Moves a damaged file (and the journal that belongs to it) aside and starts a new one.
  bool SetAside(std::string* error) {
    db.Close();
    {
      std::lock_guard lock(poolMu);
      pool.clear();
      ++generation;
    }
    // Ids belong to the old file; kept, they would tie new rows to the wrong entry or to none.
    ids.clear();
    std::string kept;
    if (!trvx::platform::KeepAside(path, ".bad", &kept)) {
      if (error) *error = "the damaged " + path + " could not be moved aside";
      trvx::platform::JournalF("trvx-web: %s is damaged and could not be moved aside\n",
                               path.c_str());
      return false;
    }
    // A journal left under the old name would be taken for the new file's own, so it is deleted if
    // it cannot be moved.
    for (const char* side : {"-wal", "-shm"}) {
      std::string sideKept;
      if (!trvx::platform::KeepAside(path + side, ".bad", &sideKept))
        ::unlink((path + side).c_str());
    }
    trvx::platform::JournalF("trvx-web: %s was damaged; kept as %s, a new history started\n",
                             path.c_str(), kept.c_str());
    const int rc = OpenFile();
    if (rc != SQLITE_OK && error) *error = db.Error();
    return rc == SQLITE_OK;
  }

  bool Start(std::string* error) {
    int rc = OpenFile();
    if (sql::Damaged(rc)) {
      if (!SetAside(error)) return false;
    } else if (rc != SQLITE_OK) {
      if (error) *error = path + ": " + db.Error();
      return false;
    }
    LoadState();
    nextFlushMs = static_cast<int64_t>(clock.NowMs()) + options.flushIntervalMs;
    thread = std::thread([this] { Run(); });
    return true;
  }

  // The entries and the open spells an earlier run left.
  void LoadState() {
    sql::Stmt e(db.Handle(),
                "SELECT key, name, location, first, last, last_sample FROM entries ORDER BY id");
    while (e.Step() == SQLITE_ROW) {
      EntrySummary s;
      s.info = {e.Text(0), e.Text(1), e.Text(2)};
      s.firstTime = e.Int(3);
      s.lastTime = e.Int(4);
      // The blob has no time, so it comes from the column. An entry known from events alone has
      // NULL here and keeps an empty last sample.
      if (!e.Null(5) && DecodeSample(e.Blob(5), s.last)) s.last.time = s.lastTime;
      order.push_back(s.info.key);
      latest.emplace(s.info.key, std::move(s));
    }
    const std::string text = std::string("SELECT ") + kOutageColumns +
                             ", o.unknown, o.shutdown_seen, o.switch_off_seen "
                             "FROM outages o JOIN entries e ON e.id = o.entry WHERE o.open = 1";
    sql::Stmt o(db.Handle(), text.c_str());
    while (o.Step() == SQLITE_ROW) {
      SpellTracker::Open open;
      open.outage = OutageOf(o);
      open.unknown = o.Int(8) != 0;
      open.shutdownSeen = o.Int(9) != 0;
      open.switchOffSeen = o.Int(10) != 0;
      TrackOf(open.outage.key).spells.Restore(open);
    }
    sql::Stmt gap(db.Handle(), "SELECT 1 FROM gaps WHERE end IS NULL");
    // A gap left open by an earlier run is then closed by the first pass of this one.
    gapOpen = gap.Step() == SQLITE_ROW;
  }

  // Texts longer than any real one are cut, so what a peer sends cannot grow the file or the
  // memory without bound.
  static constexpr size_t kMaxText = 256, kMaxLine = 4096;
  static void Bound(std::string& text, size_t max) {
    if (text.size() <= max) return;
    // text[cut] is the first byte to go; if it continues a character, the cut moves back to where
    // that character starts. With max 256 and a three-byte character at 255 to 257, 255 bytes
    // stay.
    size_t cut = max;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8
    text.resize(cut);
  }
  static EntryInfo Bounded(EntryInfo e) {
    Bound(e.key, kMaxText);
    Bound(e.name, kMaxText);
    Bound(e.location, kMaxText);
    return e;
  }
  // Under `mu`: the entry's summary, made when it is new.
  EntrySummary& Touch(const EntryInfo& e) {
    // `order` and `latest` grow together, which Entries() relies on. The info is replaced on each
    // call, so a changed name or location shows at once.
    auto [it, added] = latest.try_emplace(e.key);
    if (added) order.push_back(e.key);
    it->second.info = e;
    return it->second;
  }
  // Under `mu`: what waits for the store thread is bounded too, should that thread be held
  // up (a disk that hangs); beyond the bound the newest passes are dropped and counted.
  void Queue(Pending&& p) {
    // Events and gap marks count towards the limit as well. With maxPendingSamples at 1000, the
    // item that finds 2000 waiting is dropped.
    if (pending.size() >= 2 * options.maxPendingSamples) {
      ++dropped;
      return;
    }
    pending.push_back(std::move(p));
  }

  Track& TrackOf(const std::string& key) { return tracks.try_emplace(key, key).first->second; }

  // --- the store thread --------------------------------------------------------------------
  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      auto due = [&] {
        return stop || flushAsked > flushDone || static_cast<int64_t>(clock.NowMs()) >= nextFlushMs;
      };
      const int64_t left = nextFlushMs - static_cast<int64_t>(clock.NowMs());
      // The sleep lasts 1 to 1000 ms: a flush already overdue gives the lower bound, and a long
      // interval is cut so that `due` looks at the clock again.
      if (!wake.wait_for(lock, std::chrono::milliseconds(std::clamp<int64_t>(left, 1, kMaxSleepMs)),
                         due)) {
        continue;
      }
      // Taken before the lock is let go: a Flush() called during FlushNow gets a higher number and
      // so another round, since its items may have missed this one.
      const uint64_t serving = flushAsked;
      lock.unlock();
      const bool ok = FlushNow();
      lock.lock();
      flushOk = ok;
      flushDone = std::max(flushDone, serving);
      flushed.notify_all();
      if (stop) return;
    }
  }

  bool FlushNow() {
    const int64_t now = Now();
    // Set before the work, so a failed flush is tried again after a full interval, not at once.
    nextFlushMs = static_cast<int64_t>(clock.NowMs()) + options.flushIntervalMs;
    std::vector<Pending> items;
    {
      std::lock_guard lock(mu);
      // The swap is all that happens under the lock, so AddSample and the others do not wait for
      // the disk.
      items.swap(pending);
    }
    // Adds to whatever an earlier failed commit left in `prepared`; the trackers see an item once,
    // however often the commit is repeated.
    Prepare(items);
    if (!prepared.Empty()) {
      int rc = Commit();
      // The batch survived the failed commit, so it can go whole into the new file.
      if (sql::Damaged(rc) && SetAside(nullptr)) rc = Commit();
      if (!Report(rc)) {
        KeepNewestAfterFailure();
        return false;
      }
    }
    // Runs without new data too, because time alone completes minutes and makes rows old.
    const int rc = RollUpAndPrune(now);
    if (sql::Damaged(rc)) SetAside(nullptr);
    return Report(rc);
  }

  // Says once in the journal when recording stops and when it goes on again.
  bool Report(int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE) {
      const StoreHealth was = health.exchange(StoreHealth::kRecording);
      if (was != StoreHealth::kRecording) {
        trvx::platform::JournalF("trvx-web: recording the history again (%llu samples lost)\n",
                                 static_cast<unsigned long long>(dropped.load()));
      }
      journalledFailure = false;
      return true;
    }
    const StoreHealth now = sql::Full(rc) ? StoreHealth::kPausedDiskFull : StoreHealth::kFailed;
    // A line is written when the kind of trouble changes or at the first failure since recording
    // last worked, not at each flush.
    if (health.exchange(now) != now || !journalledFailure) {
      if (now == StoreHealth::kPausedDiskFull) {
        trvx::platform::JournalF(
            "trvx-web: the disk of %s is full; recording paused, the history kept is still "
            "served\n",
            path.c_str());
      } else {
        trvx::platform::JournalF(
            "trvx-web: the history %s cannot be written (%s); recording paused\n", path.c_str(),
            sqlite3_errstr(rc));
      }
      journalledFailure = true;
    }
    return false;
  }

  void Prepare(const std::vector<Pending>& items) {
    std::vector<Outage> closed;
    for (const Pending& p : items) {
      if (p.kind == Pending::Kind::kGone || p.kind == Pending::Kind::kBack) {
        // One gap at a time; the first pass after it ends it as well as the word it is back.
        const bool gone = p.kind == Pending::Kind::kGone;
        // Gone, gone, back leaves two marks, one start and one end; a repeated word adds nothing.
        if (gone != gapOpen) prepared.gaps.push_back({gone, p.time});
        gapOpen = gone;
        for (auto& [key, track] : tracks) Feed(key, track, ObservationOf(p), closed);
        continue;
      }
      auto [at, added] = prepared.entries.try_emplace(p.entry.key);
      if (added) prepared.entryOrder.push_back(p.entry.key);
      EntrySummary& e = at->second;
      e.info = p.entry;
      if (p.kind == Pending::Kind::kEvent) {
        prepared.events.push_back({p.entry.key, p.event});
        if (p.event.code != kLogSystemShutdown) continue;
      } else {
        if (gapOpen) prepared.gaps.push_back({false, p.time});
        gapOpen = false;
        // 0 means no pass yet; an entry with just events in this batch stays at 0, and WriteBatch
        // stores no sample for it.
        if (e.firstTime == 0) e.firstTime = p.time;
        e.lastTime = p.time;
        e.last = p.sample;
        prepared.raw.push_back({p.entry.key, p.time, EncodeSample(p.sample)});
      }
      Feed(p.entry.key, TrackOf(p.entry.key), ObservationOf(p), closed);
    }
  }

  // What a failed commit leaves for the next one is bounded: the oldest passes go first. A
  // backlog that a healthy disk takes (the store thread held up a while) is committed whole.
  void KeepNewestAfterFailure() {
    // Trims raw passes alone: their energy and outages are already worked out in `prepared` and
    // stay complete. With a limit of 1000 and 1200 passes waiting, the oldest 200 go.
    if (prepared.raw.size() <= options.maxPendingSamples) return;
    const size_t drop = prepared.raw.size() - options.maxPendingSamples;
    prepared.raw.erase(prepared.raw.begin(), prepared.raw.begin() + static_cast<ptrdiff_t>(drop));
    dropped += drop;
  }

  void Feed(const std::string& key, Track& track, const Observation& o,
            std::vector<Outage>& closed) {
    // Starts empty so that it holds this step alone, one hour or two at a turn of the hour; adding
    // a running total instead would count earlier steps again.
    EnergyByHour energy;
    track.meter.Feed(o, energy);
    for (const auto& [hour, cell] : energy) {
      EnergyCell& c = prepared.energy[{key, hour}];
      c.wattHours += cell.wattHours;
      c.seconds += cell.seconds;
    }
    closed.clear();
    track.spells.Feed(o, track.meter.LastStepWh(), closed);
    for (const Outage& done : closed) {
      // The start identifies the spell, so its end replaces the row written while it was open.
      Prepared::Spell& row = prepared.outages[{key, done.start}];
      row.state.outage = done;
      row.open = false;
    }
    // An open spell goes into the batch after each observation, so that LoadState can take it up
    // after a restart.
    if (const auto& open = track.spells.State()) {
      Prepared::Spell& row = prepared.outages[{key, open->outage.start}];
      row.state = *open;
      row.state.outage.outcome = track.spells.Current()->outcome;
      row.open = true;
    }
  }

  // WriteBatch writes the entries first, so the ids of new ones are found within the same
  // transaction; -1 means no such key.
  int64_t IdOf(const std::string& key) {
    if (auto it = ids.find(key); it != ids.end()) return it->second;
    sql::Stmt s(db.Handle(), "SELECT id FROM entries WHERE key = ?");
    s.Bind(key);
    if (s.Step() != SQLITE_ROW) return -1;
    return ids[key] = s.Int(0);
  }

  int Commit() {
    if (!db.Handle()) return SQLITE_CANTOPEN;
    // Takes the write lock at once, so a busy file fails here and not halfway through the batch.
    int rc = db.Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    rc = WriteBatch();
    if (rc == SQLITE_OK) rc = db.Exec("COMMIT");
    if (rc != SQLITE_OK) {
      // The whole batch goes back, and `prepared` stays for the next try. A partial write would do
      // harm because energy is added to the stored value and would then count twice.
      db.Exec("ROLLBACK");
      return rc;
    }
    prepared = Prepared{};
    return SQLITE_OK;
  }

// Runs a statement and makes the enclosing function return its error code; Commit and
// RollUpAndPrune answer that with ROLLBACK.
#define TRVX_RUN(stmt)                \
  do {                                \
    const int r_ = (stmt).Run();      \
    if (r_ != SQLITE_DONE) return r_; \
  } while (0)

  int WriteBatch() {
    sqlite3* h = db.Handle();
    // An upsert, not a REPLACE, which would give the entry a new id and cut it off from its rows.
    // SET reads the old values throughout, so last_sample is compared with the former `last`
    // though that changes in the same statement. A late pass moves neither `last` nor the sample.
    sql::Stmt entry(
        h,
        "INSERT INTO entries(key, name, location, first, last, last_sample) "
        "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
        "name = excluded.name, location = excluded.location, "
        "first = CASE WHEN entries.first = 0 THEN excluded.first ELSE entries.first END, "
        "last_sample = CASE WHEN excluded.last_sample IS NOT NULL AND "
        "excluded.last >= entries.last THEN excluded.last_sample "
        "ELSE entries.last_sample END, "
        "last = max(entries.last, excluded.last)");
    // Goes by entryOrder, not by the sorted map, as ids follow insertion and LoadState sorts by
    // id.
    for (const std::string& key : prepared.entryOrder) {
      const EntrySummary& e = prepared.entries.at(key);
      entry.Bind(key).Bind(e.info.name).Bind(e.info.location).Bind(e.firstTime).Bind(e.lastTime);
      if (e.lastTime > 0) {
        entry.BindBlob(EncodeSample(e.last));
      } else {
        entry.BindNull();
      }
      TRVX_RUN(entry);
    }
    sql::Stmt raw(h, "INSERT OR REPLACE INTO raw(entry, t, data) VALUES(?, ?, ?)");
    const int64_t minuteDone = MetaOf(h, "minute_done"), hourDone = MetaOf(h, "hour_done");
    for (const auto& r : prepared.raw) {
      raw.Bind(IdOf(r.key)).Bind(r.time).BindBlob(r.blob);
      TRVX_RUN(raw);
      // A pass stamped before what is rolled up already (the wall clock set back, a history
      // given late) goes into those rows itself: the rollups never look back.
      if (r.time >= minuteDone) continue;
      Sample sample;
      if (!DecodeSample(r.blob, sample)) continue;
      const HistoryRow row = RowOf(r.time, sample);
      if (const int e = MergeLate(h, "minute", kMinute, IdOf(r.key), row); e != SQLITE_OK) return e;
      // With minute_done 7260 and hour_done 7200, a pass at 7230 goes into minute 7200 and reaches
      // its hour by the rollup; one at 7100 must go into minute 7080 and hour 3600 here.
      if (r.time >= hourDone) continue;
      if (const int e = MergeLate(h, "hour", kHour, IdOf(r.key), row); e != SQLITE_OK) return e;
    }
    sql::Stmt event(h,
                    "INSERT INTO events(entry, t, state, code, text, stored) "
                    "VALUES(?, ?, ?, ?, ?, ?)");
    for (const auto& e : prepared.events) {
      event.Bind(IdOf(e.key))
          .Bind(e.event.time)
          .Bind(int64_t{e.event.state})
          .Bind(int64_t{e.event.code})
          .Bind(e.event.text)
          .Bind(e.event.stored);
      TRVX_RUN(event);
    }
    sql::Stmt gone(h, "INSERT INTO gaps(start, end) VALUES(?, NULL)");
    sql::Stmt back(h, "UPDATE gaps SET end = ? WHERE end IS NULL");
    // In the order observed: an end closes whatever gap is open, so it has to come after its
    // start.
    for (const auto& g : prepared.gaps) {
      if (g.gone) {
        gone.Bind(g.time);
        TRVX_RUN(gone);
      } else {
        back.Bind(g.time);
        TRVX_RUN(back);
      }
    }
    // Adds to the hour, as one hour's energy arrives over many flushes. 0.4444 Wh is stored as
    // 444.
    sql::Stmt energy(h,
                     "INSERT INTO energy(entry, t, mwh, seconds) VALUES(?, ?, ?, ?) "
                     "ON CONFLICT(entry, t) DO UPDATE SET mwh = mwh + excluded.mwh, "
                     "seconds = seconds + excluded.seconds");
    for (const auto& [at, cell] : prepared.energy) {
      // Milliwatt-hours: an integer of three bytes an hour where a real number takes eight.
      energy.Bind(IdOf(at.first))
          .Bind(at.second)
          .Bind(static_cast<int64_t>(std::llround(cell.wattHours * 1000)))
          .Bind(cell.seconds);
      TRVX_RUN(energy);
    }
    // Replaces the row with the same entry and start, since the batch holds the spell's full state
    // and not a change to it.
    sql::Stmt outage(
        h,
        "INSERT OR REPLACE INTO outages(entry, start, end, lowest_input, "
        "autonomy_start, autonomy_end, highest_load, wh, outcome, open, unknown, "
        "shutdown_seen, switch_off_seen) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& [at, spell] : prepared.outages) {
      const SpellTracker::Open& row = spell.state;
      const Outage& o = row.outage;
      outage.Bind(IdOf(at.first))
          .Bind(o.start)
          .Bind(o.end)
          .Bind(int64_t{o.lowestInputVoltage})
          .Bind(int64_t{o.autonomyStart})
          .Bind(int64_t{o.autonomyEnd})
          .Bind(int64_t{o.highestLoad})
          .Bind(o.energyWh)
          .Bind(int64_t{static_cast<uint8_t>(o.outcome)})
          .Bind(int64_t{spell.open})
          .Bind(int64_t{row.unknown})
          .Bind(int64_t{row.shutdownSeen})
          .Bind(int64_t{row.switchOffSeen});
      TRVX_RUN(outage);
    }
    return SQLITE_OK;
  }

  // Merges one row into the row of `step` of `table` that holds its time.
  static int MergeLate(sqlite3* h, const char* table, int64_t step, int64_t id,
                       const HistoryRow& row) {
    const int64_t bucket = row.time - row.time % step;
    const std::string select =
        std::string("SELECT data FROM ") + table + " WHERE entry = ? AND t = ?";
    const std::string insert =
        std::string("INSERT OR REPLACE INTO ") + table + "(entry, t, data) VALUES(?, ?, ?)";
    sql::Stmt get(h, select.c_str()), put(h, insert.c_str());
    RowMerger merger;
    get.Bind(id).Bind(bucket);
    // A missing or unreadable row is not an error: the bucket then starts from the late pass
    // alone.
    if (get.Step() == SQLITE_ROW) {
      HistoryRow kept;
      if (DecodeRow(get.Blob(0), kept)) merger.Add(kept);
    }
    merger.Add(row);
    put.Bind(id).Bind(bucket).BindBlob(EncodeRow(merger.Take(bucket, static_cast<int32_t>(step))));
    TRVX_RUN(put);
    return SQLITE_OK;
  }

  // Rolls the finer tier's rows of [done, upto) into rows of `step` for every entry.
  int RollUp(sqlite3* h, const char* from, const char* into, int64_t step, const char* key,
             int64_t upto) {
    const int64_t done = MetaOf(h, key);
    // Nothing to do until the next full step, nor when the clock was set back behind the mark.
    if (upto <= done) return SQLITE_OK;
    const bool fromRaw = std::string_view(from) == "raw";
    const std::string select = std::string("SELECT t, data FROM ") + from +
                               " WHERE entry = ? AND t >= ? AND t < ? ORDER BY t";
    const std::string insert =
        std::string("INSERT OR REPLACE INTO ") + into + "(entry, t, data) VALUES(?, ?, ?)";
    sql::Stmt rows(h, select.c_str()), put(h, insert.c_str());
    sql::Stmt entries(h, "SELECT id FROM entries");
    std::vector<int64_t> list;
    while (entries.Step() == SQLITE_ROW) list.push_back(entries.Int(0));
    for (int64_t id : list) {
      rows.Reset();
      rows.Bind(id).Bind(done).Bind(upto);
      RowMerger merger;
      int64_t bucket = -1;
      // Writes the bucket gathered so far; with nothing gathered it returns SQLITE_DONE too, so
      // callers test one code.
      auto emit = [&]() -> int {
        if (merger.Empty()) return SQLITE_DONE;
        put.Bind(id).Bind(bucket).BindBlob(
            EncodeRow(merger.Take(bucket, static_cast<int32_t>(step))));
        return put.Run();
      };
      int rc;
      while ((rc = rows.Step()) == SQLITE_ROW) {
        const int64_t t = rows.Int(0);
        HistoryRow r;
        bool ok;
        if (fromRaw) {
          Sample s;
          ok = DecodeSample(rows.Blob(1), s);
          r = RowOf(t, s);
        } else {
          ok = DecodeRow(rows.Blob(1), r);
        }
        // An unreadable row is left out so that it does not hold up the rollup for good.
        if (!ok) continue;
        const int64_t b = t - t % step;
        // Rows come sorted by time, so a new bucket means the last is complete: 60, 61 and 125
        // make minute 60 from two passes and minute 120 from one.
        if (b != bucket) {
          if (const int e = emit(); e != SQLITE_DONE) return e;
          bucket = b;
        }
        merger.Add(r);
      }
      // A read that broke off must not let the mark move past rows it did not take in.
      if (rc != SQLITE_DONE) return rc;
      if (const int e = emit(); e != SQLITE_DONE) return e;
    }
    // The mark is committed together with the rows it stands for, so a rollback leaves both as
    // they were.
    sql::Stmt meta(h, "INSERT OR REPLACE INTO meta(k, v) VALUES(?, ?)");
    meta.Bind(std::string_view(key)).Bind(upto);
    TRVX_RUN(meta);
    return SQLITE_OK;
  }

  int RollUpAndPrune(int64_t now) {
    if (!db.Handle()) return SQLITE_CANTOPEN;
    sqlite3* h = db.Handle();
    int rc = db.Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    // Takes in full minutes and hours alone: at 7265 the minutes go up to 7260 and the hours up to
    // 7200. Minutes come first because the hours are built from them, and pruning last so that
    // nothing due is deleted before it is rolled up.
    rc = RollUp(h, "raw", "minute", kMinute, "minute_done", now - now % kMinute);
    if (rc == SQLITE_OK) rc = RollUp(h, "minute", "hour", kHour, "hour_done", now - now % kHour);
    if (rc == SQLITE_OK) rc = Prune(h, now);
    if (rc == SQLITE_OK) rc = db.Exec("COMMIT");
    if (rc != SQLITE_OK) db.Exec("ROLLBACK");
    return rc;
  }

  int Prune(sqlite3* h, int64_t now) {
    struct Rule {
      const char* sql;
      int64_t keep;
    };
    // Deletes entry by entry because the primary keys begin with the entry and there is no index
    // on t alone. Events, gaps and outages have no rule and stay.
    for (const Rule& r : {Rule{"DELETE FROM raw WHERE entry = ? AND t < ?", kRawKeep},
                          Rule{"DELETE FROM minute WHERE entry = ? AND t < ?", kMinuteKeep},
                          Rule{"DELETE FROM hour WHERE entry = ? AND t < ?", kHourKeep},
                          Rule{"DELETE FROM energy WHERE entry = ? AND t < ?", kHourKeep}}) {
      sql::Stmt entries(h, "SELECT id FROM entries");
      sql::Stmt del(h, r.sql);
      while (entries.Step() == SQLITE_ROW) {
        del.Bind(entries.Int(0)).Bind(now - r.keep);
        TRVX_RUN(del);
      }
    }
    return SQLITE_OK;
  }
#undef TRVX_RUN

  // --- the queries' connections ------------------------------------------------------------
  struct Reader {
    const Impl* impl;
    std::unique_ptr<sql::Db> db;
    uint64_t generation;
    Reader(const Impl* i, uint64_t g) : impl(i), generation(g) {}
    Reader(Reader&& o) noexcept : impl(o.impl), db(std::move(o.db)), generation(o.generation) {}
    // Gives the connection back, unless the file was replaced meanwhile or eight are waiting; then
    // the Db closes it.
    ~Reader() {
      if (!db) return;
      std::lock_guard lock(impl->poolMu);
      if (generation == impl->generation && impl->pool.size() < 8)
        impl->pool.push_back(std::move(db));
    }
    sqlite3* operator*() const { return db ? db->Handle() : nullptr; }
  };

  Reader Read() const {
    Reader r(this, 0);
    {
      std::lock_guard lock(poolMu);
      // Noted before the file is opened: should it be set aside during the opening, the connection
      // counts as old and does not enter the pool.
      r.generation = generation;
      if (!pool.empty()) {
        r.db = std::move(pool.back());
        pool.pop_back();
        return r;
      }
    }
    auto db = std::make_unique<sql::Db>();
    if (db->Open(path, false) != SQLITE_OK || db->Exec("PRAGMA query_only=1") != SQLITE_OK) {
      return r;
    }
    r.db = std::move(db);
    return r;
  }

  // Holds one view of the file from the first SELECT on. It has to be declared after the Reader so
  // that COMMIT runs before the connection returns to the pool; an open transaction there would
  // show the next query old data.
  struct ReadTransaction {
    explicit ReadTransaction(sqlite3* h) : h(h) {
      sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    }
    ~ReadTransaction() { sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr); }
    sqlite3* h;
  };
  static int64_t EntryId(sqlite3* h, const std::string& key) {
    sql::Stmt s(h, "SELECT id FROM entries WHERE key = ?");
    s.Bind(key);
    return s.Step() == SQLITE_ROW ? s.Int(0) : -1;
  }
  // 0 when the mark was never set, meaning nothing is rolled up yet.
  static int64_t MetaOf(sqlite3* h, const char* k) {
    sql::Stmt s(h, "SELECT v FROM meta WHERE k = ?");
    s.Bind(std::string_view(k));
    return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Store> Store::Open(const std::string& folder, const trvx::platform::Clock& clock,
                                   StoreOptions options, std::string* error) {
  auto impl = std::make_unique<Impl>(folder, clock, std::move(options));
  if (!impl->Start(error)) return nullptr;
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Store::~Store() {
  {
    std::lock_guard lock(impl_->mu);
    // Changed under the lock, so the thread cannot check its condition and fall asleep in between
    // and miss the wake.
    impl_->stop = true;
    ++impl_->flushAsked;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
}

// The summary changes at once, so Entries() shows a pass before it is in the file and even if the
// queue drops it. A time of 0 means now.
void Store::AddSample(const EntryInfo& entry, const Sample& sample) {
  Pending p{Pending::Kind::kSample,
            Impl::Bounded(entry),
            sample.time ? sample.time : impl_->Now(),
            sample,
            {}};
  p.sample.time = p.time;
  std::lock_guard lock(impl_->mu);
  EntrySummary& s = impl_->Touch(p.entry);
  if (s.firstTime == 0) s.firstTime = p.time;
  // An older pass is still queued but does not replace the latest one; an equal time does.
  if (p.time >= s.lastTime) {
    s.lastTime = p.time;
    s.last = p.sample;
  }
  impl_->Queue(std::move(p));
}

void Store::AddEvent(const EntryInfo& entry, const Event& event) {
  Pending p{Pending::Kind::kEvent,
            Impl::Bounded(entry),
            event.time ? event.time : impl_->Now(),
            {},
            event};
  p.event.time = p.time;
  Impl::Bound(p.event.text, Impl::kMaxLine);
  Impl::Bound(p.event.stored, Impl::kMaxLine);
  std::lock_guard lock(impl_->mu);
  impl_->Touch(p.entry);
  impl_->Queue(std::move(p));
}

void Store::MarkServiceGone(int64_t time) {
  std::lock_guard lock(impl_->mu);
  // Queued under the same lock as the passes, so Prepare sees it in its place among them.
  impl_->Queue({Pending::Kind::kGone, {}, time ? time : impl_->Now(), {}, {}});
}

void Store::MarkServiceBack(int64_t time) {
  std::lock_guard lock(impl_->mu);
  impl_->Queue({Pending::Kind::kBack, {}, time ? time : impl_->Now(), {}, {}});
}

bool Store::Flush() {
  std::unique_lock lock(impl_->mu);
  const uint64_t ticket = ++impl_->flushAsked;
  impl_->wake.notify_all();
  impl_->flushed.wait(lock, [&] { return impl_->flushDone >= ticket; });
  return impl_->flushOk;
}

StoreHealth Store::Health() const { return impl_->health.load(); }
uint64_t Store::DroppedSamples() const { return impl_->dropped.load(); }
std::string Store::Path() const { return impl_->path; }

std::vector<EntrySummary> Store::Entries() const {
  std::lock_guard lock(impl_->mu);
  std::vector<EntrySummary> out;
  out.reserve(impl_->order.size());
  for (const std::string& key : impl_->order) out.push_back(impl_->latest.at(key));
  return out;
}

History Store::Query(const std::string& key, int64_t from, int64_t to, size_t points) const {
  History out;
  // A range from a web client may be anything; times beyond these hold nothing anyway.
  constexpr int64_t kLatest = int64_t{1} << 40;
  from = std::clamp<int64_t>(from, 0, kLatest);
  to = std::clamp<int64_t>(to, 0, kLatest);
  // `points` is a divisor below, so 0 has to leave here.
  if (to < from || points == 0) return out;
  auto reader = impl_->Read();
  sqlite3* h = *reader;
  if (!h) return out;
  // One snapshot: a rollup committed meanwhile moves rows between tiers.
  const Impl::ReadTransaction snapshot(h);
  const int64_t id = Impl::EntryId(h, key);
  if (id < 0) return out;
  const int64_t now = impl_->Now();
  const int64_t span = to - from + 1;
  // The hour tier counts as covering any start, being the last resort.
  auto covers = [&](Tier t) {
    return t == Tier::kHour || from >= now - (t == Tier::kRaw ? kRawKeep : kMinuteKeep);
  };
  // The coarsest tier that still gives the points asked for; else the finest that holds
  // the start of the range.
  Tier tier = covers(Tier::kRaw) ? Tier::kRaw : covers(Tier::kMinute) ? Tier::kMinute : Tier::kHour;
  // A day at 300 points: hours give 24, too few, minutes 1440, enough, so minutes are read.
  for (Tier t : {Tier::kHour, Tier::kMinute, Tier::kRaw}) {
    if (covers(t) && span / StepOf(t) >= static_cast<int64_t>(points)) {
      tier = t;
      break;
    }
  }
  out.tier = tier;
  // Each tier holds what the next coarser one has not yet taken in.
  const int64_t minuteDone = Impl::MetaOf(h, "minute_done");
  const int64_t hourDone = Impl::MetaOf(h, "hour_done");
  std::vector<HistoryRow> rows;
  int64_t start = from;
  for (Tier t : {Tier::kHour, Tier::kMinute, Tier::kRaw}) {
    if (static_cast<uint8_t>(t) > static_cast<uint8_t>(tier)) continue;
    // With the hour tier chosen, hour_done 7200 and minute_done 7260, the range 3600 to 7300 is
    // pieced together from hours up to 7199, minutes up to 7259 and raw passes for the rest, so no
    // stretch is counted twice.
    const int64_t done = t == Tier::kHour ? hourDone : t == Tier::kMinute ? minuteDone : INT64_MAX;
    const int64_t end = std::min(to, done - 1);
    if (end < start) continue;
    const std::string select = std::string("SELECT t, data FROM ") + TableOf(t) +
                               " WHERE entry = ? AND t >= ? AND t <= ? ORDER BY t";
    sql::Stmt s(h, select.c_str());
    s.Bind(id).Bind(start).Bind(end);
    while (s.Step() == SQLITE_ROW) {
      HistoryRow r;
      if (t == Tier::kRaw) {
        Sample sample;
        if (!DecodeSample(s.Blob(1), sample)) continue;
        r = RowOf(s.Int(0), sample);
      } else {
        if (!DecodeRow(s.Blob(1), r)) continue;
        r.time = s.Int(0);
      }
      rows.push_back(r);
    }
    start = std::max(start, end + 1);
  }
  if (rows.size() <= points) {
    out.rows = std::move(rows);
    return out;
  }
  // Rounded up so that there are never more buckets than points: 1000 s at 300 points gives 4 s
  // and 250 buckets.
  const int64_t width = (span + static_cast<int64_t>(points) - 1) / static_cast<int64_t>(points);
  RowMerger merger;
  int64_t bucket = -1;
  for (const HistoryRow& r : rows) {
    const int64_t b = (r.time - from) / width;
    // Buckets are counted from `from`, not from the clock. One without rows gives no output row,
    // so holes stay visible as missing rows.
    if (b != bucket && !merger.Empty()) {
      out.rows.push_back(merger.Take(from + bucket * width, static_cast<int32_t>(width)));
    }
    bucket = b;
    merger.Add(r);
  }
  if (!merger.Empty())
    out.rows.push_back(merger.Take(from + bucket * width, static_cast<int32_t>(width)));
  return out;
}

std::vector<Outage> Store::Outages(const std::string& key, int64_t from, int64_t to) const {
  std::vector<Outage> out;
  auto reader = impl_->Read();
  sqlite3* h = *reader;
  if (!h) return out;
  const std::string text = std::string("SELECT ") + kOutageColumns +
                           ", o.outcome FROM outages o JOIN entries e ON e.id = o.entry "
                           "WHERE o.start <= ? AND o.end >= ? AND (? = '' OR e.key = ?) "
                           "ORDER BY o.start, e.id";
  sql::Stmt s(h, text.c_str());
  // Bound in the order of the SQL's marks. The test is for overlap: an outage from 100 to 200 is
  // found by the range 150 to 160.
  s.Bind(to).Bind(from).Bind(key).Bind(key);
  while (s.Step() == SQLITE_ROW) {
    Outage o = OutageOf(s);
    o.outcome = static_cast<history::Outcome>(std::min<int64_t>(s.Int(8), 4));
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<EnergyRow> Store::Energy(const std::string& key, int64_t from, int64_t to,
                                     EnergyStep step) const {
  std::vector<EnergyRow> out;
  auto reader = impl_->Read();
  sqlite3* h = *reader;
  if (!h) return out;
  const int64_t id = Impl::EntryId(h, key);
  if (id < 0) return out;
  sql::Stmt s(
      h, "SELECT t, mwh, seconds FROM energy WHERE entry = ? AND t >= ? AND t <= ? ORDER BY t");
  s.Bind(id).Bind(from).Bind(to);
  // An empty span that holds no time, so the first row opens an output row and back() has
  // something to refer to.
  std::pair<int64_t, int64_t> span{0, 0};
  while (s.Step() == SQLITE_ROW) {
    const int64_t t = s.Int(0);
    if (t < span.first || t >= span.second) {
      span = LocalSpan(t, step);
      out.push_back({span.first, 0, 0, true});
    }
    out.back().wattHours += static_cast<double>(s.Int(1)) / 1000;
    out.back().coveredSeconds += s.Int(2);
  }
  return out;
}

std::vector<StoredEvent> Store::Events(int64_t from, int64_t to, const EventFilter& filter) const {
  std::vector<StoredEvent> out;
  auto reader = impl_->Read();
  sqlite3* h = *reader;
  if (!h) return out;
  // `codes` is a bit mask with bit n for code n: 8 lets through code 3 alone. The bound of 62
  // keeps the shift inside the positive part of a 64-bit integer.
  sql::Stmt s(
      h,
      "SELECT e.key, v.t, v.state, v.code, v.text, v.stored FROM events v "
      "JOIN entries e ON e.id = v.entry WHERE v.t >= ? AND v.t <= ? "
      "AND (? IS NULL OR e.key = ?) AND v.code BETWEEN 0 AND 62 AND ((? >> v.code) & 1) = 1 "
      "ORDER BY v.t, v.id LIMIT ?");
  s.Bind(from).Bind(to);
  if (filter.key) {
    s.Bind(*filter.key).Bind(*filter.key);
  } else {
    s.BindNull().BindNull();
  }
  // The limit is capped because a size_t beyond INT64_MAX would turn negative, which SQLite takes
  // as no limit.
  s.Bind(int64_t{filter.codes})
      .Bind(static_cast<int64_t>(std::min<size_t>(filter.limit, INT64_MAX)));
  while (s.Step() == SQLITE_ROW) {
    StoredEvent e;
    e.key = s.Text(0);
    e.event.time = s.Int(1);
    e.event.state = static_cast<uint8_t>(s.Int(2));
    e.event.code = static_cast<int>(s.Int(3));
    e.event.text = s.Text(4);
    e.event.stored = s.Text(5);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::pair<int64_t, int64_t>> Store::Gaps(int64_t from, int64_t to) const {
  std::vector<std::pair<int64_t, int64_t>> out;
  auto reader = impl_->Read();
  sqlite3* h = *reader;
  if (!h) return out;
  sql::Stmt s(h,
              "SELECT start, end FROM gaps WHERE start <= ? AND (end IS NULL OR end >= ?) "
              "ORDER BY start");
  // A gap is in if it overlaps the range; one still open is given the end 0.
  s.Bind(to).Bind(from);
  while (s.Step() == SQLITE_ROW) out.emplace_back(s.Int(0), s.Null(1) ? 0 : s.Int(1));
  return out;
}

}  // namespace history
