/*
 * Imitates a service manager with a map of services, a count of forced failures per operation and
 * a log of calls. Create, Delete, Start, Stop, Query and List take the lock, log the call and
 * spend a forced failure before they touch the map, so such a failure is logged but changes no
 * service. No clock or thread moves a pending service on: Start and Stop set a countdown, and
 * Query runs it down. The test hooks share the lock but neither log nor use up failures.
 */
#include "platform/in_memory_service_manager.h"

namespace trvx::platform {

std::string InMemoryServiceManager::Fold(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Expects the caller to hold mutex_. With a count of 2, two calls return true and leave 0, and the
// third goes through.
bool InMemoryServiceManager::ConsumeFailure(Op op) {
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

// Takes no lock itself: the callers already hold mutex_, which is not recursive.
void InMemoryServiceManager::Log(const std::string& call) { calls_.push_back(call); }

bool InMemoryServiceManager::Available() {
  std::lock_guard<std::mutex> lock(mutex_);
  return available_;
}

ServiceManager::Result InMemoryServiceManager::Create(const ServiceInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log("Create " + info.name);
  // The forced failure is tested first, so a call with an empty name uses one up too.
  if (ConsumeFailure(Op::Create) || info.name.empty()) return Result::Failed;
  std::string key = Fold(info.name);
  if (services_.count(key)) return Result::AlreadyExists;
  Entry e;
  e.info = info;
  // A created service starts out Stopped whatever state the caller passed; AddService keeps the
  // given state.
  e.info.state = ServiceState::Stopped;
  services_[key] = e;
  return Result::Ok;
}

ServiceManager::Result InMemoryServiceManager::Delete(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log("Delete " + name);
  if (ConsumeFailure(Op::Delete)) return Result::Failed;
  return services_.erase(Fold(name)) ? Result::Ok : Result::NotFound;
}

ServiceManager::Result InMemoryServiceManager::Start(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log("Start " + name);
  if (ConsumeFailure(Op::Start)) return Result::Failed;
  auto it = services_.find(Fold(name));
  if (it == services_.end()) return Result::NotFound;
  Entry& e = it->second;
  if (e.info.state != ServiceState::Stopped) {
    // A service still stopping cannot be started, while one in StartPending counts as already
    // running.
    if (e.info.state == ServiceState::StopPending) return Result::Failed;
    return Result::AlreadyRunning;
  }
  e.info.state = startState_;
  e.queriesLeft = startState_ == ServiceState::StartPending ? startQueries_ : -1;
  return Result::Ok;
}

ServiceManager::Result InMemoryServiceManager::Stop(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log("Stop " + name);
  if (ConsumeFailure(Op::Stop)) return Result::Failed;
  auto it = services_.find(Fold(name));
  if (it == services_.end()) return Result::NotFound;
  Entry& e = it->second;
  if (e.info.state == ServiceState::Stopped) return Result::NotRunning;
  // A repeated Stop succeeds without restarting the countdown.
  if (e.info.state == ServiceState::StopPending) return Result::Ok;
  if (stopQueries_ == 0) {
    e.info.state = ServiceState::Stopped;
    e.queriesLeft = -1;
  } else {
    e.info.state = ServiceState::StopPending;
    e.queriesLeft = stopQueries_;
  }
  return Result::Ok;
}

std::optional<ServiceState> InMemoryServiceManager::Query(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log("Query " + name);
  if (ConsumeFailure(Op::Query)) return std::nullopt;
  auto it = services_.find(Fold(name));
  if (it == services_.end()) return std::nullopt;
  Entry& e = it->second;
  // Taken before the countdown, so the query that settles the state still reports it as pending.
  // With queriesLeft at 2, two queries say StopPending and the third says Stopped.
  ServiceState reported = e.info.state;
  // A pending state holds for the given number of queries, then settles.
  if (e.queriesLeft > 0 && --e.queriesLeft == 0) {
    if (e.info.state == ServiceState::StopPending) e.info.state = ServiceState::Stopped;
    if (e.info.state == ServiceState::StartPending) e.info.state = ServiceState::Running;
    e.queriesLeft = -1;
  }
  return reported;
}

std::optional<std::vector<ServiceInfo>> InMemoryServiceManager::List() {
  std::lock_guard<std::mutex> lock(mutex_);
  Log("List");
  if (ConsumeFailure(Op::List)) return std::nullopt;
  std::vector<ServiceInfo> out;
  // The order is that of the folded names, not of creation; each info keeps its name as it was
  // given.
  for (const auto& [key, e] : services_) out.push_back(e.info);
  return out;
}

void InMemoryServiceManager::SetAvailable(bool available) {
  std::lock_guard<std::mutex> lock(mutex_);
  available_ = available;
}

void InMemoryServiceManager::FailNext(Op op, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces what is left of an earlier count instead of adding to it; 0 cancels it.
  failures_[op] = count;
}

void InMemoryServiceManager::SetStartOutcome(ServiceState state, int queriesUntilRunning) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read by later Start calls; a service already pending keeps its countdown.
  startState_ = state;
  startQueries_ = queriesUntilRunning;
}

void InMemoryServiceManager::SetStopPendingQueries(int queries) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopQueries_ = queries;
}

void InMemoryServiceManager::AddService(const ServiceInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The fresh entry has no countdown, so a service added as pending does not settle through
  // queries.
  Entry e;
  e.info = info;
  services_[Fold(info.name)] = e;
}

void InMemoryServiceManager::SetState(const std::string& name, ServiceState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(Fold(name));
  if (it == services_.end()) return;
  it->second.info.state = state;
  // Ends a running countdown, which would otherwise let a later Query overwrite a pending state
  // set here.
  it->second.queriesLeft = -1;
}

// Unlike Query, this leaves the countdown alone, so a test can look at a pending service without
// moving it on.
std::optional<ServiceInfo> InMemoryServiceManager::Find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(Fold(name));
  if (it == services_.end()) return std::nullopt;
  return it->second.info;
}

std::vector<std::string> InMemoryServiceManager::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void InMemoryServiceManager::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

}  // namespace trvx::platform
