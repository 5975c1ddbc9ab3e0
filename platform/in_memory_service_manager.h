#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace trvx::platform {

// A service manager that lives in memory, for tests of the install, start and uninstall
// sequences. Every call except Available() is logged as "<Operation> <name>" ("List" alone),
// failed and refused calls included, so a test can assert exactly what was touched. Names
// match without regard to ASCII case, as service names do. Thread-safe.
class InMemoryServiceManager final : public ServiceManager {
 public:
  enum class Op { Create, Delete, Start, Stop, Query, List };

  bool Available() override;
  Result Create(const ServiceInfo& info) override;
  Result Delete(const std::string& name) override;
  Result Start(const std::string& name) override;
  Result Stop(const std::string& name) override;
  std::optional<ServiceState> Query(const std::string& name) override;
  std::optional<std::vector<ServiceInfo>> List() override;

  // --- Hooks for tests ---
  void SetAvailable(bool available);
  // The next `count` calls of `op` fail (Result::Failed, or nullopt for Query and List)
  // without changing anything.
  void FailNext(Op op, int count = 1);
  // Start leaves the service in `state` (StartPending or Running; default Running). A
  // pending start turns Running after `queriesUntilRunning` Query calls (-1: never).
  void SetStartOutcome(ServiceState state, int queriesUntilRunning = -1);
  // Stop leaves the service StopPending for `queries` Query calls, then Stopped
  // (0, the default: Stopped at once; -1: pending for ever).
  void SetStopPendingQueries(int queries);
  // Installs or changes a service without logging a call (test set-up).
  void AddService(const ServiceInfo& info);
  void SetState(const std::string& name, ServiceState state);
  std::optional<ServiceInfo> Find(const std::string& name) const;
  std::vector<std::string> Calls() const;
  void ClearCalls();

 private:
  struct Entry {
    ServiceInfo info;
    int queriesLeft = -1;  // pending state resolves when this reaches 0; -1 never
  };
  static std::string Fold(const std::string& name);
  bool ConsumeFailure(Op op);
  void Log(const std::string& call);

  mutable std::mutex mutex_;
  bool available_ = true;
  std::map<std::string, Entry> services_;  // by folded name
  std::map<Op, int> failures_;
  ServiceState startState_ = ServiceState::Running;
  int startQueries_ = -1;
  int stopQueries_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace trvx::platform
