/*
 * Keeps a record on disk of the entries that are on battery, so that a client started again goes
 * on with the running shutdown delay instead of a new one. TakeOver checks the record and copies
 * its spells into the entries; Keep writes it again when the spells change or the record ages.
 * TakeOver has to come before the first Keep, which may replace the file. Both save through Write,
 * which also notes what was written and when, for Keep to compare with.
 */
#include "client/events/battery_spell_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "client/model/ups_config.h"
#include "platform/file_util.h"
#include "platform/journal.h"

namespace trvx {

namespace {

// Compared as a whole line when reading, so changing this text makes records written earlier
// unreadable to the parser.
constexpr std::string_view kHeader = "TrvxC spells on battery 1";
// Far more than any list of entries needs; a larger file is no record of ours.
constexpr size_t kMaxRecordBytes = 64 * 1024;

bool Number(std::string_view text, uint64_t& out) {
  // The whole text has to be digits: "12x", "-1", an empty word and a value beyond 64 bits all
  // fail. After a failure `out` may hold a partial number, so callers drop it.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The words of one line, split at single spaces.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  // The "<=" lets a trailing space yield an empty last word, and two spaces in a row yield one
  // between them. Such lines then fail the parser's word counts.
  while (pos <= line.size()) {
    const size_t space = line.find(' ', pos);
    const size_t end = space == std::string_view::npos ? line.size() : space;
    words.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// Rounds down, 1999 ms to 1 s; a caller that wants rounding up adds 999 first. The cast matches
// the %llu of the messages.
unsigned long long Seconds(uint64_t ms) { return static_cast<unsigned long long>(ms / 1000); }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string FormatSpellRecord(const SpellRecord& record) {
  std::string text(kHeader);
  text += "\nboot " + record.bootId + "\nwritten " + std::to_string(record.writtenMs) + "\n";
  for (const BatterySpell& s : record.spells) {
    // Entry 3, on battery since 5000 ms and due at 65000 ms, becomes "spell 3 5000 65000"; "-"
    // stands for no shutdown time.
    text += "spell " + std::to_string(s.id) + " " + std::to_string(s.startMs) + " " +
            (s.dueMs ? std::to_string(*s.dueMs) : std::string("-")) + "\n";
  }
  return text;
}

std::optional<SpellRecord> ParseSpellRecord(std::string_view text) {
  // The required final newline catches a record cut off within a line, and it ensures that each
  // find in the loop below succeeds.
  if (text.size() > kMaxRecordBytes || text.empty() || text.back() != '\n') return std::nullopt;
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  // Three lines are enough: a record without spells is valid.
  if (lines.size() < 3 || lines[0] != kHeader) return std::nullopt;
  SpellRecord record;
  const auto boot = Words(lines[1]);
  const auto written = Words(lines[2]);
  if (boot.size() != 2 || boot[0] != "boot" || boot[1].empty()) return std::nullopt;
  if (written.size() != 2 || written[0] != "written" || !Number(written[1], record.writtenMs)) {
    return std::nullopt;
  }
  record.bootId = std::string(boot[1]);
  for (size_t i = 3; i < lines.size(); ++i) {
    const auto w = Words(lines[i]);
    uint64_t id = 0;
    BatterySpell s;
    // The upper limit keeps the cast below from wrapping a large id onto another entry's. One bad
    // line rejects the whole record, not just its own spell.
    if (w.size() != 4 || w[0] != "spell" || !Number(w[1], id) || id == 0 || id > UINT32_MAX ||
        !Number(w[2], s.startMs)) {
      return std::nullopt;
    }
    s.id = static_cast<uint32_t>(id);
    if (w[3] != "-") {
      uint64_t due = 0;
      if (!Number(w[3], due)) return std::nullopt;
      s.dueMs = due;
    }
    record.spells.push_back(s);
  }
  return record;
}

std::vector<BatterySpell> CurrentSpells(const UpsList& entries) {
  std::vector<BatterySpell> spells;
  for (const auto& e : entries) {
    if (e->bOnBatteryTime) spells.push_back({e->dwId, e->tBatteryStart, e->tBatteryDue});
  }
  return spells;
}

BatterySpellStore::BatterySpellStore(std::string path, std::optional<std::string> bootId)
    : path_(std::move(path)), bootId_(std::move(bootId)) {
  if (!path_.empty() && !bootId_) {
    platform::JournalF(
        "TrvxC: the boot id cannot be read: a spell on battery is not kept for a "
        "client started again\n");
  }
  // An empty path switches the store off: TakeOver and Keep return at once, so Write never reads a
  // missing boot id.
  if (!bootId_) path_.clear();
}

void BatterySpellStore::TakeOver(UpsList& entries, uint64_t nowMs) {
  if (path_.empty()) return;
  std::string text;
  if (!platform::ReadFile(path_, text)) {
    // None is the usual case: the runtime folder is emptied at every boot.
    if (errno != ENOENT) {
      platform::JournalF("TrvxC: cannot read %s: %s; no spell on battery goes on\n", path_.c_str(),
                         platform::FileErrorText(errno).c_str());
      Write({}, nowMs);
    }
    return;
  }
  const std::optional<SpellRecord> record = ParseSpellRecord(text);
  if (!record) {
    platform::JournalF("TrvxC: %s is no record of spells on battery; no spell goes on\n",
                       path_.c_str());
    // An empty record takes the place of the unusable one, so that the next start does not meet
    // the same text again.
    Write({}, nowMs);
    return;
  }
  // The times are monotonic and start anew with each boot, so those of another boot cannot be
  // compared with nowMs.
  if (record->bootId != *bootId_) {
    platform::JournalF(
        "TrvxC: %s belongs to an earlier start of this computer; no spell on battery "
        "goes on\n",
        path_.c_str());
    Write({}, nowMs);
    return;
  }
  // The first test also guards the unsigned subtraction, which would wrap if the written time lay
  // ahead of now.
  if (record->writtenMs > nowMs || nowMs - record->writtenMs > kSpellTakeOverMs) {
    if (!record->spells.empty()) {
      platform::JournalF(
          "TrvxC: %s was last written %llu s ago; the mains may have come back "
          "meanwhile, so no spell on battery goes on\n",
          path_.c_str(), Seconds(record->writtenMs > nowMs ? 0 : nowMs - record->writtenMs));
    }
    Write({}, nowMs);
    return;
  }
  for (const BatterySpell& s : record->spells) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&s](const auto& e) { return e->dwId == s.id; });
    // A spell whose entry has left the list, or that starts in the future, is skipped alone; the
    // Write at the end then drops it from the file.
    if (it == entries.end() || s.startMs > nowMs) continue;
    CUPSConfig& e = **it;
    // With these fields set, StartEvent keeps the old start and due time, and ShutdownDueMs takes
    // the earlier time. If a spell is due at 100000 ms and a 60 s delay starts anew at 90000, the
    // shutdown stays at 100000, not 150000. Nothing shuts down here, as no event is started; a
    // state that ends the battery time clears the fields again.
    e.bOnBatteryTime = 1;
    e.tBatteryStart = s.startMs;
    e.tBatteryDue = s.dueMs;
    const unsigned long long began = Seconds(nowMs - s.startMs);
    if (!s.dueMs) {
      platform::JournalF("TrvxC: %s: the spell on battery that began %llu s ago goes on\n",
                         e.sAddress.c_str(), began);
    } else if (*s.dueMs > nowMs) {
      platform::JournalF(
          "TrvxC: %s: the spell on battery that began %llu s ago goes on; its shutdown "
          "stays due in %llu s\n",
          e.sAddress.c_str(), began, Seconds(*s.dueMs - nowMs + 999));
    } else {
      platform::JournalF(
          "TrvxC: %s: the spell on battery that began %llu s ago goes on; its shutdown "
          "was due %llu s ago and follows once the UPS is seen still on battery\n",
          e.sAddress.c_str(), began, Seconds(nowMs - *s.dueMs));
    }
  }
  Write(CurrentSpells(entries), nowMs);
}

void BatterySpellStore::Keep(const UpsList& entries, uint64_t nowMs) {
  if (path_.empty()) return;
  std::vector<BatterySpell> spells = CurrentSpells(entries);
  // Renewing the written time during a spell makes TakeOver measure how long the client was away,
  // not how long the spell has lasted. The refresh interval therefore has to stay below
  // kSpellTakeOverMs. Without spells there is nothing to keep fresh.
  const bool refresh = !spells.empty() && nowMs - writtenMs_ >= kSpellRefreshMs;
  if (spells == written_ && !refresh) return;
  Write(std::move(spells), nowMs);
}

bool BatterySpellStore::Write(std::vector<BatterySpell> spells, uint64_t nowMs) {
  // The runtime folder may not be there yet when no socket made it; root's stays owner-only.
  const std::string folder = FolderOf(path_);
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
    // Said below, by the write that fails.
  }
  // The record takes its own copy of the spells, because the list itself is moved into written_
  // next.
  SpellRecord record{*bootId_, nowMs, spells};
  // Noted even when the write fails: it is tried again at the next change or refresh, not
  // on every pass.
  written_ = std::move(spells);
  writtenMs_ = nowMs;
  // A success arms the message again, so a row of failed writes is logged once and a later row
  // once more.
  if (platform::WriteFileAtomic(path_, FormatSpellRecord(record), 0600)) {
    failureSaid_ = false;
    return true;
  }
  if (!failureSaid_) {
    failureSaid_ = true;
    platform::JournalF(
        "TrvxC: cannot write %s: %s; a client started again during a spell on battery "
        "counts its delay anew\n",
        path_.c_str(), platform::FileErrorText(errno).c_str());
  }
  return false;
}

}  // namespace trvx
