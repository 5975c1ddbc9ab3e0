#include "platform/shutdown.h"

#include <string>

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
  if (words.empty()) {
    lastFailure_ = "no shutdown command";
    return false;
  }
  std::string program = words.front();
  words.erase(words.begin());
  std::string output;
  int status = RunProcess(program, words, &output);
  if (status != 0) {
    // The caller reports it: it tries again and keeps the journal from filling up.
    constexpr size_t kMaxShown = 300;
    if (output.size() > kMaxShown) output.resize(kMaxShown);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    lastFailure_ = "\"" + command + "\" failed (status " + std::to_string(status) + ")" +
                   (output.empty() ? "" : ": " + output);
    return false;
  }
  lastFailure_.clear();
  return true;
}

}  // namespace trvx::platform
