#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/start_queue.h"

class QObject;

namespace trvx {

namespace platform {
class Clock;
}

// The programs of "run" actions, started off the main thread in the order they were asked
// for. Its own part because starting waits on the program's file (a slow or hung network
// folder) and neither the passes nor the sessions may: only the queue sees that wait.
class ProgramStarts {
 public:
  // A program that could not be started, with its entry's dwId.
  using Failed = std::function<void(uint32_t entryId, const std::string& program)>;

  ProgramStarts(QObject* context, const platform::Clock& clock, Failed failed);

  // Queues the start of `program` for the entry `entryId`.
  void Start(uint32_t entryId, const std::string& program);
  // Takes the starts that returned and the overdue ones (the monitor pass calls it).
  void Poll() { queue_.Poll(); }
  // Forgets every start: none is reported any more.
  void Clear() { queue_.Clear(); }

 private:
  platform::StartQueue queue_;
};

}  // namespace trvx
