#pragma once

#include <optional>
#include <string>

#include "server/link/nut_accounts.h"

namespace trvx::web {

// The web-accounts file: who may log in when the service listens beyond loopback. The lines
// and the checks are those of nut-accounts ("user NAME HASH", libsodium hashes; refused when
// it is a link, another user's, or readable by anyone else), read by the same code.
inline constexpr const char* kAccountsFileName = "web-accounts";

std::optional<nut::Accounts> LoadWebAccounts(const std::string& path, std::string* why);

// Adds the account or gives it a new password; false with `error`. The file is written
// owner-only; run as root, it is handed to the owner of its folder (the service's own user
// owns its state folder), so the service can read it.
bool SetWebAccount(const std::string& path, const std::string& name, const std::string& password,
                   std::string& error);
// Removes the account; false with `error` when there is none of that name.
bool RemoveWebAccount(const std::string& path, const std::string& name, std::string& error);

}  // namespace trvx::web
