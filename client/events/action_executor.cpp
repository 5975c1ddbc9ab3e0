#include "client/events/action_executor.h"

#include "client/events/client_host.h"
#include "client/events/shutdown_sequence.h"
#include "client/model/ups_config.h"
#include "common/datagram_messages.h"
#include "platform/clock.h"
#include "platform/process.h"

#include <algorithm>
#include <climits>

namespace trvx {

namespace {

void CloseWarning(ClientHost& host, CUPSConfig& entry) {
  if (entry.pWarnWnd == nullptr) return;
  entry.pWarnWnd->DestroyWindow();
  host.WarningChanged(entry, WarningChange::kClosed);
}

bool AllDone(const CUPSConfig& e) {
  return e.bLogDone && e.bWarnDone && e.bRunDone && e.bMailDone && e.bShutdownDone;
}

bool DueAfter(const CUPSConfig& e, uint64_t now, uint32_t delaySeconds) {
  return now >= e.tEventStart + static_cast<uint64_t>(delaySeconds) * 1000;
}

// The events of a spell on battery: their shutdown never comes due after the spell's
// first one.
bool IsBatteryEvent(int event) {
  return event == EVENT_MAINS_FAILURE || event == EVENT_BATTERY_DISCHARGED ||
         event == EVENT_COMM_LOSS_ON_BATTERY;
}

// States that say the UPS runs on the mains again (or is off): the spell on battery is over.
// Switching off and a communication loss that did not start on battery say nothing of it.
bool EndsBatteryTime(uint8_t status) {
  return status == STATE_NORMAL || status == STATE_REDUCING || status == STATE_BOOSTING ||
         status == STATE_ON_BYPASS || status == STATE_OFF;
}

// The event a new state raises, given the previous one.
int EventFor(uint8_t oldStatus, uint8_t status) {
  switch (status) {
    case STATE_SWITCHING_OFF:
      return EVENT_SCHEDULED_SWITCH_OFF;
    case STATE_REDUCING:
    case STATE_BOOSTING:
      return EVENT_AVR_MODE;
    case STATE_ON_BYPASS:
      return EVENT_BYPASS_MODE;
    case STATE_ON_BATTERY:
      return EVENT_MAINS_FAILURE;
    case STATE_BATTERY_LOW:
      return EVENT_BATTERY_DISCHARGED;
    default:
      return oldStatus == STATE_ON_BATTERY || oldStatus == STATE_BATTERY_LOW
                 ? EVENT_COMM_LOSS_ON_BATTERY
                 : EVENT_COMM_LOSS;
  }
}

}  // namespace

uint64_t ShutdownDueMs(const CUPSConfig& entry) {
  if (entry.nEvent < 0 || entry.nEvent >= kEventCount) return entry.tEventStart;
  const CUPSEventCfg& ev = entry.aEvents[static_cast<size_t>(entry.nEvent)];
  const uint64_t own = entry.tEventStart + static_cast<uint64_t>(ev.nShutdownDelay) * 1000;
  if (entry.bOnBatteryTime && entry.tBatteryDue && IsBatteryEvent(entry.nEvent)) {
    return std::min(own, *entry.tBatteryDue);
  }
  return own;
}

int32_t ShutdownSecondsLeft(const CUPSConfig& entry, uint64_t nowMs) {
  if (entry.nEvent < 0 || entry.nEvent >= kEventCount) return 0;
  // Whole seconds, rounded up: the delay itself right at the start, 0 only once due.
  const uint64_t due = ShutdownDueMs(entry);
  const uint64_t left = due > nowMs ? (due - nowMs + 999) / 1000 : 0;
  return static_cast<int32_t>(std::min<uint64_t>(left, INT32_MAX));
}

bool OnStatusChange(ClientHost& host, CUPSConfig& entry, uint8_t status) {
  const uint8_t old = entry.nLastStatus;
  if (status == old) return false;
  if (EndsBatteryTime(status)) {
    entry.bOnBatteryTime = 0;
    entry.tBatteryDue.reset();
  }
  if (status == STATE_NORMAL) {
    // Nothing seen yet, or the UPS coming back on: no "mains present".
    if (old != STATE_NONE && old != STATE_OFF) {
      CloseWarning(host, entry);
      StartEvent(host, entry, EVENT_MAINS_PRESENT);
    }
  } else if (status == STATE_OFF) {
    CloseWarning(host, entry);
    StartEvent(host, entry, EVENT_NONE);
  } else {
    const int event = EventFor(old, status);
    CloseWarning(host, entry);
    StartEvent(host, entry, event);
  }
  entry.nLastStatus = status;
  return true;
}

void StartEvent(ClientHost& host, CUPSConfig& entry, int code) {
  if (code < 0 || code >= kEventCount) {
    entry.nEvent = EVENT_NONE;
    entry.bLogDone = entry.bWarnDone = entry.bRunDone = entry.bMailDone = entry.bShutdownDone = 1;
    entry.nShutdownLeft = kValueNotApplicable;
    if (entry.pWarnWnd != nullptr) host.WarningChanged(entry, WarningChange::kChanged);
    return;
  }
  entry.nEvent = static_cast<int8_t>(code);
  const CUPSEventCfg& ev = entry.aEvents[static_cast<size_t>(code)];
  const uint64_t now = host.Clock().NowMs();
  entry.tEventStart = now;
  entry.bLogDone = ev.bLog ? 0 : 1;
  entry.bWarnDone = ev.bWarn ? 0 : 1;
  entry.bRunDone = ev.bRun ? 0 : 1;
  entry.bMailDone = ev.bMail ? 0 : 1;
  entry.bShutdownDone = ev.bShutdown ? 0 : 1;
  if (IsBatteryEvent(code)) {
    if (!entry.bOnBatteryTime) entry.tBatteryStart = now;
    entry.bOnBatteryTime = 1;
    // Communication coming and going while the UPS stays on battery (a flaky link, a
    // restarted server) starts these events again and again; the battery runs down all
    // the same, so the first shutdown time of the spell holds.
    if (!entry.bShutdownDone && !entry.tBatteryDue) entry.tBatteryDue = ShutdownDueMs(entry);
  }
  if (!entry.bWarnDone) {
    entry.tNextWarn = entry.tEventStart + static_cast<uint64_t>(ev.nFirstWarn) * 1000;
  }
  entry.nShutdownLeft =
      entry.bShutdownDone ? kValueNotApplicable : ShutdownSecondsLeft(entry, host.Clock().NowMs());
  // A window still open warns of the new event from now on.
  if (entry.pWarnWnd != nullptr) host.WarningChanged(entry, WarningChange::kChanged);
}

void RunActions(ClientHost& host, CUPSConfig& entry, int index) {
  if (entry.nEvent < 0 || entry.nEvent >= kEventCount) return;
  if (AllDone(entry)) {
    StartEvent(host, entry, EVENT_NONE);
    return;
  }
  const int event = entry.nEvent;
  // A copy: the actions below may replace the running event (the shutdown sequence
  // starts event 3 on every entry) and the entry's record must not change under us.
  const CUPSEventCfg ev = entry.aEvents[static_cast<size_t>(event)];

  if (!entry.bLogDone) {
    const bool statusFree = event == EVENT_SYSTEM_SHUTDOWN || event == EVENT_PROGRAM_STARTUP ||
                            event == EVENT_PROGRAM_SHUTDOWN || event == EVENT_SCHEDULED_SWITCH_OFF;
    std::optional<std::string> param;
    if (event == EVENT_SYSTEM_SHUTDOWN) {
      const std::string host_name = host.HostName();
      param = host_name.empty() ? std::string("localhost") : host_name;
    }
    host.WriteEvent(entry, index,
                    statusFree ? static_cast<int>(STATE_NONE) : static_cast<int>(entry.nLastStatus),
                    event, param);
    entry.bLogDone = 1;
  }

  if (!entry.bWarnDone && host.Clock().NowMs() >= entry.tNextWarn) {
    entry.nWarnEvent = static_cast<int8_t>(event);
    const bool shown = entry.pWarnWnd != nullptr;
    if (shown) {
      entry.pWarnWnd->ShowWarning();
    } else {
      host.CreateWarning(entry, index);
    }
    if (ev.bRepeatWarn) {
      entry.tNextWarn += static_cast<uint64_t>(ev.nWarnPeriod) * 1000;
    } else {
      entry.bWarnDone = 1;
    }
    // A new window has been told of as it opened.
    if (shown && entry.pWarnWnd != nullptr) host.WarningChanged(entry, WarningChange::kChanged);
  }

  if (!entry.bRunDone && DueAfter(entry, host.Clock().NowMs(), ev.nRunDelay)) {
    if (ev.sProgram.empty()) {
      host.WriteEvent(entry, index, STATE_NONE, LOG_RUN_NO_PROGRAM);
    } else {
      host.StartProgram(entry, index, ev.sProgram);
    }
    entry.bRunDone = 1;
  }

  if (!entry.bMailDone && DueAfter(entry, host.Clock().NowMs(), ev.nMailDelay)) {
    if (ev.sMailTo.empty() || ev.sSmtpServer.empty() || ev.sMailFrom.empty()) {
      host.WriteEvent(entry, index, STATE_NONE, LOG_MAIL_NOT_SENT);
    } else {
      host.SendMail(entry);
    }
    entry.bMailDone = 1;
  }

  if (!entry.bShutdownDone) {
    const uint64_t now = host.Clock().NowMs();
    entry.nShutdownLeft = ShutdownSecondsLeft(entry, now);
    host.RefreshCountdown(entry, index);
    if (now >= ShutdownDueMs(entry)) {
      entry.bShutdownDone = 1;
      if (entry.bLocal && event != EVENT_SCHEDULED_SWITCH_OFF) {
        // The server arms the UPS first; its answer (or the lack of one) starts the
        // shutdown.
        entry.aControlData = {static_cast<uint8_t>(ev.bAutoStart ? 1 : 0),
                              static_cast<uint8_t>(ev.bSwitchOff ? 1 : 0)};
        entry.nControlReq = MSG_CONTROL;
        entry.nControlTries = 0;
        entry.bControlForced = ev.bForced ? 1 : 0;
        if (ev.bSwitchOff) entry.bSwitchOffRequested = 1;
      } else {
        ShutdownSystem(host, ev.bForced != 0);
      }
    }
  }

  if (AllDone(entry)) StartEvent(host, entry, EVENT_NONE);
}

void ClientHost::StartProgram(CUPSConfig& entry, int index, const std::string& program) {
  if (!RunProgram(program)) {
    WriteEvent(entry, index, STATE_NONE, LOG_RUN_ERROR, QuotedCommandLine(program));
  }
}

std::string QuotedCommandLine(const std::string& program) { return "\"" + program + "\""; }

std::string ProgramFolder(const std::string& program) {
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

bool RunProgram(const std::string& program, int* error) {
  // A relative path is taken against our own folder, not the child's new one. With root's
  // full rights, outside the client's sandbox.
  return platform::StartProgramOutsideService(program, {}, ProgramFolder(program), error);
}

}  // namespace trvx
