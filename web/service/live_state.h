#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/status/status_report.h"

namespace trvx::web {

// One watched entry as the client's last pass showed it. Texts are UTF-8.
struct LiveEntry {
  uint32_t id = 0;
  int event = -1;
  bool polling = false;
  bool canAutoRestart = false;
  bool canSwitchOff = false;
  int64_t updatedMs = 0;
  // The report `trvx-status` builds from the snapshot: /metrics formats it with its code.
  status::UpsReport report;
};

// One events-log line as the recorder received it. Texts are UTF-8.
struct LiveEvent {
  int64_t timeMs = 0;
  uint32_t ups = 0;
  int state = 9;
  int code = 0;
  std::string text;
  std::string stored;
};

// What the HTTP side reads of the present: the recorder writes, any number of readers read.
// A writer holds the lock only to swap a pointer or append a line, so no reader, however
// slow, can hold up the recorder.
class LiveState {
 public:
  struct View {
    uint64_t stateSeq = 0;   // grows with every pass
    uint64_t attachSeq = 0;  // grows with every attach and loss
    bool attached = false;
    int64_t timeMs = 0;  // when it was written
    std::vector<LiveEntry> entries;
  };
  // How far a reader of the stream has read.
  struct Marks {
    uint64_t state = 0, attach = 0, event = 0;
  };

  // Lines the stream keeps for slow readers; one further behind is closed.
  static constexpr size_t kKeptEvents = 256;

  void SetEntries(std::vector<LiveEntry> entries, int64_t timeMs);
  void SetAttached(bool attached, int64_t timeMs);
  void AddEvent(LiveEvent event);
  std::shared_ptr<const View> Current() const;

  // Waits until a pass, an attachment change or a line newer than `seen` comes, or until
  // `timeout`, or until Wake(); true when something is new.
  bool Wait(const Marks& seen, std::chrono::milliseconds timeout) const;
  // The lines after `seen.event`, oldest first, and the new mark; false when the reader has
  // fallen further behind than the lines kept.
  bool EventsAfter(uint64_t seen, std::vector<LiveEvent>& out, uint64_t& last) const;
  // Marks as they are now.
  Marks Now() const;
  // Ends every wait (the service stops).
  void Wake();
  bool Stopping() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<const View> view_ = std::make_shared<View>();
  std::deque<LiveEvent> events_;
  uint64_t eventSeq_ = 0;  // sequence number of the newest line
  bool stopping_ = false;
};

}  // namespace trvx::web
