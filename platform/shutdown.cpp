#include "platform/shutdown.h"

#include <cstdio>

#include "platform/process.h"
#include "platform/registry_store.h"

namespace trvx::platform {

namespace {

bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

std::string CommandShutdown::CommandFor(bool forced) {
  RegistryStore store;
  auto configured =
      store.GetString(kProductKey, forced ? "sForcedShutdownCommand" : "sShutdownCommand");
  // An empty value would leave the machine running on a draining battery: use the default.
  if (configured && !IsBlank(*configured)) return *configured;
  return forced ? "systemctl poweroff --ignore-inhibitors" : "systemctl poweroff";
}

bool CommandShutdown::Shutdown(bool forced) {
  std::string command = CommandFor(forced);
  std::vector<std::string> words = SplitCommandLine(command);
  if (words.empty()) return false;
  std::string program = words.front();
  words.erase(words.begin());
  std::string output;
  int status = RunProcess(program, words, &output);
  if (status != 0) {
    // Headless components report to standard error, which the journal collects.
    std::fprintf(stderr, "shutdown command failed (status %d): %s\n", status, output.c_str());
    return false;
  }
  return true;
}

}  // namespace trvx::platform
