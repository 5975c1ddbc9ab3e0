#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/model/config_file.h"
#include "platform/host_info.h"
#include "platform/off_thread.h"

class QHostInfo;
class QObject;
class QSocketNotifier;

namespace trvx {

namespace platform {
class Clock;
}

// The UPS servers' host names, looked up off the main thread and looked up again while
// they do not resolve. Its own part because a resolver that does not answer must hold up
// neither a pass nor the program's stop: the threads, their notices and the retry times
// stay here, and only the answers reach the engine.
class HostLookups {
 public:
  // `start`: a lookup of one's own that answers through `done` under the id it returns
  // (tests); unset: the system resolver, on a thread of its own. `done` receives every
  // answer under the id that went into the entry's `hLookup` (QHostInfo::lookupId).
  HostLookups(QObject* context, const platform::Clock& clock,
              std::function<int(const std::string& name)> start,
              std::function<void(const QHostInfo&)> done);
  ~HostLookups();

  // Starts looking up the entry's name (a lookup under way for it is given up).
  void Start(CUPSConfig& entry);
  // The entry's name did not resolve: it is looked up again after a pause.
  void RetryLater(const CUPSConfig& entry);
  // The entry is resolved afresh: no later lookup is due for it.
  void ForgetRetry(const CUPSConfig& entry) { retryAt_.erase(entry.dwId); }
  // Starts the lookups that came due again (entries without one under way).
  void RetryDue(const UpsList& entries);
  // Hands on the answers that are in; their notices do it at once, the pass catches one
  // whose notice could not be set up.
  void TakeAnswers();
  // Forgets the lookups under way: their threads finish unseen.
  void Clear() { pending_.clear(); }

 private:
  void Finish(int id);

  QObject* context_;
  const platform::Clock& clock_;
  std::function<int(const std::string&)> start_;
  std::function<void(const QHostInfo&)> done_;
  struct Pending {
    std::unique_ptr<platform::OffThread<platform::HostLookupResult>> job;
    std::unique_ptr<QSocketNotifier> notifier;
  };
  // By the id kept in the entry's `hLookup`.
  std::map<int, Pending> pending_;
  int nextId_ = 0;
  // Entries (by dwId) whose host name did not resolve: when it is looked up again
  // (monotonic clock, ms).
  std::map<uint32_t, uint64_t> retryAt_;
};

}  // namespace trvx
