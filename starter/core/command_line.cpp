/*
 * Maps one exact argument to its command; no argument, several, or a different letter case such as
 * "/Start" gives nullopt.
 */
#include "starter/core/command_line.h"

namespace trvx::starter {

std::optional<Command> ParseCommandLine(const std::vector<std::string>& args) {
  if (args.size() != 1) return std::nullopt;
  const std::string& a = args[0];
  if (a == "/install") return Command::Install;
  if (a == "/start") return Command::Start;
  if (a == "/uninstall") return Command::Uninstall;
  return std::nullopt;
}

}  // namespace trvx::starter
