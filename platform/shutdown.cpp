#include "platform/shutdown.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/registry_store.h"

namespace trvx::platform {

namespace {

bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

const char* ShutdownCommandValue(bool forced) {
  return forced ? "sForcedShutdownCommand" : "sShutdownCommand";
}

std::string DefaultShutdownCommand(bool forced) {
  // The same systemctl as the service manager's (tests point both at a harmless double).
  const char* env = std::getenv("TRVX_SYSTEMCTL");
  std::string systemctl = env != nullptr && *env != '\0' ? env : "systemctl";
  if (systemctl.find_first_of(" \t\"") != std::string::npos) systemctl = "\"" + systemctl + "\"";
  return systemctl + (forced ? " poweroff --ignore-inhibitors" : " poweroff");
}

std::string CommandShutdown::CommandFor(bool forced) {
  RegistryStore store;
  auto configured = store.GetString(kProductKey, ShutdownCommandValue(forced));
  // An empty value would leave the machine running on a draining battery: use the default.
  if (configured && !IsBlank(*configured)) return *configured;
  return DefaultShutdownCommand(forced);
}

std::vector<UnreadableShutdownCommand> UnreadableShutdownCommands(const RegistryStore& store) {
  std::vector<UnreadableShutdownCommand> out;
  for (const bool forced : {false, true}) {
    // A readable line of the same value runs, whatever else the file holds.
    const auto configured = store.GetString(kProductKey, ShutdownCommandValue(forced));
    if (configured && !IsBlank(*configured)) continue;
    if (const auto line = store.UnreadableValue(kProductKey, ShutdownCommandValue(forced))) {
      out.push_back({store.Path(), line->line, DefaultShutdownCommand(forced)});
    }
  }
  return out;
}

std::string UnreadableShutdownNotice(const UnreadableShutdownCommand& c) {
  return "the shutdown command in " + c.store + " line " + std::to_string(c.line) +
         " cannot be read: " + c.runs + " will run";
}

namespace {

// Runs the command to its end; empty when it was taken on, else what went wrong.
std::string RunCommand(const std::string& command) {
  std::vector<std::string> words = SplitCommandLine(command);
  if (words.empty()) return "no shutdown command";
  std::string program = words.front();
  words.erase(words.begin());
  std::string output;
  // Outside the client's sandbox, like the "Run" programs: a command of the administrator's
  // own may need more of root's rights than the client keeps.
  const int status = RunProcessOutsideService("shutdown", program, words, &output);
  if (status == 0) return {};
  // The caller reports it: it tries again and keeps the journal from filling up.
  constexpr size_t kMaxShown = 300;
  if (output.size() > kMaxShown) output.resize(kMaxShown);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return "\"" + command + "\" failed (status " + std::to_string(status) + ")" +
         (output.empty() ? "" : ": " + output);
}

}  // namespace

CommandShutdown::CommandShutdown() = default;
CommandShutdown::~CommandShutdown() = default;

std::string CommandShutdown::LastFailure() const { return lastFailure_; }

bool CommandShutdown::Shutdown(bool forced) {
  lastFailure_ = RunCommand(CommandFor(forced));
  return lastFailure_.empty();
}

SystemShutdown::Outcome CommandShutdown::Start(bool forced) {
  if (run_) return Outcome::kRunning;
  const std::string command = CommandFor(forced);
  // The program may end (SIGTERM from the shutdown itself) while the command still runs,
  // and must not wait for it.
  run_ = std::make_unique<OffThread<std::string>>([command] { return RunCommand(command); });
  if (!run_->Started()) {
    run_.reset();
    lastFailure_ = "cannot start a thread for the shutdown command";
    return Outcome::kRefused;
  }
  return Outcome::kRunning;
}

SystemShutdown::Outcome CommandShutdown::Poll() {
  if (!run_) return Outcome::kRefused;
  std::optional<std::string> failure = run_->Take();
  if (!failure) return Outcome::kRunning;
  run_.reset();
  lastFailure_ = std::move(*failure);
  return lastFailure_.empty() ? Outcome::kAccepted : Outcome::kRefused;
}

}  // namespace trvx::platform
