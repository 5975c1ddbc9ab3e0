/*
 * Opens two optional sockets and copies new log lines to attached sessions. Listen builds a server
 * only for a non-empty path and drops it when listening fails, so a null pointer means not served.
 * LogListFor relies on that: without sessions it returns the window's own list, otherwise the one
 * shared tee set to the entry.
 */
#include "client/core/controller/attached_servers.h"

#include <string>
#include <utility>

#include "client/core/session_server.h"
#include "client/core/status_snapshot.h"
#include "platform/journal.h"

namespace trvx {

// Hands every new log line to the attached sessions as well as to the list the window shows.
class AttachedServers::LogTee final : public EventList {
 public:
  explicit LogTee(const AttachedServers& owner) : owner_(owner) {}
  // One tee serves all entries, so the returned list stands for this entry only until the next
  // call.
  EventList* For(const CUPSConfig& entry, EventList* shown) {
    if (owner_.sessions_ == nullptr) return shown;
    id_ = entry.dwId;
    shown_ = shown;
    return this;
  }
  void InsertTop(const EventLogRow& row) override {
    if (shown_ != nullptr) shown_->InsertTop(row);
    // Checked again because Close may have run since For returned this tee; the shown list still
    // gets the row.
    if (owner_.sessions_ != nullptr) owner_.sessions_->OnLogLine(id_, row);
  }

 private:
  const AttachedServers& owner_;
  uint32_t id_ = 0;
  EventList* shown_ = nullptr;
};

AttachedServers::AttachedServers() : tee_(std::make_unique<LogTee>(*this)) {}

// Defined here because unique_ptr needs the complete server and LogTee types to delete them, and
// the header only declares them.
AttachedServers::~AttachedServers() = default;

void AttachedServers::Listen(const MonitorSettings& settings, CMonitorController& controller,
                             std::function<QByteArray()> snapshot) {
  if (!settings.statusSocket.empty()) {
    snapshot_ = std::make_unique<StatusSnapshotServer>(std::move(snapshot));
    std::string error;
    if (!snapshot_->Listen(settings.statusSocket, error)) {
      platform::JournalF("TrvxC: no status snapshot for trvx-status: %s\n", error.c_str());
      snapshot_.reset();
    }
  }
  if (!settings.sessionSocket.empty()) {
    sessions_ = std::make_unique<SessionServer>(controller, settings.classifyPeer);
    std::string error;
    if (!sessions_->Listen(settings.sessionSocket, error)) {
      platform::JournalF("TrvxC: no session socket for windows and trvx-config: %s\n",
                         error.c_str());
      sessions_.reset();
    }
  }
}

void AttachedServers::Close() {
  snapshot_.reset();
  sessions_.reset();
}

EventList* AttachedServers::LogListFor(const CUPSConfig& entry, EventList* shown) {
  return tee_->For(entry, shown);
}

}  // namespace trvx
