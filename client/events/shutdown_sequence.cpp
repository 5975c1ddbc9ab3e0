#include "client/events/shutdown_sequence.h"

#include <cstdio>
#include <string>

#include "client/events/action_executor.h"
#include "client/events/client_host.h"
#include "client/model/ups_config.h"
#include "platform/clock.h"
#include "platform/journal.h"
#include "platform/shutdown.h"

namespace trvx {

namespace {

// The operating system is going down: the client's own end follows.
void EndClient(ClientHost& host) {
  host.ShutdownAccepted();
  host.CloseMonitor();
  host.EndDialog(kIdCancel);
}

// A refused shutdown leaves the computer running on a UPS that may already be told to
// switch off: the client keeps watching and tries again, and says so in the journal at
// most once a minute.
void ShutdownRefused(ClientHost& host) {
  if (!host.ShutdownRefused(host.Clock().NowMs())) return;
  std::string reason = host.SystemShutdown().LastFailure();
  if (reason.empty()) reason = "refused";
  platform::JournalF(
      "TrvxC: the operating-system shutdown failed (%s); monitoring goes on and the "
      "forced shutdown is tried again every %llu s (%u failed so far)\n",
      reason.c_str(), static_cast<unsigned long long>(kShutdownRetryMs / 1000),
      host.PendingShutdown().failures);
}

// What became of an asking for the shutdown: the client ends, tries again later, or waits
// for the command's outcome on the next passes.
void TakeOutcome(ClientHost& host, platform::SystemShutdown::Outcome outcome) {
  using Outcome = platform::SystemShutdown::Outcome;
  host.ShutdownRunning(outcome == Outcome::kRunning);
  if (outcome == Outcome::kAccepted) {
    EndClient(host);
  } else if (outcome == Outcome::kRefused) {
    ShutdownRefused(host);
  }
}

}  // namespace

bool ClientHost::BeginShutdown() {
  if (shutdownStarted_) return false;
  shutdownStarted_ = true;
  return true;
}

bool ClientHost::ShutdownRefused(uint64_t nowMs) {
  ShutdownRetry& retry = shutdownRetry_;
  retry.pending = true;
  retry.failures += 1;
  retry.nextTryMs = nowMs + kShutdownRetryMs;
  if (retry.reported && nowMs - retry.lastReportMs < kShutdownReportMs) return false;
  retry.reported = true;
  retry.lastReportMs = nowMs;
  return true;
}

void ShutdownSystem(ClientHost& host, bool forced) {
  // Event 3 may carry a shutdown action of its own; that nested call ends here.
  if (!host.BeginShutdown()) return;
  UpsList& entries = host.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    StartEvent(host, *entries[i], EVENT_SYSTEM_SHUTDOWN);
    RunActions(host, *entries[i], static_cast<int>(i));
  }
  // The client ends only once the operating system has taken the shutdown on; meanwhile
  // it goes on serving status and answering a stop.
  TakeOutcome(host, host.SystemShutdown().Start(forced));
}

void ShutdownRetryTick(ClientHost& host) {
  const ShutdownRetry& retry = host.PendingShutdown();
  if (retry.running) {
    TakeOutcome(host, host.SystemShutdown().Poll());
    return;
  }
  if (!retry.pending || host.Clock().NowMs() < retry.nextTryMs) return;
  TakeOutcome(host, host.SystemShutdown().Start(true));
}

bool ExitWindowsNow(platform::SystemShutdown& shutdown, int mode) {
  // One call; a refused forced shutdown is tried again by ShutdownRetryTick at a pace, on
  // the monitor's timer, so the client never blocks waiting for it.
  return shutdown.Shutdown(mode == 2);
}

bool ControlRequestTick(ClientHost& host, CUPSConfig& entry, int index) {
  if (entry.nControlReq == 0) return false;
  entry.nControlTries += 1;
  if (entry.nControlTries > kSwitchOffSends) {
    entry.nControlReq = 0;
    host.WriteEvent(entry, index, STATE_NONE, LOG_SWITCH_OFF_ERROR);
    ShutdownSystem(host, entry.bControlForced != 0);
    return false;
  }
  return true;
}

void OnControlReply(ClientHost& host, CUPSConfig& entry) {
  ShutdownSystem(host, entry.bControlForced != 0);
  entry.nControlReq = 0;
}

}  // namespace trvx
