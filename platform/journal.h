#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trvx::platform {

// The one way every program of the suite writes a line to standard error, which the service
// manager keeps as its journal. A text from a peer (a server's location or identity, a mail
// server's or NUT server's answer, a name a session sent) may hold a line break or an
// escape sequence; written as it is, it would forge a journal line of its own or drive the
// terminal that shows the journal. Every control character (C0, DEL and the C1 controls
// written in UTF-8) is written "\xHH" instead, so one call is always one line.
std::string JournalSafe(std::string_view text);

// Writes `line` as one journal line: made safe, then a line end, in one write.
void JournalLine(std::string_view line);

// The same, formatted as printf formats. The format's own trailing "\n" ends the line and
// is the only line end written; one inside the arguments is escaped like any other.
void JournalF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines of a cause that may repeat without bound (refused frames, dropped sessions, budget
// drops): the first line of a cause is written, the next ones within the period are only
// counted, and at most once a period a summary with the count follows. Lines of other
// kinds (warnings, events) never pass through here, so a flood of one cause never crowds
// them out of the journal. Times are milliseconds of a monotonic clock the caller reads.
class RepeatedLines {
 public:
  static constexpr uint64_t kPeriodMs = 60'000;
  explicit RepeatedLines(uint64_t periodMs = kPeriodMs) : periodMs_(periodMs) {}

  // A line of `cause` (a short fixed text of the caller's; the number of causes stays
  // small) happens at `nowMs`: true when it is to be written now. Writes the summary of an
  // ended period first.
  bool Admit(const std::string& cause, uint64_t nowMs);
  // Writes the summaries of the periods that ended by `nowMs`; call it now and then (once
  // a pass) so a flood that stopped is still summarised.
  void Flush(uint64_t nowMs);
  // Flush as it would write, as texts, without writing them.
  std::vector<std::string> TakeDue(uint64_t nowMs);

 private:
  struct Cause {
    uint64_t since = 0;  // start of the period in which lines are only counted
    uint64_t held = 0;   // lines counted, not written, in that period
  };
  static std::string Summary(const std::string& cause, const Cause& c, uint64_t nowMs);

  uint64_t periodMs_;
  std::map<std::string, Cause> causes_;
};

}  // namespace trvx::platform
