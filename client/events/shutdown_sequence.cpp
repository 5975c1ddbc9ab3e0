#include "client/events/shutdown_sequence.h"

#include <thread>

#include "client/model/ups_config.h"
#include "client/events/action_executor.h"
#include "client/events/client_host.h"
#include "platform/shutdown.h"

namespace trvx {

void ShutdownSystem(ClientHost& host, bool forced) {
  bool& started = host.ShutdownStarted();
  // Event 3 may carry a shutdown action of its own; that nested call ends here.
  if (started) return;
  started = true;
  UpsList& entries = host.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    StartEvent(host, *entries[i], EVENT_SYSTEM_SHUTDOWN);
    RunActions(host, *entries[i], static_cast<int>(i));
  }
  host.CloseMonitor();
  ExitWindowsNow(host.SystemShutdown(), forced ? 2 : 1);
  host.EndDialog(kIdCancel);
}

bool ExitWindowsNow(platform::SystemShutdown& shutdown, int mode, int forcedAttempts,
                    std::chrono::milliseconds pause,
                    const std::function<void(std::chrono::milliseconds)>& sleep) {
  if (mode != 2) return shutdown.Shutdown(false);
  // A refused forced shutdown is tried again at a pace rather than in a tight loop, and
  // not for ever: the client has ended either way.
  for (int attempt = 0; attempt < forcedAttempts; ++attempt) {
    if (attempt > 0) {
      if (sleep) {
        sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
    if (shutdown.Shutdown(true)) return true;
  }
  return false;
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
