#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace trvx::platform {

// Files that keep secrets a program must send in clear (an upstream NUT password, a mail
// account's password) beside the registry store, readable by their owner alone.

// The folder of the registry store at `registryPath` (empty: the default store) joined with
// `name`: "/etc/tarvex/<name>" in an installation.
std::string PathBesideRegistry(const std::string& registryPath, const std::string& name);

// The whole file, or nullopt when it is missing or must not be used: a link, not a regular
// file, another user's, readable or writable by anyone but its owner, or over `maxSize`.
// `why` receives the reason for a file that exists but is refused ("it is a symbolic link",
// "others may read or change it (chmod 600)", ...), and stays empty for a missing one.
std::optional<std::string> ReadOwnerOnlyFile(const std::string& path, size_t maxSize,
                                             std::string* why = nullptr);
// Writes the file anew (temporary file, renamed), mode 0600 even when an older one had
// looser bits.
bool WriteOwnerOnlyFile(const std::string& path, const std::string& data);

}  // namespace trvx::platform
