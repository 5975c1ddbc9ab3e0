#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace trvx::platform {
class RegistryStore;
}

namespace trvx::config_tool {

// What the command works with, so tests can give it a temporary registry store, their own
// streams and their own idea of which programs run.
struct Environment {
  platform::RegistryStore& registry;
  std::ostream& out;
  std::ostream& err;
  // One line of standard input without its line break (the password); false at the end.
  std::function<bool(std::string&)> readSecret;
  // Whether TrvxS / TrvxC run now (they hold their protocol ports).
  std::function<bool()> serverRunning;
  std::function<bool()> clientRunning;
  // This computer's dotted IPv4 addresses, to tell a local UPS.
  std::function<std::vector<std::string>()> localAddresses;
  // Folder of this program, where the English module may sit when the client's has none.
  std::string programDir;
  // The session sockets of a running client, in the order to try; empty: the file only.
  std::vector<std::string> sessionSockets;
  // How long a change waits for the lock file while no client answers (a client starting,
  // another trvx-config changing the settings).
  std::chrono::milliseconds lockWait{30'000};
};

// Exit codes.
inline constexpr int kOk = 0;
inline constexpr int kRefused = 1;  // a bad value, an unreadable file, a change refused
inline constexpr int kUsage = 2;
// The running client applied the change but could not write its file.
inline constexpr int kNotSaved = 3;

// trvx-config's whole command line without the program name. Writes nothing unless every
// value given was accepted; files are replaced atomically. With a client running, client
// settings are read from it and changed through it (its session socket); otherwise the file
// is changed under the lock file the client takes too.
int Run(const std::vector<std::string>& args, Environment& env);

// The command summary printed for --help and after a usage error.
const char* UsageText();

}  // namespace trvx::config_tool
