#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/model/config_file.h"

namespace trvx {

class CMonitorController;

// What one kind of change touches. The rights table (session_rights.h) says who may make
// each kind; the session server applies only what the list names.
enum class ChangeKind : uint8_t {
  kEntryAdded,     // a UPS added to the list
  kEntryRemoved,   // a UPS removed from the list
  kEventAction,    // an action of one event: its box or a setting (delays, texts, mail, shutdown)
  kRunProgram,     // the program an event runs and its arguments, whether "Run" is on or off
  kTasks,          // the scheduled tasks
  kOptions,        // server port, "Allow changes", "Hide monitoring"
  kPassword,       // the options password
  kLanguage,       // the language of the next start
  kDisplay,        // readouts and panels choices, the warning window's place
  kDontShowAgain,  // a warning closed for the rest of its event
  kClearLog,       // lines removed from the events log
  kTestMail,       // a test mail sent with an event's settings
};

struct Change {
  ChangeKind kind = ChangeKind::kDisplay;
  uint32_t id = 0;  // the entry (0: none, or a new one)
  int event = -1;   // for kEventAction / kRunProgram
  int action = -1;  // EventAction for kEventAction
  bool operator==(const Change&) const = default;
};

// The changes a proposed configuration image makes to the current one, found in one pass
// (hash lookups by id and address; linear in the image). Entries are matched by id; a new
// entry is one whose id the current list lacks. Only what a person chooses counts: what the
// client fills in itself (the location a server reports, ratings, locality, the monitored
// entry) is never taken from an image.
class ConfigChanges {
 public:
  // Most UPS devices an image may list, and most tasks. A site watches a few UPS devices (a
  // rack or two of them, one per power feed); the events dialog lists every entry in one
  // combo box and the main window one line each, which stop being usable long before this.
  // At the dialogs' longest texts an entry is about 20 KB, so a full image stays near 5 MB.
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxTasks = 256;
  // The longest restart delay the task dialog's picker gives: 59 h 59 min.
  static constexpr int32_t kMaxRestartDelay = 59 * 3600 + 59 * 60;

  enum class Problem {
    kNone,
    kTooManyEntries,  // more entries or tasks than the caps
    kBadImage,        // an entry that breaks a rule of the UPS devices or settings dialogs
    kBadTask,         // a task that is not valid
  };

  // Compares `proposed` with `current`. On a rule broken, `Error()` and `Reason()` tell
  // which (English, one line) and the list is empty.
  ConfigChanges(const ClientConfig& current, const ClientConfig& proposed);

  const std::vector<Change>& List() const { return changes_; }
  bool Empty() const { return changes_.empty(); }
  bool Has(ChangeKind kind) const;
  Problem Error() const { return error_; }
  const std::string& Reason() const { return reason_; }

  // The entries of `proposed` that exist now (by id), and the new ones (by address, in
  // image order), for the apply step.
  const std::vector<const CUPSConfig*>& Added() const { return added_; }

  // A task the scheduler dialog could have made: a known action, repeat and date, and a
  // restart delay the picker gives (none for a plain switch-off).
  static bool ValidTask(const CTaskConfig& task);
  // The address as the list compares it: trimmed, upper case (code page 1250).
  static std::string AddressKey(const std::string& address);

 private:
  void Compare(const ClientConfig& current, const ClientConfig& proposed);
  void Fail(Problem error, std::string reason);
  void CompareEntry(const CUPSConfig& now, const CUPSConfig& next);
  void CompareEvents(uint32_t id, const CUPSConfig& before, const CUPSConfig& next);

  std::vector<Change> changes_;
  std::vector<const CUPSConfig*> added_;
  Problem error_ = Problem::kNone;
  std::string reason_;
};

// Applies what `changes` lists from `in` to the running configuration, as the dialogs apply
// it (UPS devices, events and actions, readouts and panels, options, language, tasks); the
// password is not part of it. The caller decided who may make them, and saves once after.
void ApplyConfigChanges(CMonitorController& controller, const ConfigChanges& changes,
                        ClientConfig& in);

}  // namespace trvx
