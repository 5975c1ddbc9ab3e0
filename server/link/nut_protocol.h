#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ups_status_record.h"

// The line protocol of Network UPS Tools (TCP 3493): one request a line, words separated by
// blanks, a word with blanks or quotes in double quotes with backslash escapes. Both sides
// of it live here: what our UPS looks like to NUT clients, and what a NUT UPS means for our
// record. Pure functions, fuzzable.
//
//   > [LIST VAR tarvex\n]
//   < [BEGIN LIST VAR tarvex\n]
//   < [VAR tarvex ups.status "OB LB"\n]
//   < [VAR tarvex input.voltage "0.0"\n]
//   < [END LIST VAR tarvex\n]
namespace trvx::nut {

inline constexpr uint16_t kDefaultPort = 3493;
// The one UPS a Tarvex server offers.
inline constexpr const char* kUpsName = "tarvex";
// Longest request line we accept (upsd itself takes 512; every request of the protocol is
// far shorter).
inline constexpr size_t kMaxLine = 256;
// Longest reply line we read from a NUT server, and the most lines of one list.
inline constexpr size_t kMaxReplyLine = 1024;
inline constexpr size_t kMaxListLines = 512;

// Splits one line into words. Nullopt for an unterminated quote or a stray escape at the end.
std::optional<std::vector<std::string>> SplitLine(std::string_view line);

// The words of one request line, split the way SplitLine does without allocating: a plain
// word is a view of the line itself, a quoted or escaped one is unescaped into a buffer of
// the object. The views stay valid while the line and the object do.
class Words {
 public:
  // False for an unterminated quote or a stray escape at the end.
  bool Split(std::string_view line);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Only the first kKept words are kept; the count goes on (a request has at most five).
  std::string_view operator[](size_t i) const { return i < kKept ? words_[i] : std::string_view(); }

  static constexpr size_t kKept = 16;

 private:
  std::string_view words_[kKept];
  size_t count_ = 0;
  char scratch_[kMaxLine];
  std::string longLine_;  // the buffer of a line longer than kMaxLine
};
// A value in double quotes, with `"` and `\` escaped.
std::string Quote(std::string_view value);
// One line between "BEGIN LIST <kind> <ups>" and its END as a NUT server sends it: its
// words when it is a row of that list ("VAR rack ups.status \"OL\""), nullopt for anything
// else, which means the server is out of step with us.
std::optional<std::vector<std::string>> ListRow(std::string_view line, std::string_view kind,
                                                std::string_view ups);

// What our record says in NUT variables, in listing order. A value the UPS does not give is
// not listed. `switchingOff` adds FSD to ups.status; `shutdownTimer` is the switch-off
// countdown in seconds or -1.
std::vector<std::pair<std::string, std::string>> RecordVariables(const UPSStatusRecord& r,
                                                                 bool switchingOff,
                                                                 int32_t shutdownTimer);
// ups.status alone ("OL", "OB LB", "OL TRIM", ...); empty when the status is not known.
std::string StatusWords(const UPSStatusRecord& r, bool switchingOff);

// A NUT UPS named in the serial port map: "nut:UPSNAME@HOST[:PORT]".
struct Target {
  std::string ups;
  std::string host;
  uint16_t port = kDefaultPort;
  std::string Text() const;  // "UPSNAME@HOST:PORT"
};
inline constexpr std::string_view kTargetPrefix = "nut:";
// Parses the text after the prefix or with it. Nullopt when it is not a valid target.
std::optional<Target> ParseTarget(std::string_view text);

// The variables of a NUT UPS written into our record: status, battery-low flag and
// measurements; identity texts when `identity`. The status stays unknown (0xFF) when
// ups.status has none of OL, OB, OFF, so the UPS shows as not communicating.
void ApplyVariables(const std::map<std::string, std::string>& vars, UPSStatusRecord& r,
                    bool identity);

}  // namespace trvx::nut
