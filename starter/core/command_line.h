#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trvx::starter {

enum class Command { Install, Start, Uninstall };

// The whole command line must be exactly one of "/install", "/start" or "/uninstall",
// compared byte for byte: one argument, no other. Anything else gives nullopt and the
// starter shows its usage. `args` excludes the program name.
std::optional<Command> ParseCommandLine(const std::vector<std::string>& args);

}  // namespace trvx::starter
