#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/config_file.h"

namespace trvx {

// The running spell on battery of one entry: when it began and when its shutdown is due
// (monotonic clock, ms; the same clock for every process of one boot).
struct BatterySpell {
  uint32_t id = 0;  // the entry's dwId
  uint64_t startMs = 0;
  std::optional<uint64_t> dueMs;
  bool operator==(const BatterySpell&) const = default;
};

// What the spell file holds: the boot it belongs to, when it was last written, the spells.
struct SpellRecord {
  std::string bootId;
  uint64_t writtenMs = 0;
  std::vector<BatterySpell> spells;
};

// "TrvxC spells on battery 1", then "boot <id>", "written <ms>" and one "spell <id> <start>
// <due or ->" line per entry on battery.
std::string FormatSpellRecord(const SpellRecord& record);
// Nothing when the text is not such a record (a torn write cannot happen: it is replaced
// whole, but a file from elsewhere can).
std::optional<SpellRecord> ParseSpellRecord(std::string_view text);

// A record older than this is not taken over: a client away for longer cannot know that the
// mains did not come back (and fail again) meanwhile.
inline constexpr uint64_t kSpellTakeOverMs = 120'000;
// While a spell runs, the record is written again at least this often, so a client that dies
// at any time leaves one young enough to take over.
inline constexpr uint64_t kSpellRefreshMs = 10'000;

// Keeps the entries' spells on battery in a small file of the client's runtime folder, so a
// client started again during a spell (after a crash, an update, a restart by hand) keeps the
// shutdown time the spell set instead of counting the whole delay again. The file is
// replaced whole (never through a link, only in a folder no one else can write) and carries
// the boot id: a spell never outlives the start of the computer it ran on.
class BatterySpellStore {
 public:
  // `path` empty or no boot id: nothing is kept or taken over.
  BatterySpellStore(std::string path, std::optional<std::string> bootId);

  // At start: every entry named in a record of this boot, written at most kSpellTakeOverMs
  // before `nowMs`, gets its spell back (bOnBatteryTime, tBatteryStart, tBatteryDue). A
  // record of another boot, an old one or one that does not parse is replaced by an empty
  // one. Says on standard error (one line each) what goes on, or why nothing does.
  void TakeOver(UpsList& entries, uint64_t nowMs);
  // After anything that may have changed a spell: writes the record when the spells differ
  // from the last written, or when one runs and the last write is kSpellRefreshMs old.
  void Keep(const UpsList& entries, uint64_t nowMs);

  const std::string& Path() const { return path_; }

 private:
  bool Write(std::vector<BatterySpell> spells, uint64_t nowMs);

  std::string path_;
  std::optional<std::string> bootId_;
  std::vector<BatterySpell> written_;
  uint64_t writtenMs_ = 0;
  bool failureSaid_ = false;
};

// The spells of the entries now.
std::vector<BatterySpell> CurrentSpells(const UpsList& entries);

}  // namespace trvx
