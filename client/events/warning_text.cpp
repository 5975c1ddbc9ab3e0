/*
 * Turns an entry's state into the text and title of its warning window. WarningBody first asks
 * WarningMessage, which picks the event through WarnedEvent and passes its text and countdown to
 * ExpandWarningText. Nothing is cached: each call reads the entry and the clock again, so a text
 * rendered repeatedly follows the countdown.
 */
#include "client/events/warning_text.h"

#include "client/events/action_executor.h"
#include "client/model/event_log_row.h"
#include "client/model/ups_config.h"
#include "common/string_table.h"
#include "platform/clock.h"

namespace trvx {

std::string ExpandWarningText(const std::string& text, const std::string& countdown) {
  std::string out;
  out.reserve(text.size() + countdown.size());
  // True while a '%' still waits for its partner: "%%t" gives a literal "%t", and "%%%t" with
  // countdown "30" gives "%30".
  bool percent = false;
  for (char c : text) {
    if (c == '%') {
      if (percent) out.push_back('%');
      percent = !percent;
    } else if (c == 't' && percent) {
      out += countdown;
      percent = false;
    } else {
      out.push_back(c);
      percent = false;
    }
  }
  return out;
}

int WarnedEvent(const CUPSConfig& entry) {
  if (entry.nEvent >= 0 && entry.nEvent < kEventCount) return entry.nEvent;
  if (entry.nWarnEvent >= 0 && entry.nWarnEvent < kEventCount) return entry.nWarnEvent;
  return -1;
}

std::string WarningMessage(const CUPSConfig& entry, const platform::Clock& clock) {
  const int event = WarnedEvent(entry);
  if (event < 0) return {};
  const CUPSEventCfg& ev = entry.aEvents[static_cast<size_t>(event)];
  std::string countdown = "-";
  if (ev.bShutdown) countdown = std::to_string(ShutdownSecondsLeft(entry, clock.NowMs()));
  return ExpandWarningText(ev.sWarnText, countdown);
}

std::string WarningBody(const CUPSConfig& entry, const platform::Clock& clock,
                        const std::string& fallback) {
  std::string body = WarningMessage(entry, clock);
  // A text of blanks alone counts as empty; any other is returned untrimmed.
  if (body.find_first_not_of(" \t\r\n") != std::string::npos) return body;
  if (fallback.find_first_not_of(" \t\r\n") != std::string::npos) return fallback;
  const int event = WarnedEvent(entry);
  if (event < 0) return body;
  return LoadStr(kEventNameId + static_cast<uint32_t>(event));
}

std::string WarningTitle(const CUPSConfig& entry) { return " " + UpsName(entry) + " "; }

}  // namespace trvx
