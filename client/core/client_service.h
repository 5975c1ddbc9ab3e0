#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

#include "client/core/monitor_controller.h"
#include "client/core/service_control.h"
#include "client/core/service_verbs.h"

namespace trvx {

namespace platform {
class Clock;
class RegistryStore;
class ServiceManager;
class SystemShutdown;
}  // namespace platform
class MonitorView;

// Everything the client's entry point works with, so tests can run it against an
// in-memory service manager, a temporary registry store and a recording shutdown.
struct ClientEnvironment {
  const platform::RegistryStore& registry;
  std::ostream& out;  // console output of the verbs
  std::ostream& err;  // the usage for a first argument that is no verb
  std::function<std::unique_ptr<platform::ServiceManager>()> makeManager;
  platform::SystemShutdown& shutdown;
  MonitorView& view;
  const platform::Clock& clock;
  std::function<void(std::chrono::milliseconds)> sleep;  // verbs' waits; empty: really sleep
  MonitorSettings settings;                              // of the monitor controller
  // Whether the service body may run: true under a service manager. Unset: decided by
  // the notify socket.
  std::function<bool()> underServiceManager;
  // Builds the main window's widgets over the controller just before the run starts (after
  // the language is chosen); the window lives as long as the returned handle. Empty: no
  // window (headless).
  std::function<std::shared_ptr<void>(CMonitorController&)> openWindow;
};

// The entry point: verbs install/uninstall/start/stop, "-foreground", or the service run.
// Returns the process exit code: 1 when the run ended because it could not work, so a
// service manager sees the failure (and restarts the client); 2 for a "-word" that is no
// verb, after the usage.
int ClientMain(int argc, char** argv, ClientEnvironment& env);

// Chooses the language in effect (0 Polish, 1 English) and loads its texts: makes
// "sUpsClientPath" the current folder, reads the language stored in "TrvxC.cfg" (with
// retries) or "dwClientLanguage", and loads "./TrvxC__.en" for English. A missing or broken
// module gives message 57493 and Polish: a message box when `interactive`, else a console
// line on `out`.
int ChooseLanguage(bool interactive, const platform::RegistryStore& registry, MonitorView& view,
                   std::ostream& out);

// The service's main function: control handler, start-pending report, the run, the
// stopped report. False when the run ended because it could not work.
bool ServiceMain(ClientEnvironment& env, int language, ServiceStatusReporter& reporter);

// Runs the main window modally under the link; returns when it has ended, false when it
// could not work (no application, client port taken, no timer, unreadable configuration).
bool RunService(ClientEnvironment& env, int language, ServiceLink& link,
                ServiceStatusReporter& reporter);

}  // namespace trvx
