#pragma once

#include <string>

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
};

// Runs the command in registry value "sShutdownCommand" (normal) or
// "sForcedShutdownCommand" (forced) of the product key, with defaults
// "systemctl poweroff" and "systemctl poweroff --ignore-inhibitors". The command
// is split into words and started without a shell.
class CommandShutdown final : public SystemShutdown {
 public:
  bool Shutdown(bool forced) override;
  std::string LastFailure() const override { return lastFailure_; }
  static std::string CommandFor(bool forced);

 private:
  std::string lastFailure_;
};

}  // namespace trvx::platform
