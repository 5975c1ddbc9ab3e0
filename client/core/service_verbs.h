#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "platform/service_manager.h"

namespace trvx {

// Names under which the client's service is known to the service manager.
inline constexpr const char* kClientServiceName = "Tarvex Client 3.0 NT";
inline constexpr const char* kClientDisplayName = "Tarvex Client 3.0";

// First-argument verbs of TrvxC. kForeground runs the service body in a terminal, for
// administrators and demonstrations; it is not a service-manager verb.
enum class ClientVerb {
  kRunService = 0,
  kInstall = 1,
  kUninstall = 2,
  kStart = 3,
  kStop = 4,
  kForeground = 5,
  kUnknown = 6  // "-" or "/" before a word that is no verb: a typing mistake, shown the usage
};

// The verb of a first argument: "-" or "/" followed by the word, case ignored. A bare word
// (or none) means run as a service; a prefixed word that is no verb is kUnknown.
ClientVerb ParseClientVerb(const char* arg);

// Whether the platform identity allows the verb: the NT family with minor version 0, and
// for "uninstall" also any NT of major version 5 or later.
bool ClientPlatformAllows(ClientVerb verb);

// What the console verbs act on, passed in so tests can use an in-memory manager, capture
// the output and skip the one-second waits.
struct VerbEnvironment {
  platform::ServiceManager& manager;
  std::ostream& out;
  std::string programPath;  // empty: the path of the running executable could not be found
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: really sleep
  std::function<bool()> isRoot;                          // empty: the effective user id is 0
};

// Runs verb 1 to 4 and prints its outcome (UTF-8) to env.out.
void RunClientVerb(ClientVerb verb, VerbEnvironment& env);

// The path of the running executable, or empty.
std::string ClientProgramPath();

}  // namespace trvx
