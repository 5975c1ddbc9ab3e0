#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/off_thread.h"

namespace trvx::platform {

// Ends the operating system. Behind an interface so no test ever shuts a machine down.
class SystemShutdown {
 public:
  virtual ~SystemShutdown() = default;
  // Starts the shutdown; `forced` does not wait for programs that hold it up.
  // False when the command could not be run or reported failure.
  virtual bool Shutdown(bool forced) = 0;
  // What went wrong in the last failed Shutdown, for the caller's report; may be empty.
  virtual std::string LastFailure() const { return {}; }

  enum class Outcome { kAccepted, kRefused, kRunning };
  // Starts the shutdown without waiting for it to be taken on: kRunning until Poll tells
  // the outcome. Here: Shutdown at once, for implementations that never wait.
  virtual Outcome Start(bool forced) {
    return Shutdown(forced) ? Outcome::kAccepted : Outcome::kRefused;
  }
  // After Start said kRunning: kRunning while the shutdown is being asked for, then its
  // outcome (once; later calls say kRefused).
  virtual Outcome Poll() { return Outcome::kRefused; }
};

// Runs the command in registry value "sShutdownCommand" (normal) or
// "sForcedShutdownCommand" (forced) of the product key, with defaults
// "systemctl poweroff" and "systemctl poweroff --ignore-inhibitors". The command
// is split into words and started without a shell.
// Start runs the command on a thread of its own: a command that takes its time (an
// inhibitor, a hung D-Bus) must not stop the client from serving status or ending.
class CommandShutdown final : public SystemShutdown {
 public:
  CommandShutdown();
  ~CommandShutdown() override;
  bool Shutdown(bool forced) override;
  std::string LastFailure() const override;
  Outcome Start(bool forced) override;
  Outcome Poll() override;
  static std::string CommandFor(bool forced);

 private:
  // The command in flight; it gives what went wrong, empty when it was taken on.
  std::unique_ptr<OffThread<std::string>> run_;
  std::string lastFailure_;
};

class RegistryStore;

// The registry value that holds the shutdown command, and the command run without one.
const char* ShutdownCommandValue(bool forced);
std::string DefaultShutdownCommand(bool forced);

// A shutdown command of the store whose line cannot be read, so that the default runs in its
// place: the computer stays protected, but whoever wrote the line must hear of it.
struct UnreadableShutdownCommand {
  std::string store;  // the store's path
  size_t line = 0;
  std::string runs;  // the default command that runs instead
};
std::vector<UnreadableShutdownCommand> UnreadableShutdownCommands(const RegistryStore& store);
// "the shutdown command in <store> line N cannot be read: <default> will run"
std::string UnreadableShutdownNotice(const UnreadableShutdownCommand& command);

}  // namespace trvx::platform
