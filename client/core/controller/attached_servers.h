#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QByteArray>

#include "client/core/controller/monitor_settings.h"
#include "client/events/event_log.h"

namespace trvx {

class CMonitorController;
class SessionServer;
class StatusSnapshotServer;

// The read-only status snapshot for trvx-status and the session socket where windows and
// trvx-config attach. Its own part because both are optional, listen on sockets of their
// own, and monitoring never depends on them: a failure to listen is only reported, and
// both go away together when the exit sequence begins.
class AttachedServers {
 public:
  AttachedServers();
  ~AttachedServers();

  // Listens where `settings` say (an empty path: not there). `snapshot` writes the status
  // snapshot's text.
  void Listen(const MonitorSettings& settings, CMonitorController& controller,
              std::function<QByteArray()> snapshot);
  // Closes both: no session or reader is served any more. The frames the sessions were sent
  // (the run's last log lines) go out first, as far as their sockets take them at once.
  void Close();
  // The attached sessions, or nullptr when there is no session socket.
  SessionServer* Sessions() const { return sessions_.get(); }
  // Where a new log line of `entry` goes: the list the window shows (`shown`, may be
  // nullptr) and every attached session.
  EventList* LogListFor(const CUPSConfig& entry, EventList* shown);

 private:
  class LogTee;
  std::unique_ptr<StatusSnapshotServer> snapshot_;
  std::unique_ptr<SessionServer> sessions_;
  std::unique_ptr<LogTee> tee_;
};

}  // namespace trvx
