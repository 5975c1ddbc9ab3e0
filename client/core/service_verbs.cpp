/*
 * Carries out the console verbs that install, uninstall, start and stop the client's service.
 * ParseClientVerb picks the verb from an argument, ClientPlatformAllows checks it against the
 * platform, and RunClientVerb dispatches it. The actions work through the manager in
 * VerbEnvironment and report by printing string table texts; nothing is returned, so the printed
 * lines are the only outcome a caller gets.
 */
#include "client/core/service_verbs.h"

#include <strings.h>
#include <unistd.h>

#include <thread>

#include "common/codepage.h"
#include "common/string_table.h"
#include "platform/platform_identity.h"

namespace trvx {

namespace {

using platform::ServiceManager;
using platform::ServiceState;

void Print(VerbEnvironment& env, uint32_t id) {
  env.out << Cp1250ToUtf8(LoadStr(id));
  env.out.flush();
}

void Wait(VerbEnvironment& env, std::chrono::milliseconds ms) {
  if (env.sleep) {
    env.sleep(ms);
  } else {
    std::this_thread::sleep_for(ms);
  }
}

// The service manager has no handles to open; "opening" a service is finding it.
bool OpenService(VerbEnvironment& env) { return env.manager.Query(kClientServiceName).has_value(); }

// The common first steps of uninstall, start and stop, each failure with its own line.
// The manager refuses a user who may not write its units: say that root is what is missing.
void ManagerRefused(VerbEnvironment& env) {
  Print(env, 57500);
  // The second line is added only for a user who is not root; env.isRoot, when set, replaces the
  // check of the effective user id.
  if (!(env.isRoot ? env.isRoot() : ::geteuid() == 0)) Print(env, 57514);
}

bool OpenManagerAndService(VerbEnvironment& env) {
  if (!env.manager.Available()) {
    ManagerRefused(env);
    return false;
  }
  if (!OpenService(env)) {
    Print(env, 57506);
    return false;
  }
  return true;
}

void Install(VerbEnvironment& env) {
  if (env.programPath.empty()) {
    Print(env, 57497);
    return;
  }
  if (!env.manager.Available()) {
    ManagerRefused(env);
    return;
  }
  platform::ServiceInfo info;
  info.name = kClientServiceName;
  info.displayName = kClientDisplayName;
  info.programPath = env.programPath;
  Print(env, env.manager.Create(info) == ServiceManager::Result::Ok ? 57498 : 57499);
}

// A stop that does not succeed prints nothing and goes straight to the deletion, which is tried in
// every case once the service was found.
void Uninstall(VerbEnvironment& env) {
  if (!OpenManagerAndService(env)) return;
  if (env.manager.Stop(kClientServiceName) == ServiceManager::Result::Ok) {
    Print(env, 57501);
    Wait(env, std::chrono::milliseconds(1000));
    std::optional<ServiceState> state = env.manager.Query(kClientServiceName);
    // Asks once a second for as long as the stop is pending. A service that vanishes meanwhile
    // ends the loop with an empty state and gets 57503, like any state but Stopped.
    while (state && *state == ServiceState::StopPending) {
      env.out << "." << std::flush;
      Wait(env, std::chrono::milliseconds(1000));
      state = env.manager.Query(kClientServiceName);
    }
    Print(env, state && *state == ServiceState::Stopped ? 57502 : 57503);
  }
  Print(env, env.manager.Delete(kClientServiceName) == ServiceManager::Result::Ok ? 57504 : 57505);
}

void Start(VerbEnvironment& env) {
  if (!OpenManagerAndService(env)) return;
  Print(env, env.manager.Start(kClientServiceName) == ServiceManager::Result::Ok ? 57507 : 57508);
}

void Stop(VerbEnvironment& env) {
  if (!OpenManagerAndService(env)) return;
  Print(env, env.manager.Stop(kClientServiceName) == ServiceManager::Result::Ok ? 57509 : 57510);
}

}  // namespace

// Null is tested before the first character is read, and an empty string counts as a bare word. So
// "/STOP" gives kStop, "stop" gives kRunService, and "-" alone or "--stop" gives kUnknown.
ClientVerb ParseClientVerb(const char* arg) {
  if (arg == nullptr || (arg[0] != '-' && arg[0] != '/')) return ClientVerb::kRunService;
  const char* word = arg + 1;
  if (strcasecmp(word, "install") == 0) return ClientVerb::kInstall;
  if (strcasecmp(word, "uninstall") == 0) return ClientVerb::kUninstall;
  if (strcasecmp(word, "start") == 0) return ClientVerb::kStart;
  if (strcasecmp(word, "stop") == 0) return ClientVerb::kStop;
  if (strcasecmp(word, "foreground") == 0) return ClientVerb::kForeground;
  return ClientVerb::kUnknown;
}

bool ClientPlatformAllows(ClientVerb verb) {
  const platform::PlatformIdentity id = platform::CurrentPlatform();
  if (id.platformId != 2) return false;
  // Minor version 0 allows every verb. With 5.1 only uninstall passes; with 4.1 nothing does.
  if (id.minor == 0) return true;
  return verb == ClientVerb::kUninstall && id.major >= 5;
}

void RunClientVerb(ClientVerb verb, VerbEnvironment& env) {
  switch (verb) {
    case ClientVerb::kInstall:
      Install(env);
      break;
    case ClientVerb::kUninstall:
      Uninstall(env);
      break;
    case ClientVerb::kStart:
      Start(env);
      break;
    case ClientVerb::kStop:
      Stop(env);
      break;
    default:
      break;
  }
}

std::string ClientProgramPath() {
  char buf[4096];
  // readlink writes no terminating zero, so the string's length is taken from its result. Failure
  // gives an empty path, which Install answers with 57497.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace trvx
