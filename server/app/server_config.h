#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_util.h"
#include "platform/registry_store.h"

namespace trvx {

// The three settings of the server, kept in "./TrvxS.cfg" in its folder:
//
//   offset 0  u32 LE  language (0 Polish, 1 English)
//          4  u32 LE  port number (n of "COM<n>"; 0 = simulation mode)
//          8  length  location: one byte below 255, else 0xFF + u16, else 0xFF 0xFFFF + u32
//          then       the location characters, no terminator
struct ServerConfig {
  uint32_t dwLanguage = 0;
  uint32_t nPort = 1;
  std::string sLocation;  // code page 1250; only the first 32 characters are used
};

inline constexpr const char* kServerConfigFile = "./TrvxS.cfg";
inline constexpr uint32_t kSimulationPort = 0;

// The file's bytes, and back; Parse is false for a short or foreign file.
std::string SerializeServerConfig(const ServerConfig& config);
bool ParseServerConfig(const std::string& bytes, ServerConfig& config);

// Reads the file, retrying each failed attempt (15 times 20 ms apart by default).
bool LoadServerConfigFile(const std::string& path, ServerConfig& config,
                          const platform::RetryPolicy& policy = platform::FileRetry());
// Replaces the file atomically, retried the same way. Failure is not shown to the user.
bool SaveServerConfig(const std::string& path, const ServerConfig& config,
                      const platform::RetryPolicy& policy = platform::FileRetry());
// What the server starts with: the file, or when it cannot be read the defaults (language
// from dwServerLanguage, else 0; port 1; no location), which are saved at once.
ServerConfig LoadServerConfig(const std::string& path, const platform::RegistryStore& registry,
                              const platform::RetryPolicy& policy = platform::FileRetry());
// Only the first field, which start-up needs to pick the language.
std::optional<uint32_t> ReadConfigLanguage(
    const std::string& path, const platform::RetryPolicy& policy = platform::FileRetry());

// The registry values the server reads from the product key.
inline constexpr const char* kServerPathValue = "sUpsServerPath";
inline constexpr const char* kServerLanguageValue = "dwServerLanguage";
std::optional<uint32_t> RegistryServerLanguage(const platform::RegistryStore& registry);
// sUpsServerPath when present and not empty.
std::optional<std::string> RegistryServerPath(const platform::RegistryStore& registry);

// The port list of the configuration dialog: "Simulation mode" first, then the serial
// ports in the list's own (case-blind alphabetical) order, and the item to select.
struct PortList {
  std::vector<std::string> items;  // items[0] is the simulation-mode text
  int selected = 0;
};
// `ports` are the port names of the serial port map; an empty map gives the two classic
// ports "COM1" and "COM2".
PortList BuildPortList(const std::string& simulationText, std::vector<std::string> ports,
                       uint32_t port);
// The port number of the chosen item: 0 for index 0, else the decimal number that starts at
// the item's first digit 1 to 9 ("COM12" gives 12). An item without such a digit, or an
// index outside the list, keeps `current`.
uint32_t PortFromSelection(const PortList& list, int index, uint32_t current);

// The location as the configuration dialog (and trvx-config) accepts it: one line
// (IsSingleLine). Clients put it into mail texts, their events log and monitoring output,
// where a line break or an escape would forge lines of their own; letters of code page 1250
// pass. The text to show when it is refused (kIdNotOneLine), 0 when it passes.
inline constexpr uint32_t kIdNotOneLine = 57620;
uint32_t LocationRefusal(std::string_view location);

}  // namespace trvx
