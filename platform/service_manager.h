#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trvx::platform {

// Current state of an installed service, as the original service manager reports it.
enum class ServiceState {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

struct ServiceInfo {
  std::string name;         // the service name ("Tarvex Client 3.0 NT")
  std::string displayName;  // "Tarvex Client 3.0"
  std::string programPath;  // the program the service runs
  ServiceState state = ServiceState::Stopped;
};

// Installs, starts, stops and removes services. The systemd implementation keeps one
// unit per service, and for the UPS server and client a socket unit beside it that holds
// their UDP port (8881, 8882) from boot on; tests use InMemoryServiceManager. Behind an interface
// so the install/uninstall sequences can be tested without touching the machine.
class ServiceManager {
 public:
  enum class Result { Ok, AlreadyExists, AlreadyRunning, NotRunning, NotFound, Failed };

  virtual ~ServiceManager() = default;
  // False when the manager cannot be reached (no systemd, no rights).
  virtual bool Available() = 0;
  virtual Result Create(const ServiceInfo& info) = 0;
  // Deletes the unit and its socket unit, whose port is then let go; a running service is
  // not stopped here, but it loses its socket.
  virtual Result Delete(const std::string& name) = 0;
  virtual Result Start(const std::string& name) = 0;
  // Asks the service to stop and returns without waiting. Its socket unit keeps the port,
  // and a datagram to it starts the service again.
  virtual Result Stop(const std::string& name) = 0;
  virtual std::optional<ServiceState> Query(const std::string& name) = 0;
  // Every service of this suite the manager knows, in any state; nullopt on failure.
  virtual std::optional<std::vector<ServiceInfo>> List() = 0;
};

// The process's real service manager (systemd through systemctl and unit files in
// $TRVX_UNIT_DIR, default /etc/systemd/system).
std::unique_ptr<ServiceManager> CreateSystemServiceManager();

// The systemd unit name of a service name: "Tarvex Client 3.0 NT" ->
// "tarvex-client-3.0-nt.service".
std::string UnitNameFor(const std::string& serviceName);

// Whether the service's unit exists, whatever its state, from the unit folder alone (no
// question to systemd): a desktop window uses it to tell a stopped service from none.
bool ServiceUnitExists(const std::string& serviceName);

// The running service's side: readiness, stopping and status through the notify socket.
// Started by systemd with Type=notify, $NOTIFY_SOCKET names the socket; elsewhere
// UnderServiceManager() is false and every report is a no-op returning false.
class ServiceNotifier {
 public:
  static bool UnderServiceManager();
  // Sends one notify datagram such as "READY=1" or "STOPPING=1\nSTATUS=..."; false on failure.
  static bool Notify(const std::string& state);
};

// Socket activation: the UDP IPv4 socket bound to `port` that the service manager passed
// this process ($LISTEN_FDS), or -1 when it passed none (a run from a terminal, the tests).
// The socket unit holds the port from boot and across restarts, so nobody else can take
// it while the program is not running; the SO_REUSEADDR systemd sets is cleared, so that
// nobody can bind the port beside it either. Call once, before any thread starts: the
// variables are cleared. `error` says what the administrator must hear: anything else
// passed (closed; the caller then binds its own socket), a socket that cannot be kept to
// itself (closed), or other programs that bound the port beside it before this start.
int TakePassedDatagramSocket(uint16_t port, std::string* error);

}  // namespace trvx::platform
