#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core/controller/monitor_settings.h"
#include "platform/host_info.h"
#include "platform/off_thread.h"

class QObject;
class QSocketNotifier;

namespace trvx {

namespace platform {
class AddressWatch;
}

// This computer's own addresses, which make an entry local: the interfaces, what its own
// host name resolves to (looked up in the background) and loopback, read again whenever
// the kernel says an address came or went. Its own part because the list has three sources
// that change on their own time; only the list and the news that it changed reach the engine.
class LocalAddresses {
 public:
  // `list`: where the addresses are kept (the options' aLocalAddr). `live`: whether the run
  // still takes news; `changed`: the list was read again on news from outside the run.
  LocalAddresses(QObject* context, const MonitorSettings& settings, std::vector<std::string>& list,
                 std::function<bool()> live, std::function<void()> changed);
  ~LocalAddresses();

  // Reads the host name and the addresses, starts the own name's lookup and the watch.
  void Start();
  // Reads the addresses again: the interfaces, the own name's addresses, loopback.
  void Refresh();
  bool IsLocal(const std::string& address) const;
  // This computer's host name, empty when unknown.
  const std::string& HostName() const { return hostName_; }
  // The own name's answer when its notice could not be set up (the monitor pass).
  void TakeOwnNameAnswer();
  // Stops listening: the lookup's thread finishes unseen.
  void Stop();

 private:
  // The own name resolved (or not): its addresses join the list.
  void TakeOwnNameAddresses(std::vector<std::string> addresses);

  QObject* context_;
  const MonitorSettings& settings_;
  std::vector<std::string>& list_;
  std::function<bool()> live_;
  std::function<void()> changed_;
  std::string hostName_;
  // The addresses this computer's own name resolves to, once its lookup has ended.
  std::vector<std::string> ownNameAddresses_;
  std::unique_ptr<platform::OffThread<platform::HostLookupResult>> ownNameLookup_;
  std::unique_ptr<QSocketNotifier> ownNameNotifier_;
  std::unique_ptr<platform::AddressWatch> addressWatch_;
  std::unique_ptr<QSocketNotifier> addressNotifier_;
};

}  // namespace trvx
